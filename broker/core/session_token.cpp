// DESIGN
// ------
// One mutex (mu_) guards the token map and every read and write of the token
// file; the file is rewritten whole (temporary file, rename) under it, so two
// saves never interleave. The broker cache's lock comes first: the cache may
// ask for tokens while it holds its lock, and the store never calls the cache
// while it holds its own; the cookie of a token that leaves the store is
// dropped after mu_ is released.
//
// Issuing is idempotent under races: GetSessionToken looks under the lock and
// GerarTokenParaSession looks again under the lock before it issues, so the
// second of two callers finds the first one's token.
//
// Expiry is wall time (it is stored in the file and outlives the process):
// local time written as days since 30 December 1899, as the file's readers
// expect.
#include "broker/core/session_token.h"

#include <fmt/format.h>
#include <time.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/file_io.h"
#include "platform/os/program_paths.h"
#include "platform/os/text.h"
#include "product/date_time.h"

namespace broker::core {

namespace ascii = platform::ascii;
namespace cipher = platform::cipher;
namespace json = platform::json;
using platform::MutexLock;
using platform::os::Clock;

// ---- Token text

namespace {
constexpr std::string_view kSeparador = "!";
constexpr std::string_view kPonto = "*@*";

std::string Substituir(std::string_view texto, std::string_view de, std::string_view para) {
  std::string r;
  r.reserve(texto.size());
  for (size_t i = 0;;) {
    const size_t p = texto.find(de, i);
    if (p == std::string_view::npos) {
      r.append(texto.substr(i));
      return r;
    }
    r.append(texto.substr(i, p - i)).append(para);
    i = p + de.size();
  }
}
}  // namespace

std::string SealTokenFields(std::span<const std::string> fields, bool final_separator) {
  std::string plain;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) plain += kSeparador;
    plain += fields[i];
  }
  if (final_separator) plain += kSeparador;
  // The cipher text is URL-safe Base64 without line breaks: it travels in a
  // URL and in one line of the token file as it is.
  return cipher::Cripto(Substituir(plain, ".", kPonto), cipher::kChaveSessao);
}

