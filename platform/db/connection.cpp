/*
 * Offers one database interface over SQLite and PostgreSQL. Settings come from a section of the
 * connection INI, with credentials from the command line taking precedence, and open a
 * TnSQLConnection on the matching driver. Its statements all pass through Executar, which refuses
 * work after a failure inside a transaction, reopens a lost session when allowed, binds parameters
 * by name and turns driver errors into EnErroConexao. Results arrive as rows of Valor, which
 * converts between types on request. TnDMConexao shares one main connection, opened at first use,
 * behind a mutex.
 */
#include "platform/db/connection.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/cipher/cipher.h"
#include "platform/db/db_driver.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/os/switches.h"
#include "platform/rest/logging.h"
#include "platform/settings/settings.h"

namespace platform::db {

namespace chr = std::chrono;

// ---------------------------------------------------------------- date-times

DataHora ParaDataHoraLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a cast, also rounds down before 1970, so the instant -0.5 s belongs to second
  // -1.
  const auto segundos = floor<seconds>(t);
  const time_t tt = system_clock::to_time_t(segundos);
  struct tm partes {};
  // localtime_r fills the caller's own struct, so threads converting at the same time do not share
  // a buffer.
  localtime_r(&tt, &partes);
  // The zone's offset at that instant turns the instant into local wall time.
  const auto local = floor<milliseconds>(t).time_since_epoch() + seconds(partes.tm_gmtoff);
  return DataHora(duration_cast<milliseconds>(local));
}

// Checks nothing: the time parts are simply added, so hour 24 would give midnight of the next day.
// TextoParaDataHora checks the ranges before it calls this.
DataHora MontarDataHora(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second, unsigned millisecond) {
  const chr::local_days date{chr::year{year} / chr::month{month} / chr::day{day}};
  return DataHora{date} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
         chr::milliseconds{millisecond};
}

std::string DataHoraParaTexto(DataHora value) {
  // Flooring to the day keeps the time of day from going negative before 1970: one millisecond
  // before the epoch is 1969-12-31 23:59:59.999.
  const auto days = chr::floor<chr::days>(value);
  const chr::year_month_day ymd{days};
  const chr::hh_mm_ss<chr::milliseconds> hms{value - days};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Milliseconds appear only when they are not zero, padded to three digits: 5 ms gives ".005",
  // which TextoParaDataHora reads back as 5.
  if (hms.subseconds().count() != 0) out += fmt::format(".{:03}", hms.subseconds().count());
  return out;
}

namespace {

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t width, unsigned& out) {
  // `pos` moves only on success; after a failure `out` may hold part of the number.
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += width;
  return true;
}

}  // namespace

// Reads a date alone (midnight), or a date with hours and minutes, then optional seconds, fraction
// and zone. "2024-03-05T07:08:09.5-03" gives 2024-03-05 07:08:09.500, with the zone left out of
// account.
std::optional<DataHora> TextoParaDataHora(std::string_view text) {
  const std::string_view s = ascii::Trim(text);
  size_t pos = 0;
  unsigned year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  // Each separator is consumed by the comparison that checks it, and the test of `pos` before it
  // keeps the read inside the text.
  if (!Digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, month) ||
      pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    if (!Digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t digits = 0;
        // The scale goes 100, 10, 1, 0, so digits past the third are accepted but add nothing:
        // ".1239" gives 123 ms, cut and not rounded. A tenth digit is left unread and makes the
        // whole text invalid.
        unsigned scale = 100;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) {
          millis += static_cast<unsigned>(s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
          ++digits;
        }
        if (digits == 0) return std::nullopt;
      }
    }
  }
  // A zone suffix ("+03", "-03:30", "Z") is dropped: the value is local time.
  if (pos < s.size()) {
    const char c = s[pos];
    if (c == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if (c == '+' || c == '-') {
      ++pos;
      unsigned zone;
      if (!Digits(s, pos, 2, zone)) return std::nullopt;
      // The colon between zone hours and minutes is optional, so "-0330" passes like "-03:30".
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !Digits(s, pos, 2, zone)) return std::nullopt;
    }
  }
  // Anything left over refuses the text as a whole; no valid beginning is accepted on its own.
  if (pos != s.size()) return std::nullopt;
  const chr::year_month_day ymd{chr::year{static_cast<int>(year)}, chr::month{month}, chr::day{day}};
  // ok() knows the length of each month, so 2023-02-29 is refused. Hour 24 and second 60 are
  // refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return MontarDataHora(static_cast<int>(year), month, day, hour, minute, second, millis);
}

