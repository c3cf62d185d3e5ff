// String cipher, MD5 text and Base64 over OpenSSL 3.
//
// DESIGN
// Installation secret: the value of [Cripto] SegredoInstalacao in the settings
// INI (at least 16 characters; every program and machine of an installation
// shares it; read once per process and program folder, so a change takes effect
// at the next start). When the key is absent or empty, 32 random bytes in the
// key file "Orvane.chave" of the program folder (mode 0600) serve instead; the
// first process to need it writes it under a temporary name and links it into
// place, so racing processes all end up reading the same complete file.
//
// Keys: HKDF-SHA256 of the secret, info "vemo-cripto:" + key name, 64 bytes
// (AES-256-SIV takes two 256-bit keys). Derived keys are cached per name.
//
// Cipher text: URL-safe Base64 without padding of tag (16 bytes) || the SIV
// encipherment of a format byte (1) followed by the text. The format byte gives
// the empty text a real authenticated cipher text (OpenSSL's SIV refuses an
// empty message) and leaves room for another format later.
#include "platform/cipher/cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "platform/os/file_io.h"
#include "platform/os/ini_file.h"
#include "platform/os/mutex.h"
#include "platform/os/program_paths.h"
#include "platform/rest/logging.h"
#include "platform/settings/settings.h"

namespace platform::cipher {
namespace {

constexpr std::string_view kKeyFileName = "Orvane.chave";
constexpr size_t kKeyFileSize = 32;
constexpr size_t kMinSecretSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kDerivedKeySize = 64;
constexpr unsigned char kFormatV1 = 0x01;
constexpr std::string_view kLogInstance = "Cripto";

using DerivedKey = std::array<unsigned char, kDerivedKeySize>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// ---------------------------------------------------------------------------
// Base64 over OpenSSL's block coder, with the checks it leaves out.

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool InStdAlphabet(char c) { return c != '\0' && kStdAlphabet.find(c) != std::string_view::npos; }

std::string EncodeStd(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX / 4 * 3)) throw CipherError("Base64: input too large");
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// `text`: padded standard Base64 without line breaks.
std::string DecodeStd(std::string_view text) {
  if (text.size() % 4 != 0) throw CipherError("Base64: length is not a multiple of 4");
  if (text.size() > static_cast<size_t>(INT_MAX)) throw CipherError("Base64: input too large");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (!InStdAlphabet(text[i])) throw CipherError("Base64: invalid character at position " + std::to_string(i));
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw CipherError("Base64: invalid text");
  out.resize(static_cast<size_t>(n) - pad);
  // One encoding per byte string: bits beyond the data must be zero, or a
  // changed character would decode to the same bytes.
  if (EncodeStd(out) != text) throw CipherError("Base64: non-canonical text");
  return out;
}

// ---------------------------------------------------------------------------
// Installation secret and derived keys.

std::string ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open key file " + path);
  std::string data(kKeyFileSize + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read key file " + path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != kKeyFileSize) {
    OPENSSL_cleanse(data.data(), data.size());
    throw CipherError("key file " + path + " is damaged: " +
                      (got > kKeyFileSize ? std::string("longer than ") : std::to_string(got) + " bytes instead of ") +
                      std::to_string(kKeyFileSize) + " bytes");
  }
  data.resize(kKeyFileSize);
  return data;
}

