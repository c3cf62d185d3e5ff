/*
 * Builds a worker's command line, probes the port it was given and decides whether the listener
 * there is that worker. AguardarProntidao drives the wait and takes the probe and the process
 * check as callbacks, so its rule depends on neither the network nor a real process. The remaining
 * functions supply the pieces around it: arguments, the progress id, the load call and the ending
 * of a worker.
 */
#include "broker/pools/local_launch.h"

#include <utility>

#include "contracts/executor_identity.h"
#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/rest/http_types.h"
#include "platform/rest/rest_client.h"
#include "product/date_time.h"
#include "product/startup.h"

namespace broker::pools {

namespace rest = platform::rest;

std::optional<IdentidadeWorker> SondarWorker(const std::string& host, int porta,
                                             std::chrono::milliseconds tempo_limite) {
  rest::RestClientOptions o;
  o.host = host;
  o.port = static_cast<uint16_t>(porta);
  o.root = "root";
  o.connect_timeout = tempo_limite;
  o.send_timeout = tempo_limite;
  o.receive_timeout = tempo_limite;
  try {
    rest::RestClient cliente(o);
    const rest::RawResponse r = cliente.Call("GET", "/root/timestamp");
    // Decoded here because EhNosso compares plain text with the name and connection the caller
    // expects.
    return IdentidadeWorker{rest::UrlDecode(r.Header(contracts::kHeaderNomeExecutor)),
                            rest::UrlDecode(r.Header(contracts::kHeaderConexaoExecutor))};
  } catch (const rest::ClientError&) {
    // Only a client error counts as no answer; other exceptions reach the caller.
    return std::nullopt;
  }
}

std::vector<std::string> DividirSwitches(std::string_view linha) {
  std::vector<std::string> out;
  std::string atual;
  bool aspas = false;
  for (char c : linha) {
    // The quote toggles the state and is still copied below. The line /a /con:"x y" gives two
    // elements, /a and /con:"x y"; an unclosed quote keeps the rest of the line in one element.
    if (c == '"') aspas = !aspas;
    if (!aspas && platform::ascii::kBlanks.find(c) != std::string_view::npos) {
      if (!atual.empty()) out.push_back(std::move(atual));
      // A moved-from string has unspecified content, so it is emptied before the next element.
      atual.clear();
    } else {
      atual.push_back(c);
    }
  }
  if (!atual.empty()) out.push_back(std::move(atual));
  return out;
}

std::vector<std::string> MontarArgumentosWorker(std::string_view nome, int porta, std::string_view switches_conexao,
                                                std::string_view produto, bool pode_gravar_logs) {
  std::vector<std::string> args;
  args.push_back("/nome:\"" + std::string(nome) + "\"");
  args.push_back("/porta:" + std::to_string(porta));
  for (std::string& s : DividirSwitches(switches_conexao)) args.push_back(std::move(s));
  args.push_back("/Produto:" + std::string(produto));
  args.push_back(std::string("/PodeGravarLogs:") + (pode_gravar_logs ? "True" : "False"));
  return args;
}

std::string SwitchesConexaoPacotes() {
  const platform::db::TnDMConexao* con = platform::db::nDMConexao();
  return con != nullptr ? con->PegarParamStrCripto() : std::string();
}

// substr throws std::out_of_range when the product name has fewer than two characters.
std::string ProdutoPacotes() { return std::string(product::NomeProduto(product::PegarProduto()).substr(2)); }

int TipoConexaoPacotes() {
  const platform::db::TnDMConexao* con = platform::db::nDMConexao();
  return con != nullptr ? con->PegarTipoCon() : -1;
}

std::string ErroPortaOcupada(int porta, std::string_view quem) {
  return "A porta " + std::to_string(porta) + " do " + std::string(quem) + " responde por outro processo.";
}

void EncerrarGrupo(platform::os::Process& processo) {
  // A killed worker is normally gone within milliseconds; a slow death costs
  // a skipped port, not a hang.
  constexpr std::chrono::milliseconds kEsperaFim{1000};
  if (!processo.Wait(std::chrono::milliseconds(0)).has_value() && processo.KillGroup()) processo.Wait(kEsperaFim);
}

int64_t NovoIdProgresso(std::chrono::system_clock::time_point agora) {
  int64_t id = 0;
  // At 14:05:09.123 the text is 1405091230. The date is not part of it, so the same time on
  // another day gives the same id.
  if (!platform::ascii::ParseInt64(product::FormatDateTime("hhnnsszzz0", agora), id)) id = 0;
  return id;
}

std::string AlvoCarregar(std::string_view nome, int64_t id_progresso) {
  return "/root/Carregar?_ANomeClient=" + rest::UrlEncode(nome) + "&_AIdProgresso=" + std::to_string(id_progresso);
}

namespace {

bool EhNosso(const IdentidadeWorker& quem, const IdentidadeEsperada& esperado) {
  // Both fields must be empty to pass as anonymous; an answer with a connection but no name goes
  // on to the name check.
  if (quem.nome.empty() && quem.conexao.empty() && esperado.sem_identidade_aceita) return true;
  if (quem.nome != esperado.nome) return false;
  return !esperado.conexao.has_value() || quem.conexao == *esperado.conexao;
}

}  // namespace

Prontidao AguardarProntidao(platform::os::Clock& clock, std::stop_token parar, const EsperasProntidao& esperas,
                            const std::function<std::optional<IdentidadeWorker>()>& sondar,
                            const std::function<bool()>& processo_ativo, const IdentidadeEsperada& esperado) {
  // A stop during this wait needs no check here: the loop then skips the probe and returns
  // kProcessoTerminou.
  clock.SleepFor(esperas.inicial, parar);
  for (int i = 0; i < esperas.sondas; ++i) {
    std::optional<IdentidadeWorker> quem;
    if (!parar.stop_requested()) quem = sondar();
    // Tested before the process check, so a worker that quit because its port was taken is
    // reported as kOutroProcesso, not as a plain exit.
    if (quem && !EhNosso(*quem, esperado)) return Prontidao::kOutroProcesso;
    // Ours only while our process runs: an answer after it ended is someone
    // else's listener on the port.
    if (parar.stop_requested() || !processo_ativo()) return Prontidao::kProcessoTerminou;
    if (quem) return Prontidao::kPronto;
    clock.SleepFor(esperas.entre_sondas, parar);
  }
  // With the default waits this comes after 2 s plus 31 pauses of 1 s, so 33 s and the time the
  // probes took.
  return Prontidao::kTempoLimite;
}

}  // namespace broker::pools
