// The packages' data modules and forms as the business services drive them:
// fields with their data-dictionary definitions, the in-memory client dataset
// with its navigation, the client-dataset data modules (paged open, count,
// record load), the process data modules with their parameter lists, the
// query, grid and dataset forms, the filter builder, and the opening of an
// action's form (`ShowForm`) or data module alone (`CriarDM`).
//
// Statements: every value that comes from a request is a bound parameter of a
// TnCondicaoSQL; only names the data module declares (table, fields, keys,
// joins) are written into statement text. Field names given by a caller are
// looked up among the module's fields first (FieldByName throws otherwise).
//
// Data modules run their statements on the process's connection module
// (nDMConexao()); callers hold the service container's lock. Objects here are
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/rest/json.h"
#include "product/message_form.h"

namespace product {

namespace db = platform::db;

class TnAction;
class TnForm;
class TnDM;
using TnFormPtr = std::unique_ptr<TnForm>;
using TnDMPtr = std::unique_ptr<TnDM>;

// ---- Failures ----------------------------------------------------------------

// A failure of the packages, with the class name the product's clients read in
// front of its message ("EDatabaseError: Field 'X' not found").
class EnErroPacote : public std::runtime_error {
 public:
  EnErroPacote(std::string classe, const std::string& mensagem)
      : std::runtime_error(mensagem), classe_(std::move(classe)) {}
  const std::string& Classe() const { return classe_; }

 private:
  std::string classe_;
};

// The class name of a failure: an EnErroPacote's own, "Exception" for others.
std::string NomeClasseExcecao(const std::exception& e);

// ---- Enumerations (names as the web client reads them) ------------------------

enum class TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate,
  ftTime, ftDateTime, ftBlob, ftMemo, ftGraphic, ftFixedChar, ftWideString, ftLargeint, ftTimeStamp,
  ftFMTBcd, ftFixedWideChar, ftWideMemo, ftShortint, ftExtended,
};
// "ftString", ...
std::string_view NomeFieldType(TFieldType tipo);

// Control types; ordinal 5 is the look-up control, 18 the picture.
enum class TnTipoControle : uint8_t {
  ntcEdit, ntcMemo, ntcCheckBox, ntcComboBox, ntcRadioGroup, ntcLinkEdit, ntcData, ntcHora, ntcDataHora,
  ntcInteiro, ntcNumerico, ntcMoeda, ntcSenha, ntcSpin, ntcListBox, ntcCheckList, ntcArquivo, ntcPasta,
  ntcImagem,
};
std::string_view NomeTipoControle(TnTipoControle tipo);

enum class TnTipoData : uint8_t { ntdNenhum, ntdData, ntdHora, ntdDataHora, ntdMesAno };
std::string_view NomeTipoData(TnTipoData tipo);

enum class TnTipoObjeto : uint8_t { ntoCadastro, ntoConsulta, ntoMovimento, ntoProcesso, ntoRelatorio };
std::string_view NomeTipoObjeto(TnTipoObjeto tipo);

// The filter-interval inclusion types.
enum class TnTipoInclusao : uint8_t { ntiNumero = 1, ntiTexto = 2, ntiData = 3, ntiHora = 4, ntiDataHora = 5 };
// The inclusion type of a field's data type: texts 2, numbers 1, date 3, time 4,
// date-time and time stamp 5, any other 2.
TnTipoInclusao TipoInclusaoDoCampo(TFieldType tipo);

// ---- Fields ------------------------------------------------------------------

// One entry of a names-values list: the stored value and the name shown for it.
struct TnNomeValor {
  std::string nome;
  std::string valor;
};