// ---------------------------------------------------------------- values

std::optional<Decimal> Decimal::Ler(std::string_view text) {
  // Brings the number into one canonical text: "+007.500" becomes "7.5" and "-0.00" becomes "0".
  // Other code relies on this form: AsBoolean compares with "0", and DecimalParaInteiro expects a
  // digit after each point.
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  // Without a point, find gives npos and substr takes the whole text.
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Digits are required on both sides of a point, so ".5" and "5." are refused. An exponent or a
  // second point fails the digit test.
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) ||
      (point != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out;
  // Zero loses its minus sign, so it has a single spelling.
  if (negative && (whole != "0" || !fraction.empty())) out.push_back('-');
  out.append(whole);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return Decimal(std::move(out));
}

namespace {

// The decimal rounded to the nearest integer, halves away from zero, from its
// digits (a double would lose those past the 16th).
int64_t DecimalParaInteiro(const Decimal& d) {
  // "2.5" gives 3 and "-2.5" gives -3: the whole part is read as a magnitude, the first fraction
  // digit decides the rounding, and the sign is put back last.
  std::string_view t = d.Texto();
  const bool negative = t[0] == '-';
  if (negative) t.remove_prefix(1);
  const size_t point = t.find('.');
  uint64_t magnitude = 0;
  const auto r = std::from_chars(t.data(), t.data() + std::min(point, t.size()), magnitude);
  // The negative range of int64 reaches one further, to 2^63, than the positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // Rounding up happens only inside the limit, so the addition cannot wrap. 9223372036854775807.5
  // rounds to 2^63 here and is then refused by the check that follows.
  if (r.ec == std::errc() && magnitude <= limit && point != std::string_view::npos && t[point + 1] >= '5') {
    ++magnitude;
  }
  if (r.ec != std::errc() || magnitude > limit) {
    throw EConversaoValor("'" + d.Texto() + "' is out of the range of an integer");
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64 without a
  // signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// NULL becomes an empty string, so a caller that must tell it from an empty text has to ask
// IsNull() first.
std::string Valor::AsString() const {
  if (IsNull()) return {};
  if (IsInteger()) return std::to_string(std::get<int64_t>(v_));
  if (IsFloat()) return internal::RealParaTexto(std::get<double>(v_));
  if (IsDateTime()) return DataHoraParaTexto(std::get<DataHora>(v_));
  if (IsDecimal()) return std::get<Decimal>(v_).Texto();
  return std::get<std::string>(v_);
}

// NULL counts as 0. Fractions round to the nearest integer with halves away from zero, for floats
// as for decimals; a date-time is refused.
int64_t Valor::AsInteger() const {
  if (IsNull()) return 0;
  if (IsInteger()) return std::get<int64_t>(v_);
  if (IsDecimal()) return DecimalParaInteiro(std::get<Decimal>(v_));
  if (IsFloat()) {
    const double d = std::get<double>(v_);
    // The bound lies a little below 2^63 (about 9.223e18), so llround cannot overflow; NaN and the
    // infinities fail isfinite.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return std::llround(d);
    throw EConversaoValor("'" + AsString() + "' is not an integer");
  }
  if (IsString()) {
    if (auto v = ascii::ParseInt64(std::get<std::string>(v_))) return *v;
    throw EConversaoValor("'" + std::get<std::string>(v_) + "' is not an integer");
  }
  throw EConversaoValor("the date-time " + AsString() + " is not an integer");
}

double Valor::AsFloat() const {
  if (IsNull()) return 0;
  if (IsFloat()) return std::get<double>(v_);
  if (IsInteger()) return static_cast<double>(std::get<int64_t>(v_));
  if (IsDecimal()) {
    const std::string& t = std::get<Decimal>(v_).Texto();
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);  // ERANGE leaves 0: no NUMERIC is that large
    return d;
  }
  if (IsString()) {
    const std::string_view t = ascii::Trim(std::get<std::string>(v_));
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    // The number must use up the whole trimmed text; from_chars alone would read "1.5x" as 1.5.
    if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return d;
    throw EConversaoValor("'" + std::get<std::string>(v_) + "' is not a number");
  }
  throw EConversaoValor("the date-time " + AsString() + " is not a number");
}

DataHora Valor::AsDateTime() const {
  // NULL becomes the zero date-time, 1970-01-01 00:00:00.
  if (IsNull()) return DataHora{};
  if (IsDateTime()) return std::get<DataHora>(v_);
  if (IsString()) {
    if (auto v = TextoParaDataHora(std::get<std::string>(v_))) return *v;
    throw EConversaoValor("'" + std::get<std::string>(v_) + "' is not a date-time");
  }
  throw EConversaoValor("the number " + AsString() + " is not a date-time");
}

// NULL is false and numbers are true unless zero. A text may be true or false in any letter case,
// or an integer: "2" is true, while "yes" throws.
bool Valor::AsBoolean() const {
  if (IsNull()) return false;
  if (IsInteger()) return std::get<int64_t>(v_) != 0;
  if (IsFloat()) return std::get<double>(v_) != 0;
  // Comparing the text is enough because Decimal::Ler writes every zero as "0".
  if (IsDecimal()) return std::get<Decimal>(v_).Texto() != "0";
  if (IsString()) {
    const std::string_view t = ascii::Trim(std::get<std::string>(v_));
    if (ascii::IEquals(t, "true")) return true;
    if (ascii::IEquals(t, "false")) return false;
    if (auto v = ascii::ParseInt64(t)) return *v != 0;
    throw EConversaoValor("'" + std::get<std::string>(v_) + "' is not a boolean");
  }
  throw EConversaoValor("the date-time " + AsString() + " is not a boolean");
}

namespace {

// Doubles each single quote, so O'Hara becomes 'O''Hara' and the quote does not end the literal.
std::string Quoted(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("an SQL literal cannot hold a NUL character");
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

// The field type decides the form of the literal, not the type the value holds: the text "12" for
// an integer field is converted and written without quotes. A value that does not convert throws
// EConversaoValor.
std::string ValorParaSQL(const Valor& value, TipoCampo type) {
  if (value.IsNull()) return "NULL";
  switch (type) {
    case TipoCampo::kString:
      return Quoted(value.AsString());
    case TipoCampo::kInteger:
      return std::to_string(value.AsInteger());
    case TipoCampo::kFloat: {
      if (value.IsDecimal()) return value.AsString();  // every digit, valid on both databases
      const double d = value.AsFloat();
      // A text such as "nan" or "inf" passes AsFloat, so finiteness has to be checked here before
      // a literal is made.
      if (!std::isfinite(d)) throw EConversaoValor(value.AsString() + " has no SQL literal");
      return internal::RealParaTexto(d);
    }
    case TipoCampo::kDate:
      // The first ten characters are the date part: 2024-03-05 07:08:09 gives '2024-03-05'.
      return Quoted(DataHoraParaTexto(value.AsDateTime()).substr(0, 10));
    case TipoCampo::kDateTime:
      return Quoted(DataHoraParaTexto(value.AsDateTime()));
    case TipoCampo::kBoolean:
      return value.AsBoolean() ? "1" : "0";
  }
  throw std::invalid_argument("unknown field type");
}

// ---------------------------------------------------------------- rowset

ResultSet::ResultSet(std::vector<std::string> names, std::vector<std::vector<Valor>> rows)
    : names_(std::move(names)), rows_(std::move(rows)) {}

// at() checks the bound; a negative index converts to a huge unsigned one and throws as well.
const std::string& ResultSet::FieldName(int index) const { return names_.at(index); }

// Letter case is ignored, and the first of several columns with the same name wins. An unknown
// name gives -1.
int ResultSet::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (ascii::IEquals(names_[i], name)) return static_cast<int>(i);
  }
  return -1;
}

const std::vector<Valor>& ResultSet::Row() const {
  // FieldByName, Fields and FindField all read through here, so using an empty or finished result
  // throws instead of reading past the rows.
  if (Eof()) throw std::logic_error("the dataset has no current row (end of data)");
  return rows_[cursor_];
}

const Valor& ResultSet::FieldByName(std::string_view name) const {
  const int index = FieldIndex(name);
  // The name is checked before the row, so an unknown field is reported as such even at the end of
  // the data.
  if (index < 0) throw std::out_of_range("field " + std::string(name) + " not found");
  return Row()[index];
}

const Valor& ResultSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount()) {
    throw std::out_of_range("field index " + std::to_string(index) + " out of range");
  }
  return Row()[index];
}

