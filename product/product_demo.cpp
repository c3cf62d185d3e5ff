// The demo product: one row per class the packages register (its catalogue
// declaration, and the data module and form its actions open), and the loops
// that register them. The client-dataset modules over data/schema.sql are
// rows; the example process, with its parameter list and own form, is code.
#include "product/product_demo.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "product/data_module.h"
#include "product/dataset.h"
#include "product/field_types.h"
#include "product/forms.h"
#include "product/object_registry.h"
#include "product/param_bag.h"
#include "product/product_model.h"

namespace product {

namespace {

using M = TnPerModulo;
using Type = FieldType;

// ---- Client-dataset modules ---------------------------------------------------------

// A look-up of a field in another module: the module's dataset name, its key
// field and the field shown.
struct LookupRow {
  std::string_view dataset;
  std::string_view key;
  std::string_view result;
};

// Both look-ups are namespace-scope constants, so the addresses that the field rows keep in
// FieldRow::lookup stay valid for the whole run.
constexpr LookupRow kCompanyLookup{"nCadEmpresa", "CODIGOEMPRESA", "NOMEEMPRESA"};
constexpr LookupRow kPersonGroupLookup{"nCadGrupoPessoa", "CODIGOGRUPESSOA", "NOMEGRUPESSOA"};

// One entry of a combo box list. The rows are written positionally, name first and value second,
// as in {"Física", "0"}; the value is text even when the field itself is an integer.
struct NameValueRow {
  std::string_view name;
  std::string_view value;
};

// One field of a module. The control follows the type, unless the field is a
// look-up (link edit) or has a names-values list (combo box).
struct FieldRow {
  // MakeField uses this one name as the field name, the dictionary key and, behind "T_T.", the SQL
  // origin, so it must be a column of the aliased table. A field with status_from_date is the
  // exception, because its origin is cleared again.
  std::string_view name;
  std::string_view label;
  FieldType type;
  // For an ftString field this is also the maximum length; for other types it only sets the
  // display width. The value 0 suits a field such as FOTO, which declares none.
  int width = 0;
  bool required = false;
  bool auto_increment = false;
  // Not owned. When it is set it decides the control, even over a names_values list, because
  // MakeField applies it last.
  const LookupRow* lookup = nullptr;
  // A view, not a copy: the array behind it has to be a constant that outlives the row.
  std::span<const NameValueRow> names_values = {};
  std::string_view hint = {};
  std::string_view group = {};
  // Display only: "Ativo" while this date field is null, "Inativo" after;
  // never read nor ordered by.
  std::string_view status_from_date = {};
};

// The form a module is shown in.
enum class FormKind { kNone, kGrid, kGridWithInactive, kRecord, kQuery };

// A client-dataset module over one table, and its form. The form's caption is
// the dataset's title.
struct ModuleRow {
  std::string_view class_name;
  // A registry module of the company-specific search (TnDMClientDataSetBasePesqBrisel).
  bool company_search = false;
  // Has to end in the alias T_T, since MakeField builds field origins as "T_T." plus the column
  // name. With another alias those origins would refer to nothing in the query.
  std::string_view table;
  std::string_view joins = {};
  int fetch_mode = 0;
  // Several key fields are separated by semicolons, as in "CODIGOEMPRESA;CODIGOESTAB".
  std::string_view primary_key = {};
  std::string_view selection_check = {};
  TnTipoObjeto object_kind = TnTipoObjeto::ntoCadastro;
  bool supports_update = true;
  std::string_view title;
  // The order of the rows is the order in which DeclararCampos adds the fields to the dataset.
  std::span<const FieldRow> fields;
  // With kNone, MakeForm returns null and RegistrarObjetosDemo leaves the form half of the factory
  // empty.
  FormKind form = FormKind::kNone;
  std::string_view filter_fields = {};  // the query form's filter fields
};

// SITUACAO is not read from the table: its text comes from DATAINATIVACAO of the same record, so
// that date field has to stay in this list under the same name.
constexpr FieldRow kBranchFields[] = {
    {.name = "CODIGOEMPRESA", .label = "Empresa", .type = Type::ftInteger, .width = 6, .required = true,
     .lookup = &kCompanyLookup},
    {.name = "CODIGOESTAB", .label = "Estabelecimento", .type = Type::ftInteger, .width = 6, .required = true},
    {.name = "NOMEESTAB", .label = "Nome", .type = Type::ftString, .width = 100, .required = true},
    {.name = "APELIDOESTAB", .label = "Apelido", .type = Type::ftString, .width = 60},
    {.name = "INSCRFEDERAL", .label = "Inscrição federal", .type = Type::ftString, .width = 20},
    {.name = "DATAINATIVACAO", .label = "Data de inativação", .type = Type::ftDate, .width = 10},
    {.name = "SITUACAO", .label = "Situação", .type = Type::ftString, .width = 8,
     .status_from_date = "DATAINATIVACAO"},
};

// The list has an inactivation date, but kCompany asks for a plain kGrid, so its form gets no
// check box for hiding inactive rows. Only kGridWithInactive sets that up.
constexpr FieldRow kCompanyFields[] = {
    {.name = "CODIGOEMPRESA", .label = "Código", .type = Type::ftInteger, .width = 6, .required = true},
    {.name = "NOMEEMPRESA", .label = "Nome", .type = Type::ftString, .width = 100, .required = true},
    {.name = "APELIDOEMPRESA", .label = "Apelido", .type = Type::ftString, .width = 60},
    {.name = "DATAINATIVACAO", .label = "Data de inativação", .type = Type::ftDate, .width = 10},
};

constexpr FieldRow kPersonGroupFields[] = {
    {.name = "CODIGOGRUPESSOA", .label = "Código", .type = Type::ftInteger, .width = 6, .required = true},
    {.name = "NOMEGRUPESSOA", .label = "Nome", .type = Type::ftString, .width = 100, .required = true},
};

constexpr NameValueRow kPersonTypes[] = {{"Física", "0"}, {"Jurídica", "1"}, {"Estrangeira", "2"}};

// CODIGOPESSOA is auto-incremented and therefore not marked required, unlike the code fields of
// the company, branch and person group lists, which are marked required.
constexpr FieldRow kPersonFields[] = {
    {.name = "CODIGOPESSOA", .label = "Código", .type = Type::ftInteger, .width = 8, .auto_increment = true},
    {.name = "NOMEPESSOA", .label = "Nome", .type = Type::ftString, .width = 100, .required = true},
    {.name = "TIPOPESSOA", .label = "Tipo", .type = Type::ftSmallint, .width = 2, .names_values = kPersonTypes},
    {.name = "INSCRFEDERAL", .label = "Inscrição federal", .type = Type::ftString, .width = 20,
     .hint = "CPF ou CNPJ"},
    {.name = "CODIGOGRUPESSOA", .label = "Grupo", .type = Type::ftInteger, .width = 6,
     .lookup = &kPersonGroupLookup},
    {.name = "FOTO", .label = "Foto", .type = Type::ftGraphic},
    {.name = "DATACADASTRO", .label = "Data de cadastro", .type = Type::ftDateTime, .width = 19},
    {.name = "DATAINATIVACAO", .label = "Data de inativação", .type = Type::ftDate, .width = 10},
    {.name = "EMAIL", .label = "E-mail", .type = Type::ftString, .width = 100, .group = "Contato"},
    {.name = "TELEFONE", .label = "Telefone", .type = Type::ftString, .width = 20},
};

// NOMEPESSOA and INSCRFEDERAL are also named in the filter_fields of kPersonQuery, so renaming or
// removing either one here means changing that text too.
constexpr FieldRow kPersonQueryFields[] = {
    {.name = "CODIGOPESSOA", .label = "Código", .type = Type::ftInteger, .width = 8},
    {.name = "NOMEPESSOA", .label = "Nome", .type = Type::ftString, .width = 100},
    {.name = "INSCRFEDERAL", .label = "Inscrição federal", .type = Type::ftString, .width = 20},
    {.name = "EMAIL", .label = "E-mail", .type = Type::ftString, .width = 100},
    {.name = "DATACADASTRO", .label = "Data de cadastro", .type = Type::ftDateTime, .width = 19},
};

constexpr NameValueRow kDebtStatuses[] = {{"Aberto", "1"}, {"Parcelado", "2"}, {"Quitado", "3"}};

// CODIGOEMPRESA and SITUACAODEBITO are both integers by type, yet they end up as a link edit and a
// combo box because the look-up and the value list override the type's control.
constexpr FieldRow kFederalDebtFields[] = {
    {.name = "CODIGOEMPRESA", .label = "Empresa", .type = Type::ftInteger, .width = 6, .lookup = &kCompanyLookup},
    {.name = "CODIGODEBITO", .label = "Débito", .type = Type::ftInteger, .width = 6},
    {.name = "DESCRICAO", .label = "Descrição", .type = Type::ftString, .width = 100},
    {.name = "DATAVENCIMENTO", .label = "Vencimento", .type = Type::ftDate, .width = 10},
    {.name = "SITUACAODEBITO", .label = "Situação", .type = Type::ftSmallint, .width = 2,
     .names_values = kDebtStatuses},
    {.name = "VALOR", .label = "Valor", .type = Type::ftCurrency, .width = 15},
};

// The company is joined through a derived table that carries only its key and
// name, so the branch's own DATAINATIVACAO and the shared CODIGOEMPRESA (USING)
// stay unambiguous in the conditions the services write without an alias.
constexpr ModuleRow kBranch{
    .class_name = "TnDMCadEstab", .company_search = true, .table = "ESTAB T_T",
    .joins = "INNER JOIN (SELECT CODIGOEMPRESA, NOMEEMPRESA FROM EMPRESA) TZ USING (CODIGOEMPRESA)",
    .fetch_mode = 2, .primary_key = "CODIGOEMPRESA;CODIGOESTAB", .selection_check = "CODIGOEMPRESA",
    .title = "Estabelecimentos", .fields = kBranchFields, .form = FormKind::kGridWithInactive};
constexpr ModuleRow kCompany{.class_name = "TnDMCadEmpresa", .table = "EMPRESA T_T", .fetch_mode = 2,
                             .primary_key = "CODIGOEMPRESA", .title = "Empresas", .fields = kCompanyFields,
                             .form = FormKind::kGrid};
constexpr ModuleRow kPersonGroup{.class_name = "TnDMCadGrupoPessoa", .table = "GRUPESSOA T_T", .fetch_mode = 2,
                                 .primary_key = "CODIGOGRUPESSOA", .title = "Grupos de pessoas",
                                 .fields = kPersonGroupFields, .form = FormKind::kGrid};
constexpr ModuleRow kPerson{.class_name = "TnDMCadPessoa", .table = "PESSOA T_T", .fetch_mode = 2,
                            .primary_key = "CODIGOPESSOA", .title = "Pessoas", .fields = kPersonFields,
                            .form = FormKind::kRecord};
// The only row with supports_update turned off and the only one with filter fields. MakeForm
// passes the filter names on after the module is attached to the form.
constexpr ModuleRow kPersonQuery{
    .class_name = "TnDMConsultaPessoa", .table = "PESSOA T_T", .fetch_mode = 0, .primary_key = "CODIGOPESSOA",
    .object_kind = TnTipoObjeto::ntoConsulta, .supports_update = false, .title = "Consulta de pessoas",
    .fields = kPersonQueryFields, .form = FormKind::kQuery, .filter_fields = "NOMEPESSOA;INSCRFEDERAL"};
// A module without a form.
constexpr ModuleRow kFederalDebt{
    .class_name = "TnCtrDCDebitoFederalDARF", .table = "DEBITOFEDERAL T_T", .fetch_mode = 2,
    .primary_key = "CODIGOEMPRESA;CODIGODEBITO", .selection_check = "CODIGOEMPRESA",
    .object_kind = TnTipoObjeto::ntoConsulta, .title = "Débitos federais (DARF)", .fields = kFederalDebtFields};

// Builds a dataset field from its row in three passes: the type picks a control, a value list
// replaces it with a combo box, and a look-up replaces that with a link edit. The order is the
// precedence. CODIGOGRUPESSOA of a person, for example, starts as ntcInteiro and ends as
// ntcLinkEdit.
Field MakeField(const FieldRow& row) {
  const std::string name(row.name);
  Field f;
  f.FieldName = name;
  f.DisplayLabel = std::string(row.label);
  f.DataType = row.type;
  f.DisplayWidth = row.width;
  f.Required = row.required;
  // The alias keeps a column apart from one of the same name in a joined table: NOMEESTAB becomes
  // "T_T.NOMEESTAB".
  f.Origem = "T_T." + name;
  f.Definicao.dicionario = name;
  // Only text has a length limit. NOMEESTAB with width 100 gets 100, while CODIGOEMPRESA with
  // width 6 gets 0.
  f.Definicao.max_length = row.type == FieldType::ftString ? row.width : 0;
  switch (row.type) {
    case FieldType::ftDate:
      f.Definicao.tipo_controle = TnTipoControle::ntcData;
      f.Definicao.tipo_data = TnTipoData::ntdData;
      break;
    case FieldType::ftDateTime:
    case FieldType::ftTimeStamp:
      f.Definicao.tipo_controle = TnTipoControle::ntcDataHora;
      f.Definicao.tipo_data = TnTipoData::ntdDataHora;
      break;
    case FieldType::ftInteger:
    case FieldType::ftSmallint:
    case FieldType::ftLargeint:
      f.Definicao.tipo_controle = TnTipoControle::ntcInteiro;
      break;
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
      f.Definicao.tipo_controle = TnTipoControle::ntcMoeda;
      break;
    case FieldType::ftGraphic:
      f.Definicao.tipo_controle = TnTipoControle::ntcImagem;
      break;
    // Types without a case, ftString among them, keep the control that a new Definicao starts
    // with.
    default:
      break;
  }
  f.Definicao.auto_incrementar = row.auto_increment;
  f.Definicao.hint = std::string(row.hint);
  f.Definicao.grupo = std::string(row.group);
  if (!row.names_values.empty()) {
    f.Definicao.tipo_controle = TnTipoControle::ntcComboBox;
    for (const NameValueRow& nv : row.names_values) {
      f.Definicao.nomes_valores.push_back({std::string(nv.name), std::string(nv.value)});
    }
  }
  // Must stay after the value list block so that a look-up wins when a row has both.
  if (row.lookup) {
    f.Definicao.tipo_controle = TnTipoControle::ntcLinkEdit;
    f.Definicao.link_lookup_dataset_nome = std::string(row.lookup->dataset);
    f.Definicao.link_lookup_key_fields = std::string(row.lookup->key);
    // The link pairs this field, by its own name, with the key field of the other dataset. In the
    // rows here both have the same name, but they come from different places: name from the field
    // row, key from the look-up row.
    f.Definicao.link_key_fields = name;
    f.Definicao.link_lookup_result_field = std::string(row.lookup->result);
  }
  return f;
}

// A module declared by its row. `Base` is TnDMClientDataSet or its
// company-search kind, which the query service tells apart.
template <typename Base>
class TableModule : public Base {
 public:
  // Keeps a reference to the row and reads it again in DeclararCampos, so the row must outlive the
  // module. The namespace-scope constants do; a temporary row would leave the reference dangling.
  explicit TableModule(const ModuleRow& row)
      : Base(std::string(row.class_name), std::string(row.table), std::string(row.joins)), row_(row) {
    // The members belong to a base that depends on the template parameter, so without "this->" the
    // compiler would not look them up there.
    this->FetchMode = row.fetch_mode;
    this->ChavePrimaria = std::string(row.primary_key);
    this->VerificaSelecao = std::string(row.selection_check);
    this->TipoObjeto = row.object_kind;
    this->SuportaAtualizacao = row.supports_update;
  }

