/*
 * Turns REST requests and answers into binary WebSocket messages and back. Going out,
 * EncodeRequest or EncodeAnswer lays the fields out as a payload, and the codec then wraps it in a
 * checksummed container and encrypts it, each step as configured. Coming in, Decode undoes those
 * steps in reverse and ParsePayload rebuilds the frames. Broken input ends in WsProtocolError
 * through Fail. The write and read halves of each layer mirror each other, so a change to one
 * needs the same change in the other.
 */
#include "platform/rest/ws_binary_codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/os/ascii.h"

namespace platform::rest {
namespace {

const std::array<uint32_t, 256>& CrcTable() {
  // Built on first use; initialisation of a local static is thread-safe, so concurrent callers
  // share one finished table.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

void PutU16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutU32(std::string& out, uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// Little-endian reads without a bounds check of their own; callers first make sure the bytes are
// there.
uint32_t GetU16(std::string_view s, size_t p) { return At(s, p) | (uint32_t{At(s, p + 1)} << 8); }
uint32_t GetU32(std::string_view s, size_t p) { return GetU16(s, p) | (GetU16(s, p + 2) << 16); }

// Folds three bytes into a 12-bit table index: "abc" is 0x636261, and XOR with 0x636 leaves 0x457
// in the low bits. The hash itself travels in match tokens, so compressor and decompressor must
// compute it identically.
uint32_t Hash3(std::string_view s, size_t p) {
  const uint32_t v = At(s, p) | (uint32_t{At(s, p + 1)} << 8) | (uint32_t{At(s, p + 2)} << 16);
  return (v ^ (v >> 12)) & 0xFFF;
}

[[noreturn]] void Fail(const std::string& what) { throw WsProtocolError(what); }

}  // namespace

uint32_t Crc32c(std::string_view data) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string SynLzCompress(std::string_view src) {
  const int64_t n = static_cast<int64_t>(src.size());
  std::string out;
  out.reserve(src.size() + src.size() / 8 + 16);
  if (n < 32768) {
    PutU16(out, static_cast<uint32_t>(n));
  } else {
    // From 32768 bytes on, the top bit marks a second length word. 40000 is written as 0x9C40
    // (flag plus the low 15 bits) and then 1.
    PutU16(out, 0x8000u | (static_cast<uint32_t>(n) & 0x7FFF));
    PutU16(out, static_cast<uint32_t>(n >> 15));
  }
  if (n == 0) return out;
  size_t cw_at = out.size();
  PutU32(out, 0);
  uint32_t cw = 0;
  int bit = 0;
  std::vector<int64_t> last(4096, -1);
  // Called after each token. Once 32 tokens are out, it writes their flags into the slot reserved
  // before them and reserves the next slot. Input that ends exactly there leaves a trailing
  // control word with no tokens, which the decompressor accepts.
  auto step = [&] {
    if (bit < 31) {
      ++bit;
      return;
    }
    for (int i = 0; i < 4; ++i) out[cw_at + i] = static_cast<char>((cw >> (8 * i)) & 0xFF);
    cw_at = out.size();
    PutU32(out, 0);
    cw = 0;
    bit = 0;
  };
  int64_t s = 0;
  // A match may start only while at least 11 bytes remain, which also keeps Hash3 inside the
  // input. Later bytes go out as literals unless a match already running covers them.
  while (s <= n - 11) {
    const uint32_t h = Hash3(src, static_cast<size_t>(s));
    int64_t o = last[h];
    last[h] = s;
    // The three bytes are compared because different triples can share a hash. The distance must
    // be at least 3 because the decompressor records a position only once its three bytes have
    // been output.
    if (o >= 0 && s - o > 2 && src.substr(static_cast<size_t>(o), 3) == src.substr(static_cast<size_t>(s), 3)) {
      cw |= 1u << bit;
      s += 2;
      o += 2;
      // Counts the matched bytes beyond the first two, starting with the third, which is already
      // known to be equal.
      int64_t t = 1;
      const int64_t tmax = std::min<int64_t>(n - s - 1, 271);
      while (t < tmax && src[static_cast<size_t>(o + t)] == src[static_cast<size_t>(s + t)]) ++t;
      s += t;
      // A match of 5 bytes has t = 3, stored in the low four bits. One of 20 bytes has t = 18, so
      // those bits stay 0 and an extra byte holds 2. The cap of 271 makes that byte at most 255.
      if (t <= 15) {
        PutU16(out, (h << 4) | static_cast<uint32_t>(t));
      } else {
        PutU16(out, h << 4);
        out.push_back(static_cast<char>(t - 16));
      }
    } else {
      out.push_back(src[static_cast<size_t>(s)]);
      ++s;
    }
    step();
  }
  while (s < n) {
    out.push_back(src[static_cast<size_t>(s)]);
    ++s;
    step();
  }
  for (int i = 0; i < 4; ++i) out[cw_at + i] = static_cast<char>((cw >> (8 * i)) & 0xFF);
  return out;
}

// Rebuilds the compressor's hash table from the output as it grows, since a match names a hash
// slot and not a distance. The table must be updated at the same points as in SynLzCompress, or
// matches would resolve to the wrong position.
std::string SynLzDecompress(std::string_view src, size_t limit) {
  if (src.size() < 2) Fail("LZ stream too short");
  size_t p = 2;
  size_t n = GetU16(src, 0);
  if (n & 0x8000) {
    if (src.size() < 4) Fail("LZ stream too short");
    n = (n & 0x7FFF) | (size_t{GetU16(src, 2)} << 15);
    p = 4;
  }
  // Checked before the reserve, so a forged length cannot cause a huge allocation.
  if (n > limit) Fail("LZ stream over the size limit");
  std::string dst;
  if (n == 0) return dst;
  dst.reserve(n);
  std::vector<int64_t> table(4096, -1);
  int64_t last = -1;
  auto size = [&] { return static_cast<int64_t>(dst.size()); };
  bool done = false;
  while (!done) {
    if (p + 4 > src.size()) Fail("LZ stream cut short");
    const uint32_t cw = GetU32(src, p);
    p += 4;
    // The control word may be the last thing in the stream, when the token count is a multiple of
    // 32.
    if (p >= src.size()) break;
    for (int bit = 0; bit < 32 && !done; ++bit) {
      if ((cw & (1u << bit)) == 0) {
        if (dst.size() >= n) Fail("LZ stream longer than declared");
        dst.push_back(src[p++]);
        if (p >= src.size()) done = true;
        // A position enters the table once three bytes from it exist, so this trails the end of
        // the output.
        if (last < size() - 3) {
          ++last;
          table[Hash3(dst, static_cast<size_t>(last))] = last;
        }
      } else {
        if (p + 2 > src.size()) Fail("LZ stream cut short");
        const uint32_t w = GetU16(src, p);
        p += 2;
        size_t t = (w & 15) + 2;
        const uint32_t h = w >> 4;
        // Zero low bits announce an extra length byte: a value of 2 there means 20 bytes.
        if (t == 2) {
          if (p >= src.size()) Fail("LZ stream cut short");
          t = At(src, p++) + 18;
        }
        const int64_t from = table[h];
        if (from < 0 || dst.size() + t > n) Fail("LZ stream with a bad match");
        // Copied byte by byte because source and target may overlap: after "abc", a 9-byte match
        // from 0 reads bytes it has just written and gives "abcabcabcabc".
        for (size_t i = 0; i < t; ++i) dst.push_back(dst[static_cast<size_t>(from) + i]);
        if (p >= src.size()) done = true;
        // Records the pending positions up to and including the start of the match, as the
        // compressor did.
        while (last < size() - static_cast<int64_t>(t)) {
          ++last;
          table[Hash3(dst, static_cast<size_t>(last))] = last;
        }
        // Positions inside the match are skipped, because the compressor jumps over them without
        // hashing.
        last = size() - 1;
      }
    }
  }
  if (dst.size() != n) Fail("LZ stream shorter than declared");
  return dst;
}

// Layout: checksum of the plain bytes, one algorithm byte, checksum of the body, then the body
// from offset 9. For a stored body both checksums are equal, which ContainerDecompress verifies.
std::string ContainerCompress(std::string_view plain, size_t threshold) {
  std::string body;
  uint8_t algo = 0;
  if (plain.size() >= threshold) {
    body = SynLzCompress(plain);
    // For 1000 plain bytes a 935-byte stream is used, while one of 936 is dropped and the plain
    // bytes are stored.
    if (body.size() + 64 < plain.size()) algo = 1;
  }
  if (algo == 0) body.assign(plain);
  std::string out;
  out.reserve(9 + body.size());
  PutU32(out, Crc32c(plain));
  out.push_back(static_cast<char>(algo));
  PutU32(out, Crc32c(body));
  out += body;
  return out;
}

std::string ContainerDecompress(std::string_view c, size_t limit) {
  // A bare header is refused too, so a container must carry at least one body byte.
  if (c.size() <= 9) Fail("container too short");
  const std::string_view body = c.substr(9);
  // The body is verified first, so a damaged stream is caught before decompression; the plain
  // checksum is then compared with the result.
  if (GetU32(c, 5) != Crc32c(body)) Fail("container checksum mismatch");
  switch (At(c, 4)) {
    case 0:
      if (GetU32(c, 0) != GetU32(c, 5)) Fail("container checksum mismatch");
      if (body.size() > limit) Fail("message over the size limit");
      return std::string(body);
    case 1: {
      std::string plain = SynLzDecompress(body, limit);
      if (Crc32c(plain) != GetU32(c, 0)) Fail("container checksum mismatch");
      return plain;
    }
    default:
      Fail("unknown compression");
  }
}

std::array<uint8_t, 32> Sha256Weak(std::string_view key) {
  std::array<uint8_t, 32> out{};
  if (key.size() < 256) {
    std::array<uint8_t, 256> buf{};
    // A short key is extended to 256 bytes with its own length as the filler: "abc" is followed by
    // 253 bytes of value 3. Longer keys are hashed as they are.
    buf.fill(static_cast<uint8_t>(key.size()));
    std::memcpy(buf.data(), key.data(), key.size());
    SHA256(buf.data(), buf.size(), out.data());
  } else {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), out.data());
  }
  return out;
}

namespace {

// CFB works as a stream mode, so the output has the input's length and no final call is needed.
std::string AesCfb(const std::array<uint8_t, 32>& key, const uint8_t* iv, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int len = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    Fail("AES failure");
  }
  return out;
}

}  // namespace