// Null means that the column does not exist; a database NULL comes back as a pointer to a null
// Valor. At the end of the data an existing column still throws.
const Valor* ResultSet::FindField(std::string_view name) const {
  const int index = FieldIndex(name);
  return index < 0 ? nullptr : &Row()[index];
}

// ---------------------------------------------------------------- settings

namespace {

std::string Quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Must keep throwing: its callers go on as if the value they had just refused could not reach the
// code below.
[[noreturn]] void BadIni(std::string_view nome, const std::string& path, std::string_view what) {
  throw EnErroConexao("database " + Quote(nome) + ": " + std::string(what) + " in " + path);
}

int IniInt(const os::IniFile& ini, std::string_view nome, const std::string& path,
           std::string_view key, int def, int min, int max) {
  // Only a missing key gives the default. A key that is present but wrong, such as Porta=70000
  // with a maximum of 65535, throws instead of being replaced without a word.
  if (!ini.KeyExists(nome, key)) return def;
  const std::string text = ini.ReadString(nome, key);
  const auto v = ascii::ParseInt64(text);
  if (!v || *v < min || *v > max) {
    BadIni(nome, path, std::string(key) + "=" + text + " is not a number from " +
                           std::to_string(min) + " to " + std::to_string(max));
  }
  return static_cast<int>(*v);
}

// The error says where the text came from, through `what`, and does not repeat the text itself.
std::string Decipher(std::string_view text, std::string_view what) {
  try {
    return cipher::DeCripto(text);
  } catch (const cipher::CipherError&) {
    throw EnErroConexao(std::string(what) +
                        " cannot be deciphered (not a Cripto text of this installation)");
  }
}

}  // namespace

