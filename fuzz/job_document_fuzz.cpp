// A routine's parameter document, as a manual run or a schedule hands it to
// the job server: the configuration it names (ConfiguracaoDoAgendamento), the
// action the executor thread posts it to (NomeAcaoRotina, MontarUrlRotina),
// the build parameter bag filled from it (SetParamsGravarBuild) and the build
// row written from that bag (TZoltsBuscarBuilds::InserirBuild), in a
// transaction rolled back after each input.
//
// Input: the parameter document.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/target_support.h"
#include "jobs/model/job_package.h"
#include "jobs/scheduler/executor_threads.h"
#include "jobs/scheduler/job_model.h"
#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "product/param_bag.h"

namespace {

namespace db = platform::db;
namespace json = platform::json;
namespace ascii = platform::ascii;

// A job database with the tables' definitions and two configurations.
struct Banco {
  Banco() {
    const auto pasta = fuzz::ScratchFolder("job_document_fuzz");
    db::ParametrosConexao p{.nome = "jobs"};
    p.arquivo = (pasta / "jobs.db").string();
    p.criar = true;
    std::filesystem::remove(p.arquivo);
    con = db::TnSQLConnection::Abrir(p);
    // Each input's transaction is rolled back: its journal need not reach a file.
    con->Abrir("PRAGMA journal_mode=MEMORY");
    const auto esquema = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "schema.sql";
    std::ifstream in(esquema, std::ios::binary);
    std::stringstream texto;
    texto << in.rdbuf();
    db::ExecutarScript(*con, texto.str());
    con->ExecuteDirect("INSERT INTO JOBAGENDA (CODIGOJOB, CODIGOJOBAGENDA) VALUES (1, 3)");
    con->ExecuteDirect(
        "INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG, CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB) "
        "VALUES (1, 1, 3, 10, 20), (1, 2, 3, 0, 0)");
  }
  db::SQLConnectionPtr con;
  // The target's process is its own composition root.
  platform::os::Clock& clock = platform::os::Clock::Real();
};

// The configuration a run-now entry names is one the job tables can hold.
void ExigirConfiguracao(std::string_view parametros) {
  jobs::scheduler::TnAgendamentoJobs agendamento(-1, -1);
  agendamento.ObjectListRotina.push_back({.Parametros = std::string(parametros)});
  if (const auto chave = jobs::scheduler::ConfiguracaoDoAgendamento(agendamento)) {
    if (chave->CodigoJob < 0 || chave->CodigoJobCFG < 0) fuzz::Fail("negative configuration", parametros);
  }
}

// The posted URL names the document's action, once, whatever it holds.
void ExigirUrl(std::string_view parametros) {
  jobs::scheduler::TnRotinaJobs rotina{.Parametros = std::string(parametros)};
  const std::string url = jobs::scheduler::MontarUrlRotina(8123, rotina, false, "t&k n#1");
  const size_t q = url.find('?');
  if (q == std::string::npos || url.find('#') != std::string::npos || url.find(' ') != std::string::npos) {
    fuzz::Fail("malformed URL", url);
  }
  int acoes = 0;
  for (const auto& [nome, valor] : platform::rest::ParseQuery(std::string_view(url).substr(q + 1))) {
    if (nome != "_AActionName") continue;
    ++acoes;
    if (valor != jobs::scheduler::NomeAcaoRotina(parametros)) fuzz::Fail("action changed in the URL", url);
  }
  if (acoes != 1) fuzz::Fail("action not named once in the URL", url);
}

// The bag holds each build member the document gives, as text.
void ExigirBag(const json::Value& doc, const product::TnpqPowerParam& bag) {
  for (std::string_view membro : {"pNomeJobPai", "pConteudo", "ParamDataIni", "pCodigoJob", "pMensagemErro"}) {
    const json::Value* v = json::Find(doc, membro);
    if (!v || v->is_null()) continue;
    const std::string esperado = v->is_string() ? std::string(v->get_string()) : json::Serialize(*v);
    if (bag.Get(membro) != esperado) fuzz::Fail("bag member changed", membro);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Banco* banco = new Banco();
  const std::string_view parametros(reinterpret_cast<const char*>(data), size);
  ExigirConfiguracao(parametros);
  ExigirUrl(parametros);

  const json::Value doc = json::ParseOrNull(parametros);
  product::TnpqPowerParam bag;
  try {
    jobs::model::TnConversaoJSONnpqPowerParam(*banco->con).SetParamsGravarBuild(bag, parametros);
  } catch (const std::invalid_argument&) {
    if (doc.is_object()) fuzz::Fail("an object refused", parametros);
    return 0;
  }
  ExigirBag(doc, bag);

  db::TnSQLConnection& con = *banco->con;
  con.StartTransaction(1);
  jobs::model::TZoltsBuscarBuilds writer(bag, banco->clock);
  writer.SetConnection(con);
  const int64_t codigo = writer.InserirBuild();
  db::ResultSetPtr linha = con.Abrir("SELECT NOMEJOBPAI, CONTEUDO FROM JOBBUILD WHERE CODIGOBUILD = :c",
                                     {{"c", static_cast<long long>(codigo)}});
  if (linha->Eof()) fuzz::Fail("build not written", parametros);
  if (linha->Fields(0).AsString() != bag.GetOr("pNomeJobPai", "") ||
      linha->Fields(1).AsString() != bag.GetOr("pConteudo", "")) {
    fuzz::Fail("build text changed", parametros);
  }
  con.RollBack(1);
  return 0;
}
