// The query, grid and dataset forms and their controls, over the data modules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "product/data_module.h"

namespace product {

namespace db = platform::db;

// ---- Forms and their controls ----------------------------------------------------

class CheckBox {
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
  Field* Campo = nullptr;       // the bound field, when the form has one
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
class ProductForm : public ProductObject {
 public:
  explicit ProductForm(std::string classe) : classe_(std::move(classe)) {}
  ~ProductForm() override;
  const std::string& ClassName() const { return classe_; }
  std::string Caption;
  TnDM* DM() const { return dm_; }
  // The form takes the module it shows.
  void SetDMProprio(DataModulePtr dm);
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
  DataModulePtr dm_proprio_;
  TnDM* dm_ = nullptr;
};

// TnFrmConsulta: a query form with its filter panel. Its search reads the
// module's records matching the filter controls, one window of them.
class TnFrmConsulta : public ProductForm {
 public:
  using ProductForm::ProductForm;
  // The match-mode check boxes of the first and second search frames.
  CheckBox MatchMode1;
  CheckBox MatchMode2;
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
class TnFrmConGrid : public ProductForm {
 public:
  using ProductForm::ProductForm;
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
  CheckBox ChkInativos;
  std::string CampoDataInativacao;  // the inactivation-date field's name
};

// TnFrmVisDataSet: a form over a module's dataset.
class TnFrmVisDataSet : public ProductForm {
 public:
  using ProductForm::ProductForm;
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
class TnFrmVisPower : public ProductForm {
 public:
  using ProductForm::ProductForm;
  // One control per visible parameter, bound to a field that describes it
  // (name, label, type, definition; a kind-2 option list gives the names-values
  // list), with a TnFraGrupoSeparador before each new separator caption.
  void Preparar() override;

 private:
  ClientDataSet campos_;  // the parameters' fields
};

// A picture's bytes as the value to bind into a BLOB/BYTEA column of that
// database (PostgreSQL takes text parameters: bytea in its hex form).
db::Valor ValorBinario(std::string_view bytes, db::DriverBanco driver);

}  // namespace product