// Reads the section `nome` and checks it as a whole before any connection is tried. An empty
// `ini_path` means the default connection file. Problems found here leave as EnErroConexao with
// the database name and the path.
ParametrosConexao LerParametrosConexao(std::string_view nome, std::string ini_path,
                                       const std::optional<Credenciais>& credenciais) {
  const std::string path = ini_path.empty() ? settings::ConnectionIniPath() : std::move(ini_path);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing a
  // filesystem error without the database name.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw EnErroConexao("database " + Quote(nome) + ": the connection file " + path +
                        " does not exist");
  }
  os::IniFile ini;
  try {
    ini = os::IniFile::Load(path);
  } catch (const std::exception& e) {
    throw EnErroConexao("database " + Quote(nome) + ": cannot read " + path + ": " + e.what());
  }
  if (nome.empty() || !ini.SectionExists(nome)) {
    throw EnErroConexao("database " + Quote(nome) + " is not configured in " + path);
  }

  ParametrosConexao p;
  p.nome = std::string(nome);
  const std::string driver = std::string(ascii::Trim(ini.ReadString(nome, "Driver", "sqlite")));
  if (ascii::IEquals(driver, "sqlite")) {
    p.driver = DriverBanco::kSqlite;
    const std::string arquivo = std::string(ascii::Trim(ini.ReadString(nome, "Arquivo")));
    if (arquivo.empty()) BadIni(nome, path, "Arquivo (the database file) is missing");
    // A relative name is appended with no separator in between, so this relies on ProgramFolder()
    // ending in one.
    p.arquivo = std::filesystem::path(arquivo).is_absolute() ? arquivo : os::ProgramFolder() + arquivo;
    // The default passed to IniInt is the value a new ParametrosConexao already holds, here and
    // for the numbers below.
    p.espera_ocupado_ms = IniInt(ini, nome, path, "EsperaOcupadoMs", p.espera_ocupado_ms, 0, 3600000);
    p.criar = ini.ReadBool(nome, "Criar", false);
  } else if (ascii::IEquals(driver, "postgres") || ascii::IEquals(driver, "postgresql")) {
    p.driver = DriverBanco::kPostgres;
    p.servidor = ini.ReadString(nome, "Servidor", p.servidor);
    p.porta = IniInt(ini, nome, path, "Porta", p.porta, 1, 65535);
    // Without Base, the section name serves as the database name.
    p.base = ini.ReadString(nome, "Base", nome);
    p.usuario = ini.ReadString(nome, "Usuario");
    const std::string senha = ini.ReadString(nome, "Senha");
    // When credentials from the caller will replace it, the stored password is not deciphered, so
    // one that this installation cannot read does not stop the connection.
    if (!senha.empty() && !(credenciais && !credenciais->usuario.empty())) {
      p.senha = Decipher(senha, "database " + Quote(nome) + ": Senha in " + path);
    }
    p.ssl_mode = ini.ReadString(nome, "SslMode", p.ssl_mode);
    p.tempo_conexao_seg = IniInt(ini, nome, path, "TempoConexaoSeg", p.tempo_conexao_seg, 1, 3600);
    p.keepalive_ocioso_seg =
        IniInt(ini, nome, path, "KeepAliveOciosoSeg", p.keepalive_ocioso_seg, 1, 86400);
    p.keepalive_intervalo_seg =
        IniInt(ini, nome, path, "KeepAliveIntervaloSeg", p.keepalive_intervalo_seg, 1, 3600);
    p.keepalive_tentativas = IniInt(ini, nome, path, "KeepAliveTentativas", p.keepalive_tentativas, 1, 100);
    p.limite_comando_seg = IniInt(ini, nome, path, "LimiteComandoSeg", p.limite_comando_seg, 0, 2000000);
  } else {
    BadIni(nome, path, "Driver=" + driver + " is unknown (sqlite or postgres)");
  }
  // User and password are replaced together, so one source's user is never paired with the other's
  // password.
  if (credenciais && !credenciais->usuario.empty()) {
    p.usuario = credenciais->usuario;
    p.senha = credenciais->senha;
  }
  // Checked after the credentials are applied, because the INI may leave Usuario out when the
  // caller supplies one.
  if (p.driver == DriverBanco::kPostgres && p.usuario.empty()) {
    BadIni(nome, path, "Usuario (the database user) is missing");
  }
  return p;
}

