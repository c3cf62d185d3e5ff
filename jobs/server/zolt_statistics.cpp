// DESIGN
// Threads: every HTTP thread starts and ends its requests and journals errors
// through the broker's statistics (their own locks, see statistics.cpp); the
// information service reads the documents from any thread.
// Locks: sondas_mu_ covers the last reading of the machine figures; it is
// held only to look at or store that reading, never while /proc is read nor
// while the statistics' locks are taken. One caller at a time reads the
// probes (lendo_), at most once per kIntervaloSondas.
// Lifetime: one instance per process, created by main and destroyed after the
// servers have stopped.
#include "jobs/server/zolt_statistics.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/os/probes.h"
#include "platform/os/program_paths.h"
#include "product/date_time.h"
#include "product/nconfig.h"

namespace jobs::server {
namespace {

namespace json = platform::json;

constexpr std::string_view kBuildData = "Build.data";
constexpr int kLimiteMemoriaCor = 80;

class ProcProbes final : public ZoltProbes {
 public:
  ProcProbes(broker::core::BrokerProbes& probes, std::string proc_root)
      : probes_(probes), proc_root_(std::move(proc_root)) {}

  int MemoriaEmUso() override {
    const auto status = platform::os::ReadMemoryStatus(proc_root_);
    return status ? status->load_percent : 0;
  }
  uint64_t MemoriaTotalBytes() override {
    const auto status = platform::os::ReadMemoryStatus(proc_root_);
    return status ? status->total_bytes : 0;
  }
  int Processadores() override { return platform::os::LogicalProcessors(); }
  double CPUPercentTotal() override { return probes_.CPUPercentTotal(); }
  bool Administrador() override { return ::geteuid() == 0; }

 private:
  broker::core::BrokerProbes& probes_;
  const std::string proc_root_;
};

// errors * 100 / requests as general text of up to 15 significant digits, with
// the process's decimal separator, and "%"; "0%" without requests.
std::string TaxaDeErro(int64_t erros, int64_t requests) {
  if (requests <= 0) return "0%";
  char texto[64];
  std::snprintf(texto, sizeof texto, "%.15g",
                static_cast<double>(erros) * 100.0 / static_cast<double>(requests));
  std::string out(texto);
  const char separador = product::FormatSettings().decimal_separator;
  for (char& c : out) {
    if (c == '.') c = separador;
  }
  return out + "%";
}

// The text of Build.data with every line end as one blank; nullopt without the file.
std::optional<std::string> LerBuildInfo(const std::string& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream conteudo;
  conteudo << in.rdbuf();
  const std::string texto = conteudo.str();
  std::string out;
  out.reserve(texto.size());
  for (size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else if (texto[i] == '\n') {
      out += ' ';
    } else {
      out += texto[i];
    }
  }
  return out;
}

}  // namespace

ZoltProbesPtr CriarSondasZolt(broker::core::BrokerProbes& probes, std::string proc_root) {
  return std::make_unique<ProcProbes>(probes, std::move(proc_root));
}

std::string FormatarTempoAtivo(int64_t us) {
  // The magnitude of INT64_MIN does not fit an int64_t.
  const uint64_t valor = us < 0 ? uint64_t{0} - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  const uint64_t horas = valor / 3'600'000'000u;
  const uint64_t resto = valor % 3'600'000'000u;
  char texto[48];
  std::snprintf(texto, sizeof texto, "%s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, us < 0 ? "-" : "", horas,
                resto / 60'000'000u, resto % 60'000'000u / 1'000'000u);
  return texto;
}

broker::core::OpcoesEstatisticas OpcoesEstatisticasZolt() {
  return {.methodo_maiusculo = true, .worker_no_json = false, .journal_outros_erros = false};
}

ZoltEstatisticas::ZoltEstatisticas(platform::os::Clock& clock, ZoltProbesPtr sondas, std::string pasta_programa,
                                   broker::core::Statistics::LogWriter escritor)
    : clock_(clock),
      inicio_(clock.Now()),
      pasta_programa_(pasta_programa.empty() ? platform::os::ProgramFolder() : std::move(pasta_programa)),
      estatisticas_(clock, std::move(escritor), OpcoesEstatisticasZolt()),
      sondas_(std::move(sondas)) {}

json::Array ZoltEstatisticas::RequestsAtivasJSON() { return estatisticas_.RequestsAtivasJSON(); }

json::Object ZoltEstatisticas::ErrosJSON() {
  const std::vector<broker::core::TnErrorInfo> journal = estatisticas_.ErrosDeRequisicao();
  json::Array erros;
  erros.reserve(journal.size());
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) erros.push_back(it->ToJSON());

