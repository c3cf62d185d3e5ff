/*
 * Builds the JSON document that describes one product action (caption, object type, fields,
 * optionally a record's values and a company's establishments) and offers it as a server method.
 * The handler's reader callback supplies the request, ExecutarPegarDadosObjeto enters the host's
 * frame and starts collecting messages, and MontarDadosObjeto opens the form or the bare data
 * module and fills the document. One Campos per call carries the shared settings and the growing
 * field list. A requested record has to be loaded before the fields are walked, because each entry
 * reads its value from the live field. A standard exception leaves with the collected messages
 * added to its text, is logged and then rethrown.
 */
#include "worker/object_data_service.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/cipher/cipher.h"
#include "platform/db/connection.h"
#include "product/action_opening.h"
#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/param_bag.h"
#include "product/nconfig.h"
#include "product/product_actions.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"
#include "worker/process_definition.h"

namespace worker {

namespace cipher = platform::cipher;
namespace db = platform::db;
namespace rest = platform::rest;
namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;

namespace {

// Used both to register the method and to start its error lines in the log, so the two stay the
// same.
constexpr std::string_view kServico = "VemoDMDadosObjetosPegar";
// Ends in a semicolon so that a key list can be appended as it is: "CHAVE" becomes
// "CODIGOEMPRESA;CODIGOESTAB;CHAVE".
constexpr std::string_view kPrefixoChaveDebito = "CODIGOEMPRESA;CODIGOESTAB;";

constexpr std::string_view kSqlEstabs =
    "SELECT CODIGOESTAB, NOMEESTAB, APELIDOESTAB, INSCRFEDERAL FROM ESTAB "
    "WHERE CODIGOEMPRESA = :CodigoEmpresa ORDER BY CODIGOESTAB";

// The log instance used when the variant gives none of its own.
std::string_view Instancia(FormaServico forma) {
  return forma == FormaServico::kMetodo ? "TVemoExeDMServico" : "TVemoServicoModulo";
}

// The same failure with `cauda` after its message, keeping what callers tell
// failures apart by (the packages' class name, an HTTP status).
[[noreturn]] void RelancarComCauda(const std::string& cauda) {
  // Rethrows the exception being handled just to sort it by type, so this may be called only from
  // inside a catch block; with no current exception, a bare throw ends the process. Handlers are
  // tried in order, so the specific types have to stand before std::exception or their class name
  // or status would be lost.
  try {
    throw;
  } catch (const product::EnErroPacote& e) {
    throw product::EnErroPacote(e.Classe(), e.what() + cauda);
  } catch (const db::EnErroConexao& e) {
    throw db::EnErroConexao(e.what() + cauda);
  } catch (const rest::HttpError& e) {
    throw rest::HttpError(e.status(), e.what() + cauda);
  } catch (const std::exception& e) {
    // Any other standard exception keeps its text but becomes a runtime_error. Something not
    // derived from std::exception matches no handler here and passes on unchanged, without the
    // tail.
    throw std::runtime_error(e.what() + cauda);
  }
}

// Splits without trimming and keeps empty items: "A;;B" gives "A", "" and "B", and "A;" gives "A"
// and "". Only an empty list gives no items at all.
std::vector<std::string> SepararPontoEVirgula(std::string_view lista) {
  std::vector<std::string> itens;
  if (lista.empty()) return itens;
  size_t inicio = 0;
  for (;;) {
    const size_t fim = lista.find(';', inicio);
    itens.emplace_back(lista.substr(inicio, fim == std::string_view::npos ? std::string_view::npos : fim - inicio));
    if (fim == std::string_view::npos) break;
    inicio = fim + 1;
  }
  return itens;
}

// A text value of the answer, its backslashes doubled when the caller's clients expect it.
json::Value TextoJson(std::string_view texto, bool dobrar_barras) {
  return dobrar_barras ? CriarJSONStringEscapada(texto) : json::Value(texto);
}

json::Array ArrayDeNomes(std::string_view lista) {
  json::Array a;
  for (const std::string& nome : SepararPontoEVirgula(lista)) a.emplace_back(std::string_view(nome));
  return a;
}

// The look-up key fields of two debt processes are read per company and
// establishment: the client has to send both before the process's own keys.
bool EhCasoChaveDebito(std::string_view action_name, std::string_view campo) {
  // Compares exactly, including case, so it takes the field name as the dataset spells it; the
  // variant below serves names already put in upper case.
  return (action_name == "nCtrRRDebitoGPS" && campo == "pChaveDebitoGPS") ||
         (action_name == "nCtrRRDebitoFederal" && campo == "pChaveDebitoFed");
}
bool EhCasoChaveDebitoMaiusculo(std::string_view action_name, std::string_view campo_maiusculo) {
  return (action_name == "nCtrRRDebitoGPS" && campo_maiusculo == "PCHAVEDEBITOGPS") ||
         (action_name == "nCtrRRDebitoFederal" && campo_maiusculo == "PCHAVEDEBITOFED");
}

// What the field entries of one call share.
struct Campos {
  // Only a view of the request's text: the request must outlive this object.
  std::string_view action_name;
  // While this is false no entry carries a value, whatever the fields hold.
  bool registro_carregado = false;
  std::string ignorar;  // "|" + trimmed upper-cased list + "|"
  // The shown form, whose link-edit controls give the descriptions; null when
  // the object was opened without one.
  product::ProductForm* form_mostrado = nullptr;
  bool dobrar_barras = true;
  json::Array lista;

