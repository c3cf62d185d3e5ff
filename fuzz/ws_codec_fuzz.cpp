// The cloud tunnel's codec: a binary frame as it arrives, deciphered (with and
// without a key), taken out of its LZ container and read as REST requests,
// answers or a jumbo of requests; the payload layer, the container and the LZ
// stream also read directly (the checksums would hide them from the fuzzer);
// and any bytes compressed and decompressed back as themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/check.h"
#include "platform/rest/ws_binary_codec.h"

namespace rest = platform::rest;

namespace {

constexpr size_t kLimit = 1 << 20;

void Read(std::string_view payload) {
  try {
    for (const rest::WsFrame& frame : rest::ParsePayload(payload)) {
      // What is read writes again as a payload that reads alike.
      const std::string again = frame.answer ? rest::EncodeAnswer(frame) : rest::EncodeRequest(frame);
      const std::vector<rest::WsFrame> back = rest::ParsePayload(again);
      CHECK(back.size() == 1 && back[0].body == frame.body && back[0].answer == frame.answer);
    }
  } catch (const rest::WsProtocolError&) {
  }
}

template <class F>
void Try(F&& f) {
  try {
    f();
  } catch (const rest::WsProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rest::SynopseBinaryCodec plain("", true, 450, kLimit);
  static const rest::SynopseBinaryCodec keyed("chave do túnel", true, 450, kLimit);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Try([&] { Read(plain.Decode(bytes)); });
  Try([&] { Read(keyed.Decode(bytes)); });
  Read(bytes);
  Try([&] { rest::ContainerDecompress(bytes, kLimit); });
  Try([&] { rest::SynLzDecompress(bytes, kLimit); });

  // A payload is never empty (an empty container is refused as too short).
  if (bytes.empty()) return 0;
  CHECK(rest::SynLzDecompress(rest::SynLzCompress(bytes), bytes.size()) == bytes);
  CHECK(rest::ContainerDecompress(rest::ContainerCompress(bytes, 0), bytes.size()) == bytes);
  CHECK(keyed.Decode(keyed.Encode(bytes)) == bytes);
  return 0;
}
