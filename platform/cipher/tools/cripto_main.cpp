// VemoCripto: enciphers a text that the programs of a program folder read
// enciphered (a PostgreSQL section's password, a users-file entry), under that
// folder's installation key.
//
//   printf '%s' "$SENHA" | VemoCripto [--dir <program folder>]
//
// The text comes from standard input, never from the command line, which every
// local user can read; one trailing line break is dropped. The folder defaults
// to this command's own (installed beside the programs). Prints the cipher text
// and a line break. Exit codes: 0 done, 2 bad use or an empty text, 1 the text
// could not be enciphered.
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/cipher/cipher.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/settings/settings.h"

namespace {

namespace fs = std::filesystem;
namespace cipher = platform::cipher;
namespace os = platform::os;
namespace settings = platform::settings;

constexpr int kFalhou = 1;
constexpr int kUsoInvalido = 2;

constexpr std::string_view kUso =
    "usage: VemoCripto [--dir <program folder>] < text\n"
    "Enciphers the text read from standard input under the installation key of the\n"
    "program folder (default: this command's folder) and prints the cipher text.\n";

int Uso(std::string_view erro) {
  std::cerr << "VemoCripto: " << erro << "\n" << kUso;
  return kUsoInvalido;
}

// Wipes the plain text when it leaves scope.
struct TextoClaro {
  std::string texto;
  ~TextoClaro() { OPENSSL_cleanse(texto.data(), texto.size()); }
};

int Executar(int argc, char** argv) {
  std::string pasta;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUso;
      return 0;
    }
    if (arg == "--dir" && i + 1 < argc) {
      pasta = argv[++i];
    } else if (arg.starts_with("--dir=")) {
      pasta = arg.substr(6);
    } else {
      return Uso(arg == "--dir" ? "--dir needs a folder" : "unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (!pasta.empty()) {
    std::error_code ec;
    fs::path caminho = fs::canonical(pasta, ec);
    if (ec || !fs::is_directory(caminho, ec)) return Uso("\"" + pasta + "\" is not a folder");
    os::SetProgramFolder(caminho.string());
  }

  if (::isatty(STDIN_FILENO)) std::cerr << "Type the text, then Enter and Ctrl-D:\n";
  TextoClaro claro;
  claro.texto.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (std::cin.bad()) {
    std::cerr << "VemoCripto: cannot read standard input\n";
    return kFalhou;
  }
  std::string& texto = claro.texto;
  if (texto.ends_with('\n')) texto.pop_back();
  if (texto.ends_with('\r')) texto.pop_back();
  if (texto.empty()) return Uso("nothing to encipher: standard input holds no text");

  // Without the installation secret the cipher falls back to a key file of this
  // folder alone: say so, since other machines cannot read the result.
  const std::string ini = settings::SettingsIniPath();
  if (os::IniFile::Load(ini).ReadString(settings::kCipherSection, settings::kCipherSecretKey).empty()) {
    std::cerr << "VemoCripto: warning: no installation secret ([" << settings::kCipherSection << "] "
              << settings::kCipherSecretKey << " in " << ini << "): the text is enciphered under the key file of "
              << os::ProgramFolder() << ", which other machines and program folders cannot read\n";
  }
  std::string cifra = cipher::Cripto(texto, cipher::kChaveInstalacao);
  std::cout << cifra << '\n' << std::flush;
  if (!std::cout) {
    std::cerr << "VemoCripto: cannot write standard output\n";
    return kFalhou;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Executar(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "VemoCripto: " << e.what() << "\n";
    return kFalhou;
  }
}
