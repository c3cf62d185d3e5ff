/*
 * Looks up header fields, decodes query strings, percent-encodes text and builds the JSON error
 * body. ParseQuery cuts the raw text at '&' and '=' first and only then hands each piece to
 * UrlDecode, so an escaped separator such as %26 stays inside its value. UrlEncode chooses which
 * bytes to keep, while PercentEncode does the writing.
 */
#include "platform/rest/http_types.h"

#include "platform/os/ascii.h"
#include "platform/rest/json.h"

namespace platform::rest {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into `fields` and must not outlive it. A field with an empty value looks the
// same as an absent one here; HasHeader tells them apart.
std::string_view FindHeader(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& f : fields) {
    if (ascii::IEquals(f.name, name)) return f.value;
  }
  return {};
}

bool HasHeader(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& f : fields) {
    if (ascii::IEquals(f.name, name)) return true;
  }
  return false;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, a '+', which goes straight to the output and so is not
      // turned into a blank.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xE7 would be negative and index kHex out of bounds; unsigned, it
    // gives 14 and 7, hence "%E7".
    auto u = static_cast<unsigned char>(c);
    if (keep(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  return PercentEncode(text, [](unsigned char u) {
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
           u == '.' || u == '_' || u == '~';
  });
}

UrlParams ParseQuery(std::string_view query) {
  UrlParams params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // npos + 1 wraps to 0, so without this test the last item would be cut again forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(UrlDecode(item), std::string());
    } else {
      params.emplace_back(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
    }
  }
  return params;
}

std::string ErrorBody(int status, std::string_view message) {
  std::string body = "{\"errorCode\":";
  body += std::to_string(status);
  body += ",\"errorText\":\"";
  // Messages quote what the request held, bytes that are not UTF-8 too.
  json::AppendEscaped(body, message);
  body += "\"}";
  return body;
}

}  // namespace platform::rest
