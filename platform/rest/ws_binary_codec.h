// The binary WebSocket protocol the cloud's REST framework speaks
// ("synopsebin"): each message carries one REST request or answer, inside the
// framework's LZ container and, with a key, AES-256-CFB.
//
//   SynopseBinaryCodec codec("key text");
//   std::string wire = codec.Encode(EncodeRequest(request));   // one binary frame
//   for (const WsFrame& f : ParsePayload(codec.Decode(wire))) ...
//
// Every function here is pure (no shared state): safe for concurrent use.
// Malformed input throws WsProtocolError; nothing reads past its input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rest {

// A message that breaks the protocol (bad padding, checksum, layout or size).
class WsProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- The pieces, for the codec and its tests

// CRC-32C (Castagnoli), as the container stores it.
uint32_t Crc32c(std::string_view data);

// The framework's LZ stream (length header, control words, tokens).
std::string SynLzCompress(std::string_view plain);
// Throws WsProtocolError for a stream that does not decode to its declared
// length or declares more than `limit` bytes.
std::string SynLzDecompress(std::string_view stream, size_t limit);

// The 9-byte-header container: stored below `threshold` bytes or when the LZ
// stream would not save 64 bytes, compressed otherwise.
std::string ContainerCompress(std::string_view plain, size_t threshold = 450);
// Checks both checksums; throws WsProtocolError. `limit` bounds the plain size.
std::string ContainerDecompress(std::string_view container, size_t limit);

// The AES key the framework derives from a key text (its "weak" SHA-256).
std::array<uint8_t, 32> Sha256Weak(std::string_view key_text);
// IV || AES-256-CFB128(plain || PKCS#7 padding of 1..16 bytes).
std::string AesCfbEncrypt(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv,
                          std::string_view plain);
// Throws WsProtocolError for a length that is not IV plus whole blocks or a
// padding byte outside 1..16.
std::string AesCfbDecrypt(const std::array<uint8_t, 32>& key, std::string_view message);

// ---- The message codec

// Turns one application payload into the bytes of one binary frame and back.
// Both ends must be configured alike: the protocol negotiates nothing.
class WsMessageCodec {
 public:
  virtual ~WsMessageCodec() = default;
  virtual std::string Encode(std::string_view payload) const = 0;
  // Throws WsProtocolError.
  virtual std::string Decode(std::string_view message) const = 0;
};
using WsMessageCodecPtr = std::shared_ptr<const WsMessageCodec>;

// Container (compression) then AES with the key text's key; an empty key
// text sends without encryption, as the framework does.
class SynopseBinaryCodec final : public WsMessageCodec {
 public:
  static constexpr size_t kDefaultPlainLimit = 16u << 20;

  explicit SynopseBinaryCodec(std::string_view key_text, bool compress = true, size_t threshold = 450,
                              size_t plain_limit = kDefaultPlainLimit);
  std::string Encode(std::string_view payload) const override;
  std::string Decode(std::string_view message) const override;
  // Encode with a fixed IV (the vectors).
  std::string EncodeWithIvForTest(std::string_view payload, const std::array<uint8_t, 16>& iv) const;

 private:
  std::string Pack(std::string_view payload) const;

  bool encrypt_;
  std::array<uint8_t, 32> key_{};
  bool compress_;
  size_t threshold_;
  size_t plain_limit_;
};

// ---- The REST layer inside a payload

// One REST request or answer as it travels. An answer has `status` and no
// method or URL.
struct WsFrame {
  bool answer = false;
  std::string head;  // "r000001" / "a000001" (or "request" / "answer")
  // Request
  std::string method;  // "" is read as POST
  std::string url;     // without the leading "/": "root/Timestamp"
  bool no_answer = false;
  // Answer
  int status = 0;
  // Both
  std::string headers;       // CRLF-joined lines
  std::string content_type;  // "" means JSON
  std::string body;
};

// The head of request number `seq` ("r" + six hex digits of its low 24 bits)
// and the head its answer carries.
std::string RequestHead(uint32_t seq);
std::string AnswerHeadFor(std::string_view request_head);

std::string EncodeRequest(const WsFrame& request);
std::string EncodeAnswer(const WsFrame& answer);
// One payload: a request, an answer, or a jumbo of several requests.
// Throws WsProtocolError.
std::vector<WsFrame> ParsePayload(std::string_view payload);
// A jumbo payload of several encoded requests (the server's queue).
std::string EncodeJumbo(const std::vector<std::string>& payloads);

}  // namespace platform::rest