// Reads the form that PegarParamStrCripto writes, and the plain /usu and /sen too; where both are
// present the enciphered switch wins. Without a /con name there is no connection to describe and
// the result is nullopt.
std::optional<ConexaoSwitches> LerConexaoSwitches(const os::Switches& switches) {
  ConexaoSwitches out;
  out.nome = std::string(ascii::Trim(switches.Value("con")));
  if (out.nome.empty()) return std::nullopt;
  Credenciais c;
  if (switches.Has("usuc")) {
    c.usuario = Decipher(switches.Value("usuc"), "the switch /usuc");
  } else {
    c.usuario = switches.Value("usu");
  }
  if (switches.Has("senc")) {
    c.senha = Decipher(switches.Value("senc"), "the switch /senc");
  } else {
    c.senha = switches.Value("sen");
  }
  // A password without a user is dropped, which leaves the credentials of the INI in force.
  if (!c.usuario.empty()) out.credenciais = std::move(c);
  return out;
}

// ---------------------------------------------------------------- connection

namespace {

// Null until a program sets a mask; until then the log lines leave the statement text out.
std::atomic<MascaraComando> g_mascara_comandos{nullptr};

// The error line of a failed statement: the failure as the caller is told it,
// the driver's whole report when it says more, and the masked statement.
void LogarComando(std::string_view falha, std::string_view relato, std::string_view sql) {
  // Leaves before the masking work when error lines are not being logged.
  if (!log::Enabled(log::kError)) return;
  std::string linha(falha);
  // The driver's report often repeats the message already in the line, so it is added only when it
  // brings something new.
  if (!relato.empty() && linha.find(relato) == std::string::npos) linha += "\n" + std::string(relato);
  if (MascaraComando mascara = g_mascara_comandos.load(std::memory_order_acquire)) {
    constexpr size_t kMax = 1000;
    std::string s = mascara(ascii::Trim(sql));
    // The statement is cut to 1000 bytes only after masking; cutting first could split a literal
    // so that the mask no longer recognised it.
    if (s.size() > kMax) s = s.substr(0, kMax) + "...";
    linha += "; statement: " + s;
  }
  log::Write(log::kError, "TnSQLConnection", linha);
}

}  // namespace

void DefinirMascaraComandos(MascaraComando mascara) {
  g_mascara_comandos.store(mascara, std::memory_order_release);
}

TnSQLConnection::TnSQLConnection(ParametrosConexao params, std::unique_ptr<internal::Driver> driver)
    : params_(std::move(params)), driver_(std::move(driver)) {}