 protected:
  // Adds one field per row, in row order. A status field is first turned into a calculated one: it
  // loses its origin, so no column is expected for it, and gets a handler that derives its text.
  void DeclararCampos(ClientDataSet& ds) override {
    ds.Title = std::string(row_.title);
    for (const FieldRow& field : row_.fields) {
      Field f = MakeField(field);
      if (!field.status_from_date.empty()) {
        f.Origem.clear();
        f.FieldKind = FieldSource::fkInternalCalc;
        // The handler keeps this raw pointer, so the dataset must stay at the same address for as
        // long as the field's text can be asked for. The date field's name is copied into a string
        // of its own.
        ClientDataSet* dataset = &ds;
        const std::string date_field(field.status_from_date);
        // Works out the text anew on each call from the dataset's date field and ignores the field
        // passed in. A null DATAINATIVACAO gives "Ativo"; any date, even a future one, gives
        // "Inativo".
        f.OnGetText = [dataset, date_field](const Field&) {
          return dataset->FieldByName(date_field).IsNull() ? std::string("Ativo") : std::string("Inativo");
        };
      }
      ds.AdicionarCampo(std::move(f));
    }
  }

 private:
  const ModuleRow& row_;
};

// Creates a new module on each call. The flag picks the base class at compile time through the
// template, so both kinds share the same field declaration code; kBranch is the only row that
// takes the company-search base.
DataModulePtr MakeModule(const ModuleRow& row) {
  if (row.company_search) return std::make_unique<TableModule<TnDMClientDataSetBasePesqBrisel>>(row);
  return std::make_unique<TableModule<TnDMClientDataSet>>(row);
}

// The form of class `class_name` over a new module of `row`; null when the row has none.
ProductFormPtr MakeForm(std::string_view class_name, const ModuleRow& row) {
  ProductFormPtr form;
  // Not owned. It is set only for the query form and remembers the concrete type, because
  // DefinirCamposFiltro is called after the form has moved into the general pointer.
  TnFrmConsulta* consulta = nullptr;
  switch (row.form) {
    case FormKind::kNone:
      return nullptr;
    case FormKind::kGrid:
      form = std::make_unique<TnFrmConGrid>(std::string(class_name));
      break;
    case FormKind::kGridWithInactive: {
      auto grade = std::make_unique<TnFrmConGridInativo>(std::string(class_name));
      grade->ChkInativos.Name = "chkOcultarInativos";
      grade->ChkInativos.Caption = "Ocultar inativos";
      // The module of a kGridWithInactive row must therefore declare a field of exactly this name,
      // as kBranchFields does.
      grade->CampoDataInativacao = "DATAINATIVACAO";
      form = std::move(grade);
      break;
    }
    case FormKind::kRecord:
      form = std::make_unique<TnFrmVisDataSet>(std::string(class_name));
      break;
    case FormKind::kQuery: {
      auto frm = std::make_unique<TnFrmConsulta>(std::string(class_name));
      frm->MatchMode1.Name = "chkMatchMode1";
      frm->MatchMode2.Name = "chkMatchMode2";
      // Has to be taken before the move on the next line, which leaves frm empty.
      consulta = frm.get();
      form = std::move(frm);
      break;
    }
  }
  form->Caption = std::string(row.title);
  // Each form gets a module of its own, so two forms over the same row share no dataset.
  form->SetDMProprio(MakeModule(row));
  // The filter is built over the module's fields.
  if (consulta) consulta->DefinirCamposFiltro(std::string(row.filter_fields));
  return form;
}

// ---- The example process ------------------------------------------------------------

class TnDMDPExemplo : public TnDMPowerParam {
 public:
  // Declares the parameters during construction, so they are there before a form or a caller can
  // reach the module.
  TnDMDPExemplo() : TnDMPowerParam("TnDPExemplo") {
    TipoObjeto = TnTipoObjeto::ntoProcesso;
    VerificaSelecao = "CODIGOEMPRESA";
    Declarar();
  }

