// The packages' data modules and forms (see data_modules.h).
//
// Statement building: a module writes only its own declared names (table,
// joins, field origins, key fields) and texts that pass the identifier checks
// below; request values reach the database as bound parameters of a
// TnCondicaoSQL. The window of a paged open is fetched with LIMIT/OFFSET, so a
// page never reads the whole table, and a module's LimiteRegistros bounds it
// whatever length is asked.
#include "product/data_modules.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "platform/os/mutex.h"
#include "product/product_actions.h"
#include "product/product_model.h"

namespace product {

namespace db = platform::db;

namespace {

// The null that Value and ValorAtual return by reference when there is no current record. It is
// allocated once and never freed, so a reference to it stays valid even while other static objects
// are being destroyed.
const db::Valor& Nulo() {
  static const db::Valor* nulo = new db::Valor();
  return *nulo;
}

// Compares character ranges instead of calling the C library's classifiers, so the answer does not
// depend on the locale and accented letters are refused in names that go into SQL.
bool EhLetraIdent(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool EhDigito(char c) { return c >= '0' && c <= '9'; }

// An identifier: letters, digits and "_", the first not a digit.
bool EhIdentificador(std::string_view s) {
  if (s.empty() || !EhLetraIdent(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return EhLetraIdent(c) || EhDigito(c); });
}

// "<identifier>" or "<alias>.<identifier>".
bool EhColuna(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return EhIdentificador(s);
  // Only the first dot splits the name. "a.b.c" leaves "b.c" as the second half, which
  // EhIdentificador refuses because a dot is no identifier character.
  return EhIdentificador(s.substr(0, dot)) && EhIdentificador(s.substr(dot + 1));
}

// Keeps empty pieces: "a;;b" gives three, and an empty text gives one empty piece.
// CarregarRegistro relies on this to match key values to key fields by position. The pieces are
// views into the input, which must outlive them.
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

std::string DoisDigitos(unsigned v) {
  char buf[8];
  // The remainder keeps the result at two digits whatever value comes in.
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

struct Partes {
  int ano;
  unsigned mes, dia, hora, minuto, segundo;
};

Partes Decompor(db::DataHora t) {
  // floor, unlike a cast, rounds towards the past, so the time of day stays non-negative for
  // instants before 1970: one millisecond before the epoch is 23:59:59 of the previous day.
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

// Turns the decimal point into the comma used in displayed numbers, "1234.5" into "1234,5".
// ConverterTexto reads that form back.
std::string VirgulaDecimal(std::string s) {
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string RealTexto(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

bool EhTipoTexto(TFieldType t) {
  switch (t) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString:
    case TFieldType::ftFixedWideChar:
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
      return true;
    default:
      return false;
  }
}

bool EhTipoInteiro(TFieldType t) {
  switch (t) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftLargeint:
    case TFieldType::ftShortint:
      return true;
    default:
      return false;
  }
}

bool EhTipoReal(TFieldType t) {
  switch (t) {
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftFMTBcd:
    case TFieldType::ftExtended:
      return true;
    default:
      return false;
  }
}

// ftTime is left out on purpose of the callers' logic: ConverterTexto keeps times as "hh:mm:ss"
// text, not as DataHora, so code that formats times tests for ftTime separately.
bool EhTipoData(TFieldType t) {
  return t == TFieldType::ftDate || t == TFieldType::ftDateTime || t == TFieldType::ftTimeStamp;
}

// Being noreturn, it lets ConverterTexto end a branch with this call and no return value.
// CarregarRegistro and Localizar catch the exception and read it as "no such record".
[[noreturn]] void ErroConversao(std::string_view texto, std::string_view tipo) {
  throw EnErroPacote("EConvertError", "'" + std::string(texto) + "' is not a valid " + std::string(tipo));
}

// Accepts the displayed day-first form and whatever db::TextoParaDataHora reads. The day-first
// form is rewritten to ISO order and handed to that same parser: "05/03/2024 08:30" becomes
// "2024-03-05 08:30". Returns nullopt when the text is no date.
std::optional<db::DataHora> LerDataTexto(std::string_view s) {
  s = platform::ascii::Trim(s);
  // dd/mm/yyyy[ hh:mm[:ss]]
  if (s.size() >= 10 && s[2] == '/' && s[5] == '/') {
    int d = 0, m = 0, a = 0;
    auto num = [](std::string_view p, int& out) {
      // from_chars alone would accept a leading minus sign and stop quietly at the first
      // non-digit, so each part must consist wholly of digits first. This also keeps the casts to
      // unsigned below from seeing a negative number.
      return !p.empty() && std::all_of(p.begin(), p.end(), EhDigito) &&
             std::from_chars(p.data(), p.data() + p.size(), out).ec == std::errc();
    };
    if (!num(s.substr(0, 2), d) || !num(s.substr(3, 2), m) || !num(s.substr(6, 4), a)) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(a), std::chrono::month(unsigned(m)),
                                          std::chrono::day(unsigned(d))};
    // The calendar check catches days that do not exist, such as 31/02/2024, before the text is
    // rebuilt.
    if (!ymd.ok()) return std::nullopt;
    char iso[16];
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", a, m, d);
    return db::TextoParaDataHora(std::string(iso) + std::string(s.substr(10)));
  }
  auto v = db::TextoParaDataHora(s);
  if (!v) return std::nullopt;
  const auto dias = std::chrono::floor<std::chrono::days>(*v);
  if (!std::chrono::year_month_day{dias}.ok()) return std::nullopt;
  return v;
}

// A database value in the form the field keeps: dates as DataHora (SQLite
// hands TIMESTAMP columns over as text when they do not parse there).
db::Valor Normalizar(db::Valor v, TFieldType tipo) {
  if (v.IsNull()) return v;
  if (EhTipoData(tipo) && v.IsString()) {
    // Text that does not parse is kept as it came, and TnField::AsString later shows it unchanged
    // instead of losing it.
    if (auto when = db::TextoParaDataHora(v.AsString())) return db::Valor(*when);
  }
  return v;
}

// Three-way comparison used by Ordenar: negative, zero or positive. Numbers compare by value, two
// dates by instant, and every other pairing by its text, byte by byte, so the text "10" sorts
// before "9".
int CompararValores(const db::Valor& a, const db::Valor& b) {
  // Nulls sort first.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  const bool na = a.IsInteger() || a.IsFloat() || a.IsDecimal();
  const bool nb = b.IsInteger() || b.IsFloat() || b.IsDecimal();
  if (na && nb) {
    // Two integers are compared as int64_t because a double cannot tell neighbouring integers
    // apart beyond 2^53. Only a pair with a fractional type goes through AsFloat.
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

// Turns typed text into the value bound for a field of the given type, or throws EConvertError
// through ErroConversao. Filters, key look-ups and record loading all convert here, so they accept
// the same spellings.
db::Valor ConverterTexto(std::string_view texto, TFieldType tipo) {
  const std::string_view t = platform::ascii::Trim(texto);
  if (EhTipoInteiro(tipo)) {
    if (auto v = platform::ascii::ParseInt64(t)) return db::Valor(static_cast<long long>(*v));
    ErroConversao(texto, "integer value");
  }
  if (EhTipoReal(tipo)) {
    std::string s(t);
    // Dots count as thousands separators only when a comma is present: "1.234,5" becomes 1234.5,
    // while "1.234" without a comma stays a decimal number just above one.
    if (s.find(',') != std::string::npos) {
      s.erase(std::remove(s.begin(), s.end(), '.'), s.end());  // "1.234,5"
      std::replace(s.begin(), s.end(), ',', '.');
    }
    // Whole numbers are bound as integers even for a real field, which keeps large values exact;
    // only the rest become doubles.
    if (auto v = platform::ascii::ParseInt64(s)) return db::Valor(static_cast<long long>(*v));
    double d = 0;
    if (!s.empty() && platform::ascii::ParseDouble(s, d)) return db::Valor(d);
    ErroConversao(texto, "floating point value");
  }
  // Booleans become the integers 1 and 0. The Portuguese answers "s", "sim", "n" and "nao" are
  // accepted beside "true", "false", "1" and "0", in any letter case.
  switch (tipo) {
    case TFieldType::ftBoolean: {
      if (platform::ascii::IEquals(t, "true") || t == "1" || platform::ascii::IEquals(t, "s") || platform::ascii::IEquals(t, "sim"))
        return db::Valor(1);
      if (platform::ascii::IEquals(t, "false") || t == "0" || platform::ascii::IEquals(t, "n") || platform::ascii::IEquals(t, "nao"))
        return db::Valor(0);
      ErroConversao(texto, "boolean value");
    }
    case TFieldType::ftDate: {
      auto v = LerDataTexto(t);
      if (!v) ErroConversao(texto, "date");
      // A time typed after the date is dropped, so a date field is compared with midnight.
      return db::Valor(std::chrono::floor<std::chrono::days>(*v));
    }
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp: {
      auto v = LerDataTexto(t);
      if (!v) ErroConversao(texto, "date and time");
      return db::Valor(*v);
    }
    case TFieldType::ftTime: {
      // The parser wants a full date and time, so a fixed day is put in front, and only the time
      // part is kept. The separate test for empty text is needed because the day alone could still
      // parse as a date.
      auto v = db::TextoParaDataHora("2000-01-01 " + std::string(t));
      if (!v || t.empty()) ErroConversao(texto, "time");
      return db::Valor(TextoHora(Decompor(*v)));
    }
    default:
      // Text types keep the original text with its surrounding blanks; only the other types work
      // on the trimmed one.
      return db::Valor(std::string(texto));
  }
}

// Picks the field type under which one filter item is converted. For numbers the text itself
// decides: "12" is read as ftLargeint and "1,5" as ftFloat. Text that is no number also lands on
// ftFloat, where ConverterTexto refuses it.
TFieldType TipoDaInclusao(TnTipoInclusao tipo, std::string_view texto) {
  switch (tipo) {
    case TnTipoInclusao::ntiNumero: {
      return platform::ascii::ParseInt64(platform::ascii::Trim(texto)) ? TFieldType::ftLargeint : TFieldType::ftFloat;
    }
    case TnTipoInclusao::ntiData:
      return TFieldType::ftDate;
    case TnTipoInclusao::ntiHora:
      return TFieldType::ftTime;
    case TnTipoInclusao::ntiDataHora:
      return TFieldType::ftDateTime;
    case TnTipoInclusao::ntiTexto:
    default:
      return TFieldType::ftString;
  }
}

// Column names cannot be bound as parameters, so FilterInterval has each one checked here before
// it is joined to the SQL text.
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
  // A blank order is valid and means no ORDER BY; AbrirPaginado makes the same test before it adds
  // the clause.
  if (platform::ascii::Trim(ordem).empty()) return;
  for (std::string_view item : Dividir(ordem, ',')) {
    item = platform::ascii::Trim(item);
    std::string_view coluna = item;
    const size_t blank = item.find_first_of(" \t");
    if (blank != std::string_view::npos) {
      coluna = item.substr(0, blank);
      const std::string_view direcao = platform::ascii::Trim(item.substr(blank));
      // Clearing the column makes the check below fail, so a wrong direction raises the same error
      // as a wrong name. "a.id desc" passes; "a.id desc nulls last" does not, and neither does the
      // empty item left by a trailing comma.
      if (!platform::ascii::IEquals(direcao, "desc") && !platform::ascii::IEquals(direcao, "asc")) coluna = {};
    }
    if (!EhColuna(coluna))
      throw EnErroPacote("EnErroOrdenacao", "Ordenação inválida: " + std::string(ordem));
  }
}

}  // namespace

// ---- Failures and enumerations --------------------------------------------------

std::string NomeClasseExcecao(const std::exception& e) {
  // Package exceptions carry a class name chosen where they are thrown, such as "EConvertError";
  // other exceptions are reported under the general name.
  if (const auto* p = dynamic_cast<const EnErroPacote*>(&e)) return p->Classe();
  return "Exception";
}

std::string_view NomeFieldType(TFieldType tipo) {
  // Indexed by the enumerator's numeric value, so the names must stand in the order in which
  // TFieldType declares its members. A new member needs its name at the same position. Values past
  // the end give "ftUnknown".
  static constexpr std::string_view kNomes[] = {
      "ftUnknown", "ftString",    "ftSmallint", "ftInteger",  "ftWord",          "ftBoolean",
      "ftFloat",   "ftCurrency",  "ftBCD",      "ftDate",     "ftTime",          "ftDateTime",
      "ftBlob",    "ftMemo",      "ftGraphic",  "ftFixedChar", "ftWideString",   "ftLargeint",
      "ftTimeStamp", "ftFMTBcd",  "ftFixedWideChar", "ftWideMemo", "ftShortint", "ftExtended",
  };
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ftUnknown";
}

std::string_view NomeTipoControle(TnTipoControle tipo) {
  // The position in the table is the enumerator's value here too; a value outside the table is
  // named as the plain edit control.
  static constexpr std::string_view kNomes[] = {
      "ntcEdit",    "ntcMemo",    "ntcCheckBox", "ntcComboBox", "ntcRadioGroup", "ntcLinkEdit", "ntcData",
      "ntcHora",    "ntcDataHora", "ntcInteiro", "ntcNumerico", "ntcMoeda",      "ntcSenha",    "ntcSpin",
      "ntcListBox", "ntcCheckList", "ntcArquivo", "ntcPasta",   "ntcImagem",
  };
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ntcEdit";
}

std::string_view NomeTipoData(TnTipoData tipo) {
  static constexpr std::string_view kNomes[] = {"ntdNenhum", "ntdData", "ntdHora", "ntdDataHora", "ntdMesAno"};
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ntdNenhum";
}

std::string_view NomeTipoObjeto(TnTipoObjeto tipo) {
  static constexpr std::string_view kNomes[] = {"ntoCadastro", "ntoConsulta", "ntoMovimento", "ntoProcesso",
                                                "ntoRelatorio"};
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ntoCadastro";
}

// Reduces a field's type to the few kinds FilterInterval distinguishes. Booleans count as numbers,
// in line with the 1 and 0 that ConverterTexto binds for them.
TnTipoInclusao TipoInclusaoDoCampo(TFieldType tipo) {
  switch (tipo) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftBoolean:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftLargeint:
    case TFieldType::ftFMTBcd:
    case TFieldType::ftShortint:
    case TFieldType::ftExtended:
      return TnTipoInclusao::ntiNumero;
    case TFieldType::ftDate:
      return TnTipoInclusao::ntiData;
    case TFieldType::ftTime:
      return TnTipoInclusao::ntiHora;
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
      return TnTipoInclusao::ntiDataHora;
    default:
      return TnTipoInclusao::ntiTexto;
  }
}

// ---- Fields ----------------------------------------------------------------------

const db::Valor& TnField::Value() const { return dataset_ ? dataset_->ValorAtual(index_) : Nulo(); }

// Formats the value for display: null as empty text, dates as dd/mm/yyyy, numbers with a decimal
// comma. A date held as text is parsed first, and shown raw if it does not parse.
std::string TnField::AsString() const {
  const db::Valor& v = Value();
  if (v.IsNull()) return {};
  if (EhTipoData(DataType) || DataType == TFieldType::ftTime) {
    std::optional<db::DataHora> when;
    if (v.IsDateTime()) when = v.AsDateTime();
    else if (v.IsString()) when = db::TextoParaDataHora(v.AsString());
    if (when) {
      const Partes p = Decompor(*when);
      if (DataType == TFieldType::ftTime) return TextoHora(p);
      if (DataType == TFieldType::ftDate) return TextoData(p);
      // Midnight is taken as "no time given", so 05/03/2024 00:00:00 is shown as just
      // "05/03/2024".
      if (p.hora == 0 && p.minuto == 0 && p.segundo == 0) return TextoData(p);
      return TextoData(p) + " " + TextoHora(p);
    }
    return v.AsString();
  }
  // Booleans arrive from the database as numbers and are shown as words; one that arrives as text
  // is shown as it is.
  if (DataType == TFieldType::ftBoolean && !v.IsString()) return v.AsBoolean() ? "True" : "False";
  if (v.IsFloat()) return VirgulaDecimal(RealTexto(v.AsFloat()));
  if (v.IsDecimal()) return VirgulaDecimal(v.AsString());
  return v.AsString();
}

std::string TnField::DisplayText() const { return OnGetText ? OnGetText(*this) : AsString(); }

// ---- Client dataset ------------------------------------------------------------------

TnField& TnClientDataSet::AdicionarCampo(TnField field) {
  auto f = std::make_unique<TnField>(std::move(field));
  f->dataset_ = this;
  // Taken before the field is appended, so the count so far is the new field's own position.
  f->index_ = FieldCount();
  // Rows already loaded get a null for the new column, which keeps each row as wide as the field
  // list.
  for (auto& row : rows_) row.emplace_back();
  fields_.push_back(std::move(f));
  return *fields_.back();
}

// An out-of-range index throws instead of reading past the list; Ordenar and SelecionarColuna call
// this purely for that check.
TnField& TnClientDataSet::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    throw EnErroPacote("EListError", "List index out of bounds (" + std::to_string(index) + ")");
  return *fields_[static_cast<size_t>(index)];
}

const TnField& TnClientDataSet::Fields(int index) const {
  return const_cast<TnClientDataSet*>(this)->Fields(index);
}

TnField* TnClientDataSet::FindField(std::string_view name) {
  for (auto& f : fields_)
    if (platform::ascii::IEquals(f->FieldName, name)) return f.get();
  return nullptr;
}

const TnField* TnClientDataSet::FindField(std::string_view name) const {
  return const_cast<TnClientDataSet*>(this)->FindField(name);
}

TnField& TnClientDataSet::FieldByName(std::string_view name) {
  if (TnField* f = FindField(name)) return *f;
  throw EnErroPacote("EDatabaseError", "Field '" + std::string(name) + "' not found");
}

// Replaces the rows with a window of a larger result. inicio is the number of records before the
// window and total the size of the whole result, which RecNo and the paging depend on.
void TnClientDataSet::Carregar(std::vector<std::vector<db::Valor>> rows, int64_t inicio, int64_t total) {
  // Short rows are filled with nulls and long ones cut, so that Ordenar can index any field
  // without checking each row.
  for (auto& row : rows) row.resize(fields_.size());
  rows_ = std::move(rows);
  inicio_ = std::max<int64_t>(inicio, 0);
  // The total cannot be smaller than the end of the window. AbrirPaginado passes 0, so ten rows
  // starting at 20 give a total of 30.
  total_ = std::max<int64_t>(total, inicio_ + static_cast<int64_t>(rows_.size()));
  cursor_ = 0;
}

void TnClientDataSet::EmptyDataSet() {
  rows_.clear();
  inicio_ = 0;
  total_ = 0;
  cursor_ = 0;
}

// Sorts only the rows in memory, not the whole result in the database, and goes back to the first
// row.
void TnClientDataSet::Ordenar(int field_index, bool descendente) {
  Fields(field_index);  // range check
  const auto i = static_cast<size_t>(field_index);
  std::stable_sort(rows_.begin(), rows_.end(), [&](const std::vector<db::Valor>& a, const std::vector<db::Valor>& b) {
    const int c = CompararValores(a[i], b[i]);
    // Descending order swaps the test instead of reversing the sorted rows, so rows with equal
    // values keep their previous relative order in both directions.
    return descendente ? c > 0 : c < 0;
  });
  cursor_ = 0;
}

void TnClientDataSet::First() { cursor_ = 0; }
void TnClientDataSet::Last() { cursor_ = rows_.empty() ? 0 : static_cast<int64_t>(rows_.size()) - 1; }
// The cursor ranges from -1, before the first row, to the row count, after the last. Next and
// Prior stop at those ends, and at either one ValorAtual gives null.
void TnClientDataSet::Next() {
  if (cursor_ < static_cast<int64_t>(rows_.size())) ++cursor_;
}
void TnClientDataSet::Prior() {
  if (cursor_ >= 0) --cursor_;
}
bool TnClientDataSet::Eof() const { return rows_.empty() || cursor_ >= static_cast<int64_t>(rows_.size()); }
// True only after Prior has stepped past the first row, or when there are no rows; standing on the
// first row is not Bof.
bool TnClientDataSet::Bof() const { return rows_.empty() || cursor_ < 0; }

// The 1-based number within the whole result, not within the window: the first row of a window
// starting at 20 is record 21. Past either end it reports the nearest row, and without rows 0.
int64_t TnClientDataSet::RecNo() const {
  if (rows_.empty()) return 0;
  const int64_t c = std::clamp<int64_t>(cursor_, 0, static_cast<int64_t>(rows_.size()) - 1);
  return inicio_ + c + 1;
}

void TnClientDataSet::SetRecNo(int64_t recno) {
  // Undoes RecNo. With ten rows starting at 20, record 25 maps to row 4. Record 31 lies outside
  // the window and puts the cursor after the last row, so Eof becomes true.
  const int64_t c = recno - inicio_ - 1;
  cursor_ = (c < 0 || c >= static_cast<int64_t>(rows_.size())) ? static_cast<int64_t>(rows_.size()) : c;
}

// The reference points into the loaded row, so it holds only until the rows are replaced or
// sorted. Copy the value to keep it longer.
const db::Valor& TnClientDataSet::ValorAtual(int index) const {
  if (cursor_ < 0 || cursor_ >= static_cast<int64_t>(rows_.size())) return Nulo();
  const auto& row = rows_[static_cast<size_t>(cursor_)];
  if (index < 0 || static_cast<size_t>(index) >= row.size()) return Nulo();
  return row[static_cast<size_t>(index)];
}

// ---- Conditions and the filter builder -----------------------------------------------

bool TnCondicaoSQL::Vazia() const { return platform::ascii::Trim(texto_).empty(); }

// Stores the value and returns the placeholder to write in the text: ":f1", ":f2" and so on. Names
// follow the number of stored values, so they stay unique as long as text and values are cleared
// together, as Limpar does.
std::string TnCondicaoSQL::Parametro(db::Valor valor) {
  std::string nome = "f" + std::to_string(params_.size() + 1);
  params_.push_back({nome, std::move(valor)});
  return ":" + nome;
}

void TnCondicaoSQL::Limpar() {
  texto_.clear();
  params_.clear();
}

// Changes only the text. A placeholder that is replaced or removed this way leaves its value in
// the parameter list.
void TnCondicaoSQL::SubstituirPrimeiro(std::string_view de, std::string_view para) {
  if (de.empty()) return;
  const size_t pos = platform::ascii::IFind(texto_, de);
  if (pos != std::string::npos) texto_.replace(pos, de.size(), para);
}

std::string ValorParaSQL(TnCondicaoSQL& condicao, std::string_view texto, TFieldType tipo) {
  return condicao.Parametro(ConverterTexto(texto, tipo));
}

// Translates a filter text into a bracketed condition on one column. Items split by ";" are
// alternatives and ".." marks a range that may be open at one end. With both ends inclusive,
// "1;5..9;12" on a.id gives (a.id IN (:f1,:f4) or (a.id >= :f2 and a.id <= :f3)). The values are
// added to condicao here, but the caller must append the returned text.
std::string FilterInterval(TnCondicaoSQL& condicao, std::string_view campo, TnTipoInclusao tipo,
                           std::string_view valor, bool tem_filtro, int inicio, int fim) {
  ExigirColuna(campo);
  const std::string col(campo);
  // A flag of 1 includes that end of the range; any other value excludes it.
  const std::string maior = inicio == 1 ? " >= " : " > ";
  const std::string menor = fim == 1 ? " <= " : " < ";
  std::vector<std::string> partes;
  std::vector<std::string> lista;
  for (const std::string& item : ItensLista(valor)) {
    const size_t dots = item.find("..");
    if (dots == std::string::npos) {
      lista.push_back(ValorParaSQL(condicao, item, TipoDaInclusao(tipo, item)));
      continue;
    }
    const std::string_view de = platform::ascii::Trim(std::string_view(item).substr(0, dots));
    const std::string_view ate = platform::ascii::Trim(std::string_view(item).substr(dots + 2));
    if (de.empty() && ate.empty()) continue;
    if (de.empty()) {
      partes.push_back("(" + col + menor + ValorParaSQL(condicao, ate, TipoDaInclusao(tipo, ate)) + ")");
    } else if (ate.empty()) {
      partes.push_back("(" + col + maior + ValorParaSQL(condicao, de, TipoDaInclusao(tipo, de)) + ")");
    } else {
      // Two separate statements fix the numbering, the lower end first. Inside one expression C++
      // does not set the order in which the two calls run.
      std::string a = ValorParaSQL(condicao, de, TipoDaInclusao(tipo, de));
      std::string b = ValorParaSQL(condicao, ate, TipoDaInclusao(tipo, ate));
      partes.push_back("(" + col + maior + a + " and " + col + menor + b + ")");
    }
  }
  if (!lista.empty()) {
    std::string in = col + " IN (";
    for (size_t i = 0; i < lista.size(); ++i) in += (i ? "," : "") + lista[i];
    // The single values share one IN list, placed before the ranges wherever they stood in the
    // text.
    partes.insert(partes.begin(), in + ")");
  }
  // Nothing usable (";" alone): a condition that matches nothing rather than
  // one that drops the filter.
  if (partes.empty()) partes.push_back("1 = 0");
  // tem_filtro tells that a condition already precedes this one, so the joining " and " comes with
  // the result. The outer brackets keep the "or" alternatives from mixing with it.
  std::string out = tem_filtro ? " and (" : "(";
  for (size_t i = 0; i < partes.size(); ++i) out += (i ? " or " : "") + partes[i];
  return out + ")";
}

// ---- Data modules ------------------------------------------------------------------

TnDM::~TnDM() = default;

TnDMClientDataSet::TnDMClientDataSet(std::string classe, std::string tabela, std::string joins)
    : TnDM(std::move(classe)), tabela_(std::move(tabela)), joins_(std::move(joins)) {}

// Declares the fields on first use and does nothing later, so every method that needs them can
// call it. Declaring only once also keeps the field pointers held by controls valid.
void TnDMClientDataSet::PrepararDataSet() {
  if (preparado_) return;
  // Set before DeclararCampos runs, so a call back into this method from there returns at once
  // instead of declaring the fields twice.
  preparado_ = true;
  DeclararCampos(dataset_);
  if (dataset_.CommandText.empty()) dataset_.CommandText = tabela_;
}

void TnDMClientDataSet::Abrir() {
  PrepararDataSet();
  dataset_.EmptyDataSet();
}

namespace {

// Turns a missing connection into an exception, so callers can use the reference without a test.
db::TnDMConexao& Conexao() {
  db::TnDMConexao* c = db::nDMConexao();
  if (!c) throw EnErroPacote("EDatabaseError", "Nenhuma conexão com o banco de dados");
  return *c;
}

void AcrescentarJoins(std::string& sql, std::initializer_list<std::string_view> joins) {
  for (std::string_view j : joins) {
    j = platform::ascii::Trim(j);
    if (!j.empty()) sql.append(" ").append(j);
  }
}

}  // namespace

// Builds the FROM part shared by the page, the count and the look-up. The module's own joins come
// first, then join1, join2, join4, join3, join5, the same order as the parameters. That order
// matters, because a join can refer only to tables named before it.
std::string TnDMClientDataSet::Select(std::string_view join1, std::string_view join2, std::string_view join4,
                                      std::string_view join3, std::string_view join5) const {
  std::string sql = " FROM " + tabela_;
  AcrescentarJoins(sql, {joins_, join1, join2, join4, join3, join5});
  return sql;
}

// Loads one window of the filtered result into the dataset. Start and order are checked before any
// SQL is built. The column list comes from the fields' Origem, and the rows go through Carregar,
// which replaces the earlier ones.
void TnDMClientDataSet::AbrirPaginado(const TnCondicaoSQL& filtro, std::string_view ordem, std::string_view join1,
                                      std::string_view join2, std::string_view join4, std::string_view join3,
                                      std::string_view join5, int quantidade, int inicio) {
  ExigirInicioValido(inicio);
  ValidarOrdem(ordem);
  PrepararDataSet();
  std::vector<int> colunas;  // dataset field of each selected column
  std::string sql = "SELECT ";
  for (int i = 0; i < dataset_.FieldCount(); ++i) {
    const TnField& f = dataset_.Fields(i);
    // Fields without an Origem are calculated and have no column to select. They keep their place
    // in each row and stay null.
    if (f.Origem.empty()) continue;
    sql += (colunas.empty() ? "" : ", ") + f.Origem;
    colunas.push_back(i);
  }
  // Without any column the statement would not be valid SQL; the constant still yields one row per
  // record.
  if (colunas.empty()) sql += "1";
  sql += Select(join1, join2, join4, join3, join5);
  if (!filtro.Vazia()) sql += " WHERE " + filtro.Texto();
  if (!platform::ascii::Trim(ordem).empty()) sql += " ORDER BY " + std::string(platform::ascii::Trim(ordem));
  db::TnDMConexao& con = Conexao();
  const bool sqlite = con.Parametros().driver == db::DriverBanco::kSqlite;
  // The bound is read as a limit of one record more, which tells a window at
  // the bound from one past it without reading the rest.
  int64_t limite = quantidade > 0 ? quantidade : 0;
  // With a bound of 100, asking for 500 or for everything reads at most 101 rows. If the 101st
  // arrives, the check after the query throws; 80 rows are accepted. A request of 100 or fewer is
  // left alone.
  if (LimiteRegistros > 0 && (limite == 0 || limite > LimiteRegistros)) limite = LimiteRegistros + 1;
  if (limite > 0) {
    sql += " LIMIT " + std::to_string(limite);
    if (inicio > 0) sql += " OFFSET " + std::to_string(inicio);
  } else if (inicio > 0) {
    // SQLite accepts OFFSET only after a LIMIT, and -1 there means no limit. The other branch
    // writes OFFSET alone.
    sql += sqlite ? " LIMIT -1 OFFSET " + std::to_string(inicio) : " OFFSET " + std::to_string(inicio);
  }
  db::TnDataSetPtr rs = con.ExecutarSQL(sql, filtro.Params());
  if (LimiteRegistros > 0 && rs->RecordCount() > LimiteRegistros) {
    throw EnErroPacote("EnErroPaginacao", "A página passa do limite de " + std::to_string(LimiteRegistros) +
                                              " registros por consulta; peça páginas menores");
  }
  std::vector<std::vector<db::Valor>> rows;
  rows.reserve(static_cast<size_t>(rs->RecordCount()));
  for (rs->First(); !rs->Eof(); rs->Next()) {
    std::vector<db::Valor> row(static_cast<size_t>(dataset_.FieldCount()));
    for (size_t c = 0; c < colunas.size(); ++c) {
      const int fi = colunas[c];
      // colunas maps the position in the SELECT back to the field's position. If the second of
      // three fields is calculated, result column 1 fills field 2.
      row[static_cast<size_t>(fi)] = Normalizar(rs->Fields(static_cast<int>(c)), dataset_.Fields(fi).DataType);
    }
    rows.push_back(std::move(row));
  }
  dataset_.Carregar(std::move(rows), inicio, 0);
}

// Counts with the same FROM and condition as AbrirPaginado, so the total matches the pages as long
// as both get the same joins. The record limit does not apply, since only one row comes back.
int64_t TnDMClientDataSet::QuantRegistros(const TnCondicaoSQL& filtro, std::string_view join1,
                                           std::string_view join2, std::string_view join4, std::string_view join3,
                                           std::string_view join5) {
  std::string sql = "SELECT COUNT(*)" + Select(join1, join2, join4, join3, join5);
  if (!filtro.Vazia()) sql += " WHERE " + filtro.Texto();
  db::TnDataSetPtr rs = Conexao().ExecutarSQL(sql, filtro.Params());
  if (rs->Eof()) return 0;
  return rs->Fields(0).AsInteger();
}

// Finds one record by key and returns one of its fields, leaving the rows of the dataset
// untouched. Key names and values pair up by position, and a different number of each throws.
// nullopt means no record, while a record whose field is null gives a null value.
std::optional<db::Valor> TnDMClientDataSet::Localizar(std::string_view campos_chave, const std::vector<db::Valor>& valores,
                                                  std::string_view campo_resultado) {
  PrepararDataSet();
  const std::vector<std::string> campos = ItensLista(campos_chave);
  if (campos.empty() || campos.size() != valores.size())
    throw EnErroPacote("EDatabaseError", "Localizar: " + std::to_string(campos.size()) + " campos e " +
                                             std::to_string(valores.size()) + " valores");
  TnField& resultado = dataset_.FieldByName(campo_resultado);
  // Only fields read from the database can appear in the statement; a calculated one throws, both
  // as the result and as a key.
  if (resultado.Origem.empty())
    throw EnErroPacote("EDatabaseError", "Field '" + resultado.FieldName + "' is not read from the database");
  TnCondicaoSQL cond;
  for (size_t i = 0; i < campos.size(); ++i) {
    TnField& f = dataset_.FieldByName(campos[i]);
    if (f.Origem.empty())
      throw EnErroPacote("EDatabaseError", "Field '" + f.FieldName + "' is not read from the database");
    if (i) cond.Acrescentar(" and ");
    if (valores[i].IsNull()) {
      // In SQL, "= null" matches nothing, so a null key value needs its own test.
      cond.Acrescentar(f.Origem + " is null");
    } else {
      db::Valor v = valores[i];
      if (v.IsString() && !EhTipoTexto(f.DataType)) {
        // A text that is no value of the key's type matches no record.
        try {
          v = ConverterTexto(v.AsString(), f.DataType);
        } catch (const EnErroPacote&) {
          return std::nullopt;
        }
      }
      cond.Acrescentar(f.Origem + " = " + cond.Parametro(std::move(v)));
    }
  }
  std::string sql = "SELECT " + resultado.Origem + Select({}, {}, {}, {}, {}) + " WHERE " + cond.Texto();
  sql += " LIMIT 1";
  db::TnDataSetPtr rs = Conexao().ExecutarSQL(sql, cond.Params());
  if (rs->Eof()) return std::nullopt;
  return Normalizar(rs->Fields(0), resultado.DataType);
}

// Loads the record whose key is given as text, one value per field of ChavePrimaria. For key
// fields "id;serie" the text "12;A" gives two bound values. Returns whether a record was found; a
// module without a primary key throws.
bool TnDMClientDataSet::CarregarRegistro(std::string_view chave, int /*modo*/) {
  PrepararDataSet();
  const std::vector<std::string> campos = ItensLista(ChavePrimaria);
  if (campos.empty()) throw EnErroPacote("EDatabaseError", ClassName() + ": sem chave primária");
  std::vector<std::string_view> valores = Dividir(chave, ';');
  // A key that is not one value of each key field's type names no record, as
  // in Localizar: the dataset is left empty, as after a key that matches none.
  auto nenhum = [this] {
    dataset_.Carregar({}, 0, 0);
    return false;
  };
  // A trailing ";" counts as one more, empty value, so "12;" does not fit a single-field key and
  // finds nothing.
  if (valores.size() != campos.size()) return nenhum();
  TnCondicaoSQL cond;
  for (size_t i = 0; i < campos.size(); ++i) {
    TnField& f = dataset_.FieldByName(campos[i]);
    if (f.Origem.empty())
      throw EnErroPacote("EDatabaseError", "Field '" + f.FieldName + "' is not read from the database");
    if (i) cond.Acrescentar(" and ");
    db::Valor v;
    try {
      v = ConverterTexto(platform::ascii::Trim(valores[i]), f.DataType);
    } catch (const EnErroPacote&) {
      return nenhum();
    }
    cond.Acrescentar(f.Origem + " = " + cond.Parametro(std::move(v)));
  }
  AbrirPaginado(cond, {}, {}, {}, {}, {}, {}, 1, 0);
  dataset_.First();
  // Comes after First because the descriptions are looked up from the key values of the current
  // record.
  if (auto* form = dynamic_cast<TnFrmVisDataSet*>(Form())) form->AtualizarDescricoes();
  return !dataset_.IsEmpty();
}

// ---- Forms ---------------------------------------------------------------------------

TnForm::~TnForm() = default;

// The form takes ownership and keeps a plain pointer for everyday use. A module that already has a
// form keeps it, so the module's own choice is not overwritten.
void TnForm::SetDMProprio(TnDMPtr dm) {
  dm_proprio_ = std::move(dm);
  dm_ = dm_proprio_.get();
  if (dm_ && !dm_->Form()) dm_->SetForm(this);
}

TnFraControle* TnForm::ControlePorCampo(std::string_view nome) {
  for (auto& c : Controles)
    if (!dynamic_cast<TnFraGrupoSeparador*>(c.get()) && platform::ascii::IEquals(c->NomeCampo, nome)) return c.get();
  return nullptr;
}

void TnCheckBox::Click() {
  Checked = !Checked;
  // The state changes before the handler runs, so the handler sees the new one.
  if (OnClick) OnClick();
}

namespace {

// Null both when the form has no module and when its module holds no dataset; each caller decides
// whether that is an error.
TnDMClientDataSet* ModuloDados(TnForm& form) { return dynamic_cast<TnDMClientDataSet*>(form.DM()); }

}  // namespace

// Rebuilds the filter panel from a ";" list of field names. The new panel is built aside and put
// in place only at the end, so an exception on the way leaves the old panel as it was.
void TnFrmConsulta::DefinirCamposFiltro(std::string campos) {
  TnDMClientDataSet* dm = ModuloDados(*this);
  std::vector<std::unique_ptr<TnFraControle>> painel;
  for (const std::string& nome : ItensLista(campos)) {
    auto c = std::make_unique<TnFraControle>();
    if (dm) {
      dm->PrepararDataSet();
      // A name that is no field of the module gets no control: the caller
      // names the field it finds no control for.
      TnField* f = dm->DataSet().FindField(nome);
      if (!f) continue;
      // The control points at the module's own field, so the panel depends on the data module
      // staying alive.
      c->Campo = f;
      c->NomeCampo = f->FieldName;
    } else {
      throw EnErroPacote("EDatabaseError", "Field '" + nome + "' not found");
    }
    painel.push_back(std::move(c));
  }
  painel_ = std::move(painel);
  campos_filtro_ = std::move(campos);
}

TnFraControle* TnFrmConsulta::PegarFraControlPorNomeCampo(std::string_view nome) {
  for (auto& c : painel_)
    if (platform::ascii::IEquals(c->NomeCampo, nome)) return c.get();
  return nullptr;
}

// Joins the filled controls of one or two forms with "and" into a single condition. Controls left
// blank add nothing. With "7" on integer a.id and "ana;bia" on a.nome the text is: a.id = :f1 and
// (a.nome IN (:f2,:f3)).
TnMontarJoin MontarFiltro(TnFrmConsulta& form, TnFraControle* /*ultimo*/, TnFrmConsulta* segundo, bool parcial,
                          std::string_view /*command_text*/, bool /*incluir_joins*/,
                          const std::function<void()>& callback) {
  TnMontarJoin out;
  TnCondicaoSQL& cond = out.condicao;
  auto montar = [&](TnFrmConsulta& f) {
    for (auto& c : f.PainelFiltro()) {
      if (!c->Campo || platform::ascii::Trim(c->Texto).empty()) continue;
      const TnField& campo = *c->Campo;
      if (campo.Origem.empty()) continue;  // calculated: nothing to compare in the database
      const std::string& col = campo.Origem;
      const std::string& texto = c->Texto;
      // Read before this control adds anything, and tested again for each one, so the first
      // condition gets no leading " and ", even when it comes from the second form.
      const bool tem = !cond.Vazia();
      // A ";" or ".." anywhere makes the text a list or range, for text fields as well;
      // FilterInterval then adds the " and " itself.
      if (texto.find("..") != std::string::npos || texto.find(';') != std::string::npos) {
        cond.Acrescentar(FilterInterval(cond, col, TipoInclusaoDoCampo(campo.DataType), texto, tem));
        continue;
      }
      if (tem) cond.Acrescentar(" and ");
      if (EhTipoTexto(campo.DataType)) {
        // A text holding "%" is a pattern whatever the match mode.
        const bool like = parcial || texto.find('%') != std::string::npos;
        cond.Acrescentar("lower(" + col + ")" + (like ? " LIKE " : " = ") + cond.Parametro(db::Valor(texto)));
      } else {
        cond.Acrescentar(col + " = " + ValorParaSQL(cond, texto, campo.DataType));
      }
    }
  };
  montar(form);
  if (segundo) montar(*segundo);
  // Runs once both forms have contributed, after the condition is complete.
  if (callback) callback();
  return out;
}

void TnFrmConsulta::Pesquisar(TnFraControle* ultimo, Janela janela) {
  // Checked again in the other overload, but doing it here refuses a bad start before any filter
  // text is converted.
  ExigirInicioValido(janela.inicio);
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) throw EnErroPacote("Exception", ClassName() + ": formulário sem módulo de dados");
  dm->PrepararDataSet();
  // MatchMode1 chooses the exact match; unchecked, text fields are compared with LIKE.
  Pesquisar(ultimo, janela,
            MontarFiltro(*this, ultimo, nullptr, !MatchMode1.Checked, dm->DataSet().CommandText, true, {}));
}

// Runs a search with a ready filter: counts the matches, works out the window, loads it, and then
// gives the rows their place in the whole result. The filter stays in filtro_ after the search.
void TnFrmConsulta::Pesquisar(TnFraControle* /*ultimo*/, Janela janela, TnMontarJoin filtro) {
  ExigirInicioValido(janela.inicio);
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) throw EnErroPacote("Exception", ClassName() + ": formulário sem módulo de dados");
  dm->PrepararDataSet();
  filtro_ = std::move(filtro);
  const int64_t total = dm->QuantRegistros(filtro_.condicao, filtro_.join1, filtro_.join2, filtro_.join4,
                                           filtro_.join3, filtro_.join5);
  int64_t inicio = janela.inicio;
  int64_t quantidade = janela.quantidade;
  if (janela.do_fim) {
    // Counts back from the end: 25 matches with a length of 10 start at 15. With fewer matches
    // than the length, or no length at all, the window starts at 0.
    inicio = quantidade > 0 ? std::max<int64_t>(total - quantidade, 0) : 0;
  }
  // A start beyond the result becomes an empty window at its end, not an error.
  if (inicio > total) inicio = total;
  // Order by the key so that windows of one search never overlap.
  std::string ordem;
  for (const std::string& k : ItensLista(dm->ChavePrimaria)) {
    const TnField* f = dm->DataSet().FindField(k);
    // Calculated key fields cannot be ordered by and are left out. AbrirPaginado passes this text
    // through ValidarOrdem, so a key's Origem must be a plain column, with an alias at most.
    if (f && !f->Origem.empty()) ordem += (ordem.empty() ? "" : ", ") + f->Origem;
  }
  dm->AbrirPaginado(filtro_.condicao, ordem, filtro_.join1, filtro_.join2, filtro_.join4, filtro_.join3,
                    filtro_.join5, static_cast<int>(std::min<int64_t>(quantidade, INT32_MAX)),
                    static_cast<int>(std::min<int64_t>(inicio, INT32_MAX)));
  // The window keeps its absolute record numbers within the counted result.
  std::vector<std::vector<db::Valor>> rows;
  TnClientDataSet& ds = dm->DataSet();
  // The rows are copied out first because Carregar replaces the ones being read. The second load
  // is needed since AbrirPaginado did not know the total.
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::vector<db::Valor> row;
    for (int i = 0; i < ds.FieldCount(); ++i) row.push_back(ds.ValorAtual(i));
    rows.push_back(std::move(row));
  }
  ds.Carregar(std::move(rows), inicio, total);
}