  const int64_t erros_requisicao = estatisticas_.ErrosWorkerCloud();
  const int64_t erros_api = estatisticas_.ErrosWorkerApi();
  const int64_t requests = estatisticas_.RequestsNaoApi();
  const int64_t requests_api = estatisticas_.RequestsApi();
  return json::Object{{"Erros", std::move(erros)},
                      {"TotalErros", erros_requisicao},
                      {"TotalRequests", requests},
                      {"ErrorRate", TaxaDeErro(erros_requisicao, requests)},
                      {"TotalErrosAPI", erros_api},
                      {"TotalRequestsAPI", requests_api},
                      {"ErrorRateAPI", TaxaDeErro(erros_api, requests_api)}};
}

ZoltEstatisticas::FigurasMaquina ZoltEstatisticas::Figuras() {
  platform::MutexLock lock(sondas_mu_);
  for (;;) {
    // Fresh enough: shared.
    if (figuras_ && clock_.Now() - lidas_em_ < kIntervaloSondas) return *figuras_;
    // Nobody reads: this caller does.
    if (!lendo_) break;
    // Another caller reads: the last figures serve meanwhile.
    if (figuras_) return *figuras_;
    // The process's first reading: there is nothing to show before it.
    lidas_.Wait(sondas_mu_);
  }
  lendo_ = true;
  const platform::os::Clock::MonoTime inicio = clock_.Now();
  std::optional<FigurasMaquina> anteriores = figuras_;
  lock.Unlock();

  FigurasMaquina f;
  try {
    f.memoria_em_uso = sondas_->MemoriaEmUso();
    f.cpu = sondas_->CPUPercentTotal();
    f.administrador = sondas_->Administrador();
    f.memoria_total = anteriores ? anteriores->memoria_total
                                 : std::to_string(sondas_->MemoriaTotalBytes() >> 30) + " GB";
    f.processadores = anteriores ? anteriores->processadores : std::to_string(sondas_->Processadores());
  } catch (...) {
    // The next caller reads again.
    lock.Lock();
    lendo_ = false;
    lidas_.NotifyAll();
    throw;
  }
  lock.Lock();
  figuras_ = f;
  lidas_em_ = inicio;
  lendo_ = false;
  lidas_.NotifyAll();
  return f;
}

json::Object ZoltEstatisticas::InfoServidorJSON(const ServerInfoConfig& config) {
  std::string pasta = pasta_programa_;
  if (!pasta.empty() && pasta.back() != '/') pasta += '/';

  FigurasMaquina figuras = Figuras();
  const int memoria_em_uso = figuras.memoria_em_uso;

  json::Object info;
  if (std::optional<std::string> build = LerBuildInfo(pasta + std::string(kBuildData))) {
    info.emplace("BuildInfo", std::move(*build));
  }
  const auto ativo = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - inicio_);
  info.emplace("Versao", product::PegarVersaoProduto(pasta));
  info.emplace("TempoAtivo", FormatarTempoAtivo(ativo.count()));
  info.emplace("MemoriaEmUso", memoria_em_uso);
  info.emplace("MemoriaLimite", config.LimiteMemoria);
  info.emplace("ProcessadorEmUso", figuras.cpu);
  info.emplace("MemoriaTotal", std::move(figuras.memoria_total));
  info.emplace("Processadores", std::move(figuras.processadores));
  info.emplace("HostName", config.HostName);
  info.emplace("Porta", config.Porta);
  info.emplace("PHttps", config.PHttps);
  info.emplace("LimiteClients", config.LimiteClients);
  info.emplace("MinutosOcioso", config.MinutosOcioso);
  info.emplace("Minimoexe", config.Minimoexe);
  info.emplace("TempoBuscaExeMs", config.TempoBuscaExeMs);
  info.emplace("LoopBuscaExe", config.LoopBuscaExe);
  info.emplace("MemoriaCor", memoria_em_uso > kLimiteMemoriaCor ? "red" : "blue");
  info.emplace("Administrador", figuras.administrador);
  return info;
}

}  // namespace jobs::server
