// What the job server adds to a business call: the same echo process run on
// warm executors, once straight to the executors and once forwarded through
// Zolt, by 16 callers at a time, in one run. Prints both latency medians and
// the difference (target: under 0.5 ms).
//
//   zolt_forward_bench [calls per caller] [callers] [conexao.ini]
//
// With a connection file (an Orvane.conexao.ini whose section [bench] names a
// demo database, see bench/zolt_consulta.sh) the call is ConsultaPegar of the
// branch grid instead: /root/ServicoModulo.ConsultaPegar on the executors
// against /TVemoDMConsulta/Pegar through Zolt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contracts/executor_identity.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/rest/http_types.h"
#include "platform/rest/rest_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int kChamadores = 16;
constexpr const char* kCorpo = R"({"Empresa":1,"Texto":"eco de teste"})";

uint16_t PortaLivre() {
  // Bound and released: the kernel's choice of a free port.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

platform::rest::RestClientPtr Cliente(uint16_t porta) {
  platform::rest::RestClientOptions o;
  o.host = "127.0.0.1";
  o.port = porta;
  o.root = "root";
  return std::make_unique<platform::rest::RestClient>(o);
}

// The switch `nome` of one argument, without its quotes; empty for another argument.
std::string ValorNome(const std::string& arg) {
  if (arg.rfind("/nome:", 0) != 0) return {};
  std::string v = arg.substr(6);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Whether the executor on `porta` is the one named `nome`: its readiness
// answer names it (another program may hold a port of the range).
bool Responde(uint16_t porta, const std::string& nome) {
  platform::rest::RestClientOptions o;
  o.port = porta;
  o.connect_timeout = o.send_timeout = o.receive_timeout = std::chrono::seconds(5);
  try {
    platform::rest::RestClient cliente(o);
    const platform::rest::RawResponse r = cliente.Call("GET", "/root/timestamp");
    return r.status == 200 && platform::rest::UrlDecode(r.Header(contracts::kHeaderNomeExecutor)) == nome;
  } catch (const platform::rest::ClientError&) {
    return false;
  }
}

// The ports of the ready executors a process started: its live children that
// answer on their /porta with their /nome.
std::vector<uint16_t> PortasDosExecutores(pid_t pai) {
  std::vector<uint16_t> portas;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string nome = e.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string linha;
    std::getline(stat, linha);
    const size_t fecha = linha.rfind(')');
    if (fecha == std::string::npos) continue;
    char estado;
    int ppid = 0;
    if (std::sscanf(linha.c_str() + fecha + 1, " %c %d", &estado, &ppid) != 2 || ppid != pai || estado == 'Z') {
      continue;
    }
    std::ifstream cmd(e.path() / "cmdline");
    std::string arg;
    std::string executor;
    int porta = 0;
    while (std::getline(cmd, arg, '\0')) {
      if (arg.rfind("/porta:", 0) == 0) porta = std::atoi(arg.c_str() + 7);
      if (!ValorNome(arg).empty()) executor = ValorNome(arg);
    }
    if (porta > 0 && porta < 65536 && !executor.empty() && Responde(static_cast<uint16_t>(porta), executor)) {
      portas.push_back(static_cast<uint16_t>(porta));
    }
  }
  std::sort(portas.begin(), portas.end());
  return portas;
}

// The first failure of a measuring thread; the others stop at their next call.
std::atomic<bool> g_falhou{false};
std::mutex g_falha_mu;
std::string g_falha;

void Falhar(std::string texto) {
  std::lock_guard<std::mutex> lock(g_falha_mu);
  if (!g_falhou.exchange(true)) g_falha = std::move(texto);
}

// Runs `chamadas` calls on each of 16 threads; `alvo(i)` gives thread i's
// client and target. Answers every call's latency in microseconds; after a
// failed call (Falhar) the threads stop early.
template <class Alvo>
std::vector<double> Medir(int chamadas, const std::string& corpo, Alvo alvo) {
  std::vector<std::vector<double>> por_thread(kChamadores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChamadores; ++i) {
    threads.emplace_back([&, i] {
      try {
        auto [cliente, destino] = alvo(i);
        for (int n = 0; n < chamadas && !g_falhou; ++n) {
          const auto t0 = Clock::now();
          auto r = cliente->Call("POST", destino, {}, corpo);
          const auto t1 = Clock::now();
          if (r.status != 200) {
            Falhar("status " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
            return;
          }
          por_thread[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      } catch (const std::exception& e) {
        Falhar(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> todas;
  for (auto& v : por_thread) todas.insert(todas.end(), v.begin(), v.end());
  std::sort(todas.begin(), todas.end());
  return todas;
}

// CPU time of a process so far, in milliseconds (user + system).
double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  std::getline(stat, linha);
  const size_t fecha = linha.rfind(')');
  std::istringstream campos(linha.substr(fecha + 2));
  std::string campo;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; campos >> campo; ++i) {
    if (i == 14) utime = std::stoull(campo);
    if (i == 15) {
      stime = std::stoull(campo);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentil(const std::vector<double>& v, double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; }


// The bench's folder and job server: stopped and removed on every way out.
struct Ambiente {
  fs::path pasta;
  platform::os::ProcessPtr zolt;
  ~Ambiente() {
    if (zolt) {
      ::kill(zolt->Pid(), SIGTERM);
      if (!zolt->Wait(std::chrono::seconds(30))) zolt->KillGroup();
      zolt.reset();
    }
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
};

int Executar(int argc, char** argv) {
  const int chamadas = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (argc > 2) kChamadores = std::max(1, std::atoi(argv[2]));
  Ambiente ambiente;
  ambiente.pasta = fs::temp_directory_path() / ("zolt-bench-" + std::to_string(::getpid()));
  const fs::path& pasta = ambiente.pasta;
  fs::create_directories(pasta);
  for (const char* p : {ZOLT_PATH, ZOLTEXE_PATH}) fs::copy_file(p, pasta / fs::path(p).filename());
  std::ofstream(pasta / "Versao.ini") << "[Versao]\nVersao=1.0.0.0\nBuild=bench\n";
  const bool consulta = argc > 3;
  if (consulta) fs::copy_file(argv[3], pasta / "Orvane.conexao.ini");

  const uint16_t porta = PortaLivre();
  const uint16_t faixa = static_cast<uint16_t>(20000 + (::getpid() % 20000));
  platform::os::SpawnOptions o;
  o.program = (pasta / "Zolt").string();
  o.args = {"/porta:" + std::to_string(porta), "/bind:127.0.0.1", "/servico", "/Run:" + std::to_string(kChamadores),
            "/ReservaPortaIni:" + std::to_string(faixa), "/ReservaPortaFim:" + std::to_string(faixa + 200)};
  if (const char* t = std::getenv("ZOLT_THREADS")) o.args.push_back(std::string("/ServerThreadPoolCount:") + t);
  if (consulta) o.args.push_back("/con:bench");
  o.working_dir = pasta.string();
  o.stdout_target = platform::os::OutputTarget::File((pasta / "out.txt").string(), false);
  o.stderr_target = o.stdout_target;
  o.kill_on_destroy = true;
  ambiente.zolt = platform::os::NewProcessSpawner(platform::os::Clock::Real())->Spawn(o);
  platform::os::Process& zolt = *ambiente.zolt;
  auto saida = [&] {
    std::ifstream f(pasta / "out.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  };

  // Start serves the listener while it runs the executors: wait for both.
  std::vector<uint16_t> executores;
  for (int i = 0; i < 1200; ++i) {
    if (Cliente(porta)->ServerTimeStampSynchronize()) {
      executores = PortasDosExecutores(zolt.Pid());
      if (executores.size() >= static_cast<size_t>(kChamadores)) break;
    }
    if (zolt.Wait(std::chrono::milliseconds(100))) {
      std::cerr << "Zolt ended at start:\n" << saida();
      return 1;
    }
  }
  if (executores.size() < static_cast<size_t>(kChamadores)) {
    std::cerr << "only " << executores.size() << " executors came up\n" << saida();
    return 1;
  }

  std::string direto = "/root/ZoltDMJobsProcessoExecutar?_AActionName=DemoEco";
  std::string via_zolt = "/TZoltDMJobs/ProcessoExecutar?_AActionName=DemoEco";
  std::string corpo_direto = kCorpo;
  std::string corpo_zolt = kCorpo;
  if (consulta) {
    // The first page of ten branches of company 1, the same call both ways.
    const std::string filtro = R"({"Filter":{"CODIGOEMPRESA":"1"}})";
    direto = "/root/ServicoModulo.ConsultaPegar";
    corpo_direto = R"(["TnCadEstab","1",0,10,-1,"{\"Filter\":{\"CODIGOEMPRESA\":\"1\"}}"])";
    via_zolt = "/TVemoDMConsulta/Pegar?_AActionName=TnCadEstab&_AsEcho=1&_AiDisplayStart=0&_AiDisplayLength=10";
    corpo_zolt = filtro;
  }
  auto fase_direta = [&] {
    return Medir(chamadas, corpo_direto, [&](int i) { return std::make_pair(Cliente(executores[i]), direto); });
  };
  auto fase_zolt = [&] {
    return Medir(chamadas, corpo_zolt, [&](int) { return std::make_pair(Cliente(porta), via_zolt); });
  };
  // Warm both paths, then measure them in turn.
  fase_direta();
  fase_zolt();
  const std::vector<double> a = fase_direta();
  const double cpu_antes = CpuMs(zolt.Pid());
  const std::vector<double> b = fase_zolt();
  const double cpu_por_chamada = (CpuMs(zolt.Pid()) - cpu_antes) * 1000.0 / (static_cast<double>(chamadas) * kChamadores);
  if (g_falhou) {
    std::cerr << "a call failed: " << g_falha << "\n" << saida();
    return 1;
  }

  const double adicionado = (Percentil(b, 0.5) - Percentil(a, 0.5)) / 1000.0;
  std::printf("zolt_forward: %d callers x %d calls, %s on warm executors\n", kChamadores, chamadas,
              consulta ? "ConsultaPegar (TnCadEstab, 10 rows)" : "echo process");
  std::printf("  straight to the executors: median %.3f ms, p99 %.3f ms\n", Percentil(a, 0.5) / 1000,
              Percentil(a, 0.99) / 1000);
  std::printf("  forwarded through Zolt:    median %.3f ms, p99 %.3f ms\n", Percentil(b, 0.5) / 1000,
              Percentil(b, 0.99) / 1000);
  std::printf("  Zolt's CPU per forwarded call: %.0f us\n", cpu_por_chamada);
  std::printf("  added median %.3f ms (target under 0.5 ms): %s\n", adicionado, adicionado < 0.5 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Executar(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zolt_forward_bench: " << e.what() << "\n";
    return 1;
  }
}
