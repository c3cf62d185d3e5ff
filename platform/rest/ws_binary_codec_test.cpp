/*
 * Holds the binary WebSocket codec to recorded vectors: plain data is encoded and compared byte
 * for byte, and recorded bytes are decoded back. The tests climb through the layers, from checksum
 * and key digest over compression and encryption to whole messages and a recorded session, and end
 * with malformed input and round trips that need no recording. Vectors() supplies the parsed JSON,
 * whose binary data is hex, and FramePayload strips the WebSocket framing so that the codec sees
 * just its own bytes.
 */
#include "platform/rest/ws_binary_codec.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::rest {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The golden vectors, captured from the cloud's framework.
const bj::object& Vectors() {
  // Parsed on first use and kept, so the reference returned below stays valid. The path comes from
  // __FILE__, so testdata must still sit beside the source when the test runs; an unreadable file
  // gives empty text and the parse throws.
  static const bj::value v = [] {
    std::ifstream in(fs::path(__FILE__).parent_path() / "testdata" / "websocket_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return bj::parse(ss.str());
  }();
  return v.as_object();
}

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep both table indexes within 0 to 15: 0xe3 gives 14 and 3, hence "e3".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // The bound i + 1 leaves out an odd last digit, and std::stoi throws on a pair such as "zz".
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Str(const bj::value& v) { return std::string(v.as_string()); }

template <size_t N>
std::array<uint8_t, N> Array(std::string_view bytes) {
  // Shorter input leaves zeros at the end. Input must not exceed N bytes, since std::copy does not
  // check the destination.
  std::array<uint8_t, N> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

// The payload of an unmasked server frame or a masked client frame.
std::string FramePayload(std::string_view frame) {
  size_t p = 2;
  // The low seven bits hold the length itself up to 125. The value 126 means that two big-endian
  // bytes follow, so 0x01 0x2c is 300 and the mask or payload starts at offset 4; 127 means eight
  // bytes and offset 10.
  uint64_t len = static_cast<uint8_t>(frame[1]) & 0x7F;
  if (len == 126) {
    len = (uint64_t{static_cast<uint8_t>(frame[2])} << 8) | static_cast<uint8_t>(frame[3]);
    p = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(frame[2 + i]);
    p = 10;
  }
  const bool masked = (static_cast<uint8_t>(frame[1]) & 0x80) != 0;
  std::string mask;
  if (masked) {
    mask = std::string(frame.substr(p, 4));
    p += 4;
  }
  std::string data(frame.substr(p, len));
  if (masked) {
    // Masking is an XOR with four repeating key bytes, so the same operation undoes it.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
  }
  return data;
}

TEST(WsBinaryCodec, Crc32cAndWeakKeyMatchTheFramework) {
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  for (const bj::value& v : Vectors().at("sha256weak").at("vectors").as_array()) {
    const bj::object& o = v.as_object();
    std::string key = o.contains("key_ascii") ? Str(o.at("key_ascii")) : Unhex(Str(o.at("key_hex")));
    const auto digest = Sha256Weak(key);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
              Str(o.at("sha256weak_hex")))
        << key.size();
  }
}

TEST(WsBinaryCodec, LzStreamsAndContainersAreByteIdentical) {
  for (const bj::value& v : Vectors().at("synlz").at("vectors").as_array()) {
    const bj::object& o = v.as_object();
    std::string plain;
    if (o.contains("plain_hex")) {
      plain = Unhex(Str(o.at("plain_hex")));
    } else {
      const bj::object& padrao = o.at("plain_pattern").as_object();
      // Long texts are recorded as a piece and a repeat count: "ab" with 3 stands for "ababab".
      for (int64_t i = 0; i < padrao.at("count").as_int64(); ++i) plain += Str(padrao.at("repeat_ascii"));
    }
    ASSERT_EQ(plain.size(), static_cast<size_t>(o.at("plain_len").as_int64()));
    SCOPED_TRACE(plain.size());
    // Equal bytes are a stricter demand than a round trip, since the compressor must make the same
    // choices as the recorded one.
    EXPECT_EQ(Hex(SynLzCompress(plain)), Str(o.at("synlz_raw_hex")));
    EXPECT_EQ(SynLzDecompress(Unhex(Str(o.at("synlz_raw_hex"))), 1 << 20), plain);
    EXPECT_EQ(Hex(ContainerCompress(plain, 450)), Str(o.at("container_threshold450_hex")));
    EXPECT_EQ(Hex(ContainerCompress(plain, 0)), Str(o.at("container_threshold0_hex")));
    EXPECT_EQ(ContainerDecompress(Unhex(Str(o.at("container_threshold0_hex"))), 1 << 20), plain);
  }
}

TEST(WsBinaryCodec, AesCfbMatchesAndRefusesBadPadding) {
  const bj::object& o = Vectors().at("aes_cfb").as_object();
  const auto key = Sha256Weak(Str(o.at("key_text")));
  const std::string message = Unhex(Str(o.at("message_hex")));
  // The IV is fixed to the recorded one to make the output repeatable. Decryption takes no IV
  // argument because the message carries it.
  EXPECT_EQ(Hex(AesCfbEncrypt(key, Array<16>(Unhex(Str(o.at("iv_hex")))), Unhex(Str(o.at("plain_hex"))))),
            Str(o.at("message_hex")));
  EXPECT_EQ(Hex(AesCfbDecrypt(key, message)), Str(o.at("plain_hex")));
  // Another key reads garbage: the padding check (or, rarely, the container's
  // checksums) refuses it.
  const SynopseBinaryCodec codec("other key");
  EXPECT_THROW(codec.Decode(message), WsProtocolError);
  // 40 bytes are not a whole number of 16-byte AES blocks, and 16 bytes are just one; both must
  // throw.
  EXPECT_THROW(AesCfbDecrypt(key, message.substr(0, 40)), WsProtocolError);
  EXPECT_THROW(AesCfbDecrypt(key, message.substr(0, 16)), WsProtocolError);
}

TEST(WsBinaryCodec, FullMessagesEncodeAndDecodeAsTheFrameworkDoes) {
  const bj::object& frames = Vectors().at("frames").as_object();
  const SynopseBinaryCodec codec(Str(frames.at("key_text")));
  for (const bj::value& v : frames.at("vectors").as_array()) {
    const bj::object& o = v.as_object();
    SCOPED_TRACE(Str(o.at("label")));
    const std::string payload = Unhex(Str(o.at("payload_plain_hex")));
    EXPECT_EQ(Hex(codec.EncodeWithIvForTest(payload, Array<16>(Unhex(Str(o.at("iv_hex")))))),
              Str(o.at("encrypted_hex")));
    EXPECT_EQ(FramePayload(Unhex(Str(o.at("ws_frame_server_hex")))), Unhex(Str(o.at("encrypted_hex"))));
    EXPECT_EQ(codec.Decode(FramePayload(Unhex(Str(o.at("ws_frame_client_masked_hex"))))), payload);
    // The REST layer reads back to the same bytes.
    const std::vector<WsFrame> parsed = ParsePayload(payload);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].answer ? EncodeAnswer(parsed[0]) : EncodeRequest(parsed[0]), payload);
  }
}

