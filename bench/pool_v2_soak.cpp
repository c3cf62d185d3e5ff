// Soak of the second-generation pool: a test broker holds up to 50 clients
// over 2 real VemoExe nodes for a while, with clients coming and going: 8
// driver threads pick one of 50 users (one client key each) at random, take
// its client (GetClient starts a clone when none is idle), call it, give it
// back, and now and then drop it; the expiry thread ends clients idle for a
// minute. The nodes set no client limit: a node at its limit is not eligible,
// so its idle clients would not be reused either. Each node reserves twice the ports
// it needs: a dropped clone's port stays in TIME_WAIT for a minute. At the
// end the broker ends every client and the soak checks:
//   - no clone process is left on either node;
//   - no port of the nodes' reservations is still listening, and no TCP
//     connection to or from one is still established;
//   - the pool counts no client, on no node;
// and reports each node's resident memory after the first minute and at the end.
//
//   pool_v2_soak [seconds]     (default 120; scripts/bench runs 600)
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/statistics.h"
#include "broker/pools/pool_v2.h"
#include "broker/pools/testing/fake_pool2_settings.h"
#include "broker/pools/testing/fake_worker_settings.h"
#include "broker/pools/testing/pool_v2_broker.h"
#include "broker/pools/testing/real_node.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using broker::pools::ServerAppPtr;
using broker::pools::TnTipoApp;
using broker::pools::TPirelServers2;
using broker::pools::testing::Pool2Broker;
using broker::pools::testing::RealNode;

constexpr int kClientesPorNo = 25;
constexpr int kUsuarios = 50;
constexpr int kThreads = 8;