// Creates the key file unless it exists. Returns true when this call made it.
bool CreateKeyFile(const std::string& path) {
  std::array<char, kKeyFileSize> key{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    throw std::system_error(EIO, std::generic_category(), "cannot create key file " + path);
  }
  bool made = false;
  int err = 0;
  try {
    // Racing processes all end up reading the one complete file that was linked first.
    made = os::CreateFileExclusive(path, std::string_view(key.data(), key.size()), 0600);
  } catch (const std::system_error& e) {
    err = e.code().value();
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot create key file " + path);
  return made;
}

std::string LoadSecret(const std::string& folder) {
  std::string ini_path = settings::SettingsIniPath();
  std::string secret;
  try {
    secret = os::IniFile::Load(ini_path).ReadString(settings::kCipherSection, settings::kCipherSecretKey);
  } catch (const std::exception& e) {
    throw CipherError(std::string("cannot read the installation secret: ") + e.what());
  }
  if (!secret.empty()) {
    if (secret.size() < kMinSecretSize) {
      throw CipherError("installation secret [" + std::string(settings::kCipherSection) + "] " + std::string(settings::kCipherSecretKey) +
                        " in " + ini_path + " is too short (" + std::to_string(secret.size()) +
                        " characters, at least " + std::to_string(kMinSecretSize) + ")");
    }
    AvisarSegredoExposto();
    return secret;
  }
  std::string key_path = folder + std::string(kKeyFileName);
  try {
    struct stat st {};
    bool made = false;
    if (::stat(key_path.c_str(), &st) != 0) made = CreateKeyFile(key_path);
    std::string key = ReadKeyFile(key_path);
    log::Format(log::kWarning, kLogInstance,
                "installation secret [{}] {} absent from {}; {} key file {}: texts enciphered here cannot be "
                "read by other machines or program folders",
                settings::kCipherSection, settings::kCipherSecretKey, ini_path, made ? "created" : "using", key_path);
    AvisarSegredoExposto();
    return key;
  } catch (const std::system_error& e) {
    throw CipherError(e.what());
  }
}

// Group or others may read it; false when it does not exist.
bool LegivelPorOutros(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

DerivedKey DeriveKey(const std::string& secret, std::string_view key_name) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw CipherError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) throw CipherError("HKDF context allocation failed");
  std::string info = "vemo-cripto:" + std::string(key_name);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  DerivedKey key{};
  if (EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) != 1) throw CipherError("key derivation failed");
  return key;
}

// The keys of the current program folder's installation.
class KeyStore {
 public:
  static KeyStore& Instance() {
    static KeyStore* store = new KeyStore();  // leaked: may be used during exit
    return *store;
  }

  // Safe for concurrent use.
  DerivedKey Get(std::string_view key_name) {
    std::string folder = os::ProgramFolder();
    MutexLock lock(mu_);
    if (folder != folder_ || secret_.empty()) {
      ForgetLocked();
      secret_ = LoadSecret(folder);
      folder_ = folder;
    }
    auto it = keys_.find(key_name);
    if (it == keys_.end()) it = keys_.emplace(std::string(key_name), DeriveKey(secret_, key_name)).first;
    return it->second;
  }