// PegarDefinicao: the data-dictionary record of a field.
struct TnDefinicaoCampo {
  std::string dicionario;
  int max_length = 0;
  TnTipoControle tipo_controle = TnTipoControle::ntcEdit;
  std::vector<TnNomeValor> nomes_valores;
  std::string link_lookup_dataset_nome;  // "nConsultaPessoa": form "T" + this
  std::string link_lookup_key_fields;    // ";"-separated
  std::string link_key_fields;           // ";"-separated
  std::string link_lookup_result_field;
  bool link_lookup_multi_selecao = false;
  bool auto_incrementar = false;
  std::string hint;
  TnTipoData tipo_data = TnTipoData::ntdNenhum;
  std::string grupo;  // group (separator) caption; empty when none
};

class TnClientDataSet;

enum class TFieldKind : uint8_t { fkData, fkInternalCalc, fkLookup };

// A field of a client dataset: its declaration and the value of the current
// record. Owned by its dataset.
class TnField {
 public:
  // The field's text as the grid shows it (OnGetText); empty for null.
  using TnGetText = std::function<std::string(const TnField& field)>;

  std::string FieldName;
  std::string DisplayLabel;
  TFieldType DataType = TFieldType::ftString;
  int DisplayWidth = 0;
  bool Visible = true;
  bool Required = false;
  TFieldKind FieldKind = TFieldKind::fkData;
  // The column expression in the module's statements ("T_T.CODIGOESTAB"); empty
  // for a field that is not read from the database (calculated).
  std::string Origem;
  TnDefinicaoCampo Definicao;
  TnGetText OnGetText;

  // The current record's value; null at Eof or in an empty dataset.
  const db::Valor& Value() const;
  bool IsNull() const { return Value().IsNull(); }
  // The value as text: integers in decimal, reals with a "," decimal separator,
  // dates "dd/mm/yyyy", date-times "dd/mm/yyyy hh:nn:ss" (the date alone at
  // midnight), text and pictures as they are.
  std::string AsString() const;
  // OnGetText when bound, AsString otherwise.
  std::string DisplayText() const;

 private:
  friend class TnClientDataSet;
  const TnClientDataSet* dataset_ = nullptr;
  int index_ = 0;
};

// PegarDefinicao: the field's data-dictionary definition.
inline const TnDefinicaoCampo& PegarDefinicao(const TnField& field) { return field.Definicao; }

// An in-memory dataset: declared fields and the fetched records of one window
// of a larger result. Record numbers (RecNo) count from 1 over the whole
// result: the window's first record is number Inicio() + 1. RecordCount is the
// whole result's count.
class TnClientDataSet {
 public:
  TnClientDataSet() = default;
  TnClientDataSet(const TnClientDataSet&) = delete;
  TnClientDataSet& operator=(const TnClientDataSet&) = delete;

  std::string CommandText;  // the base statement's description (the title's table)
  std::string Title;

  // Declares a field at the end; answers it.
  TnField& AdicionarCampo(TnField field);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // Throws EnErroPacote("EListError", "List index out of bounds (<i>)").
  TnField& Fields(int index);
  const TnField& Fields(int index) const;
  // The field of that name (ASCII case ignored), or null.
  TnField* FindField(std::string_view name);
  const TnField* FindField(std::string_view name) const;
  // Throws EnErroPacote("EDatabaseError", "Field '<name>' not found").
  TnField& FieldByName(std::string_view name);

  // Replaces the records with `rows` (values in field order), the window that
  // starts after `inicio` records of a result of `total` records.
  void Carregar(std::vector<std::vector<db::Valor>> rows, int64_t inicio, int64_t total);
  // EmptyDataSet: no records, count 0.
  void EmptyDataSet();
  // Sorts the window's records by one field, stable (the grid's column click).
  void Ordenar(int field_index, bool descendente);

  bool IsEmpty() const { return rows_.empty(); }
  int64_t RecordCount() const { return total_; }
  int64_t Inicio() const { return inicio_; }
  int WindowCount() const { return static_cast<int>(rows_.size()); }
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const;
  bool Bof() const;
  // 1-based record number over the whole result; 0 when empty.
  int64_t RecNo() const;
  // Moves to record `recno` (1-based over the whole result); a number outside
  // the window leaves the dataset at Eof.
  void SetRecNo(int64_t recno);
  // The current record's value of field `index`; null at Eof.
  const db::Valor& ValorAtual(int index) const;