// Creates one control per dataset field, in field order, visible or not. Each control points into
// the module's dataset, so the controls must not be used after the module is gone.
void TnFrmVisDataSet::Preparar() {
  Controles.clear();
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) return;
  dm->PrepararDataSet();
  TnClientDataSet& ds = dm->DataSet();
  for (int i = 0; i < ds.FieldCount(); ++i) {
    TnField& f = ds.Fields(i);
    std::unique_ptr<TnFraControle> c;
    if (f.Definicao.tipo_controle == TnTipoControle::ntcLinkEdit) c = std::make_unique<TnFraCtrlLinkEdit>();
    else c = std::make_unique<TnFraControle>();
    c->NomeCampo = f.FieldName;
    c->Campo = &f;
    Controles.push_back(std::move(c));
  }
}

// Refreshes the text shown beside each link control, by looking up the current record's key in
// another data module. The old text is cleared first, so a null key or a missing record does not
// leave the previous record's description behind.
void TnFrmVisDataSet::AtualizarDescricoes() {
  TnDMClientDataSet* dm = ModuloDados(*this);
  for (auto& c : Controles) {
    auto* link = dynamic_cast<TnFraCtrlLinkEdit*>(c.get());
    if (!link || !link->Campo) continue;
    link->Descricao.clear();
    const TnDefinicaoCampo& def = link->Campo->Definicao;
    if (!dm || link->Campo->IsNull() || def.link_lookup_dataset_nome.empty() || def.link_lookup_result_field.empty())
      continue;
    // The own key fields give the look-up's key values; the field alone when
    // the definition names none.
    std::vector<std::string> proprios = ItensLista(def.link_key_fields);
    if (proprios.empty()) proprios.push_back(link->Campo->FieldName);
    std::vector<db::Valor> valores;
    bool completo = true;
    for (const std::string& nome : proprios) {
      const TnField& f = dm->DataSet().FieldByName(nome);
      // Localizar would turn a null into "is null" and could match an unrelated record, so a
      // partly filled key looks up nothing.
      if (f.IsNull()) completo = false;
      valores.push_back(f.Value());
    }
    if (!completo) continue;
    // The look-up module is created for this one control and freed at the end of the pass. An
    // unknown module name throws from CriarDM.
    TnDMPtr lookup = CriarDM(def.link_lookup_dataset_nome, nullptr, {});
    auto* cds = dynamic_cast<TnDMClientDataSet*>(lookup.get());
    if (!cds) continue;
    // Without look-up key names, the linked field's own name is used. The names pair with the
    // values by position, so both lists must have the same length or Localizar throws.
    const std::string chaves = def.link_lookup_key_fields.empty() ? link->Campo->FieldName : def.link_lookup_key_fields;
    if (auto v = cds->Localizar(chaves, valores, def.link_lookup_result_field)) link->Descricao = v->AsString();
  }
}

