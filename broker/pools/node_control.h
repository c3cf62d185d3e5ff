// Node control (`TnCloneControl`): the InCloneControl service of a VemoExe.
// On a node (`porta`, `ReservaPortaIni`..`ReservaPortaFim`, `servidorhttp`) it
// starts clones of this program on ports of the reservation range and ends
// them again; on every worker it answers liveness, load and the node
// information, switches request tracing and restarts or stops the program. A
// node with brokers posts its information to each of them every 15 s.
//
//   TnCloneControl::Deps d;  d.switches = sw; d.registro = &estado;
//   d.atividade = &counters; d.programa = &program; ...
//   auto nc = std::make_shared<TnCloneControl>(clock, std::move(d));
//   nc->IniciarHeartbeat();          // container started
//   ...                              // HTTP threads call the contract
//   nc->PararHeartbeat();            // container stopping
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/pools/clone_registry.h"
#include "broker/pools/program_control.h"
#include "broker/pools/request_counters.h"
#include "contracts/clone_control.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/switches.h"
#include "platform/http/http_client.h"
#include "platform/rest/json.h"

namespace platform::os {
class Clock;
class IniFile;
}  // namespace platform::os

namespace broker::pools {

// ---- Checks of caller values -------------------------------------------------

// Throws std::invalid_argument naming `campo` when `valor` is empty or holds a
// double quote, a control character (line breaks included), '[', ']', '/' or
// '\': such a value could end its switch on a clone's command line, start a
// section of the connection INI or name a folder outside the program's.
void ValidarValorSeguro(std::string_view campo, std::string_view valor);

// What CloneStart takes from its caller, decoded and checked.
struct ArgumentosClone {
  std::string nome;
  std::string conexao;  // the session's `Conexao`: the clone's `Con` and the INI section
  std::string usuario;  // the session's `Usuario`, plain
  std::string senha;    // the session's `Senha`, cipher text as carried
  // The caller's connection section (an object), or null when none was given.
  platform::json::Value secao_conexao;
};

// Decodes the session (Base64 of its JSON) and the connection section (Base64
// of its JSON) and checks every value that reaches the command line, the
// credential channel or the connection INI. `precisa_sessao`: the clone signs
// in (`Auto`, `Con`), so the session must name its database. Throws
// std::invalid_argument for a malformed or unsafe argument.
ArgumentosClone LerArgumentosClone(std::string_view nome, const platform::json::Value& sessao,
                                   const platform::json::Value& conexao, bool precisa_sessao);

// ---- Command lines -----------------------------------------------------------

// Whether the program's file name is the broker's own worker executable
// ("PIRELEXE", with or without ".exe", any case): its clones get neither
// `Auto`, `Con`, `Mod` nor credentials.
bool EhPirelExe(std::string_view program_file);

// A broker list as a switch of a process we start: "/<nome>:<brokers>", or the
// enciphered form of enciphered_switches.h when one of its URLs holds a password.
std::string SwitchBrokers(std::string_view nome, std::string_view brokers);

// The clone's switches, in this order: nome (quoted), porta, log, IpEscravo,
// ServidorHttp, Apelido, bind (each copied when given and not empty; a
// ServidorHttp whose URLs hold a password goes as the enciphered ServidorHttpC
// unless EhPirelExe, see enciphered_switches.h), Remoto,
// KeyWords, then unless EhPirelExe: Auto, Con (quoted), Mod (quoted); then
// produto and Gerente. One argument vector element per switch.
std::vector<std::string> MontarArgumentosClone(const platform::os::Switches& proprio, std::string_view program_file,
                                               const ArgumentosClone& a, int porta, pid_t gerente);

// The program and its arguments joined by single blanks (the `commandline` answer).
std::string MontarLinhaComando(std::string_view program, const std::vector<std::string>& args);

// The restart's arguments (`MontarParametrosReinicio`): from section [config] of
// `ini` when given, else this process's own arguments; brokers whose URLs hold
// a password go as the enciphered ServidorhttpC (enciphered_switches.h).
std::vector<std::string> MontarParametrosReinicio(const platform::os::Switches& proprio, std::string_view program_file,
                                                  const platform::os::IniFile* ini);

// ---- Connection INI ------------------------------------------------------------

// Merges `secao` (an object) into section `nome` of the INI file at `path`:
// changed or missing keys are written, others kept; the file is saved once and
// only when something changed. Answers whether it was written. Keys and values
// are checked first (std::invalid_argument, nothing written). Safe for
// concurrent use (one lock for every write of the file).
bool GravarSecaoConexao(const std::string& path, std::string_view nome, const platform::json::Value& secao);

// ---- Node heartbeat --------------------------------------------------------------

// The brokers of a `servidorhttp` value: double quotes removed, split at ";", trimmed.
std::vector<std::string> BrokersDe(std::string_view servidorhttp);
// <broker>/home/HeartbeatServidor?Apelido=<alias>&Servidor=<IpEscravo>&Porta=<porta>;
// alias = `Apelido`, else `<IpEscravo>_<porta>`.
std::string HeartbeatServidorUrl(std::string_view broker, const platform::os::Switches& proprio);

// ---- The service -----------------------------------------------------------------

// Thread rule: the contract's methods are safe for concurrent use (HTTP
// threads); IniciarHeartbeat and PararHeartbeat run on one thread (main).
// Lock order: clones_mu_ before the port allocator's lock (annotated) and the
// registry's locks (behind its interface, so stated here only); no lock is
// held while a process is started, ended or waited for.
class TnCloneControl final : public contracts::InCloneControl {
 public:
  struct Deps {
    platform::os::Switches switches;  // this process's
    std::string program_path;              // the clones' and the restart's executable
    std::string connection_ini;            // the connection INI the sections go to
    std::string trace_file;                // "cloud.trace" in the program folder
    platform::os::TnControlePorta* portas = nullptr;  // required; shared with the reaper
    platform::os::ProcessSpawner* spawner = nullptr;  // required
    platform::os::ProcessTable* processos = nullptr;  // required
    // The registry of started clones and its counters (the reaper's, in the
    // program); without one a built-in registry serves and nothing is
    // counted. Registered and unregistered under clones_mu_.
    CloneRegistry* registro = nullptr;
    // The program's request counters (Alive); none: 0 requests, 0 s idle.
    const RequestCounters* atividade = nullptr;
    // Parts of the answers; null members when not given.
    std::function<double()> cpu_total;
    std::function<platform::json::Value()> relatorio_processos;  // worker types 0 and 1
    std::function<platform::json::Value()> info_reaper;
    // Ends the program after the answer of Reiniciar/Finalizar left; none:
    // both answer "não está disponível neste processo".
    ProgramControl* programa = nullptr;
    std::function<platform::http::HttpClientPtr()> make_http;  // the real client when empty
    std::chrono::milliseconds heartbeat_period{15'000};
    std::chrono::milliseconds http_timeout{10'000};
    // How long a finalised clone may take to go.
    std::chrono::milliseconds espera_fim{5'000};
    // How long the clone may take to read its credentials.
    std::chrono::milliseconds espera_canal{5'000};
    // Whether the clone listens on its port (platform::os::PortListening in the program).
    // CloneStart waits for it at most `espera_escuta`: a clone that ends first
    // is a failed start. Empty: the start is not awaited.
    std::function<bool(int porta)> escutando;
    std::chrono::milliseconds espera_escuta{15'000};
    // Folder of the clones' error output ("clone-<port>.err", rewritten at
    // each start), read for the reason of a clone that ended at once. Empty:
    // the output is dropped and the exit status is the reason.
    std::string pasta_saida;
  };

  // `clock` paces the heartbeat and the waits for clones; it must outlive this object.
  TnCloneControl(platform::os::Clock& clock, Deps deps);
  ~TnCloneControl() override;  // PararHeartbeat; clones keep running
  TnCloneControl(const TnCloneControl&) = delete;
  TnCloneControl& operator=(const TnCloneControl&) = delete;

  void CloneStart(const std::string& nome, const platform::json::Value& session, platform::json::Value& data,
                  const platform::json::Value& connection) override;
  void CloneFinalize(const std::string& nome) override;
  void Reiniciar() override;
  void Finalizar() override;
  platform::json::Value Alive() override;
  platform::json::Value CPUPercent() override;
  void GetInfo(platform::json::Value& data) override;
  void AtualizarTrace(bool ativo, const std::string& ignorar) override;

  // Starts the node heartbeat thread when `servidorhttp` names a broker, or a
  // range is reserved (it also collects dead clones). Idempotent.
  void IniciarHeartbeat();
  void PararHeartbeat();

  // One heartbeat to every broker; each failure is logged and the next broker
  // tried. Never throws.
  void EnviarHeartbeatServidor();
  // Reaps clones of this node that have ended and gives their ports back.
  // Answers how many. Safe for concurrent use.
  int RecolherClonesMortos();

 private:
  struct OwnClone {
    std::string nome;
    int porta = 0;
    platform::os::ProcessPtr processo;
  };

  void Run(std::stop_token stop);
  void RegistrarLocked(const std::string& nome, int porta, pid_t pid) REQUIRES(clones_mu_);
  int DesregistrarLocked(pid_t pid) REQUIRES(clones_mu_);
  // Returns once the clone listens; throws with its reason when it ended first.
  void AguardarEscuta(platform::os::Process& processo, int porta, const std::string& saida);
  // Ends a clone this process started, group and all, and reaps it.
  void Encerrar(platform::os::Process& processo);

  platform::os::Clock& clock_;
  Deps deps_;
  const std::string program_file_;

  platform::Mutex clones_mu_ ACQUIRED_BEFORE(deps_.portas->Lock());
  // Clones this process started and has not reaped, by pid.
  std::map<pid_t, OwnClone> clones_ GUARDED_BY(clones_mu_);
  // The built-in registry (pid → port).
  std::map<pid_t, int> registro_ GUARDED_BY(clones_mu_);

  std::jthread heartbeat_;
};

using CloneControlPtr = std::shared_ptr<TnCloneControl>;

}  // namespace broker::pools
