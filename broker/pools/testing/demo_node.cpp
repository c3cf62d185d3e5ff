/*
 * Starts a VemoExe process on loopback and prepares a separate folder that plays the broker's
 * side. The constructor writes the same secret into both folders, enciphers the session password,
 * picks the ports and passes them to the program on its command line. It does not wait for an
 * answer, so Pronto must return true before a test relies on the node.
 */
#include "broker/pools/testing/demo_node.h"

#include <fstream>

#include "platform/cipher/cipher.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/testing/raw_http.h"

namespace broker::pools::testing {

namespace fs = std::filesystem;

namespace {
constexpr char kSegredo[] = "[Cripto]\nSegredoInstalacao=segredo-do-no-real-dos-testes\n";

void Escrever(const fs::path& p, const std::string& texto) { std::ofstream(p) << texto; }
}  // namespace

// A std::exception while connecting or exchanging becomes false, as does a status other than 200.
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

DemoNode::DemoNode(const std::string& vemoexe_path, const std::string& url_broker, const std::string& apelido,
                   int reserva) {
  Escrever(pasta_.path() / "Orvane.ini", kSegredo);
  // Cripto takes its key from the program folder's settings, so the INI must be written and this
  // override set before it runs.
  platform::os::SetProgramFolderForTest(pasta_.path().string());
  const std::string senha = platform::cipher::Cripto("senha-secreta");
  platform::os::SetProgramFolderForTest({});
  Escrever(ArquivoConexoes(), "[demo]\nDriver=sqlite\nArquivo=clone.db\nCriar=1\n");
  sessao_ = platform::json::Object{{"Conexao", "demo"}, {"Usuario", "ana"}, {"Senha", senha}};

  porta_ = platform::os::testing::FreeLoopbackPort();
  std::vector<std::string> args = {"/porta:" + std::to_string(porta_), "/servidorhttp:\"" + url_broker + "\"",
                                   "/Apelido:" + apelido};
  if (reserva > 0) {
    // Draws again while the range would pass the last port: with reserva 3, a start of 65533 ends
    // at 65535 and is kept, 65534 is not.
    do {
      reserva_ = platform::os::testing::FreeLoopbackPort();
    } while (reserva_ == porta_ || reserva_ + reserva - 1 > 65535);
    args.push_back("/ReservaPortaIni:" + std::to_string(reserva_));
    args.push_back("/ReservaPortaFim:" + std::to_string(reserva_ + reserva - 1));
  }
  programa_ = std::make_unique<platform::rest::testing::ProgramUnderTest>(
      vemoexe_path, "VemoExe", args, [](const fs::path& pasta) { Escrever(pasta / "Orvane.ini", kSegredo); });
}

bool DemoNode::Pronto() { return programa_->WaitReady(porta_); }

std::string DemoNode::ArquivoConexoes() const { return (pasta_.path() / "Orvane.conexao.ini").string(); }

}  // namespace broker::pools::testing