// Driver failures leave as EnErroConexao with the database name, so callers need not know the
// driver's own error type.
SQLConnectionPtr TnSQLConnection::Abrir(const ParametrosConexao& params) {
  std::unique_ptr<internal::Driver> driver;
  try {
    driver = params.driver == DriverBanco::kSqlite ? internal::AbrirSqlite(params)
                                                   : internal::AbrirPostgres(params);
  } catch (const internal::ErroDriver& e) {
    throw EnErroConexao("database " + Quote(params.nome) + ": " + e.what());
  }
  return SQLConnectionPtr(new TnSQLConnection(params, std::move(driver)));
}

// A connection dropped in mid-transaction rolls back rather than commits. Errors are swallowed
// because a destructor must not throw.
TnSQLConnection::~TnSQLConnection() {
  if (!transacao_) return;
  try {
    driver_->Desfazer();
  } catch (const std::exception&) {
    // Closing the session rolls back as well.
  }
}

int TnSQLConnection::TipoCon() const { return params_.driver == DriverBanco::kSqlite ? 0 : 1; }

// Reopens a lost session only when control is on and no transaction is open. Inside a transaction
// the earlier statements went with the old session, and running the rest on a new one would apply
// half of the work.
void TnSQLConnection::AntesDoComando() {
  if (!controle_ || transacao_ || !driver_->Perdida()) return;
  try {
    driver_->Reabrir();
  } catch (const internal::ErroDriver& e) {
    throw EnErroConexao("database " + Quote(params_.nome) + ": the connection was lost: " + e.what());
  }
}

// Always throws, and Executar depends on that: after a missing parameter it would otherwise use a
// null pointer. It also marks an open transaction as failed, which blocks further statements until
// the rollback.
void TnSQLConnection::Falhou(std::string_view sql, const std::exception& e) {
  if (transacao_) transacao_falhou_ = true;
  const std::string falha = "database " + Quote(params_.nome) + ": " + e.what();
  // A missing parameter arrives as a plain invalid_argument, which has no driver report to add.
  const auto* driver = dynamic_cast<const internal::ErroDriver*>(&e);
  LogarComando(falha, driver ? driver->Relato() : std::string(), sql);
  throw EnErroConexao(falha);
}

internal::Resultado TnSQLConnection::Executar(std::string_view sql, const db::Parametros& params) {
  // PostgreSQL refuses statements after an error in a transaction, while SQLite would go on;
  // stopping here makes both behave alike. The flag is set only while a transaction is open, so
  // reading its number is valid.
  if (transacao_falhou_) {
    const std::string falha = "database " + Quote(params_.nome) + ": transaction " +
                              std::to_string(*transacao_) +
                              " had a failed statement; roll it back before the next one";
    LogarComando(falha, {}, sql);
    throw EnErroConexao(falha);
  }
  AntesDoComando();
  const internal::ComandoReescrito cmd = internal::ReescreverParametros(sql, driver_->Estilo());
  // Holds pointers into `params` in the order of the rewritten statement's names, so the values
  // are not copied; `params` has to outlive the driver call.
  std::vector<const Valor*> values;
  values.reserve(cmd.nomes.size());
  for (const std::string& name : cmd.nomes) {
    const Parametro* found = nullptr;
    for (const Parametro& p : params) {
      // Names match in any letter case and the first match wins. A parameter the statement does
      // not use is ignored.
      if (ascii::IEquals(p.nome, name)) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) Falhou(sql, std::invalid_argument("the parameter :" + name + " has no value"));
    values.push_back(&found->valor);
  }
  try {
    return driver_->Executar(cmd.texto, values);
  } catch (const internal::ErroDriver& e) {
    Falhou(sql, e);
  }
}

int64_t TnSQLConnection::ExecuteDirect(std::string_view sql, const db::Parametros& params) {
  return Executar(sql, params).afetadas;
}

ResultSetPtr TnSQLConnection::Abrir(std::string_view sql, const db::Parametros& params) {
  internal::Resultado r = Executar(sql, params);
  // The rows move into the dataset, which then needs neither the connection nor its session.
  return std::make_unique<ResultSet>(std::move(r.nomes), std::move(r.linhas));
}

// `numero` is a label that Commit and RollBack must repeat. One transaction can be open at a time,
// and a second start is a programming error even under another number.
void TnSQLConnection::StartTransaction(int numero, bool escrita, bool serializavel) {
  if (transacao_) {
    throw std::logic_error("database " + Quote(params_.nome) + ": transaction " +
                           std::to_string(*transacao_) + " is already open");
  }
  AntesDoComando();
  try {
    driver_->Iniciar(escrita, serializavel);
  } catch (const internal::ErroDriver& e) {
    throw EnErroConexao("database " + Quote(params_.nome) + ": cannot start transaction " +
                        std::to_string(numero) + ": " + e.what());
  }
  // Recorded only after the driver has started it, so a failed start leaves no transaction marked
  // open.
  transacao_ = numero;
  transacao_falhou_ = false;
}