 private:
  std::vector<std::unique_ptr<TnField>> fields_;
  std::vector<std::vector<db::Valor>> rows_;
  int64_t inicio_ = 0;
  int64_t total_ = 0;
  int64_t cursor_ = 0;  // index into rows_; rows_.size() at Eof, -1 at Bof
};

// ---- Conditions and the filter builder --------------------------------------

// A condition text with its bound values: placeholders ":f1", ":f2", ... in the
// text, numbered by this object, so that conditions built in steps never clash.
class TnCondicaoSQL {
 public:
  const std::string& Texto() const { return texto_; }
  const db::Parametros& Params() const { return params_; }
  bool Vazia() const;  // empty after trimming
  // Binds `valor` and answers its placeholder (":f<n>").
  std::string Parametro(db::Valor valor);
  // Appends `texto` (which may hold placeholders of this object).
  void Acrescentar(std::string_view texto) { texto_ += texto; }
  void Limpar();
  // Replaces the first occurrence of `de` (ASCII case ignored) in the text.
  void SubstituirPrimeiro(std::string_view de, std::string_view para);

 private:
  std::string texto_;
  db::Parametros params_;
};

// TnMontarJoin: the condition, then the five join texts.
struct TnMontarJoin {
  TnCondicaoSQL condicao;
  std::string join1, join2, join3, join4, join5;
};

// ValorParaSQL for a request value: converts `texto` to the field's data type
// (numbers, dates "dd/mm/yyyy" or ISO) and answers it bound as a parameter of
// `condicao`. Throws EnErroPacote("EConvertError", ...) when it does not convert.
std::string ValorParaSQL(TnCondicaoSQL& condicao, std::string_view texto, TFieldType tipo);

// FilterInterval: the condition of a range ("a..b", "..b", "a..") or a list
// ("a;b;c"; a list item may itself be a range, the items OR-ed) of `valor`
// over the column `campo` as `tipo` says, each bound value a parameter of
// `condicao`; the answer is a bracketed text, preceded by " and " when
// `tem_filtro`. A value with no usable item matches nothing. `inicio` and `fim`
// are the packages' own flags (1 and 1: include both ends). Throws
// EnErroPacote("EnErroFiltro") when `campo` is not "<column>" or
// "<alias>.<column>", "EConvertError" when a value does not convert.
std::string FilterInterval(TnCondicaoSQL& condicao, std::string_view campo, TnTipoInclusao tipo,
                           std::string_view valor, bool tem_filtro, int inicio = 1, int fim = 1);

// ---- Data modules --------------------------------------------------------------

// The record-update interface: loads one stored record by its key.
class INRegistroAtualizacao {
 public:
  virtual ~INRegistroAtualizacao() = default;
  // `chave`: the primary-key values joined by ";" in key order. Answers whether
  // a record was loaded (it is then the dataset's current record).
  virtual bool CarregarRegistro(std::string_view chave, int modo) = 0;
};

// A data module: the packages' unit of data access behind an action.
class TnDM : public TnObjeto {
 public:
  explicit TnDM(std::string classe) : classe_(std::move(classe)) {}
  ~TnDM() override;

  const std::string& ClassName() const { return classe_; }
  TnTipoObjeto TipoObjeto = TnTipoObjeto::ntoCadastro;

  // Whether the module declares a form of its own, and the form-creation step
  // that builds it (not shown; the module keeps it until it is freed).
  virtual bool TemFormProprio() const { return false; }
  virtual TnForm* CriarFormProprio() { return nullptr; }
  // The form the module owns or is shown in; null when none.
  TnForm* Form() const { return form_; }
  void SetForm(TnForm* form) { form_ = form; }

  // The record-update interface; null when the module does not support it.
  virtual INRegistroAtualizacao* RegistroAtualizacao() { return nullptr; }

 protected:
  TnFormPtr form_proprio_;  // the own form, freed with the module

