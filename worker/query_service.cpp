/*
 * Turns a request for one page of an action's records into JSON text. Both entry points enter the
 * host's frame and complete the options in ConsultarNoFrame; ConsultarAcao then resolves the
 * action name, starts the answer and hands the writer to an ExecucaoConsulta. That object opens
 * the module, builds the filter in filtro_, fetches and writes, in this order, because the fetch
 * consumes the filter and the additional filters are appended to it. Members are written as the
 * work advances, so a failure leaves a partial answer that ConsultarAcao closes with "Erro".
 */
#include "worker/query_service.h"

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "broker/core/masking.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/utf8.h"
#include "product/action_opening.h"
#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/sql_filter.h"
#include "product/nconfig.h"
#include "product/product_actions.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/json_writer.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"
#include "worker/general_services.h"

namespace worker {

namespace db = platform::db;
namespace json = platform::json;
namespace rest = platform::rest;
namespace log = platform::log;
namespace ascii = platform::ascii;

namespace {

constexpr std::string_view kInstancia = "TVemoExeDMServico";
// The web client reads a grid without its descending index as an empty page,
// not as an error.
constexpr std::string_view kSemIndiceDesc = "Index 'ixDescField' not found";

// The keys go out in additionalFilters and are looked for in the client's additionalFiltersActive,
// a list separated by ";". A key therefore must not contain ";", and renaming one stops it
// matching what clients send back.
constexpr std::string_view kChaveDebitos = "debitosVencidosQuitados";
constexpr std::string_view kRotuloDebitos = "Omitir Débitos Não Vencidos e Quitados";
constexpr std::string_view kChaveEmpresa = "filtrarPorEmpresa";
constexpr std::string_view kRotuloEmpresa = "Cadastros Especificos da Empresa";

// Maps one code point to one code point, so a value keeps its number of characters. Anything
// outside the listed ranges comes back unchanged, lower-case letters included: U+00C9 gives
// U+00E9, and U+00E9 is above 0xDE and stays.
char32_t Minuscula(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;  // Latin-1, but the multiplication sign
  if (c >= 0x100 && c <= 0x137) return c | 1;      // Latin Extended-A pairs: capital even
  // In this stretch and in the one from 0x179 the capitals are the odd code points, so the "| 1"
  // of the neighbouring ranges would leave them as they are: 0x139 becomes 0x13A, and 0x13A stays.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  // The small form of this letter lies back in Latin-1, so no offset shared with its neighbours
  // reaches it.
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;                // Cyrillic
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// ---- One call -----------------------------------------------------------------------

void ExigirObjeto(const json::Value& corpo) {
  // Checked when the filter is built, not when the body is parsed, so "sEcho" is already written
  // and the message is answered in "Erro". With corpo_invalido_sem_filtro, LerCorpo has put an
  // empty object in place and the call fails on the missing "Filter" instead.
  if (!corpo.is_object()) throw std::runtime_error("O corpo da requisição não é um objeto JSON");
}

// The column a condition names for a field: its expression in the module's
// statements (the field name alone may be ambiguous once the module joins
// other tables).
std::string ColunaDoCampo(const product::Field& campo) { return campo.Origem.empty() ? campo.FieldName : campo.Origem; }

// The working state of one call. One thread.
class ExecucaoConsulta {
 public:
  // The request and the options are kept by reference and must outlive this object. The body is
  // parsed here once; later steps read corpo_.
  ExecucaoConsulta(const PedidoConsulta& pedido, const OpcoesConsulta& opcoes, std::string nome_acao)
      : pedido_(pedido),
        opcoes_(opcoes),
        nome_acao_(std::move(nome_acao)),
        corpo_(LerCorpo(pedido.body, opcoes.corpo_invalido_sem_filtro)),
        descendente_(pedido.s_echo == "desc") {}

  ~ExecucaoConsulta() { Liberar(); }

  void Executar(json::StreamWriter& w) {
    product::Action* action = product::MainAction("act" + nome_acao_);
    // The second lookup covers names sent without their "T": "nCadEstab" is tried as
    // "actnCadEstab" and then as "actTnCadEstab".
    if (!action) action = product::MainAction("actT" + nome_acao_);
    Trace("MainAction");
    if (!action) throw std::runtime_error("Ação \"act" + nome_acao_ + "\" não encontrada");
    Abrir(*action);
    // A module of another kind, or none at all, writes nothing here: the cast gives null and the
    // answer holds just "sEcho" and "Message".
    if (auto* cds = dynamic_cast<product::TnDMClientDataSet*>(dm_)) ConsultarDataSet(*cds, w);
    // Released here, and not left to the destructor, so that an exception raised while freeing
    // still reaches the catch of ConsultarAcao; the destructor covers the calls that fail earlier.
    Liberar();
  }

 private:
  void Trace(std::string_view linha) const {
    if (opcoes_.trace) opcoes_.trace(linha);
  }
  bool Interface() const { return opcoes_.forma == FormaConsulta::kInterface; }
  // True just for the interface form with utilizar_show_form off; the method form shows its form
  // whatever that option says.
  bool SemShowForm() const { return Interface() && !opcoes_.utilizar_show_form; }

  static json::Value LerCorpo(std::string_view texto, bool invalido_sem_filtro) {
    json::Value corpo = json::ParseOrNull(texto);
    if (invalido_sem_filtro && !corpo.is_object()) corpo = json::Object();
    return corpo;
  }

  void Abrir(product::Action& action) {
    if (!SemShowForm()) {
      const std::string_view dono =
          !opcoes_.dono_form.empty() ? opcoes_.dono_form : Interface() ? "TVemoServicoModulo" : kInstancia;
      form_dono_ = product::ShowForm(action, dono, product::FormStyle::fsNormal);
      Trace("ShowForm");
      form_ = form_dono_.get();
      dm_ = form_ ? form_->DM() : nullptr;
      return;
    }
    // "act" + name gives name, "actT" + name gives "T" + name.
    dm_dono_ = product::CriarDM(std::string_view(action.Name()).substr(3), &action, "");
    dm_ = dm_dono_.get();
  }

  // The module frees what it owns (its own form); a shown form frees its module.
  void Liberar() {
    form_ = nullptr;
    dm_ = nullptr;
    if (dm_dono_) product::DestruirDMDefinitivo(dm_dono_);
    form_dono_.reset();
  }

  void ConsultarDataSet(product::TnDMClientDataSet& dm, json::StreamWriter& w) {
    product::ClientDataSet& ds = dm.DataSet();
    // Must come before the steps that cast form_: a module with its own form gets it here, and the
    // filter, the grid and the search then use it like a shown one.
    if (SemShowForm()) PrepararSemForm(dm);
    dm.Abrir();
    for (int i = 0; i < ds.FieldCount(); ++i) ds.Fields(i).Visible = true;

    MontarFiltro(dm);
    Trace("MontarFiltroInt " + filtro_.condicao.Texto());
    AplicarFiltrosAdicionais(dm);

    Trace("PegarOrderBy");
    int ordem = pedido_.order_by;
    // A field calculated inside the dataset has no column in the statement to order by, so the
    // request is treated as having no order field. From here on, -1 skips both the column in
    // OrdemPaginada and the grid selection.
    if (ordem != -1 && ds.Fields(ordem).FieldKind == product::FieldSource::fkInternalCalc) ordem = -1;

    auto* grid = dynamic_cast<product::TnFrmConGrid*>(form_);
    const bool para_tras = descendente_ && (grid == nullptr || SemShowForm());
    // Read only after MontarFiltro, which sets FetchMode to 2 for a module without a query form.
    // Read earlier, it would send such a module to the branch that demands a form.
    const bool paginado = dm.FetchMode == 2;

    Trace("FetchRegistros");
    // Set ahead of both branches, so the limit is in place whichever way the rows are fetched.
    dm.LimiteRegistros = opcoes_.limite_registros;
    int64_t total = 0;
    if (paginado) {
      const std::string texto_ordem = OrdemPaginada(ds, ordem, dm.ChavePrimaria, descendente_);
      // Only the requested page is loaded, so the total needs a count of its own, made with the
      // same condition and joins. In both calls join4 comes before join3; the two argument lists
      // must stay alike or the total would describe another result.
      dm.AbrirPaginado(filtro_.condicao, texto_ordem, filtro_.join1, filtro_.join2, filtro_.join4, filtro_.join3,
                       filtro_.join5, pedido_.display_length, pedido_.display_start);
      total = dm.QuantRegistros(filtro_.condicao, filtro_.join1, filtro_.join2, filtro_.join4, filtro_.join3,
                                filtro_.join5);
    } else {
      auto* consulta = dynamic_cast<product::TnFrmConsulta*>(form_);
      if (!consulta) throw std::runtime_error("O módulo " + dm.ClassName() + " não tem formulário de consulta");
      consulta->MatchMode2.Checked = false;
      // Only the page the walk below writes is read, with the filter built
      // here: the panel's, the additional filters and the product's rewrite.
      consulta->Pesquisar(ultimo_controle_,
                          {.inicio = pedido_.display_start, .quantidade = pedido_.display_length, .do_fim = para_tras},
                          filtro_);
      total = ds.RecordCount();
    }

    if (ordem != -1 && grid) {
      grid->SelecionandoColuna = true;
      // Clears the flag even when SelecionarColuna throws, as it may for a missing index, so the
      // grid does not stay in selection mode while the call unwinds.
      struct Limpar {
        product::TnFrmConGrid* g;
        ~Limpar() { g->SelecionandoColuna = false; }
      } limpar{grid};
      grid->SelecionarColuna(ordem);
      // One selection stands for descending order and two for ascending: the second call is made
      // only when the request is not "desc".
      if (!descendente_) grid->SelecionarColuna(ordem);
    }

    Trace("AJSONArrayaoColumns");
    w.Member("aoColumns");
    w.OpenArray();
    // Names, labels and the cells of a row all run over the same field indexes, so position i
    // means the same field in the three. Leaving a field out of one loop would shift the client's
    // columns.
    for (int i = 0; i < ds.FieldCount(); ++i) w.String(ascii::ToUpper(ds.Fields(i).FieldName));
    w.CloseArray();
    w.Member("aoLabels");
    w.OpenArray();
    for (int i = 0; i < ds.FieldCount(); ++i) w.String(ds.Fields(i).DisplayLabel);
    w.CloseArray();

    Trace("AJSONArrayDados");
    const int64_t escritas = EscreverDados(ds, w, paginado, para_tras);

    w.Member("iTotalDisplayRecords");
    // The number of rows written in this page, not the number that match; the latter is
    // RecordCount. A page of 10 out of 57 gives 10 here and 57 there.
    w.Number(escritas);
    w.Member("RecordCount");
    w.Number(total);
    w.StringArray("additionalFilters", chaves_);
    w.StringArray("additionalFiltersLabels", rotulos_);
    w.StringArray("additionalFiltersActive", ativos_);

    if (Interface() || opcoes_.esvaziar_cadastro) {
      Trace("EmptyDataSetCadastro");
      dm.EmptyDataSetCadastro();
    }
  }

  // The module opened without its form being shown.
  void PrepararSemForm(product::TnDMClientDataSet& dm) {
    if (dm.TemFormProprio()) {
      form_ = dm.CriarFormProprio();
      return;
    }
    dm.PrepararDataSet();
    product::ClientDataSet& ds = dm.DataSet();
    for (int i = 0; i < ds.FieldCount(); ++i) {
      product::Field& campo = ds.Fields(i);
      if (product::PegarDefinicao(campo).nomes_valores.empty()) continue;
      // Shows the name paired with the stored value: with the pair nome "Sim", valor "1", a stored
      // "1" reads "Sim", while an unlisted "7" stays "7". The lambda captures nothing and looks
      // the definition up again from the field it receives, so it holds no reference to this call.
      campo.OnGetText = [](const product::Field& f) {
        const std::string valor = f.AsString();
        for (const product::NameValue& nv : product::PegarDefinicao(f).nomes_valores) {
          if (nv.valor == valor) return nv.nome;
        }
        return valor;
      };
    }
  }

  void MontarFiltro(product::TnDMClientDataSet& dm) {
    filtro_ = {};
    ExigirObjeto(corpo_);
    const json::Value* filtro = json::Find(corpo_, "Filter");
    // "Filter" must be present and be an object, but it may be empty: {} passes and adds no
    // condition of its own.
    if (!filtro || !filtro->is_object()) throw std::runtime_error("Filter Obrigatório não encontrado");
    const json::Object& campos = filtro->as_object();

    auto* consulta = dynamic_cast<product::TnFrmConsulta*>(form_);
    if (consulta) {
      MontarFiltroConsulta(*consulta, dm, campos);
      return;
    }
    // A registry module: its own statements, one page at a time.
    dm.EmptyDataSetCadastro();
    dm.FetchMode = 2;
    product::SqlCondition& cond = filtro_.condicao;
    for (const auto& membro : campos) {
      const std::string_view nome(membro.key().data(), membro.key().size());
      const product::Field& campo = dm.DataSet().FieldByName(nome);  // only real fields reach the condition
      const std::string valor = json::AsString(membro.value());
      // A value such as "10..20" or "10;20" is an interval or a list and goes to FilterInterval; a
      // plain "10" becomes column=parameter, joined by " and ". For intervals only a line break is
      // added here, and tem_filtro tells FilterInterval that a condition comes before.
      if (valor.find("..") != std::string::npos || valor.find(';') != std::string::npos) {
        const bool tem_filtro = !cond.Texto().empty();
        if (tem_filtro) cond.Acrescentar("\r\n");
        const std::string intervalo = product::FilterInterval(cond, ColunaDoCampo(campo),
                                                          product::TipoInclusaoDoCampo(campo.DataType), valor,
                                                          tem_filtro, 1, 1);
        cond.Acrescentar(intervalo);
      } else {
        if (!cond.Texto().empty()) cond.Acrescentar(" and ");
        const std::string parametro = product::ValorParaSQL(cond, valor, campo.DataType);
        cond.Acrescentar(ColunaDoCampo(campo) + "=" + parametro);
      }
    }
  }

  void MontarFiltroConsulta(product::TnFrmConsulta& form, product::TnDMClientDataSet& dm, const json::Object& campos) {
    // Starts checked and is cleared by the first value without a leading "%", for the whole form:
    // "%loja%" alone keeps it, while "%loja%" together with "10" clears it. MontarFiltro receives
    // its negation.
    form.MatchMode1.Checked = true;
    std::string nomes;
    for (const auto& membro : campos) {
      if (!nomes.empty()) nomes += ';';
      nomes.append(membro.key().data(), membro.key().size());
    }
    if (!nomes.empty()) {
      // The keys are joined as "A;B" and compared without regard to case, so the form's filter
      // fields are redefined only when they differ. This precedes the control lookup below, which
      // expects a control for each requested field.
      if (!ascii::IEquals(nomes, form.CamposFiltro())) form.DefinirCamposFiltro(nomes);
      for (const auto& membro : campos) {
        const std::string nome(membro.key().data(), membro.key().size());
        product::TnFraControle* controle = form.PegarFraControlPorNomeCampo(nome);
        if (!controle) throw std::runtime_error("Controle do campo " + nome + " não encontrado.");
        const std::string bruto = json::AsString(membro.value());
        std::string valor = Interface() ? MinusculasInterface(bruto) : MinusculasLocale(bruto);
        if (!valor.starts_with('%')) form.MatchMode1.Checked = false;
        controle->Texto = std::move(valor);
        // Ends as the control of the last field in the body and is passed to both MontarFiltro and
        // Pesquisar. It stays null when "Filter" is empty.
        ultimo_controle_ = controle;
      }
    }
    filtro_ = product::MontarFiltro(form, ultimo_controle_, nullptr, !form.MatchMode1.Checked, dm.DataSet().CommandText,
                                true, {});
    // Searched inside the lower-cased name, so a leading "T" still matches. The replacement also
    // admits records whose CODIGOESTAB is null, and it depends on the exact text of the condition
    // MontarFiltro builds.
    if (ascii::ToLower(nome_acao_).find("nfpadceventobriselporfilial") != std::string::npos) {
      filtro_.condicao.SubstituirPrimeiro("T_T.CODIGOESTAB IN (", "T_T.CODIGOESTAB is null or T_T.CODIGOESTAB IN (");
    }
  }

  // Offers a filter (when the client did not ask for verification) and switches
  // it on by default; answers whether it is on.
  bool Oferecer(std::string_view chave, std::string_view rotulo) {
    if (verificar_.empty()) {
      chaves_.emplace_back(chave);
      rotulos_.emplace_back(rotulo);
      ativos_.emplace_back(chave);
      ativos_corpo_ = std::string(chave);
    }
    // The added ";" on both sides make whole keys match: "a" is found in ";a;b;" but not in
    // ";ab;". When verification was not asked for, the key was just stored in ativos_corpo_, so
    // the answer is true whatever the client listed as active.
    return (";" + ativos_corpo_ + ";").find(";" + std::string(chave) + ";") != std::string::npos;
  }

  void Acrescentar(std::string_view texto) {
    product::SqlCondition& cond = filtro_.condicao;
    // Parts are joined by " and ", so a part that contains an "or" must bring its own parentheses,
    // as the inactive-records condition does.
    if (!cond.Vazia()) cond.Acrescentar(" and ");
    cond.Acrescentar(texto);
  }

  void AplicarFiltrosAdicionais(product::TnDMClientDataSet& dm) {
    ExigirObjeto(corpo_);
    verificar_ = json::GetString(corpo_, "verifyAdditionalFilters");
    ativos_corpo_ = json::GetString(corpo_, "additionalFiltersActive");
    const std::string caller = json::GetString(corpo_, "caller");
    product::SqlCondition& cond = filtro_.condicao;

    if ((nome_acao_ == "nCtrDCDebitoFederalDARF" && caller == "nCtrRRDebitoFederal") ||
        (nome_acao_ == "nCtrDCDebitoGPS" && caller == "nCtrRRDebitoGPS")) {
      if (Oferecer(kChaveDebitos, kRotuloDebitos)) {
        const db::DataHora agora = std::chrono::floor<std::chrono::seconds>(opcoes_.agora);
        Acrescentar("(SITUACAODEBITO <> 3 and DATAVENCIMENTO < " +
                    product::ValorParaSQL(cond, db::DataHoraParaTexto(agora), product::FieldType::ftDateTime) + ") ");
      }
    }

    if (dynamic_cast<product::TnDMClientDataSetBasePesqBrisel*>(&dm)) {
      const json::Value& contexto = json::Get(corpo_, "parametersContext");
      const int64_t empresa =
          ascii::ParseInt64(ascii::Trim(json::GetString(contexto, "CODIGOEMPRESA"))).value_or(0);
      // Text that is blank or not a number is read as 0. The test comes before Oferecer, so
      // without a company the filter is neither applied nor listed to the client.
      if (empresa != 0 && Oferecer(kChaveEmpresa, kRotuloEmpresa)) {
        Acrescentar("( TZ.CodigoEmpresa = " + cond.Parametro(db::Valor(empresa)) + " ) ");
      }
    }

    if (auto* inativo = dynamic_cast<product::TnFrmConGridInativo*>(form_)) {
      product::CheckBox& chk = inativo->ChkInativos;
      const bool ativo = Oferecer(chk.Name, chk.Caption);
      const std::string campo(ascii::Trim(inativo->CampoDataInativacao));
      if (ativo) {
        // A paged module gets the rule as SQL: records with no inactivation date, or one from
        // today on. The time is cut to the day, so at 15:30 a record dated today still counts as
        // active. Otherwise the form's own check box decides, and it is clicked only when its
        // state differs, since a click toggles it.
        if (dm.FetchMode == 2 && !campo.empty()) {
          const product::Field* f = dm.DataSet().FindField(campo);
          const std::string coluna = f ? ColunaDoCampo(*f) : campo;
          const auto hoje = std::chrono::floor<std::chrono::days>(opcoes_.agora);
          const std::string data = db::DataHoraParaTexto(db::DataHora(hoje)).substr(0, 10);
          const std::string parametro = product::ValorParaSQL(cond, data, product::FieldType::ftDate);
          Acrescentar("((" + coluna + " is null) " + " or (" + coluna + " >=" + parametro + "))");
        } else if (dm.FetchMode != 2 && !chk.Checked) {
          chk.Click();
        }
      } else if (dm.FetchMode != 2 && chk.Checked) {
        chk.Click();
      }
    }
  }

  // Writes aaData; answers the number of rows written.
  int64_t EscreverDados(product::ClientDataSet& ds, json::StreamWriter& w, bool paginado, bool para_tras) {
    w.Member("aaData");
    w.OpenArray();
    int64_t escritas = 0;
    if (!ds.IsEmpty()) {
      // The query form's walk counts records from 1.
      const int64_t inicio = paginado ? pedido_.display_start : int64_t{pedido_.display_start} + 1;
      const auto linha = [&] {
        w.OpenArray();
        for (int i = 0; i < ds.FieldCount(); ++i) w.String(ds.Fields(i).DisplayText());
        w.CloseArray();
        ++escritas;
      };
      // A paged dataset already holds just its page and is written to the end. Elsewhere the test
      // runs after a row is counted, so escritas is at least 1 and a length of 0 or less never
      // stops the walk.
      const auto pagina_cheia = [&] { return !paginado && escritas == pedido_.display_length; };
      if (para_tras) {
        for (ds.Last(); !ds.Bof(); ds.Prior()) {
          linha();
          if (pagina_cheia()) break;
        }
      } else {
        ds.First();
        if (!paginado) ds.SetRecNo(inicio);
        for (; !ds.Eof(); ds.Next()) {
          linha();
          if (pagina_cheia()) break;
        }
      }
    }
    w.CloseArray();
    return escritas;
  }

  const PedidoConsulta& pedido_;
  const OpcoesConsulta& opcoes_;
  const std::string nome_acao_;
  const json::Value corpo_;
  const bool descendente_;

  product::ProductFormPtr form_dono_;  // the shown form, which owns its module
  product::DataModulePtr dm_dono_;      // the module created alone, which owns its own form
  // Borrowed pointers into what form_dono_ or dm_dono_ owns; Liberar clears them before it frees
  // the owners.
  product::ProductForm* form_ = nullptr;
  product::TnDM* dm_ = nullptr;

  product::TnMontarJoin filtro_;
  product::TnFraControle* ultimo_controle_ = nullptr;
  std::string verificar_;
  std::string ativos_corpo_;
  // Parallel lists: the same index in the three describes one offered filter. They stay empty when
  // the client sent verifyAdditionalFilters.
  std::vector<std::string> chaves_, rotulos_, ativos_;
};

// The body inside a frame the caller holds: the variant's form and options,
// the rest from the host.
std::string ConsultarNoFrame(ServiceHost& host, const PedidoConsulta& pedido, const OpcoesConsulta& variante) {
  OpcoesConsulta opcoes = variante;
  // The configuration is consulted for the interface form alone. Values of the variant for this
  // option, the time, the trace and the limit are overwritten; its other members pass through.
  opcoes.utilizar_show_form = opcoes.forma == FormaConsulta::kMetodo || product::nConfig().GetUtilizarShowForm();
  opcoes.agora = db::ParaDataHoraLocal(host.clock().SystemNow());
  opcoes.trace = [&host](std::string_view linha) { host.WriteLogLocal(linha); };
  opcoes.limite_registros = product::nConfig().GetLimiteRegistrosConsulta();
  return ConsultarAcao(pedido, opcoes);
}

int32_t LerInteiro32(rest::Context& ctx, std::string_view nome) {
  const int64_t v = ctx.InputInt(nome);
  // Raises instead of letting the cast wrap: 4294967297 would otherwise become 1 and quietly
  // answer the wrong page.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw rest::InputError("Parameter " + std::string(nome) + " is out of range: " + std::to_string(v));
  }
  return static_cast<int32_t>(v);
}

PedidoConsulta LerPedido(rest::Context& ctx) {
  PedidoConsulta p;
  p.action_name = ctx.InputUtf8("_AActionName");
  p.s_echo = ctx.InputUtf8("_AsEcho");
  p.display_start = LerInteiro32(ctx, "_AiDisplayStart");
  p.display_length = LerInteiro32(ctx, "_AiDisplayLength");
  // The order is optional and lenient, unlike the start and the length: an absent, unreadable or
  // out-of-range value gives -1, no order field, instead of an error.
  if (ctx.request().query.find("_AOrderBy") != std::string::npos) {
    const std::optional<int64_t> v = ascii::ParseInt64(ctx.InputUtf8OrVoid("_AOrderBy"));
    p.order_by = v && *v >= std::numeric_limits<int32_t>::min() && *v <= std::numeric_limits<int32_t>::max()
                     ? static_cast<int32_t>(*v)
                     : -1;
  }
  p.body = ctx.request().body;
  return p;
}

}  // namespace

// ---- Pieces ---------------------------------------------------------------------------

std::string ResolverNomeAcao(std::string_view nome, std::string_view corpo) {
  const std::string maiusculo = ascii::ToUpper(nome);
  if (maiusculo == "NCTBDCPLANOESPEC") return "NCTBDCPLANOESPECHOLVI";
  // The body is searched as plain text, so CODIGOESTAB counts wherever it appears, in any case,
  // not just as a key of "Filter".
  if (maiusculo == "NFPADCEVENTOBRISELPORFILIAL" && ascii::ToUpper(corpo).find("CODIGOESTAB") == std::string::npos) {
    return "NFPADCEVENTOBRISEL";
  }
  return std::string(nome);
}

std::string OrdemPaginada(const product::ClientDataSet& ds, int campo_ordem, std::string_view chave_primaria,
                          bool descendente) {
  std::vector<std::string> colunas;
  const auto coluna = [&](std::string texto) {
    // An empty item (a list ending in ";") would leave " desc" alone in the order.
    if (texto.empty()) return;
    for (const std::string& c : colunas) {
      if (ascii::IEquals(c, texto)) return;
    }
    colunas.push_back(std::move(texto));
  };
  const auto chave = [&](std::string_view nome) {
    nome = ascii::Trim(nome);
    const product::Field* campo = ds.FindField(nome);
    coluna(campo ? ColunaDoCampo(*campo) : std::string(nome));
  };
  if (campo_ordem != -1) coluna(ColunaDoCampo(ds.Fields(campo_ordem)));
  size_t pos = 0;
  for (size_t fim; (fim = chave_primaria.find(';', pos)) != std::string_view::npos; pos = fim + 1) {
    chave(chave_primaria.substr(pos, fim - pos));
  }
  // What follows the last ";", or the whole list when it has none. Only here is "~" recognised; in
  // an earlier position it would be taken as a column name.
  const std::string_view resto = chave_primaria.substr(pos);
  if (resto != "~") chave(resto);

  const std::string_view sufixo = descendente ? " desc" : "";
  std::string ordem;
  for (const std::string& c : colunas) {
    if (!ordem.empty()) ordem += ',';
    ordem += c;
    ordem += sufixo;
  }
  return ordem;
}

std::string MinusculasLocale(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (size_t i = 0; i < texto.size();) {
    const platform::utf8::Sequence s = platform::utf8::Decode(texto.substr(i));
    if (s.code_point) {
      platform::utf8::Append(out, Minuscula(*s.code_point));
    } else {
      // Bytes that do not decode are copied as they are, so a malformed value reaches the filter
      // unchanged instead of failing. The loop advances by the size Decode reports in both cases.
      out.append(texto.substr(i, s.size));
    }
    i += s.size;
  }
  return out;
}

std::string MinusculasInterface(std::string_view texto) {
  // Accented capitals are left alone here: "LOJÁ" becomes "lojÁ", where MinusculasLocale gives
  // "lojá".
  std::string out = ascii::ToLower(texto);
  // U+0081 and U+0192 in UTF-8; a lead byte cannot match inside another character.
  for (std::string_view seq : {std::string_view("\xC2\x81"), std::string_view("\xC6\x92")}) {
    for (size_t p; (p = out.find(seq)) != std::string::npos;) out.erase(p, seq.size());
  }
  return out;
}

// ---- The service ------------------------------------------------------------------------

std::string ConsultarAcao(const PedidoConsulta& pedido, const OpcoesConsulta& opcoes) {
  const std::string nome = ResolverNomeAcao(pedido.action_name, pedido.body);
  // Created before the query runs, so messages raised while opening, fetching and freeing are all
  // collected.
  ColetorMensagens coletor(ColetorMensagens::Modo::kGuardar);
  if (opcoes.trace) opcoes.trace("ini");
  json::StreamWriter w;
  w.Member("sEcho");
  w.String(pedido.s_echo);
  try {
    {
      // The inner block destroys the execution before the collector is read, so messages raised
      // while the module is freed still reach "Message".
      ExecucaoConsulta execucao(pedido, opcoes, nome);
      execucao.Executar(w);
    }
    w.Member("Message");
    w.String(coletor.Texto());
    if (opcoes.trace) opcoes.trace("fim");
  } catch (const std::exception& e) {
    // The failure may come in the middle of a row, with arrays open; without returning to the top
    // object, "Erro" would be written inside an array and the text would not be JSON.
    w.BackToObject();
    const std::string_view mensagem = e.what();
    // For the missing descending index the answer simply ends with what was already written, with
    // neither "Erro" nor "Message".
    if (mensagem.find(kSemIndiceDesc) == std::string_view::npos) {
      w.Member("Erro");
      w.String(product::NomeClasseExcecao(e) + ": " + std::string(mensagem));
    }
  } catch (...) {
    w.BackToObject();
    w.Member("Erro");
    w.String("Exception: falha desconhecida");
  }
  return w.Finish();
}

std::string ExecutarConsultaPegar(ServiceHost& host, const PedidoConsulta& pedido, FormaConsulta forma) {
  return ExecutarConsultaPegar(host, pedido, OpcoesConsulta{.forma = forma});
}

std::string ExecutarConsultaPegar(ServiceHost& host, const PedidoConsulta& pedido, const OpcoesConsulta& variante) {
  try {
    // Inside the try, so a failure to enter the frame is logged and raised again like the others.
    FrameGuard frame(host);
    return ConsultarNoFrame(host, pedido, variante);
  } catch (...) {
    LogarERelancar(kServicoConsulta);
  }
}

void AdicionarServicoConsulta(rest::RestServer& server, ServiceHost& host) {
  ServiceHost* h = &host;
  server.AddMethod(std::string(kServicoConsulta), [h](rest::Context& ctx) {
    std::string resposta;
    try {
      FrameGuard frame(*h);
      // What the caller sent may carry a token or a password: logged masked.
      h->WriteLogLocal(broker::core::LimparUrl(ctx.request().path));
      h->WriteLogLocal(broker::core::LimparUrl(ctx.request().query));
      h->WriteLogLocal("body: " + broker::core::LimparUrl(ctx.request().body));
      // The frame is already held here, so this calls ConsultarNoFrame and not
      // ExecutarConsultaPegar, which would enter it again. LerPedido runs inside the try, so a bad
      // parameter is logged too.
      resposta = ConsultarNoFrame(*h, LerPedido(ctx), OpcoesConsulta{.forma = FormaConsulta::kMetodo});
    } catch (...) {
      LogarERelancar(kServicoConsulta);
    }
    // Outside the block that holds the guard: the frame is left before the answer is handed over.
    ctx.Returns(std::move(resposta), 200, std::string(rest::kContentTypeJson));
  });
}

}  // namespace worker