// Builds the controls from a parameter list instead of a dataset. Each visible item gets a field
// in campos_ to carry its type and label, while the text being edited sits in the control.
void TnFrmVisPower::Preparar() {
  Controles.clear();
  auto* dm = dynamic_cast<TnDMPower*>(DM());
  TnpqPowerParam* params = dm ? dm->Parametros() : nullptr;
  if (!params) return;
  std::string separador;
  for (auto& item : params->Itens) {
    if (!item->Visible) continue;
    const std::string grupo(platform::ascii::Trim(item->Separador));
    // A heading appears only when the group changes. Items with groups A, none, A, B get two
    // headings, and the item without a group stays under the first A.
    if (!grupo.empty() && grupo != separador) {
      auto sep = std::make_unique<TnFraGrupoSeparador>();
      sep->Texto = grupo;
      Controles.push_back(std::move(sep));
      separador = grupo;
    }
    TnField campo;
    campo.FieldName = item->Name;
    campo.DisplayLabel = item->DisplayLabel;
    campo.DataType = item->DataType;
    campo.DisplayWidth = item->DisplayWidth;
    campo.Required = item->Required;
    campo.Visible = item->Visible;
    campo.Definicao = item->Definicao;
    if (campo.Definicao.nomes_valores.empty()) {
      // The option list: one "name=value" per line.
      for (std::string_view linha : Dividir(item->Opcoes, '\n')) {
        linha = platform::ascii::Trim(linha);
        if (linha.empty()) continue;
        const size_t eq = linha.find('=');
        // "1=Sim" gives the name "1" and the value "Sim". Only the first "=" splits, and a line
        // without one serves as both name and value.
        const std::string_view nome = linha.substr(0, eq);
        const std::string_view valor = eq == std::string_view::npos ? linha : linha.substr(eq + 1);
        campo.Definicao.nomes_valores.push_back({std::string(nome), std::string(valor)});
      }
    }
    TnField& f = campos_.AdicionarCampo(std::move(campo));
    std::unique_ptr<TnFraControle> c;
    if (f.Definicao.tipo_controle == TnTipoControle::ntcLinkEdit) c = std::make_unique<TnFraCtrlLinkEdit>();
    else c = std::make_unique<TnFraControle>();
    c->NomeCampo = item->ComponentName.empty() ? item->Name : item->ComponentName;
    c->Texto = item->Texto;
    c->Campo = &f;
    // A plain pointer to the item, which the parameter list owns; the list must outlive the
    // controls.
    c->Parametro = item.get();
    Controles.push_back(std::move(c));
  }
}

