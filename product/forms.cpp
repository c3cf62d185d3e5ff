/*
 * Turns the controls of a form into conditions and windows over its data module, and fills
 * controls from the module's fields or parameters. A search goes from the panel's texts through
 * MontarFiltro to one condition, which first counts the matching records and then reads a window
 * of them back into the module's dataset. Controls hold plain pointers to fields owned elsewhere,
 * so a panel or control list must be rebuilt when those fields are replaced. The module must be
 * set before a search.
 */
#include "product/forms.h"

#include "platform/os/ascii.h"
#include "product/action_opening.h"
#include "product/field_values.h"

namespace product {

namespace db = platform::db;

// ---- Forms ---------------------------------------------------------------------------

ProductForm::~ProductForm() = default;

// The form owns the module from here on, while dm_ is the plain pointer the other methods use. A
// module that already has a form keeps it, and a null module leaves DM() null.
void ProductForm::SetDMProprio(DataModulePtr dm) {
  dm_proprio_ = std::move(dm);
  dm_ = dm_proprio_.get();
  if (dm_ && !dm_->Form()) dm_->SetForm(this);
}

// Separators carry no field name, so they are skipped lest an empty name match one. The first
// match wins.
TnFraControle* ProductForm::ControlePorCampo(std::string_view nome) {
  for (auto& c : Controles)
    if (!dynamic_cast<TnFraGrupoSeparador*>(c.get()) && platform::ascii::IEquals(c->NomeCampo, nome)) return c.get();
  return nullptr;
}

void CheckBox::Click() {
  Checked = !Checked;
  if (OnClick) OnClick();
}

namespace {

// Null both when the form has no module and when its module is of another class, so callers test
// one pointer for both cases.
TnDMClientDataSet* ModuloDados(ProductForm& form) { return dynamic_cast<TnDMClientDataSet*>(form.DM()); }

}  // namespace

// The new panel is built aside and swapped in at the end, so an exception leaves the old panel and
// field list intact. On success the old controls are destroyed, and pointers obtained from
// PegarFraControlPorNomeCampo die with them.
void TnFrmConsulta::DefinirCamposFiltro(std::string campos) {
  TnDMClientDataSet* dm = ModuloDados(*this);
  std::vector<std::unique_ptr<TnFraControle>> painel;
  for (const std::string& nome : ItensLista(campos)) {
    auto c = std::make_unique<TnFraControle>();
    if (dm) {
      dm->PrepararDataSet();
      // A name that is no field of the module gets no control: the caller
      // names the field it finds no control for.
      Field* f = dm->DataSet().FindField(nome);
      if (!f) continue;
      c->Campo = f;
      c->NomeCampo = f->FieldName;
    } else {
      throw EnErroPacote("EDatabaseError", "Field '" + nome + "' not found");
    }
    painel.push_back(std::move(c));
  }
  painel_ = std::move(painel);
  campos_filtro_ = std::move(campos);
}

TnFraControle* TnFrmConsulta::PegarFraControlPorNomeCampo(std::string_view nome) {
  for (auto& c : painel_)
    if (platform::ascii::IEquals(c->NomeCampo, nome)) return c.get();
  return nullptr;
}

// Controls are joined with "and". With `parcial`, a text "ana" on a text column nome gives
// "lower(nome) LIKE " and a bound parameter; a number field given "7" gives "=" and its converted
// value.
TnMontarJoin MontarFiltro(TnFrmConsulta& form, TnFraControle* /*ultimo*/, TnFrmConsulta* segundo, bool parcial,
                          std::string_view /*command_text*/, bool /*incluir_joins*/,
                          const std::function<void()>& callback) {
  TnMontarJoin out;
  SqlCondition& cond = out.condicao;
  auto montar = [&](TnFrmConsulta& f) {
    for (auto& c : f.PainelFiltro()) {
      if (!c->Campo || platform::ascii::Trim(c->Texto).empty()) continue;
      const Field& campo = *c->Campo;
      if (campo.Origem.empty()) continue;  // calculated: nothing to compare in the database
      const std::string& col = campo.Origem;
      const std::string& texto = c->Texto;
      // Taken before this control adds anything: FilterInterval is told whether a condition
      // precedes it, while the plain comparisons below write their own " and ".
      const bool tem = !cond.Vazia();
      if (texto.find("..") != std::string::npos || texto.find(';') != std::string::npos) {
        cond.Acrescentar(FilterInterval(cond, col, TipoInclusaoDoCampo(campo.DataType), texto, tem));
        continue;
      }
      if (tem) cond.Acrescentar(" and ");
      if (EhTipoTexto(campo.DataType)) {
        // A text holding "%" is a pattern whatever the match mode.
        const bool like = parcial || texto.find('%') != std::string::npos;
        cond.Acrescentar("lower(" + col + ")" + (like ? " LIKE " : " = ") + cond.Parametro(db::Valor(texto)));
      } else {
        cond.Acrescentar(col + " = " + ValorParaSQL(cond, texto, campo.DataType));
      }
    }
  };
  // Both panels write into the same condition, so the second narrows the first and their
  // parameters share one list.
  montar(form);
  if (segundo) montar(*segundo);
  if (callback) callback();
  return out;
}

void TnFrmConsulta::Pesquisar(TnFraControle* ultimo, Janela janela) {
  ExigirInicioValido(janela.inicio);
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) throw EnErroPacote("Exception", ClassName() + ": formulário sem módulo de dados");
  dm->PrepararDataSet();
  // An unchecked MatchMode1 means partial matching, hence the negation.
  Pesquisar(ultimo, janela,
            MontarFiltro(*this, ultimo, nullptr, !MatchMode1.Checked, dm->DataSet().CommandText, true, {}));
}