 private:
  std::string classe_;
  TnForm* form_ = nullptr;
};

// A data module over a client dataset of one table.
class TnDMClientDataSet : public TnDM, public INRegistroAtualizacao {
 public:
  // `tabela`: the FROM text with the alias T_T ("ESTAB T_T"); `joins`: the
  // module's own joins, written after it.
  TnDMClientDataSet(std::string classe, std::string tabela, std::string joins = {});

  TnClientDataSet& DataSet() { return dataset_; }
  // The primary-key field list and the selection-check list, ";"-separated.
  std::string ChavePrimaria;
  std::string VerificaSelecao;
  int FetchMode = 0;
  // Whether the module supports the record-update interface.
  bool SuportaAtualizacao = true;
  // The most records one paged open loads; 0 or less: no bound. An open whose
  // window would hold more (a length of 0 or less, or one above the bound,
  // over a larger result) reads one record past the bound and then fails
  // with EnErroPaginacao, so a window never holds the whole of a large table.
  int64_t LimiteRegistros = 0;

  // Dataset-preparation step: declares the fields (once) and the title.
  virtual void PrepararDataSet();
  // Open step: prepares the dataset and empties it.
  virtual void Abrir();
  // EmptyDataSetCadastro.
  void EmptyDataSetCadastro() { dataset_.EmptyDataSet(); }

  // The paged open: the records matching `filtro` (and the join texts), in
  // `ordem` (field expressions and " desc"), `quantidade` of them (all when 0
  // or less) after the first `inicio`. Throws EnErroPacote for a negative
  // `inicio` ("EnErroPaginacao") and for an order text that is not a
  // ","-separated list of "<column or alias.column> [asc|desc]"
  // ("EnErroOrdenacao"), before any statement runs; EnErroConexao when the
  // statement fails. The loaded window starts at record number `inicio` + 1;
  // RecordCount then counts up to the window's end (QuantRegistros counts all).
  // A window over LimiteRegistros fails as told there.
  void AbrirPaginado(const TnCondicaoSQL& filtro, std::string_view ordem, std::string_view join1,
                     std::string_view join2, std::string_view join4, std::string_view join3,
                     std::string_view join5, int quantidade, int inicio);
  // QuantRegistros: the count of the records matching `filtro` (one COUNT(*)).
  int64_t QuantRegistros(const TnCondicaoSQL& filtro, std::string_view join1, std::string_view join2,
                         std::string_view join4, std::string_view join3, std::string_view join5);
  // Looks up the first record whose `campos_chave` (";"-separated field names)
  // equal `valores` (texts are converted to the key field's type; one that
  // does not convert matches nothing) and answers its `campo_resultado`;
  // nullopt when none. Throws EnErroPacote for a field name the module does
  // not have or one that is not read from the database.
  std::optional<db::Valor> Localizar(std::string_view campos_chave, const std::vector<db::Valor>& valores,
                                 std::string_view campo_resultado);

  INRegistroAtualizacao* RegistroAtualizacao() override { return SuportaAtualizacao ? this : nullptr; }
  bool CarregarRegistro(std::string_view chave, int modo) override;

 protected:
  // Declares the module's fields into DataSet(); called once by PrepararDataSet.
  virtual void DeclararCampos(TnClientDataSet& dataset) = 0;

 private:
  std::string Select(std::string_view join1, std::string_view join2, std::string_view join4,
                     std::string_view join3, std::string_view join5) const;

  std::string tabela_;
  std::string joins_;
  TnClientDataSet dataset_;
  bool preparado_ = false;
};

// A registry module of the company-specific search (its statements join the
// company table as TZ).
class TnDMClientDataSetBasePesqBrisel : public TnDMClientDataSet {
 public:
  using TnDMClientDataSet::TnDMClientDataSet;
};

// ---- Process parameters ----------------------------------------------------------

// TAccordionConfig.
struct TAccordionConfig {
  std::string grupo;
  std::string coluna;
  std::string linha;
  int largura = 0;  // grid units; 0: the default
  bool obrigatorio = false;
};