 private:
  void ForgetLocked() REQUIRES(mu_) {
    OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_.clear();
    for (auto& [name, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
    keys_.clear();
    folder_.clear();
  }

  Mutex mu_;
  std::string folder_ GUARDED_BY(mu_);
  std::string secret_ GUARDED_BY(mu_);
  std::map<std::string, DerivedKey, std::less<>> keys_ GUARDED_BY(mu_);
};

const EVP_CIPHER* Siv() {
  // Fetched once; an EVP_CIPHER may be shared between threads.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr);
  if (cipher == nullptr) throw CipherError("AES-256-SIV is not available");
  return cipher;
}

std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> NewCtx() {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CipherError("cipher context allocation failed");
  return ctx;
}

// Wipes a derived key copy when it leaves scope.
struct KeyGuard {
  DerivedKey key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::string Cripto(std::string_view plain, std::string_view key_name) {
  if (plain.size() >= static_cast<size_t>(INT_MAX) / 2) throw CipherError("Cripto: text too large");
  KeyGuard k{KeyStore::Instance().Get(key_name)};
  std::string message;
  message.reserve(plain.size() + 1);
  message.push_back(static_cast<char>(kFormatV1));
  message.append(plain);

  std::string out(kTagSize + message.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto ctx = NewCtx();
  int len = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), Siv(), k.key.data(), nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kTagSize, &len, reinterpret_cast<const unsigned char*>(message.data()),
                        static_cast<int>(message.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kTagSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), o) != 1) {
    OPENSSL_cleanse(message.data(), message.size());
    throw CipherError("Cripto: encipherment failed");
  }
  OPENSSL_cleanse(message.data(), message.size());
  return Base64UrlEncode(out);
}

std::string DeCripto(std::string_view cipher, std::string_view key_name) {
  constexpr const char* kRefused = "DeCripto: not a cipher text of this key";
  std::string raw;
  try {
    raw = Base64UrlDecode(cipher);
  } catch (const CipherError&) {
    throw CipherError(kRefused);
  }
  if (raw.size() < kTagSize + 1) throw CipherError(kRefused);
  KeyGuard k{KeyStore::Instance().Get(key_name)};
  auto* r = reinterpret_cast<unsigned char*>(raw.data());
  size_t body = raw.size() - kTagSize;
  std::string message(body, '\0');
  auto* m = reinterpret_cast<unsigned char*>(message.data());
  auto ctx = NewCtx();
  int len = 0;
  int fin = 0;
  bool ok = EVP_DecryptInit_ex2(ctx.get(), Siv(), k.key.data(), nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), r) == 1 &&
            EVP_DecryptUpdate(ctx.get(), m, &len, r + kTagSize, static_cast<int>(body)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), m + len, &fin) == 1 && static_cast<size_t>(len + fin) == body &&
            m[0] == kFormatV1;
  if (!ok) {
    OPENSSL_cleanse(message.data(), message.size());
    throw CipherError(kRefused);
  }
  return message.substr(1);
}

namespace {
std::string HexDigest(std::string_view text, const EVP_MD* md, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr) != 1) {
    throw CipherError(std::string(name) + " is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}
}  // namespace

std::string GerarMD5Str(std::string_view text) { return HexDigest(text, EVP_md5(), "MD5"); }

std::string Sha256Hex(std::string_view text) { return HexDigest(text, EVP_sha256(), "SHA-256"); }

std::string Base64Encode(std::string_view bytes) { return EncodeStd(bytes); }

std::string Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  return DecodeStd(clean);
}

std::string Base64DecodeOrEmpty(std::string_view text) {
  try {
    return Base64Decode(text);
  } catch (const CipherError&) {
    return {};
  }
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string s = EncodeStd(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) throw CipherError("Base64: invalid length");
  std::string s;
  s.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') {
      throw CipherError("Base64: invalid character at position " + std::to_string(i));
    }
    s.push_back(c);
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return DecodeStd(s);
}

std::string SegredoExposto() {
  try {
    const std::string ini_path = settings::SettingsIniPath();
    std::error_code ec;
    if (std::filesystem::is_regular_file(ini_path, ec) &&
        !os::IniFile::Load(ini_path).ReadString(settings::kCipherSection, settings::kCipherSecretKey).empty()) {
      return LegivelPorOutros(ini_path) ? ini_path : std::string();
    }
    const std::string key_path = os::ProgramFolder() + std::string(kKeyFileName);
    return LegivelPorOutros(key_path) ? key_path : std::string();
  } catch (const std::exception&) {
    return {};  // an unreadable INI is reported where the secret is read
  }
}

void AvisarSegredoExposto() {
  // Leaked: a late log line at exit may still get here.
  static auto* mu = new Mutex();
  static auto* avisados = new std::set<std::string>();  // under *mu
  const std::string path = SegredoExposto();
  if (path.empty()) return;
  {
    MutexLock lock(*mu);
    if (!avisados->insert(path).second) return;
  }
  // At error level: the default levels drop warnings, and this one must be seen.
  log::Format(log::kError, kLogInstance,
              "warning: {} holds the installation secret and other users can read it: enciphered passwords on command lines "
              "can then be read in the clear; it should have mode 0600 in a private folder",
              path);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::cipher