void TnSQLConnection::Commit(int numero) {
  // A wrong number throws before anything is touched, so the open transaction stays open.
  if (!transacao_ || *transacao_ != numero) {
    throw std::logic_error("database " + Quote(params_.nome) + ": commit of transaction " +
                           std::to_string(numero) + ", which is not open");
  }
  // The flag is copied because the state is cleared before the errors are thrown.
  const bool failed = transacao_falhou_;
  std::string error;
  if (!failed) {
    try {
      driver_->Confirmar();
    } catch (const internal::ErroDriver& e) {
      error = e.what();
    }
  }
  // A transaction with a failed statement is never committed; it is rolled back just like one
  // whose commit failed.
  if (failed || !error.empty()) {
    try {
      driver_->Desfazer();
    } catch (const std::exception&) {
      // The session is gone; the server dropped the transaction with it.
    }
  }
  // Cleared before either throw, so after a failed Commit the connection can start a new
  // transaction and a further RollBack does nothing.
  transacao_.reset();
  transacao_falhou_ = false;
  if (failed) {
    throw EnErroConexao("database " + Quote(params_.nome) + ": transaction " +
                        std::to_string(numero) +
                        " had a failed statement and was rolled back instead of committed");
  }
  if (!error.empty()) {
    throw EnErroConexao("database " + Quote(params_.nome) + ": commit of transaction " +
                        std::to_string(numero) + " failed and it was rolled back: " + error);
  }
}

void TnSQLConnection::RollBack(int numero) {
  // With nothing open this does nothing, so error handling may call it after a Commit that has
  // already rolled back.
  if (!transacao_) return;
  if (*transacao_ != numero) {
    throw std::logic_error("database " + Quote(params_.nome) + ": rollback of transaction " +
                           std::to_string(numero) + " while transaction " +
                           std::to_string(*transacao_) + " is open");
  }
  // The state is cleared before the driver is asked, so a rollback that fails does not leave the
  // connection refusing new transactions.
  transacao_.reset();
  transacao_falhou_ = false;
  try {
    driver_->Desfazer();
  } catch (const internal::ErroDriver& e) {
    throw EnErroConexao("database " + Quote(params_.nome) + ": rollback failed: " + e.what());
  }
}

// Turning control on tries at once to reopen a lost session; a failure is not reported here.
void TnSQLConnection::ControleConexao(bool ligar) {
  controle_ = ligar;
  if (!ligar) return;
  try {
    AntesDoComando();
  } catch (const EnErroConexao&) {
    // Still lost: the next statement tries again and reports it.
  }
}

// Runs the statements in order and returns how many there were. The first failure leaves by
// exception with the rest not run; no transaction is started here, so undoing the earlier ones is
// up to the caller.
int ExecutarScript(TnSQLConnection& connection, std::string_view script) {
  int count = 0;
  for (const std::string& statement : internal::DividirScript(script)) {
    connection.ExecuteDirect(statement);
    ++count;
  }
  return count;
}

ResultSetPtr ExecutarSQL(std::string_view sql, const Parametros& params, TnSQLConnection& connection) {
  return connection.Abrir(sql, params);
}

// Empties the caller's pointer as well, so the dataset cannot be used by mistake afterwards.
void DestruirSQL(ResultSetPtr& dataset) { dataset.reset(); }

// ---------------------------------------------------------------- per thread

TnSQLConnection& TnConnectionThread::GetConnection() const {
  // A thread without a binding is a programming error, not a database failure, hence logic_error
  // instead of EnErroConexao.
  if (connection_ == nullptr) throw std::logic_error("the connection thread has no connection bound");
  return *connection_;
}

TnConnectionThread& ConnectionThreadAtual() {
  // Each thread gets its own object at its first call and loses it when it ends, so a binding made
  // on one thread is not seen by another.
  thread_local TnConnectionThread current;
  return current;
}

// ---------------------------------------------------------------- module

TnDMConexao::TnDMConexao(ParametrosConexao params) : params_(std::move(params)) {}

TnDMConexao::~TnDMConexao() = default;