// Checks the start and the module again because callers can enter here directly with their own
// condition.
void TnFrmConsulta::Pesquisar(TnFraControle* /*ultimo*/, Janela janela, TnMontarJoin filtro) {
  ExigirInicioValido(janela.inicio);
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) throw EnErroPacote("Exception", ClassName() + ": formulário sem módulo de dados");
  dm->PrepararDataSet();
  filtro_ = std::move(filtro);
  // The count uses the same condition and joins as the window read below; if they differed,
  // `total` and the start computed from it would not fit the rows.
  const int64_t total = dm->QuantRegistros(filtro_.condicao, filtro_.join1, filtro_.join2, filtro_.join4,
                                           filtro_.join3, filtro_.join5);
  int64_t inicio = janela.inicio;
  int64_t quantidade = janela.quantidade;
  if (janela.do_fim) {
    // With 95 matches and 20 wanted the window starts at 75; with 10 matches the subtraction would
    // go negative, so it starts at 0. Without a positive quantity the start is also 0.
    inicio = quantidade > 0 ? std::max<int64_t>(total - quantidade, 0) : 0;
  }
  // A start past the end is pulled back to the total, as when 50 is asked of 30 records.
  if (inicio > total) inicio = total;
  // Order by the key so that windows of one search never overlap.
  std::string ordem;
  for (const std::string& k : ItensLista(dm->ChavePrimaria)) {
    const Field* f = dm->DataSet().FindField(k);
    if (f && !f->Origem.empty()) ordem += (ordem.empty() ? "" : ", ") + f->Origem;
  }
  // Both numbers are 64-bit here and are capped before the cast, so a huge request cannot wrap to
  // a negative int.
  dm->AbrirPaginado(filtro_.condicao, ordem, filtro_.join1, filtro_.join2, filtro_.join4, filtro_.join3,
                    filtro_.join5, static_cast<int>(std::min<int64_t>(quantidade, INT32_MAX)),
                    static_cast<int>(std::min<int64_t>(inicio, INT32_MAX)));
  // The window keeps its absolute record numbers within the counted result.
  std::vector<std::vector<db::Valor>> rows;
  ClientDataSet& ds = dm->DataSet();
  // The rows are copied out first because Carregar then loads this same dataset.
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::vector<db::Valor> row;
    for (int i = 0; i < ds.FieldCount(); ++i) row.push_back(ds.ValorAtual(i));
    rows.push_back(std::move(row));
  }
  ds.Carregar(std::move(rows), inicio, total);
}

// Controls follow the dataset's field order and point at its fields. Without a dataset module the
// form ends up with no controls.
void TnFrmVisDataSet::Preparar() {
  Controles.clear();
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) return;
  dm->PrepararDataSet();
  ClientDataSet& ds = dm->DataSet();
  for (int i = 0; i < ds.FieldCount(); ++i) {
    Field& f = ds.Fields(i);
    std::unique_ptr<TnFraControle> c;
    if (f.Definicao.tipo_controle == TnTipoControle::ntcLinkEdit) c = std::make_unique<TnFraCtrlLinkEdit>();
    else c = std::make_unique<TnFraControle>();
    c->NomeCampo = f.FieldName;
    c->Campo = &f;
    Controles.push_back(std::move(c));
  }
}

