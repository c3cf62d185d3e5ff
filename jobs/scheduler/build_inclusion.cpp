#include "jobs/scheduler/build_inclusion.h"

#include <algorithm>

#include "platform/os/ascii.h"
#include "jobs/model/job_package.h"
#include "platform/rest/json.h"

namespace jobs::scheduler {

namespace db = platform::db;

namespace {

// Fills a bag from `params` and hands it to a writer bound to `connection`.
// The bag and the writer are freed on every path; a failure goes on unchanged.
template <typename Escrever>
int64_t Gravar(db::TnSQLConnection& connection, platform::os::Clock& clock, std::string_view params,
               Escrever escrever) {
  product::TnpqPowerParam bag;
  {
    jobs::model::TnConversaoJSONnpqPowerParam conversor(connection);
    conversor.SetParamsGravarBuild(bag, params);
  }
  jobs::model::TZoltsBuscarBuilds writer(bag, clock);
  writer.SetConnection(connection);
  return escrever(writer);
}

}  // namespace

int64_t TnInclusaoBuildJobs::AdicionarBuildAguardandoExecutor(std::string_view params) {
  return Gravar(connection_, clock_, params, [](jobs::model::TZoltsBuscarBuilds& w) { return w.InserirBuild(); });
}

int64_t TnInclusaoBuildJobs::AdicionarBuildAguardandoExecutor(TnRotinaJobs& rotina) {
  const int64_t codigo = AdicionarBuildAguardandoExecutor(rotina.Parametros);
  platform::json::Value doc = platform::json::ParseOrNull(rotina.Parametros);
  // A text as the other bag members; the writer already read it as an object,
  // whose member names are read without regard to case.
  platform::json::Object& o = doc.as_object();
  auto it = std::find_if(o.begin(), o.end(),
                         [](const auto& m) { return platform::ascii::IEquals(m.key(), "pCodigoBuild"); });
  if (it != o.end()) {
    it->value() = std::to_string(codigo);
  } else {
    o["pCodigoBuild"] = std::to_string(codigo);
  }
  rotina.Parametros = platform::json::Serialize(doc);
  rotina.CodigoBuild = codigo;
  return codigo;
}

int64_t TnInclusaoBuildJobs::AdicionarBuildNaoProcessado(std::string_view params,
                                                         db::DataHora primeira_prox_execucao) {
  return Gravar(connection_, clock_, params, [primeira_prox_execucao](jobs::model::TZoltsBuscarBuilds& w) {
    return w.InserirBuildNaoProcessado(jobs::model::TnStatusBuildJob::kNaoProcessado, primeira_prox_execucao);
  });
}

}  // namespace jobs::scheduler
