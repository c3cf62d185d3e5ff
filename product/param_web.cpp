/*
 * Turns parameter items into the JSON fields of a web form and supplies what surrounds them:
 * selection values, external variables, module settings, saved user configurations and request
 * numbers. The selection and the saved configuration come from the current connection module, and
 * both give an empty answer when there is none. The external variables and the request counter are
 * process-wide state, the first guarded by a mutex and the second atomic.
 */
#include "product/param_web.h"

#include <atomic>
#include <map>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/rest/logging.h"
#include "product/folders.h"

namespace product {

namespace db = platform::db;
namespace json = platform::json;
namespace os = platform::os;

namespace {

constexpr std::string_view kArquivoModuloCfg = "ModuloCfg.ini";

// The option text's "name=value" lines; a line without "=" is both. A line
// with no name is no option: taking the "Personalizar" entry's name out of a
// kind-2 list leaves its "=<value>" behind.
json::Array NomesValoresDasOpcoes(std::string_view opcoes) {
  json::Array out;
  size_t inicio = 0;
  // The `<=` allows one more pass at the end of the text, for an empty text or after a final line
  // break; that pass sees an empty line, which the name check drops.
  while (inicio <= opcoes.size()) {
    size_t fim = opcoes.find('\n', inicio);
    if (fim == std::string_view::npos) fim = opcoes.size();
    std::string_view linha = opcoes.substr(inicio, fim - inicio);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    // Only the first "=" separates, so "3=a=b" has the name "3" and the value "a=b".
    const size_t igual = linha.find('=');
    // With no "=", substr takes the whole line. Trimming serves this check only: the name and
    // value put out keep their spaces.
    if (!platform::ascii::Trim(linha.substr(0, igual)).empty()) {
      json::Object nv;
      nv["nvNome"] = igual == std::string_view::npos ? linha : linha.substr(0, igual);
      nv["nvValor"] = igual == std::string_view::npos ? linha : linha.substr(igual + 1);
      out.push_back(std::move(nv));
    }
    inicio = fim + 1;
  }
  return out;
}

// Named texts behind one mutex, with names compared ignoring ASCII case. Setting even an empty
// text makes the store exist, so Existe can tell an empty store from one whose values are blank,
// which Valor cannot.
class Variaveis {
 public:
  bool Existe() {
    platform::MutexLock lock(mu_);
    return existe_;
  }
  // Returns a copy, because a reference into the map could be changed or cleared by another thread
  // once the lock is released.
  std::string Valor(std::string_view nome) {
    platform::MutexLock lock(mu_);
    auto it = valores_.find(nome);
    return it == valores_.end() ? std::string() : it->second;
  }
  void Definir(std::string nome, std::string valor) {
    platform::MutexLock lock(mu_);
    existe_ = true;
    // A name that differs only in case replaces the value of the existing entry, which keeps its
    // first spelling.
    valores_.insert_or_assign(std::move(nome), std::move(valor));
  }
  void Limpar() {
    platform::MutexLock lock(mu_);
    existe_ = false;
    valores_.clear();
  }