  json::Value Texto(std::string_view texto) const { return TextoJson(texto, dobrar_barras); }

  bool Ignorado(const product::Field& field) const {
    // The bars on both sides make it match whole names: "|NOME|" is not found in "|NOMEESTAB|".
    // The list is trimmed only at its ends, so a space next to an inner bar keeps that name from
    // matching.
    const std::string chave = "|" + ascii::ToUpper(ascii::Trim(field.FieldName)) + "|";
    return ignorar.find(chave) != std::string::npos;
  }

  // The entry of one dataset field, members in the client's order.
  void Adicionar(product::Field& field, const std::string& separador) {
    const product::FieldDefinition& def = product::PegarDefinicao(field);
    const bool chave_debito = EhCasoChaveDebito(action_name, field.FieldName);
    // Used for both key lists of a link, so that in the debt cases both gain the same two leading
    // names and their positions still correspond.
    auto chave_link = [&](const std::string& campos) {
      return Texto(chave_debito ? std::string(kPrefixoChaveDebito) + campos : campos);
    };

    // Zero numbers, false flags and empty link or hint texts are left out of the entry, while
    // members such as DisplayLabel and Separador are sent even when empty.
    json::Object e;
    e["Dicionario"] = Texto(def.dicionario);
    e["Name"] = Texto(ascii::ToUpper(field.FieldName));
    e["DisplayLabel"] = Texto(field.DisplayLabel);
    e["DataType"] = Texto(product::NomeFieldType(field.DataType));
    if (def.max_length != 0) e["MaxLength"] = def.max_length;
    if (field.DisplayWidth != 0) e["DisplayWidth"] = field.DisplayWidth;
    e["TipoControle"] = Texto(product::NomeTipoControle(def.tipo_controle));
    // Each pair becomes an object of its own with a single member, as in
    // [{"Sim":"S"},{"Nao":"N"}], which keeps the order and allows a name to repeat.
    if (!def.nomes_valores.empty()) {
      json::Array nv;
      for (const product::NameValue& item : def.nomes_valores) {
        json::Object o;
        o[item.nome] = Texto(item.valor);
        nv.emplace_back(std::move(o));
      }
      e["NomesValores"] = std::move(nv);
    }
    if (!def.link_lookup_dataset_nome.empty())
      e["LinkLookupDataSetNome"] = Texto(def.link_lookup_dataset_nome);
    if (!def.link_lookup_key_fields.empty()) e["LinkLookupKeyFields"] = chave_link(def.link_lookup_key_fields);
    if (!def.link_key_fields.empty()) e["LinkKeyFields"] = chave_link(def.link_key_fields);
    if (!def.link_lookup_result_field.empty())
      e["LinkLookupResultField"] = Texto(def.link_lookup_result_field);
    if (def.link_lookup_multi_selecao) e["LinkLookupMultiSelecao"] = true;
    if (field.Required) e["Required"] = true;
    if (field.Visible) e["Visible"] = true;
    if (def.auto_incrementar) e["AutoIncrementar"] = true;
    if (!def.hint.empty()) e["Hint"] = Texto(def.hint);
    e["TipoData"] = Texto(product::NomeTipoData(def.tipo_data));
    e["Separador"] = Texto(separador);

    // An ignored or null field leaves the value member out altogether instead of sending an empty
    // text.
    if (registro_carregado && !Ignorado(field) && !field.IsNull()) {
      // Both the data type and the control must say picture; a graphic field with another control
      // is sent as its display text. Base64 has no bar in its alphabet, so the first bar in the
      // value ends the file name.
      if (field.DataType == product::FieldType::ftGraphic && def.tipo_controle == product::TnTipoControle::ntcImagem) {
        // Encoded in memory: a file shared by the workers of one folder would
        // hand one client another client's picture.
        e["ValorRegistroOrvane"] = Texto("imagem.bmp|" + cipher::Base64Encode(field.AsString()));
      } else {
        e["ValorRegistroOrvane"] = Texto(field.DisplayText());
        // With a shown form the description comes only from a link-edit control; the cast gives
        // null for another kind of control or for none, and the member is then left out. Without a
        // shown form, a look-up field's own display text serves as its description.
        if (form_mostrado) {
          if (auto* link = dynamic_cast<product::TnFraCtrlLinkEdit*>(form_mostrado->ControlePorCampo(field.FieldName)))
            e["DescricaoCarregada"] = Texto(link->Descricao);
        } else if (field.FieldKind == product::FieldSource::fkLookup) {
          e["DescricaoCarregada"] = Texto(field.DisplayText());
        }
      }
    }
    lista.emplace_back(std::move(e));
  }

