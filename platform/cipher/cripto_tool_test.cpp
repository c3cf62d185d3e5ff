// Runs the real VemoCripto program against program folders of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/os/process.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/settings/settings.h"

namespace platform::cipher {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using namespace std::chrono_literals;

// The code stays -1 when the program did not end normally, which matches neither of the exit codes
// these tests expect.
struct Resultado {
  int codigo = -1;
  std::string saida;
  std::string erros;
};

// Replaces the folder's INI with one that holds only the cipher section.
void EscreverSegredo(const fs::path& pasta, const std::string& segredo) {
  std::ofstream ini(pasta / std::string(settings::kSettingsFileName));
  ini << "[" << settings::kCipherSection << "]\n" << settings::kCipherSecretKey << "=" << segredo << "\n";
}

class CriptoToolTest : public ::testing::Test {
 protected:
  // The folders get different secrets, so a cipher text tells which folder's key made it.
  CriptoToolTest() {
    EscreverSegredo(pasta_.path(), "segredo-da-instalacao-A-0123456");
    EscreverSegredo(outra_.path(), "segredo-da-instalacao-B-6543210");
  }
  ~CriptoToolTest() override { os::SetProgramFolderForTest({}); }

  // Runs the program to its end with `entrada` as its standard input and returns the exit code and
  // both outputs. Each wait has its own limit of 30 seconds, so a hung program fails the test
  // instead of blocking it.
  Resultado Rodar(const std::string& programa, const std::vector<std::string>& args, const std::string& entrada) {
    os::SpawnOptions opcoes;
    opcoes.program = programa;
    opcoes.args = args;
    opcoes.stdin_mode = os::StdinMode::kPipe;
    opcoes.stdout_target = os::OutputTarget::Pipe();
    opcoes.stderr_target = os::OutputTarget::Pipe();
    opcoes.kill_on_destroy = true;
    os::ProcessPtr p = spawner_->Spawn(opcoes);
    // An empty input is not written at all; the program then just meets the end of its input.
    EXPECT_TRUE(entrada.empty() || p->WriteStdin(entrada, 30s));
    // The program reads standard input to its end before it enciphers, so without this close it
    // would wait until the limits ran out.
    p->CloseStdin();
    os::ProcessOutput saida = p->ReadOutput(30s);
    auto status = p->Wait(30s);
    if (!status || !status->Exited()) {
      // ADD_FAILURE does not stop the test; the default result returned next makes the caller's
      // check of the exit code fail as well.
      ADD_FAILURE() << "VemoCripto did not end normally";
      return {};
    }
    return {status->exit_code, saida.out, saida.err};
  }

  // What `cifra` deciphers to under the installation key of `pasta`.
  static std::string Decifrar(const fs::path& pasta, const std::string& cifra) {
    // This sets the folder of the test process only; the program under test finds its own through
    // --dir or its location.
    os::SetProgramFolderForTest(pasta.string());
    return DeCripto(cifra);
  }

  os::testing::TempDir pasta_{"cripto-tool-a"};
  os::testing::TempDir outra_{"cripto-tool-b"};
  os::ProcessSpawnerPtr spawner_ = os::NewProcessSpawner();
};

TEST_F(CriptoToolTest, EnciphersStandardInputUnderTheFoldersKey) {
  struct Caso {
    // The input as piped in, and the text that must come back after deciphering.
    std::string entrada, texto;
  } casos[] = {
      {"s3nh4 do banco", "s3nh4 do banco"},
      // One trailing line break is what a shell's echo adds: dropped, and only one.
      {"s3nh4\n", "s3nh4"},
      {"s3nh4\r\n", "s3nh4"},
      {"s3nh4\n\n", "s3nh4\n"},
      {" com espa\xe7os ", " com espa\xe7os "},
  };
  // The byte e7 is not valid UTF-8 on its own, so that case shows that the text passes through as
  // bytes, and the blanks around it are kept.
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.entrada);
    Resultado r = Rodar(VEMOCRIPTO_PATH, {"--dir", pasta_.path().string()}, caso.entrada);
    ASSERT_EQ(r.codigo, 0) << r.erros;
    ASSERT_TRUE(r.saida.ends_with('\n'));
    // Takes off the line break the program prints after the cipher text, which DeCripto would
    // refuse.
    const std::string cifra = r.saida.substr(0, r.saida.size() - 1);
    EXPECT_EQ(cifra.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Decifrar(pasta_.path(), cifra), caso.texto);
    // Another installation's key does not read it.
    EXPECT_THROW(Decifrar(outra_.path(), cifra), CipherError);
  }
}

TEST_F(CriptoToolTest, DefaultsToItsOwnFolder) {
  // The copy lies in the folder with secret B, so without --dir the result must decipher there;
  // with --dir it must follow secret A instead.
  const fs::path copia = outra_.path() / "VemoCripto";
  fs::copy_file(VEMOCRIPTO_PATH, copia);
  Resultado r = Rodar(copia.string(), {}, "texto\n");
  ASSERT_EQ(r.codigo, 0) << r.erros;
  EXPECT_EQ(Decifrar(outra_.path(), r.saida.substr(0, r.saida.size() - 1)), "texto");
  // --dir names another folder than its own.
  r = Rodar(copia.string(), {"--dir=" + pasta_.path().string()}, "texto\n");
  ASSERT_EQ(r.codigo, 0) << r.erros;
  EXPECT_EQ(Decifrar(pasta_.path(), r.saida.substr(0, r.saida.size() - 1)), "texto");
}

TEST_F(CriptoToolTest, RefusesAnEmptyTextAndBadArguments) {
  const std::string pasta = pasta_.path().string();
  // `mensagem` is a part of the expected error text; it tells the refusals apart, since all of
  // them end with code 2.
  struct Caso {
    std::string nome;
    std::vector<std::string> args;
    std::string entrada;
    std::string mensagem;
  } casos[] = {
      {"empty input", {"--dir", pasta}, "", "nothing to encipher"},
      {"only a line break", {"--dir", pasta}, "\n", "nothing to encipher"},
      // The text is never taken from the command line.
      {"text as an argument", {"--dir", pasta, "s3nh4"}, "", "unknown argument"},
      {"--dir without a folder", {"--dir"}, "", "--dir needs a folder"},
      {"folder that does not exist", {"--dir", pasta + "/nao-existe"}, "", "is not a folder"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Resultado r = Rodar(VEMOCRIPTO_PATH, caso.args, caso.entrada);
    EXPECT_EQ(r.codigo, 2);
    // Nothing may reach standard output on a refusal, or a script that captures it could store it
    // as a cipher text.
    EXPECT_EQ(r.saida, "");
    EXPECT_NE(r.erros.find(caso.mensagem), std::string::npos) << r.erros;
  }
}

}  // namespace
}  // namespace platform::cipher