 private:
  platform::Mutex mu_;
  bool existe_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string, platform::ascii::ILess> valores_ GUARDED_BY(mu_);
};

// Never destroyed: parameter forms may be built until the very end of the process.
Variaveis& VariaveisExternas() {
  static Variaveis* variaveis = new Variaveis();
  return *variaveis;
}

// The last number handed out; starting at 0 makes the first request 1.
std::atomic<int64_t> g_ultimo_request{0};

}  // namespace

json::Object TnUtilParamWeb::CriarCampo(const TnpqParamItem& item, bool /*somente_visiveis*/) {
  const FieldDefinition& def = item.Definicao;
  json::Object campo;
  campo["Visible"] = item.Visible;
  campo["Dicionario"] = def.dicionario;
  campo["Name"] = item.Name;
  campo["DisplayLabel"] = item.DisplayLabel;
  campo["DataType"] = NomeFieldType(item.DataType);
  campo["MaxLength"] = def.max_length;
  campo["DisplayWidth"] = item.DisplayWidth;
  campo["TipoControle"] = NomeTipoControle(def.tipo_controle);
  // The two sources are never merged: one entry in the definition's list is enough for the option
  // text to be ignored.
  if (!def.nomes_valores.empty()) {
    json::Array lista;
    for (const NameValue& nv : def.nomes_valores) {
      json::Object o;
      o["nvNome"] = nv.nome;
      o["nvValor"] = nv.valor;
      lista.push_back(std::move(o));
    }
    campo["NomesValoresList"] = std::move(lista);
  } else {
    campo["NomesValoresList"] = NomesValoresDasOpcoes(item.Opcoes);
  }
  campo["LinkLookupDataSetNome"] = def.link_lookup_dataset_nome;
  campo["LinkLookupKeyFields"] = def.link_lookup_key_fields;
  campo["LinkKeyFields"] = def.link_key_fields;
  campo["LinkLookupResultField"] = def.link_lookup_result_field;
  campo["LinkLookupMultiSelecao"] = def.link_lookup_multi_selecao;
  campo["Required"] = item.Required;
  campo["Hint"] = def.hint;
  campo["TipoData"] = NomeTipoData(def.tipo_data);
  // Value wins even when Texto differs: a Value of 7 with the text "3" gives "7".
  campo["Valor"] = item.Value.IsNull() ? item.Texto : item.Value.AsString();
  if (item.KeyFieldControls.empty()) {
    campo["KeyFieldControls"] = nullptr;
  } else {
    campo["KeyFieldControls"] = item.KeyFieldControls;
  }
  return campo;
}

std::optional<db::Valor> TnUtilParamWeb::BuscarValorSelecao(std::string_view nome, std::string_view /*texto*/) {
  db::TnDMConexao* conexao = db::nDMConexao();
  if (conexao == nullptr) return std::nullopt;
  std::optional<db::Selecao> selecao = conexao->SelecaoAtual();
  if (!selecao) return std::nullopt;
  for (const db::ItemSelecao& s : *selecao) {
    // The selection item "CodigoEmpresa" answers for "pCodigoEmpresa" or "pcodigoempresa". If a
    // name occurs twice, the first one counts.
    if (platform::ascii::IEquals("p" + s.nome, nome)) return s.valor;
  }
  return std::nullopt;
}

bool ExternalVariables::Existe() { return VariaveisExternas().Existe(); }
std::string ExternalVariables::Valor(std::string_view nome) { return VariaveisExternas().Valor(nome); }
void ExternalVariables::Definir(std::string nome, std::string valor) {
  VariaveisExternas().Definir(std::move(nome), std::move(valor));
}
void ExternalVariables::Limpar() { VariaveisExternas().Limpar(); }

std::unique_ptr<os::IniFile> CriarINIModuloCfg(std::string_view nome) {
  // The name is joined without a separator, so the folder text has to end with one.
  const std::string arquivo = nome.empty() ? std::string(kArquivoModuloCfg) : std::string(nome);
  return std::make_unique<os::IniFile>(os::IniFile::Load(PegarDirInis() + arquivo));
}

bool EhDicionarioDiretorioCloud(std::string_view pasta) { return platform::ascii::IStartsWith(pasta, "cloud:"); }

json::Value LerConfigUsuarioCloud(std::string_view classe) {
  db::TnDMConexao* conexao = db::nDMConexao();
  if (conexao == nullptr) return json::Object();
  db::ResultSetPtr rows = conexao->ExecutarSQL("SELECT CONFIGURACAO FROM CONFIGUSUARIO WHERE CLASSE = :classe",
                                           {{"classe", db::Valor(classe)}});
  // Only the first row is read. A missing row and a null column give the same result, without a
  // warning.
  if (rows->Eof() || rows->Fields(0).IsNull()) return json::Object();
  const std::string texto = rows->Fields(0).AsString();
  // A damaged saved configuration must not keep the user from the process's
  // form: it is dropped, as if none had been saved.
  json::Value config = json::ParseOrNull(texto);
  // This also catches valid JSON of another kind, such as the list [1,2], so callers can rely on
  // getting an object.
  if (!config.is_object()) {
    platform::log::Format(platform::log::kWarning, "", "LerConfigUsuarioCloud({}): configuração salva inválida ignorada", classe);
    return json::Object();
  }
  return config;
}

// fetch_add returns the number before the increment, hence the + 1. Relaxed order is enough:
// concurrent increments still give distinct numbers, and no other data is published through the
// counter.
int64_t TnUtilRequestTemp::NewID() { return g_ultimo_request.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace product
