/*
 * Saves one JSON record as a single INSERT into the table of the data module it names.
 * CadastroSalvar finds the module in the object registry, matches every member to a field and
 * collects columns with their values, then adds the automatic keys the record leaves out. Its own
 * refusals all come before the transaction opens. Keys are numbered inside the transaction and
 * copied into the caller's record only after the commit, so a failed save leaves the record
 * unchanged.
 */
#include "product/record_save.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/ascii.h"
#include "product/data_module.h"
#include "product/field_types.h"
#include "product/field_values.h"
#include "product/object_registry.h"

namespace product {

namespace db = platform::db;
namespace json = platform::json;
namespace ascii = platform::ascii;

namespace {

constexpr std::string_view kMembroCadastro = "Cadastro";
constexpr std::string_view kAliasTabela = "T_T.";
constexpr int kTransacao = 1;

[[noreturn]] void Recusar(const std::string& mensagem) { throw EnErroPacote("EnErroCadastro", mensagem); }

// The column of the module's own table a field is read from; empty for a
// calculated or joined field, and for pictures, which a JSON text does not
// carry.
std::string ColunaPropria(const Field& f) {
  if (f.FieldKind != FieldSource::fkData || !f.Origem.starts_with(kAliasTabela)) return {};
  if (f.DataType == FieldType::ftGraphic || f.DataType == FieldType::ftBlob) return {};
  std::string coluna = f.Origem.substr(kAliasTabela.size());
  // The column name is joined into the SQL text, not bound as a parameter, so only a plain
  // identifier passes: "T_T.NOME" gives "NOME", "T_T.A+B" gives empty.
  const bool simples = !coluna.empty() && coluna.find_first_not_of(
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                                              std::string::npos;
  return simples ? coluna : std::string();
}

// JSON null becomes a null value; other scalars go through text and are converted by the field's
// type.
db::Valor ValorDoCampo(const json::Value& v, const Field& f) {
  if (v.is_null()) return {};
  if (v.is_object() || v.is_array()) Recusar("Valor inválido para o campo " + f.FieldName + ": " + json::Serialize(v));
  return ConverterTexto(json::AsString(v), f.DataType);
}

struct Coluna {
  std::string nome;
  db::Valor valor;
};

}  // namespace

void CadastroSalvar(json::Value& registro, db::TnDMConexao& conexao) {
  if (!registro.is_object()) Recusar("O registro a gravar não é um objeto JSON");
  json::Object& obj = registro.as_object();

  const std::string cadastro = json::GetString(obj, kMembroCadastro);
  if (cadastro.empty()) Recusar("O registro não informa o cadastro (membro \"Cadastro\")");
  const std::optional<ObjectFactory> fabrica = FabricaObjeto(cadastro);
  DataModulePtr dm = fabrica && fabrica->dm ? fabrica->dm() : nullptr;
  auto* cds = dynamic_cast<TnDMClientDataSet*>(dm.get());
  // An unknown name, a factory without a data module and a module of another type all end as a
  // null pointer here.
  if (!cds || !cds->SuportaAtualizacao) Recusar("Cadastro desconhecido: " + cadastro);
  cds->PrepararDataSet();
  ClientDataSet& ds = cds->DataSet();
  // Drops an alias after the table name: "ESTAB T_T" gives "ESTAB". Without a space the whole text
  // is kept.
  const std::string tabela = cds->Tabela().substr(0, cds->Tabela().find(' '));

  // Every member is checked before anything is written.
  std::vector<Coluna> colunas;
  // Grows in step with `colunas`: the same index means the same field in both.
  std::vector<const Field*> escritos;
  for (const auto& [nome, valor] : obj) {
    if (ascii::IEquals(nome, kMembroCadastro)) continue;
    const Field* f = ds.FindField(nome);
    std::string coluna = f ? ColunaPropria(*f) : std::string();
    if (coluna.empty()) Recusar("Campo desconhecido no cadastro " + cadastro + ": " + std::string(nome));
    for (const Field* e : escritos) {
      // Compares fields, not spellings, so two member names that resolve to one field are caught.
      if (e == f) Recusar("Campo repetido no registro: " + std::string(nome));
    }
    escritos.push_back(f);
    colunas.push_back({std::move(coluna), ValorDoCampo(valor, *f)});
  }
  // Keys the module numbers itself and the record leaves to it.
  std::vector<std::pair<const Field*, size_t>> gerados;
  for (int i = 0; i < ds.FieldCount(); ++i) {
    const Field& f = ds.Fields(i);
    if (!f.Definicao.auto_incrementar || ColunaPropria(f).empty()) continue;
    size_t pos = 0;
    while (pos < escritos.size() && escritos[pos] != &f) ++pos;
    if (pos == escritos.size()) {
      escritos.push_back(&f);
      colunas.push_back({ColunaPropria(f), {}});
    }
    // True for a key just appended and for one sent as null; a key sent with a value is kept.
    if (colunas[pos].valor.IsNull()) gerados.emplace_back(&f, pos);
  }
  if (colunas.empty()) Recusar("O registro não tem campos a gravar");

  std::string nomes;
  std::string valores;
  db::Parametros params;
  for (size_t i = 0; i < colunas.size(); ++i) {
    // Two columns A and B give "A, B" and ":p0, :p1"; the colon appears only in the SQL text.
    const std::string p = "p" + std::to_string(i);
    nomes += (i ? ", " : "") + colunas[i].nome;
    valores += (i ? ", :" : ":") + p;
    params.push_back({p, colunas[i].valor});
  }
  const std::string insert = "INSERT INTO " + tabela + " (" + nomes + ") VALUES (" + valores + ")";

  conexao.StartTransaction(kTransacao, true, true);
  try {
    for (const auto& [f, pos] : gerados) {
      // If the highest key is 41 the new one is 42; an empty table starts at 1.
      db::ResultSetPtr rs =
          conexao.ExecutarSQL("SELECT COALESCE(MAX(" + colunas[pos].nome + "), 0) + 1 FROM " + tabela);
      colunas[pos].valor = db::Valor(static_cast<long long>(rs->Fields(0).AsInteger()));
      // `params` holds its own copy, taken while the key was still null, so it needs the number
      // too.
      params[pos].valor = colunas[pos].valor;
    }
    conexao.ExecutarSQLDireto(insert, params);
    conexao.Commit(kTransacao);
  } catch (...) {
    // The statement's failure is the one the caller needs; a failed roll back
    // leaves nothing kept either way.
    try {
      conexao.RollBack(kTransacao);
    } catch (...) {
    }
    throw;
  }
  for (const auto& [f, pos] : gerados) json::Set(obj, f->FieldName, colunas[pos].valor.AsInteger());
}

}  // namespace product