  bool TemFormProprio() const override { return true; }
  // Creates the form on the first call and returns the same one afterwards. The module keeps
  // ownership, so callers must not delete the pointer. The form works on this very module through
  // SetDM, whereas CriarDPExemplo gives its form a new module through SetDMProprio.
  ProductForm* CriarFormProprio() override {
    if (!form_proprio_) {
      auto form = std::make_unique<TnFrmVisPower>("TnFrmDPExemplo");
      form->Caption = "Processo de exemplo";
      form->SetDM(this);
      form->Preparar();
      form_proprio_ = std::move(form);
      // Takes the pointer from the member, since the local variable is empty after the move.
      SetForm(form_proprio_.get());
    }
    return form_proprio_.get();
  }

 private:
  // Fills in what the parameters have in common. It picks a control for ftDate and ftInteger only;
  // for other types the caller sets one, as Declarar does for pTipo and pObservacao.
  static TnpqParamItem Item(std::string nome, std::string rotulo, FieldType tipo, std::string dicionario) {
    TnpqParamItem p;
    // Copied here and moved on the next line. In the opposite order Name would be taken from a
    // string that has already been moved from.
    p.Name = nome;
    p.ComponentName = std::move(nome);
    p.DisplayLabel = std::move(rotulo);
    p.DataType = tipo;
    p.Definicao.dicionario = std::move(dicionario);
    if (tipo == FieldType::ftDate) {
      p.Definicao.tipo_controle = TnTipoControle::ntcData;
      p.Definicao.tipo_data = TnTipoData::ntdData;
    } else if (tipo == FieldType::ftInteger) {
      p.Definicao.tipo_controle = TnTipoControle::ntcInteiro;
    }
    return p;
  }