// TnpqParamItem: one parameter of a process.
class TnpqParamItem {
 public:
  std::string Name;           // "pCodigoEmpresa"
  std::string ComponentName;  // the control's name; usually Name
  int Kind = 0;               // 2: option list with the "Personalizar" entry
  std::string Texto;          // the current text
  db::Valor Value;                // the current value
  std::string Opcoes;         // option list text, one "name=value" per line
  std::string PastaDicionario;
  std::string DisplayLabel;
  TFieldType DataType = TFieldType::ftString;
  int DisplayWidth = 0;
  bool Required = false;
  bool Selecao = false;  // takes the user's selection
  TnDefinicaoCampo Definicao;
  std::string KeyFieldControls;  // ";"-separated parameter names; empty: none
  TAccordionConfig Accordion;
  std::string Separador;     // separator caption
  int NumeroColunas = 0;     // own column count; 0: the default
  bool Visible = true;

  const TAccordionConfig& GetAccordionConfig() const { return Accordion; }
};

// TnpqPowerParam: a parameter list: a process's parameters, or the bag of
// named text values a job build carries (Set/Get work on the items' names and
// texts). Plain value; one thread at a time.
class TnpqPowerParam {
 public:
  TnpqPowerParam() = default;
  TnpqPowerParam(const TnpqPowerParam& other);
  TnpqPowerParam& operator=(const TnpqPowerParam& other);
  TnpqPowerParam(TnpqPowerParam&&) = default;
  TnpqPowerParam& operator=(TnpqPowerParam&&) = default;

  bool IgnorarValoresExternos = false;
  std::vector<std::unique_ptr<TnpqParamItem>> Itens;

  int Count() const { return static_cast<int>(Itens.size()); }
  TnpqParamItem& Item(int i) { return *Itens.at(static_cast<size_t>(i)); }
  // The parameter of that name (ASCII case ignored), or null.
  TnpqParamItem* PorNome(std::string_view name) {
    for (auto& i : Itens)
      if (platform::ascii::IEquals(i->Name, name)) return i.get();
    return nullptr;
  }
  TnpqParamItem& Adicionar(TnpqParamItem item) {
    Itens.push_back(std::make_unique<TnpqParamItem>(std::move(item)));
    return *Itens.back();
  }

  // The text of the item `nome` becomes `valor`; an item is added when none has that name.
  void Set(std::string_view nome, std::string valor);
  // The item's text, or nullopt when no item has that name.
  std::optional<std::string> Get(std::string_view nome) const;
  std::string GetOr(std::string_view nome, std::string_view padrao) const;
};

// TnDMPower: a process data module.
class TnDMPower : public TnDM {
 public:
  using TnDM::TnDM;
  // The parameter-list interface; null when the module has none.
  virtual TnpqPowerParam* Parametros() { return nullptr; }
  // The request identifier; 0 when none.
  int64_t IdRequest = 0;
  // Whether the module supports the packages' request interface.
  bool SuportaRequest = false;
  std::string VerificaSelecao;  // selection-check fields, ";"-separated
};

// TnDMPowerParam: a process with a parameter list.
class TnDMPowerParam : public TnDMPower {
 public:
  using TnDMPower::TnDMPower;
  TnpqPowerParam* Parametros() override { return &parametros_; }
  bool NaoGravarParametros = false;

 protected:
  TnpqPowerParam parametros_;
};

// A workspace process.
class TnDMPowerParamAreaTrabalho : public TnDMPowerParam {
 public:
  using TnDMPowerParam::TnDMPowerParam;
};

// Report modules: the report component's name names their configuration section.
class TnDMReport : public TnDMPowerParam {
 public:
  using TnDMPowerParam::TnDMPowerParam;
  std::string NomeRelatorio;
};
class TnDMFastReport : public TnDMReport {
 public:
  using TnDMReport::TnDMReport;
};

// ---- Forms and their controls ----------------------------------------------------

