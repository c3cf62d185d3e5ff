// Plain request and answer records shared by the REST server and client.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::rest {

// The content types the services answer with.
inline constexpr std::string_view kContentTypeJson = "application/json; charset=UTF-8";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=UTF-8";

struct HeaderField {
  std::string name;
  std::string value;
};
using HeaderFields = std::vector<HeaderField>;

// Value of the first field named `name` (ASCII case ignored); empty when absent.
std::string_view FindHeader(const HeaderFields& fields, std::string_view name);
bool HasHeader(const HeaderFields& fields, std::string_view name);

// Decoded URL parameters in the order they were sent; names are kept as sent.
using UrlParams = std::vector<std::pair<std::string, std::string>>;

// Splits a raw query ("a=1&b=x%20y") into decoded parameters ('+' reads as blank).
UrlParams ParseQuery(std::string_view query);
// Percent-decoding of a URL component ('+' reads as blank); bad escapes are kept.
std::string UrlDecode(std::string_view text);
// Percent-encoding of one query value or path segment (RFC 3986 unreserved kept).
std::string UrlEncode(std::string_view text);
// Percent-encoding of every byte for which `keep` answers false.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

struct Request {
  std::string method;          // "GET", "POST", ... as received
  std::string url;             // the target as received: path with query
  std::string path;            // url without the query, not decoded
  std::string query;           // text after '?', not decoded; empty when none
  HeaderFields headers;
  std::string body;
  std::string remote_address;  // peer IP, or "unix" for the Unix-socket listener
  UrlParams params;            // ParseQuery(query)
};

struct Response {
  int status = 200;
  std::string content_type{kContentTypeText};
  HeaderFields headers;                   // extra header fields
  std::vector<std::string> raw_header_lines;  // extra lines written as they stand
  std::string body;
};

// An exception that carries the HTTP status its error answer must have.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A required input is missing or not of the expected form (answers 400).
class InputError : public HttpError {
 public:
  explicit InputError(const std::string& message) : HttpError(400, message) {}
};

// The error answer body: {"errorCode":<status>,"errorText":"<message>"}, valid
// UTF-8 whatever the message holds (json::EscaparJSON).
std::string ErrorBody(int status, std::string_view message);

}  // namespace platform::rest