std::optional<std::vector<std::string>> OpenTokenFields(std::string_view token, size_t count, bool drop_empty_last) {
  std::string plain;
  try {
    plain = Substituir(cipher::DeCripto(token, cipher::kChaveSessao), kPonto, ".");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::string> fields = platform::os::StrToStrArray(plain, kSeparador);
  if (drop_empty_last && fields.size() > 1 && fields.back().empty()) fields.pop_back();
  if (fields.size() != count) return std::nullopt;
  return fields;
}

std::optional<uint32_t> TokenUserCode(std::string_view field) {
  int64_t codigo = 0;
  if (!ascii::ParseInt64(field, codigo) || codigo < 0 || codigo > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(codigo);
}

// ---- The store

namespace {

constexpr std::string_view kSeparadorArquivo = "||";
// Days from 30 December 1899 to 1 January 1970.
constexpr double kDiasAte1970 = 25569.0;
constexpr double kMsPorDia = 86'400'000.0;

// Local wall time as days since 30 December 1899 (time of day as fraction).
double DiasLocais(Clock::WallTime t) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t s = static_cast<time_t>(ms / 1000);
  struct tm partes {};
  localtime_r(&s, &partes);
  return static_cast<double>(ms + partes.tm_gmtoff * 1000) / kMsPorDia + kDiasAte1970;
}

// The wall time that local days show; nullopt outside years 1900 to 9999.
std::optional<Clock::WallTime> DeDiasLocais(double dias) {
  if (!(dias >= 1.0 && dias < 2958466.0)) return std::nullopt;
  const auto ms_local = static_cast<int64_t>(std::llround((dias - kDiasAte1970) * kMsPorDia));
  const int64_t s_local = ms_local >= 0 ? ms_local / 1000 : (ms_local - 999) / 1000;
  const time_t t = static_cast<time_t>(s_local);
  struct tm partes {};
  if (gmtime_r(&t, &partes) == nullptr) return std::nullopt;
  partes.tm_isdst = -1;
  const time_t utc = mktime(&partes);
  return Clock::WallTime{} + std::chrono::seconds(utc) + std::chrono::milliseconds(ms_local - s_local * 1000);
}

const char* SimNao(bool v) { return v ? "sim" : "nao"; }

// A key or token that would break its line of the file (a connection name
// holding a line break or the separator).
bool CabeNaLinha(std::string_view texto) {
  return texto.find_first_of("\r\n") == std::string_view::npos && texto.find(kSeparadorArquivo) == std::string_view::npos;
}

constexpr size_t kCamposToken = 11;

}  // namespace

TPirelSessionToken::TPirelSessionToken(Clock& clock, TPirelCache& cache, std::string pasta)
    : clock_(clock),
      cache_(cache),
      arquivo_((std::filesystem::path(pasta.empty() ? platform::os::ProgramFolder() : pasta) / kNomeArquivo).string()) {
  LoadTokensFormDisk();
}

TPirelSessionToken::~TPirelSessionToken() { SaveTokensToDisk(); }

std::string TPirelSessionToken::MontarChave(std::string_view usuario, std::string_view conexao) {
  return ascii::ToLower(usuario) + "@" + ascii::ToLower(conexao);
}

std::string TPirelSessionToken::ValidoLocked(const std::string& chave) {
  auto it = FTokens.find(chave);
  if (it == FTokens.end() || clock_.SystemNow() >= it->second.Expire) return {};
  return it->second.Token;
}

template <class F>
std::string TPirelSessionToken::Gerar(const std::string& chave, F&& campos, bool separador_final) {
  std::string antigo;
  std::string novo;
  {
    MutexLock lock(mu_);
    if (std::string valido = ValidoLocked(chave); !valido.empty()) return valido;
    const Campos c = campos(product::FormatDateTime("hhnnsszzz", product::Now(clock_)));
    novo = SealTokenFields(c, separador_final);
    const auto agora = clock_.SystemNow();
    if (auto it = FTokens.find(chave); it != FTokens.end()) antigo = it->second.Token;
    FTokens.insert_or_assign(chave, TRecToken{chave, agora + kValidade, novo});
    std::erase_if(FTokens, [&](const auto& item) { return agora >= item.second.Expire; });
    SalvarLocked();
  }
  if (antigo != novo) DescartarCookie(antigo);
  return novo;
}

std::string TPirelSessionToken::GerarTokenParaSession(const TCookieDataModulo& s) {
  return Gerar(
      MontarChave(std::to_string(s.CodigoUsuario), s.Conexao),
      [&](std::string hora) {
        return Campos{std::move(hora),         ascii::ToLower(s.Conexao),   ascii::ToLower(s.Usuario),
                      s.Senha,                 std::to_string(s.CodigoUsuario), s.ConectionText,
                      SimNao(s.UsuarioIntegracao), SimNao(s.ExibirDoisFatores), s.Email,
                      s.Token2Fatores,         SimNao(s.Administrador)};
      },
      /*separador_final=*/true);
}

std::string TPirelSessionToken::GerarTokenParaSession(const json::Object& s) {
  const std::string codigo = json::GetString(s, "CodigoUsuario");
  return Gerar(
      MontarChave(codigo, json::GetString(s, "Conexao")),
      [&](std::string hora) {
        return Campos{std::move(hora),
                      ascii::ToLower(json::GetString(s, "Conexao")),
                      ascii::ToLower(json::GetString(s, "Usuario")),
                      json::GetString(s, "Senha"),
                      codigo,
                      json::GetString(s, "ConectionText"),
                      SimNao(json::GetBool(s, "UsuarioIntegracao")),
                      SimNao(json::GetBool(s, "ExibirDoisFatores")),
                      json::GetString(s, "Email"),
                      json::GetString(s, "Token2Fatores"),
                      SimNao(json::GetBool(s, "Administrador"))};
      },
      /*separador_final=*/false);
}

std::string TPirelSessionToken::GetSessionToken(const TCookieDataModulo& s) {
  {
    MutexLock lock(mu_);
    if (std::string t = ValidoLocked(MontarChave(std::to_string(s.CodigoUsuario), s.Conexao)); !t.empty()) return t;
  }
  return GerarTokenParaSession(s);
}

std::string TPirelSessionToken::GetSessionToken(const json::Object& s) {
  {
    MutexLock lock(mu_);
    const std::string chave = MontarChave(json::GetString(s, "CodigoUsuario"), json::GetString(s, "Conexao"));
    if (std::string t = ValidoLocked(chave); !t.empty()) return t;
  }
  return GerarTokenParaSession(s);
}

void TPirelSessionToken::RemoveSessionToken(std::string_view chave) {
  std::string token;
  {
    MutexLock lock(mu_);
    auto it = FTokens.find(chave);
    if (it == FTokens.end()) return;
    token = std::move(it->second.Token);
    FTokens.erase(it);
    SalvarLocked();
  }
  DescartarCookie(token);
}

void TPirelSessionToken::RemoveSessionToken(const TCookieDataModulo& s) {
  RemoveSessionToken(MontarChave(std::to_string(s.CodigoUsuario), s.Conexao));
}

void TPirelSessionToken::RemoveSessionToken(const json::Object& s) {
  RemoveSessionToken(MontarChave(json::GetString(s, "CodigoUsuario"), json::GetString(s, "Conexao")));
}

void TPirelSessionToken::DescartarCookie(const std::string& token) {
  if (!token.empty()) cache_.RemoveCookie(token);
}

bool TPirelSessionToken::DecodificarTokenNaSession(std::string_view token, TCookieDataModulo& sessao) {
  {
    MutexLock lock(mu_);
    auto achado = FTokens.end();
    for (auto it = FTokens.begin(); it != FTokens.end(); ++it) {
      if (cipher::ConstantTimeEquals(it->second.Token, token)) {
        achado = it;
        break;
      }
    }
    if (achado == FTokens.end()) return false;
    if (clock_.SystemNow() >= achado->second.Expire) {
      FTokens.erase(achado);
      SalvarLocked();
      return false;
    }
  }
  const auto campos = OpenTokenFields(token, kCamposToken, /*drop_empty_last=*/true);
  if (!campos) return false;
  const auto& c = *campos;
  const std::optional<uint32_t> codigo = TokenUserCode(c[4]);
  if (!codigo) return false;
  sessao.Conexao = ascii::ToLower(c[1]);
  sessao.Usuario = ascii::ToLower(c[2]);
  sessao.Senha = c[3];
  sessao.CodigoUsuario = *codigo;
  sessao.ConectionText = c[5];
  sessao.UsuarioIntegracao = c[6] == "sim";
  sessao.ExibirDoisFatores = c[7] == "sim";
  sessao.Email = c[8];
  sessao.Token2Fatores = c[9];
  sessao.Administrador = c[10] == "sim";
  return true;
}

void TPirelSessionToken::LoadTokensFormDisk() {
  MutexLock lock(mu_);
  FTokens.clear();
  std::string texto;
  if (platform::os::ReadWholeFile(arquivo_, texto) != 0) return;
  const auto agora = clock_.SystemNow();
  size_t i = 0;
  while (i < texto.size()) {
    size_t fim = texto.find('\n', i);
    if (fim == std::string::npos) fim = texto.size();
    std::string_view linha(texto.data() + i, fim - i);
    i = fim + 1;
    if (linha.ends_with('\r')) linha.remove_suffix(1);
    std::vector<std::string> partes = platform::os::StrToStrArray(linha, kSeparadorArquivo);
    if (partes.size() != 3) continue;
    double dias = 0;
    if (!ascii::ParseDouble(partes[1], dias)) dias = 0;
    const std::optional<Clock::WallTime> expira = DeDiasLocais(dias);
    if (!expira || agora >= *expira) continue;
    FTokens.insert_or_assign(partes[0], TRecToken{partes[0], *expira, std::move(partes[2])});
  }
}

void TPirelSessionToken::SaveTokensToDisk() {
  MutexLock lock(mu_);
  SalvarLocked();
}

void TPirelSessionToken::SalvarLocked() {
  const auto agora = clock_.SystemNow();
  std::string texto;
  for (const auto& [chave, rec] : FTokens) {
    if (agora >= rec.Expire || !CabeNaLinha(chave) || !CabeNaLinha(rec.Token)) continue;
    texto += fmt::format("{}{}{:.15g}{}{}\r\n", chave, kSeparadorArquivo, DiasLocais(rec.Expire), kSeparadorArquivo,
                         rec.Token);
  }
  try {
    platform::os::ReplaceFile(arquivo_, texto, 0600);
  } catch (const std::exception&) {
    // The store stays valid in memory; tokens issued now do not survive a restart.
  }
}

}  // namespace broker::core
