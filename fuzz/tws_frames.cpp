// Feeds arbitrary bytes to the TWS frame decoder in pieces and decodes every frame it yields
// as a server hello and as a message at both layouts we accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/tws/wire.hpp"
#include "broker/tws/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut into reads.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  quillmere::tws::FrameDecoder decoder;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    decoder.feed(bytes.substr(at, piece));
    for (;;) {
      auto frame = decoder.next();
      if (!frame || !*frame) break;
      const std::string_view payload = **frame;
      (void)quillmere::tws::decode_server_hello(payload);
      for (const int version :
           {quillmere::tws::kMinServerVersion, quillmere::tws::kMaxServerVersion}) {
        auto message = quillmere::tws::decode_message(payload, version);
        if (message) (void)quillmere::tws::request_id_of(*message);
      }
      (void)quillmere::tws::unescape_text(payload);
    }
  }
  return 0;
}