void TnFrmVisDataSet::AtualizarDescricoes() {
  TnDMClientDataSet* dm = ModuloDados(*this);
  for (auto& c : Controles) {
    auto* link = dynamic_cast<TnFraCtrlLinkEdit*>(c.get());
    if (!link || !link->Campo) continue;
    // Cleared before any of the skips below, so the description of the previous record never stays
    // beside a new one.
    link->Descricao.clear();
    const FieldDefinition& def = link->Campo->Definicao;
    if (!dm || link->Campo->IsNull() || def.link_lookup_dataset_nome.empty() || def.link_lookup_result_field.empty())
      continue;
    // The own key fields give the look-up's key values; the field alone when
    // the definition names none.
    std::vector<std::string> proprios = ItensLista(def.link_key_fields);
    if (proprios.empty()) proprios.push_back(link->Campo->FieldName);
    std::vector<db::Valor> valores;
    bool completo = true;
    for (const std::string& nome : proprios) {
      const Field& f = dm->DataSet().FieldByName(nome);
      if (f.IsNull()) completo = false;
      valores.push_back(f.Value());
    }
    // A composite key with one null part is not looked up at all.
    if (!completo) continue;
    // The look-up module lives for this one control and is released at the end of the iteration,
    // after the found text has been copied into Descricao.
    DataModulePtr lookup = CriarDM(def.link_lookup_dataset_nome, nullptr, {});
    auto* cds = dynamic_cast<TnDMClientDataSet*>(lookup.get());
    if (!cds) continue;
    const std::string chaves = def.link_lookup_key_fields.empty() ? link->Campo->FieldName : def.link_lookup_key_fields;
    if (auto v = cds->Localizar(chaves, valores, def.link_lookup_result_field)) link->Descricao = v->AsString();
  }
}

// The controls point at field copies kept in campos_ and at the module's own parameter items, so
// the module must outlive their use.
void TnFrmVisPower::Preparar() {
  Controles.clear();
  auto* dm = dynamic_cast<TnDMPower*>(DM());
  TnpqPowerParam* params = dm ? dm->Parametros() : nullptr;
  if (!params) return;
  std::string separador;
  for (auto& item : params->Itens) {
    if (!item->Visible) continue;
    const std::string grupo(platform::ascii::Trim(item->Separador));
    // Captions A, A, blank, A, B give two separators, before the first and the last item: a blank
    // one does not end the group. Hidden items were skipped above and open no group.
    if (!grupo.empty() && grupo != separador) {
      auto sep = std::make_unique<TnFraGrupoSeparador>();
      sep->Texto = grupo;
      Controles.push_back(std::move(sep));
      separador = grupo;
    }
    Field campo;
    campo.FieldName = item->Name;
    campo.DisplayLabel = item->DisplayLabel;
    campo.DataType = item->DataType;
    campo.DisplayWidth = item->DisplayWidth;
    campo.Required = item->Required;
    campo.Visible = item->Visible;
    campo.Definicao = item->Definicao;
    // Names and values already in the definition take precedence over the option text.
    if (campo.Definicao.nomes_valores.empty()) {
      // The option list: one "name=value" per line.
      for (std::string_view linha : Dividir(item->Opcoes, '\n')) {
        linha = platform::ascii::Trim(linha);
        if (linha.empty()) continue;
        const size_t eq = linha.find('=');
        const std::string_view nome = linha.substr(0, eq);
        // "Ativo=1" gives the name Ativo and the value 1. A line without "=" serves as both, and
        // further "=" signs stay in the value.
        const std::string_view valor = eq == std::string_view::npos ? linha : linha.substr(eq + 1);
        campo.Definicao.nomes_valores.push_back({std::string(nome), std::string(valor)});
      }
    }
    // The control must point at the stored field, since the local one has been moved from.
    Field& f = campos_.AdicionarCampo(std::move(campo));
    std::unique_ptr<TnFraControle> c;
    if (f.Definicao.tipo_controle == TnTipoControle::ntcLinkEdit) c = std::make_unique<TnFraCtrlLinkEdit>();
    else c = std::make_unique<TnFraControle>();
    // ControlePorCampo therefore finds the control by its component name when there is one, though
    // the field itself is named after the parameter.
    c->NomeCampo = item->ComponentName.empty() ? item->Name : item->ComponentName;
    c->Texto = item->Texto;
    c->Campo = &f;
    c->Parametro = item.get();
    Controles.push_back(std::move(c));
  }
}

void TnFrmConGrid::SelecionarColuna(int field_index) {
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) throw EnErroPacote("Exception", ClassName() + ": formulário sem módulo de dados");
  dm->DataSet().Fields(field_index);  // range check before the state changes
  // Choosing columns 2, 2, 3 in turn sorts descending, ascending, descending.
  descendente_ = field_index == coluna_ ? !descendente_ : true;
  coluna_ = field_index;
  dm->DataSet().Ordenar(field_index, descendente_);
}

db::Valor ValorBinario(std::string_view bytes, db::DriverBanco driver) {
  if (driver == db::DriverBanco::kSqlite) return db::Valor(std::string(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  // The bytes are read as unsigned, since a negative char would index outside kHex. Bytes 0x0A
  // 0xFF come out as \x0aff.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return db::Valor(std::move(out));
}

}  // namespace product
