/*
 * Finds where quoted texts and comments lie in SQL, so that parameter rewriting and script
 * splitting act only on the code between them. Both routines walk the text from left to right and
 * ask SkipOpaque at each position: a larger index means a stretch to pass over whole, the same
 * index means an ordinary character to examine. No state outlives a call. The number formatter at
 * the end stands apart from that scan.
 */
#include "platform/db/db_driver.h"

#include <charconv>
#include <cmath>

#include "platform/os/ascii.h"

namespace platform::db::internal {
namespace {

bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// When a quoted text or a comment starts at `i`, the index just past its end
// (the end of `s` when it is not closed); otherwise `i`.
size_t SkipOpaque(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char c = s[i];
  // A '$' may belong to an identifier, so in a$b$c no dollar quote opens. This looks back at s[i -
  // 1], so `s` must be the text from its start, not a suffix cut at `i`.
  const bool after_ident = i > 0 && IsIdentChar(s[i - 1]);
  if (c == '\'') {
    // E'...' takes backslash escapes; the E must stand alone.
    const bool escapes =
        i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !(i > 1 && IsIdentChar(s[i - 2]));
    size_t j = i + 1;
    while (j < n) {
      if (escapes && s[j] == '\\') {
        // A backslash at the very end takes j past n; the loop then stops and n is returned, never
        // j.
        j += 2;
      } else if (s[j] == '\'') {
        if (j + 1 < n && s[j + 1] == '\'') {
          j += 2;
        } else {
          return j + 1;
        }
      } else {
        ++j;
      }
    }
    return n;
  }
  if (c == '"') {
    size_t j = i + 1;
    while (j < n) {
      if (s[j] == '"') {
        if (j + 1 < n && s[j + 1] == '"') {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return n;
  }
  if (c == '-' && i + 1 < n && s[i + 1] == '-') {
    const size_t eol = s.find('\n', i);
    return eol == std::string_view::npos ? n : eol + 1;
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    // PostgreSQL nests block comments.
    int depth = 0;
    size_t j = i;
    while (j < n) {
      if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
        ++depth;
        j += 2;
      } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
        j += 2;
        if (--depth == 0) return j;
      } else {
        ++j;
      }
    }
    return n;
  }
  if (c == '$' && !after_ident) {
    // $tag$ ... $tag$, the tag empty or an identifier (so "$1" is no quote).
    size_t j = i + 1;
    if (j < n && IsIdentStart(s[j])) {
      while (j < n && IsIdentChar(s[j]) && s[j] != '$') ++j;
    }
    if (j < n && s[j] == '$') {
      const std::string_view tag = s.substr(i, j - i + 1);
      // For "$a$x$a$" at i = 0, j is 2 and the tag "$a$"; the search from 3 finds it at 4, giving
      // 7.
      const size_t end = s.find(tag, j + 1);
      return end == std::string_view::npos ? n : end + tag.size();
    }
  }
  return i;
}

}  // namespace

ComandoReescrito ReescreverParametros(std::string_view sql, EstiloMarcador estilo) {
  ComandoReescrito out;
  out.texto.reserve(sql.size() + 8);
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const size_t skip = SkipOpaque(sql, i);
    if (skip != i) {
      out.texto.append(sql.substr(i, skip - i));
      i = skip;
      continue;
    }
    const char c = sql[i];
    // The pair is consumed together; otherwise the second colon of x::int would start a parameter
    // named int.
    if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      out.texto.append("::");
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < n && IsIdentStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
      const std::string_view name = sql.substr(i + 1, j - i - 1);
      // The position in `nomes` gives the marker, counted from 1: ":id, :nome, :id" becomes "$1,
      // $2, $1" with two names.
      size_t index = 0;
      while (index < out.nomes.size() && !ascii::IEquals(out.nomes[index], name)) ++index;
      if (index == out.nomes.size()) out.nomes.emplace_back(name);
      out.texto.push_back(estilo == EstiloMarcador::kPostgres ? '$' : '?');
      out.texto.append(std::to_string(index + 1));
      i = j;
      continue;
    }
    out.texto.push_back(c);
    ++i;
  }
  return out;
}

std::vector<std::string> DividirScript(std::string_view script) {
  std::vector<std::string> out;
  auto push = [&](std::string_view piece) {
    // A piece of comments and blanks alone is no statement.
    bool has_code = false;
    size_t k = 0;
    while (k < piece.size()) {
      const size_t skip = SkipOpaque(piece, k);
      const bool comment = skip != k && (piece[k] == '-' || piece[k] == '/');
      // A quoted text counts as code, unlike a comment.
      if (skip != k && !comment) {
        has_code = true;
        break;
      }
      if (skip != k) {
        k = skip;
        continue;
      }
      if (ascii::kBlanks.find(piece[k]) == std::string_view::npos) {
        has_code = true;
        break;
      }
      ++k;
    }
    if (has_code) out.emplace_back(ascii::Trim(piece));
  };
  size_t start = 0;
  size_t i = 0;
  while (i < script.size()) {
    const size_t skip = SkipOpaque(script, i);
    if (skip != i) {
      i = skip;
      continue;
    }
    if (script[i] == ';') {
      push(script.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  // The last statement needs no ";"; blanks left after a final one are dropped by push.
  push(script.substr(start));
  return out;
}

std::string RealParaTexto(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // r.ec needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace platform::db::internal