  // Adds the six parameters in a fixed order. Each item is finished before it is moved into
  // parametros_, so a setting made after Adicionar would miss the stored item.
  void Declarar() {
    // Its dictionary name is the CODIGOEMPRESA that VerificaSelecao names in the constructor, so
    // the two should change together.
    TnpqParamItem empresa = Item("pCodigoEmpresa", "Empresa", FieldType::ftInteger, "CODIGOEMPRESA");
    empresa.Required = true;
    empresa.Selecao = true;
    empresa.DisplayWidth = 6;
    parametros_.Adicionar(std::move(empresa));

    // The period: one accordion group, two columns on one line.
    TnpqParamItem inicial = Item("pDataInicial", "Data inicial", FieldType::ftDate, "DATAINICIAL");
    inicial.Accordion = {"Período", "Inicial", "Datas", 6, true};
    inicial.Required = true;
    parametros_.Adicionar(std::move(inicial));
    TnpqParamItem final_ = Item("pDataFinal", "Data final", FieldType::ftDate, "DATAFINAL");
    // The first and third texts repeat those of pDataInicial, which puts both dates in the same
    // group and on the same line; only the second text differs.
    final_.Accordion = {"Período", "Final", "Datas", 6, true};
    final_.Required = true;
    parametros_.Adicionar(std::move(final_));

    TnpqParamItem tipo = Item("pTipo", "Pessoas", FieldType::ftSmallint, "TIPOFILTRO");
    tipo.Kind = 2;
    // One option per line, written as name=value. Texto below starts as "0", which is the value of
    // "Todas".
    tipo.Opcoes = "Todas=0\nAtivas=1\nInativas=2\nPersonalizar=3";
    tipo.Definicao.tipo_controle = TnTipoControle::ntcComboBox;
    tipo.Separador = "Filtros";
    tipo.Texto = "0";
    parametros_.Adicionar(std::move(tipo));

    TnpqParamItem pessoa = Item("pCodigoPessoa", "Pessoa", FieldType::ftInteger, "CODIGOPESSOA");
    // Replaces the integer control that Item chose for ftInteger.
    pessoa.Definicao.tipo_controle = TnTipoControle::ntcLinkEdit;
    pessoa.Definicao.link_lookup_dataset_nome = "nConsultaPessoa";
    pessoa.Definicao.link_lookup_key_fields = "CODIGOPESSOA";
    // Names the parameter itself, not a column: the value of pCodigoPessoa is matched with
    // CODIGOPESSOA in the look-up dataset.
    pessoa.Definicao.link_key_fields = "pCodigoPessoa";
    pessoa.Definicao.link_lookup_result_field = "NOMEPESSOA";
    pessoa.Separador = "Filtros";
    parametros_.Adicionar(std::move(pessoa));

    TnpqParamItem obs = Item("pObservacao", "Observação", FieldType::ftString, "OBSERVACAO");
    // Item sets no length limit for text, so it is given here.
    obs.Definicao.max_length = 200;
    obs.Definicao.tipo_controle = TnTipoControle::ntcMemo;
    obs.Separador = "Outros";
    parametros_.Adicionar(std::move(obs));
  }
};

// Form factory of the process: each call returns a new form with its own new module, so parameter
// values typed in one do not show up in another.
ProductFormPtr CriarDPExemplo() {
  auto form = std::make_unique<TnFrmVisPower>("TnDPExemplo");
  form->Caption = "Processo de exemplo";
  form->SetDMProprio(std::make_unique<TnDMDPExemplo>());
  return form;
}

// ---- The catalogue -------------------------------------------------------------------

// What the packages register a class as.
enum class Declared { kForm, kModule, kHelper };

struct ActionRow {
  std::string_view name;
  std::string_view caption;
  std::string_view category;
};

// One demo class: its declaration in the class list and the objects its action
// opens, either a module row or a factory written as code.
struct ClassRow {
  // Used both for the class list entry and for the factory, which is what ties a declared class to
  // the objects it opens. It must be unique without regard to case, or the class list keeps only
  // the first.
  std::string_view name;
  Declared declared;
  uint8_t kind = 0;
  ModuleSet modules = {};
  ActionRow action = {};
  // Takes precedence over factory, which is looked at only when this is null. With both null, as
  // for TnUtilProcInfo, no factory is registered.
  const ModuleRow* data_module = nullptr;
  // A plain function pointer, which a constexpr table can hold; the factory object itself is built
  // only when the function is called at registration.
  ObjectFactory (*factory)() = nullptr;
};

// Gives the form factory first and the module factory second. Both create a new TnDMDPExemplo on
// each call.
ObjectFactory ExampleProcessFactory() {
  return {CriarDPExemplo, [] { return DataModulePtr(std::make_unique<TnDMDPExemplo>()); }};
}

// In registration order; product_demo.h shows the same table.
constexpr ClassRow kClasses[] = {
    {"TnCadEstab", Declared::kForm, 1, {M::npmnCTB, M::npmnFIS},
     {"actTnCadEstab", "Estabelecimentos", "010 Cadastros"}, &kBranch},
    {"TnCadPessoa", Declared::kForm, 1, {M::npmnCTB}, {"actTnCadPessoa", "Pessoas", "010 Cadastros"}, &kPerson},
    {"TnConsultaPessoa", Declared::kForm, 2, {M::npmnCTB},
     {"actTnConsultaPessoa", "Consulta de pessoas", "100 Consultas"}, &kPersonQuery},
    {"TnCadEmpresa", Declared::kForm, 1, {M::npmnCTB}, {"actTnCadEmpresa", "Empresas", "010 Cadastros"}, &kCompany},
    {"TnCadGrupoPessoa", Declared::kForm, 1, {M::npmnCTB},
     {"actTnCadGrupoPessoa", "Grupos de pessoas", "010 Cadastros"}, &kPersonGroup},
    {"TnCtrDCDebitoFederalDARF", Declared::kModule, 2, {M::npmnFIS},
     {"actnCtrDCDebitoFederalDARF", "Débitos federais (DARF)", "100 Consultas\\Débitos"}, &kFederalDebt},
    {"TnDPExemplo", Declared::kModule, 3, {M::npmnFPA}, {"actTnDPExemplo", "Processo de exemplo", "120 Processos"},
     nullptr, ExampleProcessFactory},
    // A helper of the packages: registered, with no actions of its own.
    {"TnUtilProcInfo", Declared::kHelper},
};

// A registered class with no actions of its own (a helper of the packages).
class AuxiliaryClass : public ProductClass {
 public:
  // Keeps only a view of the name, so the text must outlive the object. The names in kClasses are
  // string literals, which last for the whole run.
  explicit AuxiliaryClass(std::string_view nome) : nome_(nome) {}
  std::string_view ClassName() const override { return nome_; }

