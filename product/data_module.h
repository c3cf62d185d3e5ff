// The packages' data modules as the business services drive them: the
// client-dataset data modules (paged open, count, record load) and the process
// data modules with their parameter lists.
//
// Statements: every value that comes from a request is a bound parameter of a
// SqlCondition; only names the data module declares (table, fields, keys,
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
#include "platform/rest/json.h"
#include "product/dataset.h"
#include "product/message_form.h"
#include "product/param_bag.h"
#include "product/sql_filter.h"

namespace product {

namespace db = platform::db;

class TnDM;
class ProductForm;
using DataModulePtr = std::unique_ptr<TnDM>;
using ProductFormPtr = std::unique_ptr<ProductForm>;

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
class TnDM : public ProductObject {
 public:
  explicit TnDM(std::string classe) : classe_(std::move(classe)) {}
  ~TnDM() override;

  const std::string& ClassName() const { return classe_; }
  TnTipoObjeto TipoObjeto = TnTipoObjeto::ntoCadastro;

  // Whether the module declares a form of its own, and the form-creation step
  // that builds it (not shown; the module keeps it until it is freed).
  virtual bool TemFormProprio() const { return false; }
  virtual ProductForm* CriarFormProprio() { return nullptr; }
  // The form the module owns or is shown in; null when none.
  ProductForm* Form() const { return form_; }
  void SetForm(ProductForm* form) { form_ = form; }

  // The record-update interface; null when the module does not support it.
  virtual INRegistroAtualizacao* RegistroAtualizacao() { return nullptr; }

 protected:
  ProductFormPtr form_proprio_;  // the own form, freed with the module

 private:
  std::string classe_;
  ProductForm* form_ = nullptr;
};

// A data module over a client dataset of one table.
class TnDMClientDataSet : public TnDM, public INRegistroAtualizacao {
 public:
  // `tabela`: the FROM text with the alias T_T ("ESTAB T_T"); `joins`: the
  // module's own joins, written after it.
  TnDMClientDataSet(std::string classe, std::string tabela, std::string joins = {});

  ClientDataSet& DataSet() { return dataset_; }
  // The FROM text given at construction ("ESTAB T_T").
  const std::string& Tabela() const { return tabela_; }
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
  void AbrirPaginado(const SqlCondition& filtro, std::string_view ordem, std::string_view join1,
                     std::string_view join2, std::string_view join4, std::string_view join3,
                     std::string_view join5, int quantidade, int inicio);
  // QuantRegistros: the count of the records matching `filtro` (one COUNT(*)).
  int64_t QuantRegistros(const SqlCondition& filtro, std::string_view join1, std::string_view join2,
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
  virtual void DeclararCampos(ClientDataSet& dataset) = 0;

 private:
  std::string Select(std::string_view join1, std::string_view join2, std::string_view join4,
                     std::string_view join3, std::string_view join5) const;

  std::string tabela_;
  std::string joins_;
  ClientDataSet dataset_;
  bool preparado_ = false;
};

// A registry module of the company-specific search (its statements join the
// company table as TZ).
class TnDMClientDataSetBasePesqBrisel : public TnDMClientDataSet {
 public:
  using TnDMClientDataSet::TnDMClientDataSet;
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

}  // namespace product