class TnCheckBox {
 public:
  std::string Name;
  std::string Caption;
  bool Checked = false;
  // The click action: toggles Checked, then runs OnClick.
  void Click();
  std::function<void()> OnClick;
};

// A form control: a filter control of a query form, a field control or a
// group separator of a parameter or dataset form.
class TnFraControle {
 public:
  virtual ~TnFraControle() = default;
  std::string NomeCampo;          // the bound field's name
  std::string Texto;              // the value given to the control
  TnField* Campo = nullptr;       // the bound field, when the form has one
  TnpqParamItem* Parametro = nullptr;  // the bound process parameter, when any
};
// A look-up control: a code box and the description it shows.
class TnFraCtrlLinkEdit : public TnFraControle {
 public:
  std::string Descricao;
};
// A group separator: its text becomes the separator of the fields after it.
class TnFraGrupoSeparador : public TnFraControle {};

// A form. Owns the data module it shows (when it is not the module's own form).
class TnForm : public TnObjeto {
 public:
  explicit TnForm(std::string classe) : classe_(std::move(classe)) {}
  ~TnForm() override;
  const std::string& ClassName() const { return classe_; }
  std::string Caption;
  TnDM* DM() const { return dm_; }
  // The form takes the module it shows.
  void SetDMProprio(TnDMPtr dm);
  void SetDM(TnDM* dm) { dm_ = dm; }
  // The form's controls, in order (field controls, separators).
  std::vector<std::unique_ptr<TnFraControle>> Controles;
  // The control bound to that field name (ASCII case ignored), or null.
  TnFraControle* ControlePorCampo(std::string_view nome);
  // The preparation ShowForm runs once the form has its module: builds the
  // form's controls. Nothing for a plain form.
  virtual void Preparar() {}

 private:
  std::string classe_;
  TnDMPtr dm_proprio_;
  TnDM* dm_ = nullptr;
};

// TnFrmConsulta: a query form with its filter panel. Its search reads the
// module's records matching the filter controls, one window of them.
class TnFrmConsulta : public TnForm {
 public:
  using TnForm::TnForm;
  // The match-mode check boxes of the first and second search frames.
  TnCheckBox MatchMode1;
  TnCheckBox MatchMode2;
  // The filter fields, ";"-separated; DefinirCamposFiltro rebuilds the filter
  // controls for them (a name that is not a field of the module gets none).
  const std::string& CamposFiltro() const { return campos_filtro_; }
  void DefinirCamposFiltro(std::string campos);
  // The filter control of that field name (ASCII case ignored), or null.
  TnFraControle* PegarFraControlPorNomeCampo(std::string_view nome);
  // The filter panel's controls.
  std::vector<std::unique_ptr<TnFraControle>>& PainelFiltro() { return painel_; }

  // The window the next search reads: `quantidade` records (all when 0 or
  // less) after the first `inicio`; `do_fim` takes the last `quantidade`
  // records instead.
  struct Janela {
    int64_t inicio = 0;
    int64_t quantidade = 0;
    bool do_fim = false;
  };
  // The search: counts the records matching the condition the filter builder
  // made of the panel (Filtro()) and reads the window, in key order. Throws
  // EnErroPacote for a negative start and for a window over the module's
  // LimiteRegistros.
  void Pesquisar(TnFraControle* ultimo, Janela janela);
  // The same search over `filtro`, a condition the caller built (the panel's,
  // with what it added); it becomes Filtro().
  void Pesquisar(TnFraControle* ultimo, Janela janela, TnMontarJoin filtro);
  // The condition of the last MontarFiltro.
  TnMontarJoin& Filtro() { return filtro_; }

 private:
  std::string campos_filtro_;
  std::vector<std::unique_ptr<TnFraControle>> painel_;
  TnMontarJoin filtro_;
};