 private:
  std::string_view nome_;
};

// Turns a table row into the object stored in the class list, copying the texts into strings.
// TnCadEstab becomes a DeclaredForm with one action, and TnDPExemplo a DeclaredDataModule with
// one.
std::shared_ptr<const ProductClass> Declaration(const ClassRow& row) {
  // Returns before the action is built, because a helper's action row is empty and would otherwise
  // be declared as an action without a name.
  if (row.declared == Declared::kHelper) return std::make_shared<AuxiliaryClass>(row.name);
  std::vector<ActionDeclaration> actions{
      {std::string(row.action.name), std::string(row.action.caption), std::string(row.action.category)}};
  if (row.declared == Declared::kForm) {
    return std::make_shared<DeclaredForm>(std::string(row.name), row.kind, row.modules, std::move(actions));
  }
  return std::make_shared<DeclaredDataModule>(std::string(row.name), row.kind, row.modules, std::move(actions));
}

}  // namespace

// Registers a form and module factory for each class that opens something. Nothing is created
// here: the lambdas build the objects when they are called.
void RegistrarObjetosDemo() {
  for (const ClassRow& row : kClasses) {
    if (const ModuleRow* data_module = row.data_module) {
      const std::string_view name = row.name;
      // The lambda copies the pointer, not the loop's row reference. It points to a
      // namespace-scope constant, so it is still valid whenever the factory runs.
      ObjectFactory factory{nullptr, [data_module] { return MakeModule(*data_module); }};
      // For a module without a form, such as TnCtrDCDebitoFederalDARF, the form factory stays null
      // instead of being a function that returns null.
      if (data_module->form != FormKind::kNone) {
        factory.form = [name, data_module] { return MakeForm(name, *data_module); };
      }
      RegistrarFabrica(std::string(row.name), std::move(factory));
    } else if (row.factory) {
      RegistrarFabrica(std::string(row.name), row.factory());
    }
  }
}

// Factories go in before the classes, so a class that another thread finds in the list already has
// its factory. A repeated call adds no second entry, because Registrar turns down names it already
// has.
void RegistrarProdutoDemo(TnClassList& lista) {
  // The forms and modules the catalogue's actions open.
  RegistrarObjetosDemo();
  for (const ClassRow& row : kClasses) lista.Registrar(Declaration(row));
}

// The views point to string literals, so they stay valid after the returned vector is gone.
std::vector<std::string_view> PacotesProdutoDemo() { return {"OrvaneBase", "KitroCTB", "KitroFIS", "KitroFPA"}; }

}  // namespace product
