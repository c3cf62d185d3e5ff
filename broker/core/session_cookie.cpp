// DESIGN
// ------
// Stateless: a cookie carries everything; nothing is kept on the server. Any
// thread may encode or decode; the only shared state is the session object's
// atomic counter and its read-only key.
//
// Seal: AES-256-GCM under the session object's key with a fresh random 96-bit
// nonce per cookie. The tag authenticates header and record, so a forged or
// altered cookie, or one sealed by another process, fails to open and answers
// -1; no separate checksum is carried. Random nonces stay safe far beyond the
// number of cookies one process issues under its key.
#include "broker/core/session_cookie.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/cipher/cipher.h"

namespace broker::core {

namespace rest = platform::rest;
using platform::os::Clock;

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kCabecalho = 12;  // session number, issued, expires
constexpr size_t kMinDecodificado = kNonce + kCabecalho + kTag;
// The former 16 + 2048-byte buffer plus nonce and tag.
constexpr size_t kMaxDecodificado = 16 + 2048 + kNonce + kTag;
// Base64 text of the largest accepted cookie; longer texts are refused unread.
constexpr size_t kMaxTexto = (kMaxDecodificado * 4 + 2) / 3;
constexpr uint32_t kNuncaExpira = 0xFFFFFFFF;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetU32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

int64_t UnixAgora(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.SystemNow().time_since_epoch()).count();
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// nonce || ciphertext || tag.
std::string Selar(const rest::MvcSession::Key& chave, const std::string& claro) {
  std::string out(kNonce + claro.size() + kTag, '\0');
  if (RAND_bytes(U(out), static_cast<int>(kNonce)) != 1) throw std::runtime_error("cookie: the random generator failed");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fim = 0;
  unsigned char* corpo = U(out) + kNonce;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), chave.data(), U(out), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), corpo, &len, U(claro), static_cast<int>(claro.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), corpo + len, &fim) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                                corpo + claro.size()) == 1;
  if (!ok) throw std::runtime_error("cookie: AES-256-GCM sealing failed");
  return out;
}

// The plain text of a sealed buffer; false when the tag does not match.
bool Abrir(const rest::MvcSession::Key& chave, std::string& selado, std::string& claro) {
  size_t n = selado.size() - kNonce - kTag;
  claro.assign(n, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fim = 0;
  unsigned char* tag = U(selado) + kNonce + n;
  return ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), chave.data(), U(selado), nullptr) == 1 &&
         EVP_DecryptUpdate(ctx.get(), U(claro), &len, U(selado) + kNonce, static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), U(claro) + len, &fim) == 1;
}

}  // namespace

// ---- Record serialisation ---------------------------------------------------

void RegistroEscritor::operator()(const std::string& texto) {
  uint64_t n = texto.size();
  do {
    auto b = static_cast<unsigned char>(n & 0x7f);
    n >>= 7;
    if (n != 0) b |= 0x80;
    bytes_.push_back(static_cast<char>(b));
  } while (n != 0);
  bytes_ += texto;
}

void RegistroEscritor::operator()(uint32_t valor) { PutU32(bytes_, valor); }
void RegistroEscritor::operator()(int32_t valor) { PutU32(bytes_, static_cast<uint32_t>(valor)); }
void RegistroEscritor::operator()(bool valor) { bytes_.push_back(valor ? '\1' : '\0'); }

std::string_view RegistroLeitor::Tomar(size_t n) {
  if (n > resto_.size()) throw std::runtime_error("record: truncated");
  std::string_view v = resto_.substr(0, n);
  resto_.remove_prefix(n);
  return v;
}

void RegistroLeitor::operator()(std::string& texto) {
  uint64_t n = 0;
  for (int desloc = 0;; desloc += 7) {
    if (desloc > 28) throw std::runtime_error("record: bad text length");
    auto b = static_cast<unsigned char>(Tomar(1)[0]);
    n |= static_cast<uint64_t>(b & 0x7f) << desloc;
    if ((b & 0x80) == 0) break;
  }
  texto = std::string(Tomar(static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX))));
}

void RegistroLeitor::operator()(uint32_t& valor) { valor = GetU32(Tomar(4)); }
void RegistroLeitor::operator()(int32_t& valor) { valor = static_cast<int32_t>(GetU32(Tomar(4))); }

void RegistroLeitor::operator()(bool& valor) {
  char c = Tomar(1)[0];
  if (c != '\0' && c != '\1') throw std::runtime_error("record: bad flag");
  valor = c == '\1';
}

// ---- Codec --------------------------------------------------------------------

std::string CodificarCookieBytes(rest::MvcSession& sessao, rest::Response* resposta, std::string_view registro,
                                 uint32_t minutos, Clock& clock) {
  if (registro.size() > kMaxRegistroCookie) throw rest::HttpError(400, std::string(kBigFatCookie));
  auto emitido = static_cast<uint32_t>(UnixAgora(clock));
  uint64_t expira = minutos == 0 ? kNuncaExpira : uint64_t{emitido} + uint64_t{minutos} * 60;
  std::string claro;
  claro.reserve(kCabecalho + registro.size());
  PutU32(claro, sessao.NextSessionNumber());
  PutU32(claro, emitido);
  // A lifetime that runs past what 32 bits hold simply never expires.
  PutU32(claro, static_cast<uint32_t>(std::min<uint64_t>(expira, kNuncaExpira)));
  claro += registro;
  std::string valor = platform::cipher::Base64UrlEncode(Selar(sessao.key(), claro));
  if (resposta != nullptr) sessao.SetCookie(*resposta, valor);
  return valor;
}

int64_t DecodificarCookieBytes(const rest::MvcSession& sessao, std::string_view cookie, std::string* registro,
                               Clock& clock) {
  try {
    if (cookie.empty() || cookie.size() > kMaxTexto) return -1;
    std::string selado;
    try {
      selado = platform::cipher::Base64UrlDecode(cookie);
    } catch (const platform::cipher::CipherError&) {
      return -1;
    }
    if (selado.size() < kMinDecodificado || selado.size() > kMaxDecodificado) return -1;
    std::string claro;
    if (!Abrir(sessao.key(), selado, claro)) return -1;
    uint32_t emitido = GetU32(std::string_view(claro).substr(4, 4));
    uint32_t expira = GetU32(std::string_view(claro).substr(8, 4));
    int64_t agora = UnixAgora(clock);
    if (expira != kNuncaExpira && int64_t{expira} < agora) return -1;
    if (registro != nullptr) registro->assign(claro, kCabecalho);
    // A clock set back since issue reads as a fresh session, never as -1.
    return std::max<int64_t>(0, (agora - int64_t{emitido}) / 60);
  } catch (...) {
    return -1;
  }
}

std::string PegarValorCookie(const rest::Request& request) {
  return rest::FindCookie(request.headers, kNomeCookie);
}

rest::MvcSession& SessaoMvcProcesso() {
  // Leaked on purpose: request threads may still read it during exit.
  static rest::MvcSession* sessao = new rest::MvcSession(std::string(kNomeCookie));
  return *sessao;
}

}  // namespace broker::core