std::string AesCfbEncrypt(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv,
                          std::string_view plain) {
  std::string padded(plain);
  // Padding is always added, so its last byte can always be read back: 20 bytes get 12 more, and
  // 32 bytes get a full 16.
  const size_t pad = 16 - plain.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  // The IV goes in front unencrypted, because the receiver needs it to decrypt.
  std::string out(reinterpret_cast<const char*>(iv.data()), iv.size());
  out += AesCfb(key, iv.data(), padded, true);
  return out;
}

std::string AesCfbDecrypt(const std::array<uint8_t, 32>& key, std::string_view message) {
  // The shortest valid message is the 16-byte IV plus one block, which also guarantees that
  // plain.back() exists.
  if (message.size() < 32 || message.size() % 16 != 0) Fail("encrypted message of a bad length");
  std::string plain = AesCfb(key, reinterpret_cast<const uint8_t*>(message.data()), message.substr(16), false);
  const uint8_t pad = static_cast<uint8_t>(plain.back());
  if (pad == 0 || pad > 16) Fail("bad padding");
  plain.resize(plain.size() - pad);
  return plain;
}

SynopseBinaryCodec::SynopseBinaryCodec(std::string_view key_text, bool compress, size_t threshold,
                                       size_t plain_limit)
    : encrypt_(!key_text.empty()), compress_(compress), threshold_(threshold), plain_limit_(plain_limit) {
  if (encrypt_) key_ = Sha256Weak(key_text);
}