  // The entry of one parameter item of the process-definition document.
  void AdicionarDaDefinicao(const json::Value& item) {
    // Hidden items stop here, which is why Visible can be written below as a plain true.
    if (!json::GetBool(item, "Visible")) return;
    // A member that is there but null counts as not present.
    auto presente = [&](std::string_view nome) { return !json::Get(item, nome).is_null(); };
    auto texto = [&](std::string_view nome) { return json::GetString(item, nome); };

    json::Object e;
    const std::string nome = ascii::ToUpper(texto("Name"));
    try {
      e["Dicionario"] = Texto(texto("Dicionario"));
      e["Name"] = Texto(nome);
      // A parameter placed in a group's cell keeps its label in DisplayLabelDef.
      e["DisplayLabel"] =
          Texto(presente("DisplayLabelDef") ? texto("DisplayLabelDef") : texto("DisplayLabel"));
      e["DataType"] = Texto(texto("DataType"));
      // Presence decides here, not the number: an explicit 0 is sent, whereas Adicionar leaves a
      // zero out.
      if (presente("MaxLength")) e["MaxLength"] = json::GetInt(item, "MaxLength");
      if (presente("DisplayWidth")) e["DisplayWidth"] = json::GetInt(item, "DisplayWidth");
      if (presente("TipoControle")) e["TipoControle"] = Texto(texto("TipoControle"));
      // A list that is neither null nor an array still yields NomesValores, as an empty array. In
      // an array, an item with nvNome "Sim" and nvValor "S" becomes {"Sim":"S"}.
      if (const json::Value& lista_nv = json::Get(item, "NomesValoresList"); !lista_nv.is_null()) {
        json::Array nv;
        if (lista_nv.is_array()) {
          for (const json::Value& v : lista_nv.as_array()) {
            json::Object o;
            o[json::GetString(v, "nvNome")] = Texto(json::GetString(v, "nvValor"));
            nv.emplace_back(std::move(o));
          }
        }
        e["NomesValores"] = std::move(nv);
      }
      if (!texto("LinkLookupDataSetNome").empty())
        e["LinkLookupDataSetNome"] = Texto(texto("LinkLookupDataSetNome"));
      // The name is already in upper case at this point, hence the upper-case variant of the test.
      const bool chave_debito = EhCasoChaveDebitoMaiusculo(action_name, nome);
      for (std::string_view membro : {"LinkLookupKeyFields", "LinkKeyFields"}) {
        const std::string campos = texto(membro);
        // An empty list is skipped before the prefix is added; otherwise a debt field without keys
        // would send the prefix alone.
        if (campos.empty()) continue;
        e[membro] = Texto(chave_debito ? std::string(kPrefixoChaveDebito) + campos : campos);
      }
      if (!texto("LinkLookupResultField").empty())
        e["LinkLookupResultField"] = Texto(texto("LinkLookupResultField"));
      if (json::GetBool(item, "LinkLookupMultiSelecao")) e["LinkLookupMultiSelecao"] = true;
      if (json::GetBool(item, "Required")) e["Required"] = true;
      e["Visible"] = true;
      if (json::GetBool(item, "AutoIncrementar")) e["AutoIncrementar"] = true;
      if (!texto("Hint").empty()) e["Hint"] = Texto(texto("Hint"));
      e["TipoData"] = Texto(presente("TipoData") ? texto("TipoData") : "ntdNenhum");
      e["Separador"] = Texto(texto("Separador"));
    } catch (const std::exception& ex) {
      // One odd item must not cost the client the whole form.
      log::Format(log::kError, "", "Erro na definição do campo: {} Erro: {}", texto("Name"), ex.what());
    }
    // Also reached after a failure: the entry then goes out with the members set before it, so an
    // error in NomesValoresList still leaves those from Dicionario to TipoControle.
    lista.emplace_back(std::move(e));
  }