// MontarFiltro: the condition of a query form's filter panel (and of the
// second one, when given) over the bound fields' column expressions. For each
// control with a text: a range or a list goes through FilterInterval;
// otherwise text fields compare lower-cased, with LIKE when `parcial` or when
// the text holds "%" (the text is the pattern) and "=" when not; other fields
// "=" their converted value. Every value is bound. The join texts stay empty:
// the module writes its own joins into each of its statements.
TnMontarJoin MontarFiltro(TnFrmConsulta& form, TnFraControle* ultimo, TnFrmConsulta* segundo, bool parcial,
                          std::string_view command_text, bool incluir_joins,
                          const std::function<void()>& callback);

// TnFrmConGrid: a grid form over a registry module. SelecionarColuna sorts the
// fetched records by a column: a new column descending, the same column again
// the other way.
class TnFrmConGrid : public TnForm {
 public:
  using TnForm::TnForm;
  bool SelecionandoColuna = false;
  void SelecionarColuna(int field_index);

 private:
  int coluna_ = -1;
  bool descendente_ = false;
};

// TnFrmConGridInativo: a grid form with the inactive-records check box.
class TnFrmConGridInativo : public TnFrmConGrid {
 public:
  using TnFrmConGrid::TnFrmConGrid;
  TnCheckBox ChkInativos;
  std::string CampoDataInativacao;  // the inactivation-date field's name
};

// TnFrmVisDataSet: a form over a module's dataset.
class TnFrmVisDataSet : public TnForm {
 public:
  using TnForm::TnForm;
  // One control per field of the module's dataset, a TnFraCtrlLinkEdit for a
  // look-up field (control type ntcLinkEdit).
  void Preparar() override;
  // Fills each look-up control's Descricao from its look-up module for the
  // current record (empty when the key is null or not found). The module runs
  // it after loading a record.
  void AtualizarDescricoes();
};

// TnFrmVisPower: a process's parameter form; its controls are the parameter
// controls and group separators in order.
class TnFrmVisPower : public TnForm {
 public:
  using TnForm::TnForm;
  // One control per visible parameter, bound to a field that describes it
  // (name, label, type, definition; a kind-2 option list gives the names-values
  // list), with a TnFraGrupoSeparador before each new separator caption.
  void Preparar() override;

 private:
  TnClientDataSet campos_;  // the parameters' fields
};

// A picture's bytes as the value to bind into a BLOB/BYTEA column of that
// database (PostgreSQL takes text parameters: bytea in its hex form).
db::Valor ValorBinario(std::string_view bytes, db::DriverBanco driver);

// ---- Opening actions ------------------------------------------------------------

enum class TnFormStyle : uint8_t { fsNormal, fsMDIChild };

// ShowForm: creates and prepares the form of the action's class (and the
// module it shows); a class with a module and no form of its own is shown in a
// plain TnForm ("TnFrmDM", the action's caption) that owns the module. Throws
// EnErroPacote when the action's class has neither.
TnFormPtr ShowForm(TnAction& action, std::string_view caller_class, TnFormStyle style);
// CriarDM: the data module of class `nome`, or of "T" + `nome`
// ("nCtrDCDebitoFederalDARF" gives TnCtrDCDebitoFederalDARF), alone and not
// opened. Throws EnErroPacote when the product has no module of either name.
TnDMPtr CriarDM(std::string_view nome, TnAction* action, std::string_view texto);
// A query form by class name ("TnConsultaPessoa"); null when the product has none.
TnFormPtr CriarFormConsulta(std::string_view nome);
// DestruirDMDefinitivo: frees the module and what it owns.
inline void DestruirDMDefinitivo(TnDMPtr& dm) { dm.reset(); }

// ---- Product objects -------------------------------------------------------------

// How the product creates the form and the module of one class name.
struct TnFabricaObjeto {
  std::function<TnFormPtr()> form;  // null: the class has no form of its own
  std::function<TnDMPtr()> dm;      // null: the class has no module
};
// Registers (or replaces) the factory of `classe`. Safe for concurrent use.
void RegistrarFabrica(std::string classe, TnFabricaObjeto fabrica);

}  // namespace product
