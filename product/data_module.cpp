// The packages' data modules (see data_module.h).
//
// Statement building: a module writes only its own declared names (table,
// joins, field origins, key fields) and texts that pass the identifier checks
// below; request values reach the database as bound parameters of a
// SqlCondition. The window of a paged open is fetched with LIMIT/OFFSET, so a
// page never reads the whole table, and a module's LimiteRegistros bounds it
// whatever length is asked.
#include "product/data_module.h"

#include "platform/os/ascii.h"
#include "product/field_values.h"
#include "product/forms.h"

namespace product {

namespace db = platform::db;

// ---- Data modules ------------------------------------------------------------------

TnDM::~TnDM() = default;

TnDMClientDataSet::TnDMClientDataSet(std::string classe, std::string tabela, std::string joins)
    : TnDM(std::move(classe)), tabela_(std::move(tabela)), joins_(std::move(joins)) {}

void TnDMClientDataSet::PrepararDataSet() {
  if (preparado_) return;
  preparado_ = true;
  DeclararCampos(dataset_);
  if (dataset_.CommandText.empty()) dataset_.CommandText = tabela_;
}

void TnDMClientDataSet::Abrir() {
  PrepararDataSet();
  dataset_.EmptyDataSet();
}

namespace {

db::TnDMConexao& Conexao() {
  db::TnDMConexao* c = db::nDMConexao();
  if (!c) throw EnErroPacote("EDatabaseError", "Nenhuma conexão com o banco de dados");
  return *c;
}

void AcrescentarJoins(std::string& sql, std::initializer_list<std::string_view> joins) {
  for (std::string_view j : joins) {
    j = platform::ascii::Trim(j);
    if (!j.empty()) sql.append(" ").append(j);
  }
}

}  // namespace

std::string TnDMClientDataSet::Select(std::string_view join1, std::string_view join2, std::string_view join4,
                                      std::string_view join3, std::string_view join5) const {
  std::string sql = " FROM " + tabela_;
  AcrescentarJoins(sql, {joins_, join1, join2, join4, join3, join5});
  return sql;
}

void TnDMClientDataSet::AbrirPaginado(const SqlCondition& filtro, std::string_view ordem, std::string_view join1,
                                      std::string_view join2, std::string_view join4, std::string_view join3,
                                      std::string_view join5, int quantidade, int inicio) {
  ExigirInicioValido(inicio);
  ValidarOrdem(ordem);
  PrepararDataSet();
  std::vector<int> colunas;  // dataset field of each selected column
  std::string sql = "SELECT ";
  for (int i = 0; i < dataset_.FieldCount(); ++i) {
    const Field& f = dataset_.Fields(i);
    if (f.Origem.empty()) continue;
    sql += (colunas.empty() ? "" : ", ") + f.Origem;
    colunas.push_back(i);
  }
  if (colunas.empty()) sql += "1";
  sql += Select(join1, join2, join4, join3, join5);
  if (!filtro.Vazia()) sql += " WHERE " + filtro.Texto();
  if (!platform::ascii::Trim(ordem).empty()) sql += " ORDER BY " + std::string(platform::ascii::Trim(ordem));
  db::TnDMConexao& con = Conexao();
  const bool sqlite = con.Parametros().driver == db::DriverBanco::kSqlite;
  // The bound is read as a limit of one record more, which tells a window at
  // the bound from one past it without reading the rest.
  int64_t limite = quantidade > 0 ? quantidade : 0;
  if (LimiteRegistros > 0 && (limite == 0 || limite > LimiteRegistros)) limite = LimiteRegistros + 1;
  if (limite > 0) {
    sql += " LIMIT " + std::to_string(limite);
    if (inicio > 0) sql += " OFFSET " + std::to_string(inicio);
  } else if (inicio > 0) {
    sql += sqlite ? " LIMIT -1 OFFSET " + std::to_string(inicio) : " OFFSET " + std::to_string(inicio);
  }
  db::ResultSetPtr rs = con.ExecutarSQL(sql, filtro.Params());
  if (LimiteRegistros > 0 && rs->RecordCount() > LimiteRegistros) {
    throw EnErroPacote("EnErroPaginacao", "A página passa do limite de " + std::to_string(LimiteRegistros) +
                                              " registros por consulta; peça páginas menores");
  }
  std::vector<std::vector<db::Valor>> rows;
  rows.reserve(static_cast<size_t>(rs->RecordCount()));
  for (rs->First(); !rs->Eof(); rs->Next()) {
    std::vector<db::Valor> row(static_cast<size_t>(dataset_.FieldCount()));
    for (size_t c = 0; c < colunas.size(); ++c) {
      const int fi = colunas[c];
      row[static_cast<size_t>(fi)] = Normalizar(rs->Fields(static_cast<int>(c)), dataset_.Fields(fi).DataType);
    }
    rows.push_back(std::move(row));
  }
  dataset_.Carregar(std::move(rows), inicio, 0);
}

int64_t TnDMClientDataSet::QuantRegistros(const SqlCondition& filtro, std::string_view join1,
                                           std::string_view join2, std::string_view join4, std::string_view join3,
                                           std::string_view join5) {
  std::string sql = "SELECT COUNT(*)" + Select(join1, join2, join4, join3, join5);
  if (!filtro.Vazia()) sql += " WHERE " + filtro.Texto();
  db::ResultSetPtr rs = Conexao().ExecutarSQL(sql, filtro.Params());
  if (rs->Eof()) return 0;
  return rs->Fields(0).AsInteger();
}

std::optional<db::Valor> TnDMClientDataSet::Localizar(std::string_view campos_chave, const std::vector<db::Valor>& valores,
                                                  std::string_view campo_resultado) {
  PrepararDataSet();
  const std::vector<std::string> campos = ItensLista(campos_chave);
  if (campos.empty() || campos.size() != valores.size())
    throw EnErroPacote("EDatabaseError", "Localizar: " + std::to_string(campos.size()) + " campos e " +
                                             std::to_string(valores.size()) + " valores");
  Field& resultado = dataset_.FieldByName(campo_resultado);
  if (resultado.Origem.empty())
    throw EnErroPacote("EDatabaseError", "Field '" + resultado.FieldName + "' is not read from the database");
  SqlCondition cond;
  for (size_t i = 0; i < campos.size(); ++i) {
    Field& f = dataset_.FieldByName(campos[i]);
    if (f.Origem.empty())
      throw EnErroPacote("EDatabaseError", "Field '" + f.FieldName + "' is not read from the database");
    if (i) cond.Acrescentar(" and ");
    if (valores[i].IsNull()) {
      cond.Acrescentar(f.Origem + " is null");
    } else {
      db::Valor v = valores[i];
      if (v.IsString() && !EhTipoTexto(f.DataType)) {
        // A text that is no value of the key's type matches no record.
        try {
          v = ConverterTexto(v.AsString(), f.DataType);
        } catch (const EnErroPacote&) {
          return std::nullopt;
        }
      }
      cond.Acrescentar(f.Origem + " = " + cond.Parametro(std::move(v)));
    }
  }
  std::string sql = "SELECT " + resultado.Origem + Select({}, {}, {}, {}, {}) + " WHERE " + cond.Texto();
  sql += " LIMIT 1";
  db::ResultSetPtr rs = Conexao().ExecutarSQL(sql, cond.Params());
  if (rs->Eof()) return std::nullopt;
  return Normalizar(rs->Fields(0), resultado.DataType);
}

bool TnDMClientDataSet::CarregarRegistro(std::string_view chave, int /*modo*/) {
  PrepararDataSet();
  const std::vector<std::string> campos = ItensLista(ChavePrimaria);
  if (campos.empty()) throw EnErroPacote("EDatabaseError", ClassName() + ": sem chave primária");
  std::vector<std::string_view> valores = Dividir(chave, ';');
  // A key that is not one value of each key field's type names no record, as
  // in Localizar: the dataset is left empty, as after a key that matches none.
  auto nenhum = [this] {
    dataset_.Carregar({}, 0, 0);
    return false;
  };
  if (valores.size() != campos.size()) return nenhum();
  SqlCondition cond;
  for (size_t i = 0; i < campos.size(); ++i) {
    Field& f = dataset_.FieldByName(campos[i]);
    if (f.Origem.empty())
      throw EnErroPacote("EDatabaseError", "Field '" + f.FieldName + "' is not read from the database");
    if (i) cond.Acrescentar(" and ");
    db::Valor v;
    try {
      v = ConverterTexto(platform::ascii::Trim(valores[i]), f.DataType);
    } catch (const EnErroPacote&) {
      return nenhum();
    }
    cond.Acrescentar(f.Origem + " = " + cond.Parametro(std::move(v)));
  }
  AbrirPaginado(cond, {}, {}, {}, {}, {}, {}, 1, 0);
  dataset_.First();
  if (auto* form = dynamic_cast<TnFrmVisDataSet*>(Form())) form->AtualizarDescricoes();
  return !dataset_.IsEmpty();
}

}  // namespace product