TEST(WsBinaryCodec, LiveSessionDecodesAndJumboSplits) {
  const bj::object& live = Vectors().at("live_capture").as_object();
  const SynopseBinaryCodec codec(Str(live.at("key_text")));
  // Counts the frames compared, so that a nearly empty recording fails instead of passing without
  // a check.
  size_t n = 0;
  for (const char* side : {"client_to_server", "server_to_client"}) {
    for (const bj::value& v : live.at(side).at("frames").as_array()) {
      if (!v.as_object().contains("payload_plain_hex")) continue;  // the closing frames
      const std::string payload = codec.Decode(FramePayload(Unhex(Str(v.at("ws_frame_hex")))));
      EXPECT_EQ(Hex(payload), Str(v.at("payload_plain_hex")));
      EXPECT_FALSE(ParsePayload(payload).empty());
      ++n;
    }
  }
  EXPECT_GT(n, 10u);
  const std::string first = Unhex(Str(live.at("client_to_server").at("frames").as_array()[0].at("payload_plain_hex")));
  const WsFrame timestamp = ParsePayload(first).at(0);
  EXPECT_EQ(timestamp.head, "r000001");
  EXPECT_EQ(timestamp.method, "GET");
  EXPECT_EQ(timestamp.url, "root/Timestamp");
  EXPECT_FALSE(timestamp.no_answer);

  const bj::object& jumbo = Vectors().at("jumbo").as_object();
  const std::vector<WsFrame> parts = ParsePayload(Unhex(Str(jumbo.at("payload_plain_hex"))));
  const bj::array& subs = jumbo.at("sub_payloads_hex").as_array();
  // Equal sizes keep subs[i] in range. Each part must encode to its own recorded bytes, and the
  // parts joined again must give the original jumbo.
  ASSERT_EQ(parts.size(), subs.size());
  std::vector<std::string> encoded;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(Hex(EncodeRequest(parts[i])), Str(subs[i]));
    encoded.push_back(EncodeRequest(parts[i]));
  }
  EXPECT_EQ(Hex(EncodeJumbo(encoded)), Str(jumbo.at("payload_plain_hex")));
}

