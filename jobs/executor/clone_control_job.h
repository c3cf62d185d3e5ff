// Node control of the job executor (`TnCloneControlJob`): the InCloneControl
// service at /root/nCloneControl.<method> answers for the job servers that the
// supervision keeps running. CloneStart starts nothing: it answers the port of
// the caller's database; CloneFinalize ends job servers (the supervision starts
// them again); GetInfo reports the running databases, the job family's
// processes and every job server's active requests.
//
//   TnCloneControlJob::Deps d;  d.bases = &bases;  d.switches = sw;  ...
//   auto nc = std::make_shared<TnCloneControlJob>(std::move(d));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "broker/pools/program_control.h"
#include "contracts/clone_control.h"
#include "platform/http/http_client.h"
#include "platform/os/switches.h"
#include "platform/rest/json.h"

namespace jobs::executor {

class JobServers;

// Thread rule: safe for concurrent use (HTTP threads).
class TnCloneControlJob final : public contracts::InCloneControl {
 public:
  struct Deps {
    JobServers* bases = nullptr;  // required; empty outside the controller role
    platform::os::Switches switches;  // this process's (GetInfo's `Porta`)
    std::string trace_file;           // "cloud.trace" in the program folder
    // The machine's CPU use and memory in use, in percent.
    std::function<double()> cpu_total;
    std::function<double()> memoria;
    // The process report of the job family (`Processos` of GetInfo); null
    // when not given.
    std::function<platform::json::Value()> relatorio_processos;
    // Ends the program after the answer of Reiniciar/Finalizar left; none:
    // both answer "não está disponível neste processo".
    broker::pools::ProgramControl* programa = nullptr;
    std::function<platform::http::HttpClientPtr()> make_http;  // the real client when empty
    // Each job server's answer to GetInfo.
    std::chrono::milliseconds http_timeout{10'000};
  };

  explicit TnCloneControlJob(Deps deps);

  void CloneStart(const std::string& nome, const platform::json::Value& session, platform::json::Value& data,
                  const platform::json::Value& connection) override;
  void CloneFinalize(const std::string& nome) override;
  void Reiniciar() override;
  void Finalizar() override;
  platform::json::Value Alive() override;
  platform::json::Value CPUPercent() override;
  void GetInfo(platform::json::Value& data) override;
  void AtualizarTrace(bool ativo, const std::string& ignorar) override;

 private:
  // Every job server ended (errors logged); the program's control, or throws
  // when there is none.
  broker::pools::ProgramControl& EncerrarBases(std::string_view metodo);

  Deps deps_;
};

}  // namespace jobs::executor
