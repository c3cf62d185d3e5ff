// The job executor's controller reads its databases from Zolt.ini and the
// connection INI (jobs::executor::CarregarBasesConfiguradas) and starts one
// job server per database with their names and enciphered credentials on its
// command line (MontarArgumentosZolt). What it accepts must read back whole
// from that command line, and must name a section of the connection INI.
//
// Input: Zolt.ini's text, a NUL byte, the connection INI's text. Each "senha"
// of Zolt.ini is enciphered first, as an installer writes it, so that the
// fuzzer reaches past the password check.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/target_support.h"
#include "jobs/executor/job_supervision.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/switches.h"

namespace {

namespace ascii = platform::ascii;

// Every "senha = <text>" line with <text> enciphered.
std::string CifrarSenhas(std::string_view texto) {
  std::string out;
  for (size_t pos = 0; pos < texto.size();) {
    size_t fim = texto.find('\n', pos);
    if (fim == std::string_view::npos) fim = texto.size();
    const std::string_view linha = texto.substr(pos, fim - pos);
    const size_t igual = linha.find('=');
    if (igual != std::string_view::npos && ascii::IEquals(ascii::Trim(linha.substr(0, igual)), "senha")) {
      out.append(linha.substr(0, igual + 1));
      out += platform::cipher::Cripto(ascii::Trim(linha.substr(igual + 1)));
    } else {
      out.append(linha);
    }
    if (fim < texto.size()) out += '\n';
    pos = fim + 1;
  }
  return out;
}

void Gravar(const std::string& caminho, std::string_view texto) {
  std::ofstream out(caminho, std::ios::binary | std::ios::trunc);
  out.write(texto.data(), static_cast<std::streamsize>(texto.size()));
}

void ExigirBase(const jobs::executor::TnConfigJob& b, const platform::os::IniFile& conexoes) {
  if (!conexoes.SectionExists(b.Conexao)) fuzz::Fail("database not in the connection INI", b.Conexao);
  if (platform::cipher::DeCripto(b.UsuarioC) != b.Usuario) fuzz::Fail("user enciphered wrongly", b.Usuario);
  if (platform::cipher::DeCripto(b.SenhaC).empty()) fuzz::Fail("empty password accepted", b.Conexao);

  const std::vector<std::string> args =
      jobs::executor::MontarArgumentosZolt(b, 9201, 9300, 9399, {.servidorhttp = "http://h:1", .log = true});
  for (const std::string& arg : args) {
    for (char c : arg) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fuzz::Fail("control character on the command line", arg);
    }
  }
  const platform::os::Switches lidos(args);
  if (lidos.Value("con") != b.Conexao) fuzz::Fail("database changed on the command line", b.Conexao);
  if (lidos.Value("usuC") != b.UsuarioC || lidos.Value("senC") != b.SenhaC) fuzz::Fail("credential changed", b.Conexao);
  if (lidos.Value("porta") != "9201" || !lidos.Has("slave")) fuzz::Fail("switch overwritten", b.Conexao);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path pasta = fuzz::ScratchFolder("executor_sections_fuzz");
  const std::string_view entrada(reinterpret_cast<const char*>(data), size);
  const size_t nul = entrada.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string zolt = (pasta / "Zolt.ini").string();
  const std::string conexao = (pasta / "Orvane.conexao.ini").string();
  Gravar(zolt, CifrarSenhas(entrada.substr(0, nul)));
  Gravar(conexao, entrada.substr(nul + 1));

  const std::vector<jobs::executor::TnConfigJob> bases = jobs::executor::CarregarBasesConfiguradas(zolt, conexao);
  const platform::os::IniFile conexoes = platform::os::IniFile::Load(conexao);
  for (size_t i = 0; i < bases.size(); ++i) {
    if (bases[i].Ordem != static_cast<int>(i) + 1) fuzz::Fail("order out of place", bases[i].Conexao);
    ExigirBase(bases[i], conexoes);
  }
  return 0;
}