void TnFrmConGrid::SelecionarColuna(int field_index) {
  TnDMClientDataSet* dm = ModuloDados(*this);
  if (!dm) throw EnErroPacote("Exception", ClassName() + ": formulário sem módulo de dados");
  dm->DataSet().Fields(field_index);  // range check before the state changes
  // The first choice of a column sorts it descending, and choosing the same one again reverses the
  // direction.
  descendente_ = field_index == coluna_ ? !descendente_ : true;
  coluna_ = field_index;
  dm->DataSet().Ordenar(field_index, descendente_);
}

// Prepares binary data for binding. SQLite takes the bytes as they are; for other drivers they
// become "\x" followed by two hex digits per byte, so the bytes 1 and 171 give "\x01ab".
db::Valor ValorBinario(std::string_view bytes, db::DriverBanco driver) {
  if (driver == db::DriverBanco::kSqlite) return db::Valor(std::string(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  // Reading as unsigned char matters: a negative char would shift to a negative index into the
  // digit table.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return db::Valor(std::move(out));
}

// ---- Opening actions --------------------------------------------------------------

namespace {

struct Fabricas {
  platform::Mutex mu;
  std::map<std::string, TnFabricaObjeto, std::less<>> por_nome GUARDED_BY(mu);  // lower-cased name
};

Fabricas& TodasFabricas() {
  // Created on first use, so registrations made during static initialisation work in any order,
  // and never freed, so it also outlasts other static objects.
  static Fabricas* f = new Fabricas();
  return *f;
}

std::optional<TnFabricaObjeto> Fabrica(std::string_view nome) {
  Fabricas& f = TodasFabricas();
  platform::MutexLock lock(f.mu);
  auto it = f.por_nome.find(platform::ascii::ToLower(nome));
  if (it == f.por_nome.end()) return std::nullopt;
  // Returns a copy, so the lock is released before the factory runs. A factory may therefore look
  // up or register others without blocking on itself.
  return it->second;
}

// An action without a class lends its name, minus the "act" prefix: "actClientes" gives
// "Clientes", for which ShowForm then also tries "TClientes".
std::string ClasseDaAction(const TnAction& action) {
  if (action.classe) return std::string(action.classe->ClassName());
  std::string_view nome = action.Name();
  if (platform::ascii::IStartsWith(nome, "act")) nome.remove_prefix(3);
  return std::string(nome);
}

}  // namespace

// Names are stored in lower case, so look-ups ignore case, and registering a name again replaces
// the earlier factory.
void RegistrarFabrica(std::string classe, TnFabricaObjeto fabrica) {
  Fabricas& f = TodasFabricas();
  platform::MutexLock lock(f.mu);
  f.por_nome[platform::ascii::ToLower(classe)] = std::move(fabrica);
}

// Creates the form for an action and returns it prepared, owned by the caller. A registered form
// factory is preferred; a class with only a data module gets a plain form that owns the module.
TnFormPtr ShowForm(TnAction& action, std::string_view /*caller_class*/, TnFormStyle /*style*/) {
  const std::string classe = ClasseDaAction(action);
  std::optional<TnFabricaObjeto> fab = Fabrica(classe);
  if (!fab && !platform::ascii::IStartsWith(classe, "T")) fab = Fabrica("T" + classe);
  if (!fab || (!fab->form && !fab->dm))
    throw EnErroPacote("Exception", "A classe " + classe + " não tem formulário nem módulo de dados");
  TnFormPtr form;
  if (fab->form) {
    form = fab->form();
  } else {
    TnDMPtr dm = fab->dm();
    // The pointer is kept because ownership moves to the form on the way, and the module is still
    // needed after that.
    TnDM* raw = dm.get();
    form = std::make_unique<TnForm>("TnFrmDM");
    form->SetDMProprio(std::move(dm));
    // Called after SetDMProprio, so the module is already tied to the outer form when it creates
    // its own.
    if (raw->TemFormProprio()) raw->CriarFormProprio();
  }
  // A caption set by the factory wins over the action's. Preparar comes last, when the module and
  // caption are in place.
  if (form->Caption.empty()) form->Caption = action.caption;
  form->Preparar();
  return form;
}

// Creates a data module by name, trying again with a leading "T" when the name is unknown or has
// only a form. It throws when neither fits, so the result needs no test for a missing factory; the
// caller owns it.
TnDMPtr CriarDM(std::string_view nome, TnAction* /*action*/, std::string_view /*texto*/) {
  std::optional<TnFabricaObjeto> fab = Fabrica(nome);
  if (!fab || !fab->dm) fab = Fabrica("T" + std::string(nome));
  if (!fab || !fab->dm)
    throw EnErroPacote("Exception", "Módulo de dados " + std::string(nome) + " não encontrado");
  return fab->dm();
}

// Unlike CriarDM, this answers null for a name that is unknown, has no form, or whose form is no
// TnFrmConsulta, and it does not retry with "T". Callers must test the result.
TnFormPtr CriarFormConsulta(std::string_view nome) {
  std::optional<TnFabricaObjeto> fab = Fabrica(nome);
  if (!fab || !fab->form) return nullptr;
  TnFormPtr form = fab->form();
  if (!dynamic_cast<TnFrmConsulta*>(form.get())) return nullptr;
  form->Preparar();
  return form;
}

// ---- Parameter lists ---------------------------------------------------------------

TnpqPowerParam::TnpqPowerParam(const TnpqPowerParam& other) : IgnorarValoresExternos(other.IgnorarValoresExternos) {
  Itens.reserve(other.Itens.size());
  // Each item is duplicated, so a copied list can be edited without touching the original, and
  // control pointers into the original stay with the original.
  for (const auto& i : other.Itens) Itens.push_back(std::make_unique<TnpqParamItem>(*i));
}

TnpqPowerParam& TnpqPowerParam::operator=(const TnpqPowerParam& other) {
  if (this != &other) *this = TnpqPowerParam(other);
  return *this;
}

// Changes the text of an existing item and leaves its other settings alone. An unknown name is
// added as a new item with just its name and text, everything else at its default.
void TnpqPowerParam::Set(std::string_view nome, std::string valor) {
  if (TnpqParamItem* item = PorNome(nome)) {
    item->Texto = std::move(valor);
    return;
  }
  TnpqParamItem novo;
  novo.Name = std::string(nome);
  novo.ComponentName = novo.Name;
  novo.Texto = std::move(valor);
  Adicionar(std::move(novo));
}

// An item whose text is empty is returned as empty text; nullopt means that no item has the name.
std::optional<std::string> TnpqPowerParam::Get(std::string_view nome) const {
  for (const auto& i : Itens) {
    if (platform::ascii::IEquals(i->Name, nome)) return i->Texto;
  }
  return std::nullopt;
}

std::string TnpqPowerParam::GetOr(std::string_view nome, std::string_view padrao) const {
  std::optional<std::string> v = Get(nome);
  // The default replaces only a missing item. One that is present but empty yields its empty text.
  return v ? std::move(*v) : std::string(padrao);
}

}  // namespace product
