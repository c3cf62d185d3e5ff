// What the broker's worker connection and the job server's executor connection
// share when they start a worker program on this machine: its argument vector,
// the readiness rule (a first wait, then probes of its time stamp on the
// injected clock) with the two failure texts, the progress id and the
// `Carregar` call that asks it to load the product modules.
//
// A listener is taken for the started worker only when it proves it: our own
// process still runs and the time-stamp answer carries the name (and, where
// the caller knows it, the connection) the worker was started with
// (contracts/executor_identity.h). A port another program answers on fails the
// start at once instead of handing that program the client's calls.
//
//   std::vector<std::string> args = MontarArgumentosWorker(nome, porta, switches, "Orvane", true);
//   ... start the process ...
//   Prontidao r = AguardarProntidao(clock, stop, esperas, sondar, ativo, esperado);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/process.h"

namespace broker::pools {

// The readiness failures.
inline constexpr std::string_view kErroCriarClient = "Não foi possível criar o client";
inline constexpr std::string_view kErroTempoLimiteLocal = "Falha ao criar executável local, tempo limite atingido.";
// Their error-journal operations.
inline constexpr std::string_view kOperacaoCriarClient = "CriarClient";
inline constexpr std::string_view kOperacaoCriar = "GetClient.Criar";

// Who answered the time-stamp probe on a port: the name and the connection name
// the answer carries (empty when it carries none: another program).
struct IdentidadeWorker {
  std::string nome;
  std::string conexao;
};

// GET /root/timestamp on `host`:`porta`: the identity the answer carries,
// whatever its status; nullopt when nothing answers within `tempo_limite`
// (connect, send and receive). Safe for concurrent use.
std::optional<IdentidadeWorker> SondarWorker(const std::string& host, int porta,
                                             std::chrono::milliseconds tempo_limite);

// The connection switches of PegarParamStrCripto as argument-vector elements:
// split at blanks outside double quotes, quotes kept (`/con:"a b"` stays one).
std::vector<std::string> DividirSwitches(std::string_view linha);

// The worker arguments of an API or job worker: `/nome:"<nome>"`,
// `/porta:<porta>`, the connection switches, `/Produto:<produto>` and
// `/PodeGravarLogs:True|False`, one element each.
std::vector<std::string> MontarArgumentosWorker(std::string_view nome, int porta, std::string_view switches_conexao,
                                                std::string_view produto, bool pode_gravar_logs);

// What the packages give a worker's command line: the connection module's
// enciphered switches (PegarParamStrCripto; empty without a module), the
// current product without its first two characters, and the connection kind
// (PegarTipoCon; -1 without a module).
std::string SwitchesConexaoPacotes();
std::string ProdutoPacotes();
int TipoConexaoPacotes();

// "A porta <porta> do <quem> responde por outro processo.": the failure of a
// start whose port another program answers on.
std::string ErroPortaOcupada(int porta, std::string_view quem);

// Ends a started worker that still runs, with its process group (once reaped,
// its group id may belong to someone else), and reaps it within a second, so
// that its port is free afterwards.
void EncerrarGrupo(platform::os::Process& processo);

// The progress id of a first call: the local time `agora` formatted
// "hhnnsszzz0" read as an integer (0 when unreadable).
int64_t NovoIdProgresso(std::chrono::system_clock::time_point agora);

// "/root/Carregar?_ANomeClient=<nome>&_AIdProgresso=<id>", the values
// percent-encoded.
std::string AlvoCarregar(std::string_view nome, int64_t id_progresso);

// The waits of the readiness rule: before the first probe, between probes, how
// many probes, and how long one probe may take (a listener that accepts and
// never answers must not hold the start for the clients' hours).
struct EsperasProntidao {
  std::chrono::milliseconds inicial{2000};
  std::chrono::milliseconds entre_sondas{1000};
  int sondas = 31;
  std::chrono::milliseconds tempo_limite_sonda{10'000};
};

enum class Prontidao {
  kPronto,           // our worker answered
  kProcessoTerminou,  // our process ended (or the start was cut short) after a failed probe
  kTempoLimite,      // every probe failed
  kOutroProcesso,    // another program answers on the port
};

// What a probe must read to count as our worker. `nome` always; `conexao` only
// when set. `sem_identidade_aceita`: an answer that carries no name at all is
// taken too (a program outside this system that cannot name itself); an answer
// naming someone else never is.
struct IdentidadeEsperada {
  std::string nome;
  std::optional<std::string> conexao;
  bool sem_identidade_aceita = false;
};

// The readiness wait of a started worker, on `clock`: the first wait, then up to
// `sondas` probes `entre_sondas` apart. A probe that answers as another program
// ends the wait at once; after a failed probe, a process that no longer runs
// (`processo_ativo` false) or a requested stop ends it too. Probes are skipped
// once `parar` is requested. Blocks the caller for the waits.
Prontidao AguardarProntidao(platform::os::Clock& clock, std::stop_token parar, const EsperasProntidao& esperas,
                            const std::function<std::optional<IdentidadeWorker>()>& sondar,
                            const std::function<bool()>& processo_ativo, const IdentidadeEsperada& esperado);

}  // namespace broker::pools