int TnDMConexao::PegarTipoCon() const { return params_.driver == DriverBanco::kSqlite ? 0 : 1; }

// Builds the switches for a child process, such as /con:"vendas" /usuc:"..." /senc:"...", which
// LerConexaoSwitches reads back. Without a user only /con is written, and the child takes its
// credentials from the INI.
std::string TnDMConexao::PegarParamStrCripto() const {
  std::string out = "/con:\"" + params_.nome + "\"";
  if (!params_.usuario.empty()) {
    out += " /usuc:\"" + cipher::Cripto(params_.usuario) + "\" /senc:\"" + cipher::Cripto(params_.senha) + "\"";
  }
  return out;
}

// Opens a separate connection on each call. It only reads the parameters, so it takes no lock, and
// its statements do not wait for those of the main connection.
SQLConnectionPtr TnDMConexao::CriarNovanSQLConnection() const {
  return TnSQLConnection::Abrir(params_);
}

// The caller must hold mu_. If opening throws, principal_ stays empty and the next call tries
// again.
TnSQLConnection& TnDMConexao::PrincipalLocked() {
  if (!principal_) {
    principal_ = TnSQLConnection::Abrir(params_);
    // Applies the setting chosen before the connection existed.
    principal_->ControleConexao(controle_);
  }
  return *principal_;
}

void TnDMConexao::Conectar() {
  MutexLock lock(mu_);
  PrincipalLocked();
}

void TnDMConexao::ControleConexao(bool ligar) {
  MutexLock lock(mu_);
  // Kept even when no connection is open yet, so that PrincipalLocked can hand it to the one it
  // opens later.
  controle_ = ligar;
  if (principal_) principal_->ControleConexao(ligar);
}

bool TnDMConexao::ControleConexaoLigado() const {
  MutexLock lock(mu_);
  return controle_;
}

// Only stores the wish; ControleConexao does not look at it, so honouring it is up to the callers.
void TnDMConexao::SetManterControleDesligado(bool value) {
  MutexLock lock(mu_);
  manter_desligado_ = value;
}

bool TnDMConexao::ManterControleDesligado() const {
  MutexLock lock(mu_);
  return manter_desligado_;
}

// The mutex covers this call, not the whole transaction: what other threads send through the
// module before the commit runs inside the same transaction. Work that needs one of its own takes
// a connection from CriarNovanSQLConnection.
void TnDMConexao::StartTransaction(int numero, bool escrita, bool serializavel) {
  MutexLock lock(mu_);
  PrincipalLocked().StartTransaction(numero, escrita, serializavel);
}

void TnDMConexao::Commit(int numero) {
  MutexLock lock(mu_);
  PrincipalLocked().Commit(numero);
}

void TnDMConexao::RollBack(int numero) {
  MutexLock lock(mu_);
  // Does not open a connection just to roll back; without one there can be no transaction.
  if (principal_) principal_->RollBack(numero);
}

int64_t TnDMConexao::ExecutarSQLDireto(std::string_view sql, const db::Parametros& params) {
  MutexLock lock(mu_);
  return PrincipalLocked().ExecuteDirect(sql, params);
}

// The returned dataset owns its rows, so it can be read after the lock is released.
ResultSetPtr TnDMConexao::ExecutarSQL(std::string_view sql, const db::Parametros& params) {
  MutexLock lock(mu_);
  return PrincipalLocked().Abrir(sql, params);
}

void TnDMConexao::DefinirSelecao(std::optional<Selecao> selecao) {
  MutexLock lock(mu_);
  selecao_ = std::move(selecao);
}

// Returns a copy made under the lock, which a later DefinirSelecao does not change.
std::optional<Selecao> TnDMConexao::SelecaoAtual() const {
  MutexLock lock(mu_);
  return selecao_;
}

namespace {
// Readers load this pointer without a lock, while g_module_owner keeps the object alive.
std::atomic<TnDMConexao*> g_module{nullptr};
DMConexaoPtr g_module_owner;
}  // namespace

TnDMConexao* nDMConexao() { return g_module.load(std::memory_order_acquire); }

void DefinirDMConexao(DMConexaoPtr module) {
  // The new pointer is published before the old module is released, so nDMConexao() does not hand
  // out one that is already gone. A pointer fetched earlier must not be used after the change. An
  // empty `module` makes nDMConexao() return null.
  g_module.store(module.get(), std::memory_order_release);
  g_module_owner = std::move(module);
}

}  // namespace platform::db