std::string SynopseBinaryCodec::Pack(std::string_view payload) const {
  return compress_ ? ContainerCompress(payload, threshold_) : std::string(payload);
}

std::string SynopseBinaryCodec::Encode(std::string_view payload) const {
  if (!encrypt_) return Pack(payload);
  std::array<uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) Fail("no random bytes for the IV");
  // Compression has to come before encryption, since encrypted bytes hardly compress. The IV is
  // new for each message, because repeating it under one key would reveal where messages begin
  // alike.
  return AesCfbEncrypt(key_, iv, Pack(payload));
}

std::string SynopseBinaryCodec::EncodeWithIvForTest(std::string_view payload,
                                                    const std::array<uint8_t, 16>& iv) const {
  return encrypt_ ? AesCfbEncrypt(key_, iv, Pack(payload)) : Pack(payload);
}

std::string SynopseBinaryCodec::Decode(std::string_view message) const {
  // The encrypted form adds at most an IV and one block.
  if (message.size() > plain_limit_ + 9 + 32) Fail("message over the size limit");
  std::string packed = encrypt_ ? AesCfbDecrypt(key_, message) : std::string(message);
  if (!compress_) return packed;
  // The limit is applied again here, since a small message can declare a much larger plain size.
  return ContainerDecompress(packed, plain_limit_);
}

// ---- REST layer

