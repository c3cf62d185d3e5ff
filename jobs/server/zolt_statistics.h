// The job server's view of its own traffic and machine: the requests in
// progress, the error journal with its request and error counters, and the
// server information that the information service shows.
//
// The bookkeeping is the broker's (broker/core/statistics.h) with the job
// server's rules: the method of a request in progress is upper-cased and cut to
// 1000 characters, its JSON has no "Worker", and errors of kind 2 and above are
// only logged and written to the "Error" log.
//
//   ZoltEstatisticas stats(clock, CriarSondasZolt(broker::core::Probes()), os::ProgramFolder());
//   {
//     auto request = stats.Estatisticas().IniciarRequest("Executar", params, body, eh_api);
//     ...
//     stats.Estatisticas().RegistrarErro("Executar", params, body, e.what(), kErroRequisicao);
//   }
//   json::Value info = stats.InfoServidorJSON(config);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "broker/core/broker_probes.h"
#include "broker/core/statistics.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace jobs::server {

// Kinds of errors as they reach RegistrarErro.
inline constexpr int kErroRequisicao = 0;  // counted in "TotalErros"
inline constexpr int kErroApi = 1;         // counted in "TotalErrosAPI"
inline constexpr int kErroOutro = 2;       // the progress auditor's; logged only

// The machine figures of the server information. Real ones read /proc; tests
// give fixed ones. Thread rule: implementations are safe for concurrent use.
class ZoltProbes {
 public:
  virtual ~ZoltProbes() = default;
  // Share of the machine's physical memory in use, in percent.
  virtual int MemoriaEmUso() = 0;
  // The machine's physical memory in bytes; 0 when unknown.
  virtual uint64_t MemoriaTotalBytes() = 0;
  virtual int Processadores() = 0;
  // The machine's CPU use in percent, two decimals.
  virtual double CPUPercentTotal() = 0;
  // The process runs with the administrator's rights (effective user root).
  virtual bool Administrador() = 0;
};
using ZoltProbesPtr = std::unique_ptr<ZoltProbes>;

// Figures from `/proc` under `proc_root`; the CPU figure from `probes`, which
// must outlive the result.
ZoltProbesPtr CriarSondasZolt(broker::core::BrokerProbes& probes, std::string proc_root = "/proc");

// The configuration values shown by the server information.
struct ServerInfoConfig {
  std::string HostName;
  int64_t Porta = 0;
  int64_t PHttps = 0;
  int64_t LimiteClients = 0;
  int64_t MinutosOcioso = 0;
  int64_t Minimoexe = 0;
  int64_t TempoBuscaExeMs = 0;
  int64_t LoopBuscaExe = 0;
  int64_t LimiteMemoria = 0;
};

// Uptime as "hh:nn:ss" of the absolute value (hours grow past two digits), with
// "-" in front of a negative one: 90,061,000,000 us gives "25:01:01".
std::string FormatarTempoAtivo(int64_t us);

// The statistics options of the job server.
broker::core::OpcoesEstatisticas OpcoesEstatisticasZolt();

// Thread rule: every method is safe for concurrent use. One instance per
// process, created by main before the servers start.
class ZoltEstatisticas {
 public:
  // The machine figures of the server information (memory in use, CPU,
  // administrator) are read at most once per interval: the CPU figure reads
  // every process of the machine, and each is a share since its previous
  // sample, which over less than a second is mostly the clock tick's noise.
  // A burst of information requests shares one reading.
  static constexpr std::chrono::milliseconds kIntervaloSondas{1000};

  // `clock` times the uptime and the requests and must outlive this object;
  // uptime counts from the construction. `pasta_programa` holds Versao.ini and
  // Build.data. `escritor` writes the "Error" log (the packages' by default).
  ZoltEstatisticas(platform::os::Clock& clock, ZoltProbesPtr sondas, std::string pasta_programa,
                   broker::core::Statistics::LogWriter escritor = {});
  ZoltEstatisticas(const ZoltEstatisticas&) = delete;
  ZoltEstatisticas& operator=(const ZoltEstatisticas&) = delete;

  // The requests in progress, the error journal and the counters.
  broker::core::Statistics& Estatisticas() { return estatisticas_; }

  // The requests in progress, oldest first: objects {"Methodo" (method and
  // steps), "Params", "Body", "Inicio", "Usuario", "Base", "Client"}.
  platform::json::Array RequestsAtivasJSON();
  // {"Erros" (the journal, newest first), "TotalErros", "TotalRequests",
  //  "ErrorRate", "TotalErrosAPI", "TotalRequestsAPI", "ErrorRateAPI"}.
  platform::json::Object ErrosJSON();
  // The machine figures are those of the last reading while it is younger
  // than kIntervaloSondas; otherwise one caller reads them again, outside
  // the lock, while the others go on with the last ones (only the first
  // reading of the process is waited for).
  // {"BuildInfo" (only with a Build.data), "Versao", "TempoAtivo",
  //  "MemoriaEmUso", "MemoriaLimite", "ProcessadorEmUso", "MemoriaTotal",
  //  "Processadores", "HostName", "Porta", "PHttps", "LimiteClients",
  //  "MinutosOcioso", "Minimoexe", "TempoBuscaExeMs", "LoopBuscaExe",
  //  "MemoriaCor", "Administrador"}.
  platform::json::Object InfoServidorJSON(const ServerInfoConfig& config);

 private:
  struct FigurasMaquina {
    int memoria_em_uso = 0;
    double cpu = 0;
    bool administrador = false;
    std::string memoria_total;  // computed once
    std::string processadores;  // computed once
  };
  FigurasMaquina Figuras();

  platform::os::Clock& clock_;
  const platform::os::Clock::MonoTime inicio_;
  const std::string pasta_programa_;
  broker::core::Statistics estatisticas_;
  // Read by one caller at a time (lendo_), outside sondas_mu_; the probes
  // are safe for concurrent use anyway.
  const ZoltProbesPtr sondas_;

  // The last reading, shared by concurrent information requests.
  platform::Mutex sondas_mu_;
  platform::CondVar lidas_;  // a reading ended
  std::optional<FigurasMaquina> figuras_ GUARDED_BY(sondas_mu_);
  platform::os::Clock::MonoTime lidas_em_ GUARDED_BY(sondas_mu_){};
  bool lendo_ GUARDED_BY(sondas_mu_) = false;
};

}  // namespace jobs::server
