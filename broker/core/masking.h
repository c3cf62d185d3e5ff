// Masking of secrets in texts that reach journals, reports and logs.
//
//   LimparSenhas(body)    the text without password values
//   LimparSenhasDeUrl(t)  the text without the passwords of its URLs
//   LimparToken(params)   the first 1000 characters with token values hidden
//   LimparUrl(url)        both: what a logged URL or query goes through
//
// All run in time linear in the text's length (LimparToken reads at most its
// first 1000 characters), so they may be applied to every request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace broker::core {

inline constexpr size_t kLimiteLimparToken = 1000;
inline constexpr std::string_view kTokenOculto = "hiddentoken";

// The text without password values. Empty when the text holds "plainpassword:"
// in any letter case. Otherwise, for each marker pair below, in this order, the
// text between the first start marker and the next end marker of the given text
// is removed from the result wherever it occurs (nothing when no end marker
// follows: "Usuario ou Senha invalidos" stays whole):
//   "Senha:\"" .. "\"", "Password=" .. CR, "Password=" .. "\"", "Senha" .. ",",
//   "plainpassword" .. ",", "Password" .. ","
// Besides those, the value of every member or parameter whose name holds
// "senha" or "password" in any letter case is removed where it stands: JSON
// members wherever they are in the object (also the last one and inside an
// escaped JSON text), "name=value" and "name: value" items. A JSON string keeps
// its quotes and a bare JSON value becomes "". An item's value runs to the
// separator of the list it stands in, as the separator before its name tells:
// a line ("Password=a&b;c" up to the line break), a connection text (";"), a
// query ("&"), a tab-separated list. Without such a separator, a "name=value"
// item ends at any of them and a "name: value" item at "," or a line break.
// The value may hold an escaped quote of the JSON string around it. Where a
// marker pair's part overlaps such a value and runs further, the value runs to
// the part's end, so the pair never leaves a piece of it behind. Last, the
// passwords of the URLs left go, as LimparSenhasDeUrl removes them. Safe for
// concurrent use.
std::string LimparSenhas(std::string_view texto);
// The first `n` characters of LimparSenhas(texto): masked before the cut, so a
// cut never leaves part of a secret behind. Safe for concurrent use.
std::string LimparSenhasPrimeiros(std::string_view texto, size_t n);

// The text without the password of any URL's user-info: every
// "scheme://user:password@host" becomes "scheme://user:@host" (scheme, user,
// host and the rest stay), wherever it stands: alone, in a ";"-separated list,
// a command line, a JSON string or a query. The authority runs from "://" to
// the first "/", "?", "#", white space, double quote, backslash, "<" or ">";
// its user-info ends at its
// last "@" and the password starts after the user-info's first ":" (both may
// be percent-encoded). A user without a password and an "@" after the
// authority (in a path or a query) change nothing. Safe for concurrent use.
std::string LimparSenhasDeUrl(std::string_view texto);

// The first kLimiteLimparToken characters of the text with the value of every
// "token=", "access_token=", "tokenapi=" and "_tokenapi=" parameter replaced by
// "hiddentoken" wherever that value occurs. A parameter counts after "&", after
// "?", at the start of the text or after a blank, with its name in any letter
// case; its value runs to the next white space or the end (an API token's value
// also to the next "&"). Never throws: on failure it logs and
// answers the cut text. Safe for concurrent use.
std::string LimparToken(std::string_view texto);
// The same over the first `limite` characters (a request line logged whole).
std::string LimparToken(std::string_view texto, size_t limite);

// A URL, query or parameter text as logs and journals show it: the whole
// masking, LimparToken(LimparSenhas(texto)). Safe for concurrent use.
std::string LimparUrl(std::string_view texto);
// LimparUrl without the cut: the whole text with passwords and tokens hidden.
std::string LimparUrlInteira(std::string_view texto);

}  // namespace broker::core
