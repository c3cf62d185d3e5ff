/*
 * Launches a VemoExe process with its own secret and port range, and gives tests what they need to
 * reach it from the broker's side. The constructor settles the ports and arguments first, then
 * creates the program, and only then enciphers the session password, because Cifrar works on the
 * program's folder. Clones are found through the process table rather than tracked, and the
 * destructor relies on that to end them. NoDeControleLocal wraps a control connection as a
 * CloneNode and also works without a RealNode.
 */
#include "broker/pools/testing/real_node.h"

#include <fstream>
#include <utility>
#include <vector>

#include "broker/pools/node_control_connection.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/testing/raw_http.h"
#include "platform/settings/settings.h"

namespace broker::pools::testing {

namespace fs = std::filesystem;

namespace {

std::string Configuracao(const std::string& segredo) {
  return "[" + std::string(platform::settings::kCipherSection) + "]\n" +
         std::string(platform::settings::kCipherSecretKey) + "=" + segredo + "\n";
}

// `n` free loopback ports in a row, none of them `fora`.
int PortasLivres(int n, uint16_t fora) {
  // Each round draws one free port and tests the run that starts there; a run that fails is
  // dropped whole and a new start is drawn.
  for (;;) {
    const int primeira = platform::os::testing::FreeLoopbackPort();
    // Slightly stricter than needed: with n = 2 a start of 65533 is kept, while 65534 is drawn
    // again although its run would end at 65535.
    if (primeira + n > 65535) continue;
    bool livres = true;
    // Stops at the first port that is in use or equals fora, the node's control port, which may
    // not be listening yet and so could pass for free.
    for (int p = primeira; p < primeira + n && livres; ++p) {
      livres = p != fora && !platform::os::PortInUse(p, "127.0.0.1");
    }
    if (livres) return primeira;
  }
}

class NoDeControle final : public CloneNode {
 public:
  NoDeControle(NodeControlConnectionPtr controle, std::string apelido)
      : controle_(std::move(controle)), apelido_(std::move(apelido)) {}
  std::string Host() override { return "127.0.0.1"; }
  std::string Apelido() override { return apelido_; }
  // Asks the connection on every call instead of keeping a proxy, so the caller gets whatever the
  // connection holds at that moment.
  std::shared_ptr<contracts::InCloneControl> CloneControl() override { return controle_->ProxyVivo(); }

 private:
  NodeControlConnectionPtr controle_;
  std::string apelido_;
};

}  // namespace

bool RespondeTimestamp(int porta) {
  try {
    return platform::rest::testing::RawHttpClient::Tcp(static_cast<uint16_t>(porta), "127.0.0.1",
                                                       std::chrono::seconds(2))
               .Exchange(platform::rest::testing::MakeRequest("GET", "/root/timestamp"))
               .status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

RealNode::RealNode(const std::string& vemoexe_path, Options options) : options_(std::move(options)) {
  porta_ = platform::os::testing::FreeLoopbackPort();
  std::vector<std::string> args = {"/porta:" + std::to_string(porta_), "/Apelido:" + options_.apelido,
                                   "/IpEscravo:127.0.0.1"};
  if (options_.clones > 0) {
    // The end of the range is inclusive: two clones from 40000 reserve 40000 and 40001.
    primeira_ = PortasLivres(options_.clones, porta_);
    args.push_back("/ReservaPortaIni:" + std::to_string(primeira_));
    args.push_back("/ReservaPortaFim:" + std::to_string(primeira_ + options_.clones - 1));
  }
  if (options_.limite_clients != 0) args.push_back("/LimiteClients:" + std::to_string(options_.limite_clients));
  if (!options_.broker_url.empty()) args.push_back("/servidorhttp:\"" + options_.broker_url + "\"");
  const std::string config = Configuracao(options_.segredo);
  programa_ = std::make_unique<platform::rest::testing::ProgramUnderTest>(
      vemoexe_path, "VemoExe", std::move(args), [&](const fs::path& pasta) {
        std::ofstream(pasta / std::string(platform::settings::kSettingsFileName)) << config;
        if (!options_.conexoes.empty()) std::ofstream(pasta / "Orvane.conexao.ini") << options_.conexoes;
      });
  std::ofstream(ArquivoConexoes()) << "[demo]\nDriver=sqlite\nArquivo=clone.db\nCriar=1\n";
  // Needs programa_ to be set already, since Cifrar reads its folder.
  sessao_ = platform::json::Object{{"Conexao", "demo"}, {"Usuario", "ana"}, {"Senha", Cifrar("senha-secreta")}};
}

// Takes a fresh process list on each call and keeps the node's direct children; the ProcessAlive
// check leaves out entries that have already ended.
std::vector<pid_t> RealNode::Clones() const {
  std::vector<pid_t> clones;
  for (const auto& p : platform::os::NewProcessTable()->List()) {
    if (p.ppid == programa_->Pid() && platform::os::ProcessAlive(p.pid)) clones.push_back(p.pid);
  }
  return clones;
}

RealNode::~RealNode() {
  // The list must be taken while the node runs: once it ends, its children get another parent and
  // Clones could no longer match them.
  const std::vector<pid_t> clones = Clones();
  for (pid_t pid : clones) platform::os::KillProcess(pid);
  programa_.reset();
  // Waits until every listed clone is gone, so that a following test does not meet their ports or
  // files still in use.
  platform::os::testing::WaitForCondition([&] {
    for (pid_t pid : clones) {
      if (platform::os::ProcessAlive(pid)) return false;
    }
    return true;
  });
}

std::string RealNode::ArquivoConexoes() const { return (broker_.path() / "Orvane.conexao.ini").string(); }

bool RealNode::Pronto() { return programa_->WaitReady(porta_); }

// Changes the program folder for the whole test process during the call, then clears the override,
// so no other code should depend on that folder meanwhile.
std::string RealNode::Cifrar(std::string_view texto) const {
  // The cipher's key comes from the settings of the program folder: the node's.
  platform::os::SetProgramFolderForTest(programa_->Folder().string());
  const std::string cifrado = platform::cipher::Cripto(texto);
  platform::os::SetProgramFolderForTest({});
  return cifrado;
}

CloneNodePtr NoDeControleLocal(platform::os::Clock& clock, uint16_t porta, std::string apelido) {
  NodeControlConnection::Options o;
  o.host = "127.0.0.1";
  o.porta = porta;
  return std::make_shared<NoDeControle>(std::make_shared<NodeControlConnection>(o, clock), std::move(apelido));
}

CloneNodePtr RealNode::ComoCloneNode(platform::os::Clock& clock) {
  return NoDeControleLocal(clock, porta_, options_.apelido);
}

}  // namespace broker::pools::testing
