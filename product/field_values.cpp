/*
 * Converts field values between text and database values, compares them, and checks the column
 * names and order texts that callers pass in. Text from a user goes through one conversion that
 * picks its rules by field type and throws EConvertError when the text does not fit. Dates are
 * accepted day first or in the database's own form, and both end up as the same value. The
 * checking functions return nothing on success and throw an EnErroPacote whose class name tells
 * which input was refused.
 */
#include "product/field_values.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "platform/os/ascii.h"

namespace product {

namespace db = platform::db;

namespace {

// Only ASCII letters count, so an accented letter makes a name invalid, whatever the locale.
bool EhLetraIdent(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool EhDigito(char c) { return c >= '0' && c <= '9'; }

// An identifier: letters, digits and "_", the first not a digit.
bool EhIdentificador(std::string_view s) {
  if (s.empty() || !EhLetraIdent(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return EhLetraIdent(c) || EhDigito(c); });
}

// "<identifier>" or "<alias>.<identifier>".
bool EhColuna(std::string_view s) {
  // Only the first dot splits the name. In "a.b.c" the rest is "b.c", which still holds a dot and
  // so fails.
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return EhIdentificador(s);
  return EhIdentificador(s.substr(0, dot)) && EhIdentificador(s.substr(dot + 1));
}

std::string DoisDigitos(unsigned v) {
  char buf[8];
  // The remainder keeps the result at two digits: 7 gives "07" and 124 gives "24".
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

bool EhTipoInteiro(FieldType t) {
  switch (t) {
    case FieldType::ftSmallint:
    case FieldType::ftInteger:
    case FieldType::ftWord:
    case FieldType::ftLargeint:
    case FieldType::ftShortint:
      return true;
    default:
      return false;
  }
}

bool EhTipoReal(FieldType t) {
  switch (t) {
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
    case FieldType::ftBCD:
    case FieldType::ftFMTBcd:
    case FieldType::ftExtended:
      return true;
    default:
      return false;
  }
}

// Never returns, so callers can end a branch with it and need no value after it.
[[noreturn]] void ErroConversao(std::string_view texto, std::string_view tipo) {
  throw EnErroPacote("EConvertError", "'" + std::string(texto) + "' is not a valid " + std::string(tipo));
}

// Reads a date with an optional time and returns nothing when it is invalid. A text with slashes
// at positions 2 and 5 is taken as day first; other texts go to the database parser as they are.
std::optional<db::DataHora> LerDataTexto(std::string_view s) {
  s = platform::ascii::Trim(s);
  // dd/mm/yyyy[ hh:mm[:ss]]
  if (s.size() >= 10 && s[2] == '/' && s[5] == '/') {
    int d = 0, m = 0, a = 0;
    auto num = [](std::string_view p, int& out) {
      // The digit check comes first because from_chars would accept a minus sign.
      return !p.empty() && std::all_of(p.begin(), p.end(), EhDigito) &&
             std::from_chars(p.data(), p.data() + p.size(), out).ec == std::errc();
    };
    if (!num(s.substr(0, 2), d) || !num(s.substr(3, 2), m) || !num(s.substr(6, 4), a)) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(a), std::chrono::month(unsigned(m)),
                                          std::chrono::day(unsigned(d))};
    // Refuses days that the calendar does not have, such as 31/02/2024, before the text is
    // rebuilt.
    if (!ymd.ok()) return std::nullopt;
    char iso[16];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", a, m, d);
    // The date is turned round and the rest is appended unchanged: "05/03/2024 07:08" becomes
    // "2024-03-05 07:08".
    return db::TextoParaDataHora(std::string(iso) + std::string(s.substr(10)));
  }
  auto v = db::TextoParaDataHora(s);
  if (!v) return std::nullopt;
  const auto dias = std::chrono::floor<std::chrono::days>(*v);
  if (!std::chrono::year_month_day{dias}.ok()) return std::nullopt;
  return v;
}

}  // namespace

const db::Valor& Nulo() {
  // The object is never deleted, so references to it stay valid even while other static objects
  // are being destroyed at exit.
  static const db::Valor* nulo = new db::Valor();
  return *nulo;
}

// Keeps empty pieces: "a;;b" gives three items and an empty text gives one empty item. The pieces
// point into s, so its characters must outlive them.
std::vector<std::string_view> Dividir(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// The non-empty trimmed items of a ";"-separated list.
std::vector<std::string> ItensLista(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view item : Dividir(s, ';')) {
    item = platform::ascii::Trim(item);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

Partes Decompor(db::DataHora t) {
  // Rounding down, not towards zero, keeps times before 1970 on their own day and the time of day
  // positive.
  const auto dias = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{dias};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> hms{t - dias};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()), unsigned(hms.seconds().count())};
}

std::string TextoData(const Partes& p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", p.ano);
  return DoisDigitos(p.dia) + "/" + DoisDigitos(p.mes) + "/" + buf;
}
std::string TextoHora(const Partes& p) {
  return DoisDigitos(p.hora) + ":" + DoisDigitos(p.minuto) + ":" + DoisDigitos(p.segundo);
}

std::string VirgulaDecimal(std::string s) {
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// Writes the shortest text that reads back as the same number, with a point whatever the locale:
// 0.1 stays "0.1".
std::string RealTexto(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

bool EhTipoTexto(FieldType t) {
  switch (t) {
    case FieldType::ftString:
    case FieldType::ftFixedChar:
    case FieldType::ftWideString:
    case FieldType::ftFixedWideChar:
    case FieldType::ftMemo:
    case FieldType::ftWideMemo:
      return true;
    default:
      return false;
  }
}

// ftTime is left out because ConverterTexto keeps times as text.
bool EhTipoData(FieldType t) {
  return t == FieldType::ftDate || t == FieldType::ftDateTime || t == FieldType::ftTimeStamp;
}

// A database value in the form the field keeps: dates as DataHora (SQLite
// hands TIMESTAMP columns over as text when they do not parse there).
db::Valor Normalizar(db::Valor v, FieldType tipo) {
  if (v.IsNull()) return v;
  if (EhTipoData(tipo) && v.IsString()) {
    // Text that does not parse is returned unchanged, so the original value is not lost.
    if (auto when = db::TextoParaDataHora(v.AsString())) return db::Valor(*when);
  }
  return v;
}

// Returns -1, 0 or 1. Two nulls are equal, numbers compare by value, date-times by instant, and
// other pairs by their text, where "10" comes before "9".
int CompararValores(const db::Valor& a, const db::Valor& b) {
  // Nulls sort first.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  const bool na = a.IsInteger() || a.IsFloat() || a.IsDecimal();
  const bool nb = b.IsInteger() || b.IsFloat() || b.IsDecimal();
  if (na && nb) {
    // Two integers skip the conversion to double, which holds whole numbers exactly only up to
    // 2^53; larger neighbours could otherwise look equal.
    if (a.IsInteger() && b.IsInteger()) {
      const int64_t x = a.AsInteger(), y = b.AsInteger();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.AsFloat(), y = b.AsFloat();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.IsDateTime() && b.IsDateTime()) {
    const db::DataHora x = a.AsDateTime(), y = b.AsDateTime();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const std::string x = a.AsString(), y = b.AsString();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Converts what a user typed into the value for a field of this type. Surrounding blanks are
// ignored except for plain text, and error messages quote the text as it was given.
db::Valor ConverterTexto(std::string_view texto, FieldType tipo) {
  const std::string_view t = platform::ascii::Trim(texto);
  if (EhTipoInteiro(tipo)) {
    if (auto v = platform::ascii::ParseInt64(t)) return db::Valor(static_cast<long long>(*v));
    ErroConversao(texto, "integer value");
  }
  if (EhTipoReal(tipo)) {
    std::string s(t);
    // A comma marks the decimal place, so dots are then thousands marks: "1.234,5" becomes
    // "1234.5". Without a comma a dot is left as the decimal point.
    if (s.find(',') != std::string::npos) {
      s.erase(std::remove(s.begin(), s.end(), '.'), s.end());  // "1.234,5"
      std::replace(s.begin(), s.end(), ',', '.');
    }
    // Whole numbers stay integers even in a real field: "12" gives the integer 12, and "12,5"
    // gives the double 12.5.
    if (auto v = platform::ascii::ParseInt64(s)) return db::Valor(static_cast<long long>(*v));
    double d = 0;
    if (!s.empty() && platform::ascii::ParseDouble(s, d)) return db::Valor(d);
    ErroConversao(texto, "floating point value");
  }
  switch (tipo) {
    case FieldType::ftBoolean: {
      if (platform::ascii::IEquals(t, "true") || t == "1" || platform::ascii::IEquals(t, "s") || platform::ascii::IEquals(t, "sim"))
        return db::Valor(1);
      if (platform::ascii::IEquals(t, "false") || t == "0" || platform::ascii::IEquals(t, "n") || platform::ascii::IEquals(t, "nao"))
        return db::Valor(0);
      ErroConversao(texto, "boolean value");
    }
    case FieldType::ftDate: {
      auto v = LerDataTexto(t);
      if (!v) ErroConversao(texto, "date");
      // Cuts a time that was typed with the date, so the field holds midnight.
      return db::Valor(std::chrono::floor<std::chrono::days>(*v));
    }
    case FieldType::ftDateTime:
    case FieldType::ftTimeStamp: {
      auto v = LerDataTexto(t);
      if (!v) ErroConversao(texto, "date and time");
      return db::Valor(*v);
    }
    case FieldType::ftTime: {
      // The parser expects a date, so a fixed one is put in front; only the time of the result is
      // used.
      auto v = db::TextoParaDataHora("2000-01-01 " + std::string(t));
      // With an empty text only the fixed date would be parsed, so that case is refused
      // separately.
      if (!v || t.empty()) ErroConversao(texto, "time");
      return db::Valor(TextoHora(Decompor(*v)));
    }
    default:
      // Text fields get the untrimmed original, blanks included.
      return db::Valor(std::string(texto));
  }
}

FieldType TipoDaInclusao(InclusionType tipo, std::string_view texto) {
  switch (tipo) {
    case InclusionType::ntiNumero: {
      // A whole number is read as ftLargeint and anything else as ftFloat, so "12,5" still
      // converts and a text that is no number fails later, in ConverterTexto.
      return platform::ascii::ParseInt64(platform::ascii::Trim(texto)) ? FieldType::ftLargeint : FieldType::ftFloat;
    }
    case InclusionType::ntiData:
      return FieldType::ftDate;
    case InclusionType::ntiHora:
      return FieldType::ftTime;
    case InclusionType::ntiDataHora:
      return FieldType::ftDateTime;
    case InclusionType::ntiTexto:
    default:
      return FieldType::ftString;
  }
}

// Accepts a plain name or one with an alias, such as T_T.NOMEPESSOA. Blanks, quotes and operators
// are refused, as is an empty name.
void ExigirColuna(std::string_view campo) {
  if (!EhColuna(campo))
    throw EnErroPacote("EnErroFiltro", "Nome de campo inválido no filtro: " + std::string(campo));
}

void ExigirInicioValido(int64_t inicio) {
  if (inicio < 0)
    throw EnErroPacote("EnErroPaginacao",
                       "Início da página inválido: " + std::to_string(inicio) + " (deve ser zero ou mais)");
}

// Validates an order text: ","-separated "<column> [asc|desc]" items.
void ValidarOrdem(std::string_view ordem) {
  // An empty text is valid and means that no order was asked for, whereas an empty item between
  // commas is refused below.
  if (platform::ascii::Trim(ordem).empty()) return;
  for (std::string_view item : Dividir(ordem, ',')) {
    item = platform::ascii::Trim(item);
    std::string_view coluna = item;
    const size_t blank = item.find_first_of(" \t");
    if (blank != std::string_view::npos) {
      coluna = item.substr(0, blank);
      const std::string_view direcao = platform::ascii::Trim(item.substr(blank));
      // Clearing the column makes the check below fail, so a wrong direction and a wrong column
      // share one error. "NOME desc" passes, while "NOME desc x" leaves "desc x", which matches
      // neither word.
      if (!platform::ascii::IEquals(direcao, "desc") && !platform::ascii::IEquals(direcao, "asc")) coluna = {};
    }
    if (!EhColuna(coluna))
      throw EnErroPacote("EnErroOrdenacao", "Ordenação inválida: " + std::string(ordem));
  }
}

}  // namespace product
