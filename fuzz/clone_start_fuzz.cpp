// The arguments of node control's CloneStart: the clone's name, the session
// (Base64 of its JSON, as brokers send it) and the connection section (Base64
// of its JSON). What passes the checks must stay what it is on the clone's
// command line, in the credential channel and in the connection INI: no value
// ends its switch, adds a credential line or starts an INI section or key.
//
// Input: one byte of options, then the name, the session and the section,
// separated by NUL bytes. Each of the two documents is sent Base64-encoded by
// the target, as raw text (Base64 or not), as a JSON value or as null.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "broker/pools/node_control.h"
#include "fuzz/target_support.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/switches.h"
#include "platform/rest/json.h"
#include "product/startup.h"

namespace {

namespace ascii = platform::ascii;
namespace json = platform::json;

json::Value Documento(std::string_view texto, unsigned forma) {
  switch (forma & 3) {
    case 0:
      return json::Value(platform::cipher::Base64Encode(texto));
    case 1:
      return json::Value(std::string(texto));
    case 2:
      return json::ParseOrNull(texto);
    default:
      return nullptr;
  }
}

// An INI value as the reader gives it back: trimmed, matching quotes dropped.
std::string ComoLido(std::string_view valor) {
  std::string_view v = ascii::Trim(valor);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The clone's command line: the name and the database read back whole, and
// the port is still the one the node gave.
void ExigirLinhaComando(const broker::pools::ArgumentosClone& a) {
  const platform::os::Switches proprio({"/porta:8080", "/ReservaPortaIni:9100", "/ReservaPortaFim:9110", "/KeyWords:x"});
  const std::vector<std::string> args = broker::pools::MontarArgumentosClone(proprio, "VemoExe", a, 9101, 4242);
  for (const std::string& arg : args) {
    for (char c : arg) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fuzz::Fail("control character on the command line", arg);
    }
  }
  const platform::os::Switches lidos(args);
  if (lidos.Value("nome") != a.nome) fuzz::Fail("name changed on the command line", a.nome);
  if (lidos.Value("Con") != a.conexao) fuzz::Fail("database changed on the command line", a.conexao);
  if (lidos.Value("porta") != "9101" || lidos.Value("Gerente") != "4242") fuzz::Fail("switch overwritten", a.nome);
}

// The credential channel: exactly its two lines.
void ExigirCanal(const broker::pools::ArgumentosClone& a) {
  const std::string canal = product::FormatarCanalCredenciais(platform::cipher::Cripto(a.usuario), a.senha);
  if (std::count(canal.begin(), canal.end(), '\n') != 2 || canal.find('\r') != std::string::npos) {
    fuzz::Fail("extra line in the credential channel", canal);
  }
}

// The connection INI: one section, the session's database, holding every
// member of the section as written (the last of members named alike).
void ExigirSecao(const broker::pools::ArgumentosClone& a) {
  static const std::string arquivo = [] {
    return (fuzz::ScratchFolder("clone_start_fuzz") / "Orvane.conexao.ini").string();
  }();
  std::filesystem::remove(arquivo);
  broker::pools::GravarSecaoConexao(arquivo, a.conexao, a.secao_conexao);
  const platform::os::IniFile ini = platform::os::IniFile::Load(arquivo);
  const std::vector<std::string> secoes = ini.Sections();
  if (a.secao_conexao.as_object().empty()) return;
  if (secoes.size() != 1 || !ascii::IEquals(secoes.front(), ascii::Trim(a.conexao))) {
    fuzz::Fail("the section is not the session's database alone", ini.ToText());
  }
  for (const auto& m : a.secao_conexao.as_object()) {
    std::string ultimo;
    for (const auto& n : a.secao_conexao.as_object()) {
      if (ascii::IEquals(ascii::Trim(n.key()), ascii::Trim(m.key()))) ultimo = json::AsString(n.value());
    }
    if (!ini.KeyExists(a.conexao, ascii::Trim(m.key()))) fuzz::Fail("key lost in the INI", ini.ToText());
    if (ini.ReadString(a.conexao, ascii::Trim(m.key())) != ComoLido(ultimo)) fuzz::Fail("value changed in the INI", ini.ToText());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned opcoes = data[0];
  const std::string_view resto(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> partes;
  for (size_t pos = 0; partes.size() < 2;) {
    const size_t fim = resto.find('\0', pos);
    if (fim == std::string_view::npos) break;
    partes.push_back(resto.substr(pos, fim - pos));
    pos = fim + 1;
    if (partes.size() == 2) partes.push_back(resto.substr(pos));
  }
  if (partes.size() < 3) return 0;

  const bool precisa_sessao = opcoes & 1;
  const json::Value sessao = Documento(partes[1], opcoes >> 1);
  const json::Value secao = Documento(partes[2], opcoes >> 3);
  broker::pools::ArgumentosClone a;
  try {
    a = broker::pools::LerArgumentosClone(partes[0], sessao, secao, precisa_sessao);
  } catch (const std::invalid_argument&) {
    return 0;  // refused before anything starts
  }
  if (precisa_sessao) {
    ExigirLinhaComando(a);
    ExigirCanal(a);
  }
  if (!a.secao_conexao.is_null()) ExigirSecao(a);
  return 0;
}