namespace {

constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
constexpr std::string_view kJumbo = "frames\x01";

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02.
void PutVarUint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutVarStr(std::string& out, std::string_view s) {
  PutVarUint(out, s.size());
  out += s;
}

std::string WireType(const WsFrame& f) {
  // JSON is sent as an empty type to save bytes, and ParseOne restores it when there is a body.
  if (f.body.empty() || ascii::IEquals(f.content_type, kJsonType)) return {};
  return f.content_type;
}

// A cursor over a payload it does not own; views from Bytes and Rest are valid only while that
// payload lives. p_ never passes the end, so the subtraction in Bytes cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  uint32_t VarUint() {
    uint64_t v = 0;
    // Five bytes carry up to 35 bits, so the result is still checked against 32 bits; a fifth byte
    // asking for more is an error.
    for (int shift = 0; shift < 35; shift += 7) {
      if (p_ >= s_.size()) Fail("payload cut short");
      const uint8_t b = At(s_, p_++);
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) {
        if (v > 0xFFFFFFFFu) Fail("payload length out of range");
        return static_cast<uint32_t>(v);
      }
    }
    Fail("payload length out of range");
  }
  std::string_view Bytes(size_t n) {
    if (n > s_.size() - p_) Fail("payload cut short");
    std::string_view r = s_.substr(p_, n);
    p_ += n;
    return r;
  }
  std::string VarStr() { return std::string(Bytes(VarUint())); }
  std::string_view Rest() {
    std::string_view r = s_.substr(p_);
    p_ = s_.size();
    return r;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

// The head: up to the first 0x01 ("r000001", "request", "a000001", "answer").
bool SplitHead(std::string_view payload, std::string& head, std::string_view& rest) {
  const size_t sep = payload.find('\x01');
  // The head must have 1 to 16 characters, so ParseOne can read head[0] unchecked.
  if (sep == std::string_view::npos || sep == 0 || sep > 16) return false;
  head.assign(payload.substr(0, sep));
  rest = payload.substr(sep + 1);
  return true;
}

WsFrame ParseOne(std::string_view payload) {
  WsFrame f;
  std::string_view rest;
  if (!SplitHead(payload, f.head, rest)) Fail("payload without a head");
  Reader r(rest);
  // The first letter alone decides the kind, which covers both the numbered heads and the plain
  // "request" and "answer".
  if (f.head[0] == 'r') {
    f.method = r.VarStr();
    f.url = r.VarStr();
    f.headers = r.VarStr();
    f.no_answer = r.VarStr() == "1";
  } else if (f.head[0] == 'a') {
    f.answer = true;
    const std::string status = r.VarStr();
    // One to three digits only, so std::stoi can neither throw nor overflow.
    if (status.empty() || status.size() > 3 || !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Fail("answer with a bad status");
    }
    f.status = std::stoi(status);
    f.headers = r.VarStr();
  } else {
    Fail("payload with an unknown head");
  }
  f.content_type = r.VarStr();
  f.body.assign(r.Rest());
  if (f.content_type.empty() && !f.body.empty()) f.content_type.assign(kJsonType);
  return f;
}

}  // namespace

std::string RequestHead(uint32_t seq) {
  char buf[8];
  // The mask keeps the number to six digits, so head and terminator fill the buffer exactly.
  // Numbers wrap: 0x1000001 gives "r000001" again.
  std::snprintf(buf, sizeof buf, "r%06X", seq & 0xFFFFFFu);
  return buf;
}

// Only the first letter changes, so "r00002A" is answered under "a00002A" and the sender can match
// the two.
std::string AnswerHeadFor(std::string_view request_head) {
  if (request_head == "request") return "answer";
  std::string h(request_head);
  if (!h.empty()) h[0] = 'a';
  return h;
}

// The field order must match the reads in ParseOne. The body comes last without a length, since it
// runs to the end of the payload.
std::string EncodeRequest(const WsFrame& f) {
  std::string out = f.head;
  out.push_back('\x01');
  PutVarStr(out, ascii::IEquals(f.method, "POST") ? std::string_view{} : std::string_view{f.method});
  PutVarStr(out, f.url);
  PutVarStr(out, f.headers);
  PutVarStr(out, f.no_answer ? "1" : "0");
  PutVarStr(out, WireType(f));
  out += f.body;
  return out;
}

std::string EncodeAnswer(const WsFrame& f) {
  std::string out = f.head;
  out.push_back('\x01');
  PutVarStr(out, std::to_string(f.status));
  PutVarStr(out, f.headers);
  PutVarStr(out, WireType(f));
  out += f.body;
  return out;
}

std::string EncodeJumbo(const std::vector<std::string>& payloads) {
  std::string out(kJumbo);
  // The count is stored less one: three payloads write 2, and ParsePayload adds the one back.
  PutVarUint(out, payloads.empty() ? 0 : payloads.size() - 1);
  for (const std::string& p : payloads) PutVarStr(out, p);
  return out;
}

std::vector<WsFrame> ParsePayload(std::string_view payload) {
  std::vector<WsFrame> frames;
  // Tested before ParseOne, which would reject "frames" as an unknown head; for the same reason a
  // jumbo cannot contain another one.
  if (payload.substr(0, kJumbo.size()) == kJumbo) {
    Reader r(payload.substr(kJumbo.size()));
    // Widened before adding, so the largest 32-bit count does not wrap to zero.
    const uint64_t count = uint64_t{r.VarUint()} + 1;
    for (uint64_t i = 0; i < count; ++i) {
      WsFrame f = ParseOne(r.Bytes(r.VarUint()));
      if (f.answer) Fail("answer inside a jumbo frame");
      frames.push_back(std::move(f));
    }
    return frames;
  }
  frames.push_back(ParseOne(payload));
  return frames;
}

}  // namespace platform::rest