TEST(WsBinaryCodec, MalformedInputIsRefusedNotRead) {
  const SynopseBinaryCodec codec("k");
  const std::string good = codec.Encode(EncodeRequest({.head = "r000001", .method = "GET", .url = "root/x"}));
  std::string flipped = good;
  // XOR with 0x40 changes exactly one bit whatever the byte was, so the message keeps its length
  // but differs.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x40);
  const std::string big(5000, 'x');
  struct Case {
    const char* name;
    // Deferred, so that each call runs inside EXPECT_THROW below; the locals captured by reference
    // outlive that loop.
    std::function<void()> call;
  };
  // The explicit lengths 11, 13 and 10 count every byte of the literals, including the two NULs in
  // the second, where a plain C string would stop. The literal with 7f is split because the hex
  // escape would otherwise take in the a and b.
  const std::vector<Case> cases = {
      {"flipped byte", [&] { codec.Decode(flipped); }},
      {"cut message", [&] { codec.Decode(good.substr(0, good.size() - 16)); }},
      {"empty", [&] { codec.Decode(""); }},
      {"over the limit",
       [&] { SynopseBinaryCodec("k", true, 450, 1000).Decode(SynopseBinaryCodec("k").Encode(big)); }},
      {"lz declares more than the limit", [&] { SynLzDecompress(SynLzCompress(big), 100); }},
      {"lz cut short", [&] { SynLzDecompress(SynLzCompress(big).substr(0, 40), 1 << 20); }},
      {"lz match before any data", [&] { SynLzDecompress(Unhex("0a0001000000ffff"), 1 << 20); }},
      {"container checksum", [&] { ContainerDecompress(Unhex("000000000000000000ff"), 100); }},
      {"no head", [&] { ParsePayload("abc"); }},
      {"cut varstr", [&] { ParsePayload(std::string("r000001\x01\x7f" "ab", 11)); }},
      {"bad status", [&] { ParsePayload(std::string("a000001\x01\x02zz\x00\x00", 13)); }},
      {"jumbo count past the data", [&] { ParsePayload(std::string("frames\x01\x05\x01x", 10)); }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.call(), WsProtocolError) << c.name;
}

TEST(WsBinaryCodec, RoundTripsWithAndWithoutKeyAndCompression) {
  std::string big;
  // The text repeats every 37 items, which gives the compressor long matches. It comes to 17458
  // bytes, so the size check at the end demands fewer than 8729.
  for (int i = 0; i < 2000; ++i) big += "linha " + std::to_string(i % 37) + ";";
  for (const SynopseBinaryCodec& codec :
       {SynopseBinaryCodec(""), SynopseBinaryCodec("k"), SynopseBinaryCodec("k", false)}) {
    for (const std::string& payload : {std::string("x"), big}) {
      EXPECT_EQ(codec.Decode(codec.Encode(payload)), payload);
    }
  }
  EXPECT_LT(SynopseBinaryCodec("").Encode(big).size(), big.size() / 2);
  // A request head is r and six upper-case hex digits. Only the low 24 bits count, so 0x1000001
  // wraps to r000001. The answer's head swaps r for a, while the unnumbered legacy word has its
  // own fixed answer.
  EXPECT_EQ(RequestHead(10), "r00000A");
  EXPECT_EQ(RequestHead(0x1000001), "r000001");
  EXPECT_EQ(AnswerHeadFor("r00000A"), "a00000A");
  EXPECT_EQ(AnswerHeadFor("request"), "answer");
}

}  // namespace
}  // namespace platform::rest