  // An element of the definition's Fields: a parameter item, or a group whose
  // parameters sit in the cells of its lines, line by line and column by
  // column (a group has no Visible of its own; blank cells hold no parameter).
  void AdicionarElementoDaDefinicao(const json::Value& elemento) {
    // Only one level is opened: a cell is taken as a parameter item even if it calls itself a
    // group.
    if (json::GetString(elemento, "InputType") != "grupo") return AdicionarDaDefinicao(elemento);
    for (const json::Value& linha : Elementos(elemento, "linhas"))
      for (const json::Value& celula : Elementos(linha, "GroupFields"))
        if (!json::GetBool(celula, "Branco")) AdicionarDaDefinicao(celula);
  }

  static const json::Array& Elementos(const json::Value& v, std::string_view nome) {
    // Static, because the function returns a reference: a missing or non-array member gives this
    // shared empty array, and the callers' loops simply do not run.
    static const json::Array kVazio;
    const json::Value& membro = json::Get(v, nome);
    return membro.is_array() ? membro.as_array() : kVazio;
  }
};

// The parameter controls of a form, in order: a group separator names the
// fields after it; a field control sends its field under its parameter's name.
void CamposDosControles(product::ProductForm& form, Campos& campos) {
  std::string separador;
  for (const auto& controle : form.Controles) {
    if (auto* grupo = dynamic_cast<product::TnFraGrupoSeparador*>(controle.get())) {
      separador = grupo->Texto;
      continue;
    }
    product::Field* field = controle->Campo;
    if (!field) continue;  // a control bound to no field has no entry to give
    if (product::TnpqParamItem* parametro = controle->Parametro) {
      // Renames the field itself, not a copy, and does so before Adicionar, which uses FieldName
      // for the entry's name, the ignore list, the debt cases and the search for the link control.
      field->FieldName = parametro->Name;
      // Takes the first "Personalizar" entry, in any case, out of the field's own definition. The
      // loop must stop right after the erase, which may invalidate its iterator.
      if (parametro->Kind == 2) {
        auto& nv = field->Definicao.nomes_valores;
        for (auto it = nv.begin(); it != nv.end(); ++it) {
          if (ascii::IEquals(it->nome, "Personalizar")) {
            nv.erase(it);
            break;
          }
        }
      }
    }
    campos.Adicionar(*field, separador);
  }
}

void CamposDoDataSet(product::ClientDataSet& dataset, Campos& campos) {
  // A group holds until another field names a new one: fields with groups "Dados", "" and
  // "Contato" get the separators "Dados", "Dados" and "Contato".
  std::string separador;
  for (int i = 0; i < dataset.FieldCount(); ++i) {
    product::Field& field = dataset.Fields(i);
    const std::string_view grupo = ascii::Trim(product::PegarDefinicao(field).grupo);
    if (!grupo.empty()) separador = std::string(grupo);
    campos.Adicionar(field, separador);
  }
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------------

json::Value CriarJSONStringEscapada(std::string_view texto) {
  // The later serialization escapes each backslash again, so one in the source text travels as
  // four and a client that unescapes twice gets one back.
  std::string dobrado;
  dobrado.reserve(texto.size());
  for (char c : texto) {
    dobrado += c;
    if (c == '\\') dobrado += '\\';
  }
  return json::Value(std::string_view(dobrado));
}

json::Array GetEstabListByEmpresa(db::TnDMConexao& conexao, std::string_view codigo_empresa, bool dobrar_barras) {
  const auto texto = [dobrar_barras](std::string_view t) { return TextoJson(t, dobrar_barras); };
  try {
    json::Array lista;
    const std::optional<int64_t> codigo = ascii::ParseInt64(codigo_empresa);
    // A code that is not a whole number gives an empty list, with no query and no error.
    if (!codigo) return lista;
    db::ResultSetPtr ds = conexao.ExecutarSQL(kSqlEstabs, {{"CodigoEmpresa", db::Valor(*codigo)}});
    for (; !ds->Eof(); ds->Next()) {
      json::Object estab;
      estab["Codigo"] = texto(ds->FieldByName("CODIGOESTAB").AsString());
      const std::string nome = ds->FieldByName("NOMEESTAB").AsString();
      const std::string apelido = ds->FieldByName("APELIDOESTAB").AsString();
      // The separator is written even when a part is blank: "Matriz" with no short name gives
      // "Matriz - ".
      estab["Nome"] = texto(std::string(ascii::Trim(nome)) + " - " + std::string(ascii::Trim(apelido)));
      estab["InscricaoFederal"] = texto(LimparStrToInscricaoFederal(ds->FieldByName("INSCRFEDERAL").AsString()));
      lista.emplace_back(std::move(estab));
    }
    return lista;
  } catch (const std::exception& e) {
    // Logged here with the company code, which the outer log line does not add by itself.
    log::Format(log::kError, "", "GetEstabListByEmpresa({}) Erro: {}", codigo_empresa, e.what());
    throw;
  }
}

// Makes a missing input look like an empty one; a caller that must tell them apart has to ask
// HasInput first.
std::string PegarInputOpcional(const rest::Context& ctx, std::string_view nome) {
  return ctx.HasInput(nome) ? ctx.InputUtf8(nome) : std::string();
}

// ---- The document ----------------------------------------------------------------------

std::string MontarDadosObjeto(const PedidoDadosObjeto& pedido, const AmbienteDadosObjeto& ambiente) {
  const bool interface = ambiente.forma == FormaServico::kInterface;
  // The method form always shows the form; the interface form does so only when the environment
  // asks for it.
  const bool mostrar_form = !interface || ambiente.utilizar_show_form;
  // Read at the moment of the call, so it has to be called late to include what was collected
  // during the work.
  auto mensagens = [&] { return ambiente.mensagens ? ambiente.mensagens() : std::string(); };
  const auto texto = [&](std::string_view t) { return TextoJson(t, ambiente.dobrar_barras); };

  // Tries two names: for "Cliente" first "actCliente", then "actTCliente".
  product::Action* action = product::MainAction("act" + pedido.action_name);
  if (!action) action = product::MainAction("actT" + pedido.action_name);

  json::Object doc;
  if (action) doc["Name"] = action->Name();

  // Freed on every way out, the module opened alone first; a shown form frees
  // the module it shows.
  product::ProductFormPtr form;
  // Both owners are declared outside the try, so the objects are still alive while the handler
  // below collects the messages.
  product::DataModulePtr dm_criado;
  try {
    // Thrown inside the try, so that this failure gets the collected messages too.
    if (!action) throw std::runtime_error("Action act" + pedido.action_name + " não encontrada");

    product::TnDM* dm = nullptr;
    product::ProductForm* form_proprio = nullptr;  // the module's own form, not shown
    if (mostrar_form) {
      form = product::ShowForm(*action, "", product::FormStyle::fsNormal);
      doc["Caption"] = texto(form->Caption);
      dm = form->DM();
    } else {
      // Drops the first three characters, the "act" prefix: "actTCliente" opens the module
      // "TCliente".
      dm_criado = product::CriarDM(std::string_view(action->Name()).substr(3), action, "");
      dm = dm_criado.get();
      // Without a form the module's fields are declared by its preparation step.
      auto* cds = dynamic_cast<product::TnDMClientDataSet*>(dm);
      if (cds) cds->PrepararDataSet();
      // The caption comes from the first source available: the module's own form, the dataset's
      // title, then the action. A module that announces a form but returns null falls through to
      // the other two.
      if (dm->TemFormProprio() && (form_proprio = dm->CriarFormProprio()) != nullptr) {
        doc["Caption"] = texto(form_proprio->Caption);
      } else if (cds) {
        doc["Caption"] = texto(cds->DataSet().Title);
      } else {
        doc["Caption"] = texto(action->caption);
      }
    }

    if (dm) doc["TipoObjeto"] = texto(product::NomeTipoObjeto(dm->TipoObjeto));
    doc["Fields"] = json::Array();
    // Null when there is no module or it cannot update records; a record key in the request is
    // then ignored and RegistroCarregado is false.
    product::INRegistroAtualizacao* atualizacao = dm ? dm->RegistroAtualizacao() : nullptr;
    if (atualizacao) doc["SupportsUpdateMode"] = true;

    Campos campos;
    campos.action_name = pedido.action_name;
    campos.ignorar = "|" + ascii::ToUpper(ascii::Trim(pedido.campos_ignorar)) + "|";
    campos.form_mostrado = form.get();
    campos.dobrar_barras = ambiente.dobrar_barras;
    if (!pedido.chave_registro.empty() && atualizacao)
      campos.registro_carregado = atualizacao->CarregarRegistro(pedido.chave_registro, 0);
    doc["RegistroCarregado"] = campos.registro_carregado;

    // A parameter form (or, in the interface form, a process module).
    product::ProductForm* form_objeto = form ? form.get() : form_proprio;
    const bool form_parametros = dynamic_cast<product::TnFrmVisPower*>(form_objeto) != nullptr;
    if (form_parametros || (interface && dynamic_cast<product::TnDMPower*>(dm))) {
      // Controls are walked for a shown form or for a parameter form of the module's own. A
      // process module with no form at all is described through its definition instead; one whose
      // own form is of another kind adds nothing here.
      if (form || form_parametros) {
        CamposDosControles(*form_objeto, campos);
      } else if (!form_objeto) {
        json::Value definicao = doc;  // a copy: its members are not the answer's
        DefinicaoProcesso(definicao.as_object(), dm, pedido.action_name);
        if (const json::Value& itens = json::Get(definicao, "Fields"); itens.is_array())
          for (const json::Value& item : itens.as_array()) campos.AdicionarElementoDaDefinicao(item);
      }
    }

    // A dataset form (or, in the interface form, any module).
    if (dynamic_cast<product::TnFrmVisDataSet*>(form.get()) || (interface && dm)) {
      // Adds to the same list, so dataset fields follow any parameters already collected. A module
      // without a client dataset gets neither the key lists nor these entries.
      if (auto* cds = dynamic_cast<product::TnDMClientDataSet*>(dm)) {
        doc["ChavePrimaria"] = ArrayDeNomes(cds->ChavePrimaria);
        doc["VerificaSelecao"] = ArrayDeNomes(cds->VerificaSelecao);
        CamposDoDataSet(cds->DataSet(), campos);
      }
    }
    // Replaces the empty array set above; the list in campos must not be used after the move.
    doc["Fields"] = std::move(campos.lista);

    // Tests whether a code was given, not whether it is empty. The connection is required only in
    // this case, so a host without one can still answer other requests.
    if (pedido.codigo_empresa) {
      if (!ambiente.conexao) throw std::runtime_error("GetEstabListByEmpresa: o programa não tem módulo de conexão");
      doc["EstabList"] = GetEstabListByEmpresa(*ambiente.conexao, *pedido.codigo_empresa, ambiente.dobrar_barras);
    }
    // Read after the establishments, so messages from every earlier step are included; with none,
    // the member is left out.
    if (const std::string coletado = mensagens(); !coletado.empty()) doc["Message"] = texto(coletado);
    doc["OrvaneVersao"] = texto(ambiente.versao ? ambiente.versao() : std::string());

    return json::Serialize(doc);
  } catch (...) {
    // Never returns, so no return value is needed after it. The blank line is appended even when
    // no message was collected.
    RelancarComCauda("\r\n\r\n" + mensagens());
  }
}

// ---- The service in the worker's frame ------------------------------------------

PedidoDadosObjeto PedidoDaInterface(std::string action_name, std::string chave_registro, std::string campos_ignorar,
                                    std::string codigo_empresa) {
  PedidoDadosObjeto p;
  p.action_name = std::move(action_name);
  p.chave_registro = std::move(chave_registro);
  p.campos_ignorar = std::move(campos_ignorar);
  // Here an empty code means that no list is wanted, unlike the server method, where an input that
  // is present but empty still asks for one.
  if (!codigo_empresa.empty()) p.codigo_empresa = std::move(codigo_empresa);
  return p;
}

std::string ExecutarPegarDadosObjeto(ServiceHost& host, FormaServico forma,
                                     const std::function<PedidoDadosObjeto()>& ler_pedido) {
  return ExecutarPegarDadosObjeto(host, VarianteDadosObjeto{.forma = forma}, ler_pedido);
}

std::string ExecutarPegarDadosObjeto(ServiceHost& host, const VarianteDadosObjeto& variante,
                                     const std::function<PedidoDadosObjeto()>& ler_pedido) {
  const FormaServico forma = variante.forma;
  const std::string_view instancia = variante.instancia.empty() ? Instancia(forma) : variante.instancia;
  // The interface form's COM apartment has no counterpart here. The frame is
  // entered inside the try, so that a failure to enter it is logged as well.
  try {
    FrameGuard frame(host);
    // Declared after the frame, so it is destroyed before the frame is left.
    ColetorMensagens coletor(ColetorMensagens::Modo::kAcrescentar);
    // The request is read inside the frame and the try, so a failure to read an input is logged
    // like any other.
    const PedidoDadosObjeto pedido = ler_pedido();
    AmbienteDadosObjeto ambiente;
    ambiente.forma = forma;
    // The setting is consulted only for the interface form; the method form never reaches it.
    ambiente.utilizar_show_form = forma == FormaServico::kMetodo || product::nConfig().GetUtilizarShowForm();
    ambiente.conexao = host.Conexao();
    // This callback and the next hold references to the host and the local collector, so the
    // environment must not be kept beyond this call.
    ambiente.versao = [&host] { return host.VersaoProduto(); };
    ambiente.mensagens = [&coletor] { return coletor.Texto(); };
    ambiente.dobrar_barras = variante.dobrar_barras;
    return MontarDadosObjeto(pedido, ambiente);
  } catch (const std::exception& e) {
    // No stack traces on this platform: the line ends where the trace would start.
    log::Format(log::kError, instancia, "{} Erro: {}\r\n", kServico, e.what());
    // A bare throw keeps the exception's type, so an HttpError still carries its status to the
    // caller.
    throw;
  } catch (...) {
    log::Format(log::kError, instancia, "{} Erro: falha desconhecida\r\n", kServico);
    throw;
  }
}

void AdicionarServicoDadosObjeto(rest::RestServer& server, ServiceHost& host) {
  // The handler keeps this bare pointer, so the host must live as long as the server can call the
  // method.
  ServiceHost* h = &host;
  server.AddMethod(std::string(kServico), [h](rest::Context& ctx) {
    std::string resposta = ExecutarPegarDadosObjeto(*h, FormaServico::kMetodo, [&ctx] {
      PedidoDadosObjeto p;
      p.action_name = ctx.InputUtf8("_AActionName");
      p.chave_registro = PegarInputOpcional(ctx, "_AChavePrimariaRegistroCarregar");
      p.campos_ignorar = PegarInputOpcional(ctx, "_ACamposIgnorar");
      // Present, even empty, asks for the list.
      if (ctx.HasInput("_ACodigoEmpresaForEstabList")) p.codigo_empresa = ctx.InputUtf8("_ACodigoEmpresaForEstabList");
      return p;
    });
    // The text is already serialized JSON, so it is returned whole under the JSON content type.
    ctx.Returns(std::move(resposta), 200, std::string(rest::kContentTypeJson));
  });
}

}  // namespace worker
