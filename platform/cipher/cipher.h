// The packages' string cipher (Cripto/DeCripto), MD5 text and Base64.
//
// Cripto is deterministic authenticated encryption (AES-256-SIV): the same text
// under the same key always gives the same cipher text, so callers may encipher a
// value and compare or look it up. The output is URL-safe Base64 without padding
// or line breaks (tokens travel in URLs). Each key name selects a key derived
// with HKDF-SHA256 from the installation secret (settings.h); when that setting
// is absent a 0600 key file is created once in the program folder.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::cipher {

// Key names of the call sites.
inline constexpr std::string_view kChaveInstalacao = "instalacao";
inline constexpr std::string_view kChaveSessao = "sessao";

class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Safe for concurrent use.
std::string Cripto(std::string_view plain, std::string_view key_name = kChaveInstalacao);
// Throws CipherError when the text is not a cipher text of this key (tampered,
// truncated, another key or installation).
std::string DeCripto(std::string_view cipher, std::string_view key_name = kChaveInstalacao);

// The file of the current program folder that holds the installation secret
// when users other than its owner may read it (group or others have read
// permission): the settings INI when it holds the secret, else the key file.
// Empty when the secret is private or neither file exists. Never throws.
std::string SegredoExposto();
// Logs a warning naming SegredoExposto(), once per file and process:
// enciphered credentials on command lines are safe only while other users
// cannot read the secret. Programs call it at start. Never throws.
void AvisarSegredoExposto();

// Lower-case hexadecimal MD5 of the bytes of `text`.
std::string GerarMD5Str(std::string_view text);
// Lower-case hexadecimal SHA-256 of the bytes of `text`: where two texts must
// never share a digest, even when an outsider picks them.
std::string Sha256Hex(std::string_view text);

// Standard Base64 with padding, no line breaks; decoding ignores CR/LF and
// throws CipherError on invalid input.
std::string Base64Encode(std::string_view bytes);
std::string Base64Decode(std::string_view text);
// As Base64Decode, but text that is not Base64 decodes to nothing, as the
// packages' decoder does.
std::string Base64DecodeOrEmpty(std::string_view text);
// URL-safe alphabet, no padding.
std::string Base64UrlEncode(std::string_view bytes);
std::string Base64UrlDecode(std::string_view text);

// Whether two texts are equal, in time that depends only on their lengths:
// where a secret (token, password) is compared with outside text.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace platform::cipher