long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(f, linha)) {
    if (linha.rfind("VmRSS:", 0) == 0) return std::strtol(linha.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Established TCP connections (IPv4) with an end on a port for which `dentro` holds.
template <class F>
int Conexoes(F dentro) {
  std::ifstream f("/proc/net/tcp");
  std::string linha;
  std::getline(f, linha);
  int n = 0;
  while (std::getline(f, linha)) {
    char local[64], remoto[64];
    unsigned estado = 0;
    if (std::sscanf(linha.c_str(), " %*d: %63s %63s %x", local, remoto, &estado) != 3 || estado != 1) continue;
    const int pl = static_cast<int>(std::strtol(std::strchr(local, ':') + 1, nullptr, 16));
    const int pr = static_cast<int>(std::strtol(std::strchr(remoto, ':') + 1, nullptr, 16));
    n += dentro(pl) || dentro(pr) ? 1 : 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 120;
  const char* vemoexe = std::getenv("VEMOEXE");
  if (vemoexe == nullptr || !fs::exists(vemoexe)) {
    std::fprintf(stderr, "set VEMOEXE to the built VemoExe\n");
    return 2;
  }
  platform::os::Clock& clock = platform::os::Clock::Real();
  broker::pools::testing::FakePool2Settings settings;
  settings.minutos_ocioso = 1;
  broker::pools::testing::FakeWorkerSettings worker_settings;
  worker_settings.new_balancing = true;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  TPirelServers2::Deps deps;
  deps.estatisticas = &stats;
  // A pass every 6 s instead of 61, so a minute's idle clients go within seconds.
  deps.passo_expiracao = std::chrono::milliseconds(100);
  deps.passos_expiracao = 60;
  Pool2Broker broker(clock, settings, worker_settings, deps);
  const std::string conexoes = "[demo]\nDriver=sqlite\nArquivo=clone.db\nCriar=1\n";
  RealNode n1(vemoexe, {.apelido = "N1", .clones = 2 * kClientesPorNo, .broker_url = broker.Url(),
                        .conexoes = conexoes});
  RealNode n2(vemoexe, {.apelido = "N2", .clones = 2 * kClientesPorNo, .broker_url = broker.Url(),
                        .conexoes = conexoes});
  if (!n1.Pronto() || !n2.Pronto() || !broker.AguardarNos(2)) {
    std::fprintf(stderr, "nodes not ready\n%s\n%s\n", n1.Output().c_str(), n2.Output().c_str());
    return 1;
  }
  TPirelServers2& pool = broker.Pool();
  auto reservada = [&](int p) {
    for (const RealNode* no : {&n1, &n2}) {
      if (p >= no->PrimeiraPorta() && p < no->PrimeiraPorta() + 2 * kClientesPorNo) return true;
    }
    return false;
  };
  const std::string senha = n1.Cifrar("senha");

  std::atomic<bool> fim{false};
  std::atomic<long> chamadas{0}, falhas{0}, derrubados{0}, recusas{0};
  platform::Mutex erro_mu;
  std::map<std::string, long> erros;  // refusals by their text
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      while (!fim.load()) {
        // Each thread owns the users t, t + 8, ...: one request per user at a time.
        const int usuario = t + kThreads * static_cast<int>(rng() % ((kUsuarios - t + kThreads - 1) / kThreads));
        const json::Value sessao =
            json::Object{{"Conexao", "demo"}, {"Usuario", "u" + std::to_string(usuario)}, {"Senha", senha}};
        ServerAppPtr app;
        try {
          app = pool.GetClient(TnTipoApp::taWorkerApi, "", sessao, "", false);
        } catch (const std::exception& e) {
          // No node can take a client now: the request is refused, as a broker would.
          ++recusas;
          {
            platform::MutexLock lock(erro_mu);
            ++erros[e.what()];
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        try {
          if (app->Rest().ServerTimeStampSynchronize()) ++chamadas; else ++falhas;
        } catch (const std::exception&) {
          ++falhas;
        }
        if (rng() % 300 == 0) {
          pool.DerrubarClient(app, true, false);
          ++derrubados;
        } else {
          pool.PararClient(*app);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
      }
    });
  }

  long rss1_inicio = -1, rss2_inicio = -1;
  int max_clientes = 0;
  const auto inicio = std::chrono::steady_clock::now();
  for (int s = 0; s < segundos; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    max_clientes = std::max(max_clientes, pool.GetQtdWorkersAtivos());
    if (s == std::min(59, segundos / 2)) {
      rss1_inicio = RssKb(n1.Pid());
      rss2_inicio = RssKb(n2.Pid());
    }
    if (s % 30 == 29) {
      std::printf("%4ds clients=%d calls=%ld drops=%ld refused=%ld failed=%ld N1=%ld kB N2=%ld kB\n", s + 1,
                  pool.GetQtdWorkersAtivos(), chamadas.load(), derrubados.load(), recusas.load(), falhas.load(),
                  RssKb(n1.Pid()), RssKb(n2.Pid()));
      std::fflush(stdout);
    }
  }
  fim = true;
  for (std::thread& t : threads) t.join();
  const long rss1_fim = RssKb(n1.Pid());
  const long rss2_fim = RssKb(n2.Pid());
  const int criados = pool.TotalClient();
  pool.FinalizeClients();

  bool ok = true;
  const bool sem_clones = platform::os::testing::WaitForCondition(
      [&] { return n1.Clones().empty() && n2.Clones().empty(); }, 400, std::chrono::milliseconds(50));
  ok = ok && sem_clones;
  int portas_abertas = 0;
  for (const RealNode* no : {&n1, &n2}) {
    for (int p = no->PrimeiraPorta(); p < no->PrimeiraPorta() + 2 * kClientesPorNo; ++p) {
      portas_abertas += platform::os::PortListening(p, "127.0.0.1") ? 1 : 0;
    }
  }
  ok = ok && portas_abertas == 0;
  int contagem = 0;
  for (const auto& w : pool.Workers(TnTipoApp::taWorkerApi)) contagem += w->FCountClients.load();
  ok = ok && contagem == 0 && pool.GetQtdWorkersAtivos() == 0;
  const int abertas = Conexoes(reservada);
  ok = ok && abertas == 0;
  // Flat: within 10 % (and 4 MB) of the figure after the warm-up.
  auto plano = [](long a, long b) { return a > 0 && b > 0 && b <= a + std::max(a / 10, 4096L); };
  ok = ok && plano(rss1_inicio, rss1_fim) && plano(rss2_inicio, rss2_fim);

  const double duracao = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  std::printf(
      "pool_v2_soak: %.0f s, 2 nodes x %d clients, %d users, %d threads\n"
      "  clients created %d, most held at once %d, calls %ld (%.1f/s), failed %ld, dropped %ld, refused %ld\n"
      "  at the end: clones left %s, reserved ports listening %d, connections to them %d, node counts %d\n"
      "  node RSS: N1 %.1f -> %.1f MB, N2 %.1f -> %.1f MB\n"
      "  %s\n",
      duracao, kClientesPorNo, kUsuarios, kThreads, criados, max_clientes, chamadas.load(), chamadas.load() / duracao,
      falhas.load(), derrubados.load(), recusas.load(), sem_clones ? "none" : "SOME", portas_abertas, abertas,
      contagem, rss1_inicio / 1024.0, rss1_fim / 1024.0, rss2_inicio / 1024.0, rss2_fim / 1024.0,
      ok ? "PASS" : "FAIL");
  for (const auto& [texto, n] : erros) std::printf("  refused %ld: %s\n", n, texto.c_str());
  return ok ? 0 : 1;
}
