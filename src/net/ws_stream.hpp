// One client WebSocket connection over ws:// or wss:// (TLS with the platform's trust store,
// SNI and host-name verification). Beast (its HTTP parser and TCP stream) stays inside
// ws_stream.cpp; the frames are read and written there too, so that one read of the socket
// yields every whole message it brought.
//
// The stream allows one read and one write (or close) in flight at a time; callers run both on
// the same strand.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/async.hpp"

namespace quillmere {

struct WsUrl {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};

// Parses ws://host[:port][/path][?query] and wss://...; the error text says what is wrong.
tl::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// The URL a client connects to and the same URL as it may be logged. With a key, `base` gains
// "?api_key=KEY", or "&api_key=KEY" when it already has a query, ahead of any fragment (which
// never reaches the server). KEY is percent-encoded as a query value, so the server decodes
// exactly the key whatever it holds; keys of unreserved characters go out byte for byte.
// `logged` masks the appended value as a whole, which a search for delimiters in the finished
// URL could not, and any api_key the base URL already carries as well.
struct KeyedUrl {
  std::string wire;
  std::string logged;
};
KeyedUrl with_api_key(std::string_view base, const std::optional<std::string>& api_key);

// with_api_key(base, api_key).wire.
std::string append_api_key(std::string base, const std::optional<std::string>& api_key);

// {"action":"subscribe","symbol":S}, the first text both services expect after connecting.
std::string subscribe_message(const std::string& symbol);

// What a connection's reading coroutine tells the controlling side, which does every write.
enum class WsEvent { Ping, Closed, Error, ReceiverGone };
struct WsReaderEvent {
  WsEvent event = WsEvent::Closed;
  std::string error;
};

// How long close() waits for the peer to answer our close frame before it drops the
// connection: a quit or a symbol switch must not wait on a peer that never answers.
inline constexpr std::chrono::seconds kCloseGrace{1};

class WsStream {
 public:
  struct Frame {
    enum class Kind { Text, Binary, Closed, Error } kind = Kind::Closed;
    std::string_view data;  // valid until the next read
    std::string error;      // for Error
  };

  // Resolves, connects (10 s deadline), runs TLS for wss and the opening handshake.
  static Task<tl::expected<std::shared_ptr<WsStream>, std::string>> connect(std::string url);

  virtual ~WsStream() = default;

  // The next text or binary message; Closed when the peer closed or the stream ended, and for
  // everything that arrives once close() has begun.
  virtual Task<Frame> read() = 0;
  // Every whole message already received, in order, waiting for the socket only while there is
  // none: at least one frame is appended to `out`, and a Closed or Error frame is always the
  // last. The frames' data stay valid until the next read() or read_all().
  virtual Task<void> read_all(std::vector<Frame>& out) = 0;
  virtual Task<boost::system::error_code> write_text(std::string_view text) = 0;
  // Sends a close frame without a status code, waits at most kCloseGrace for the peer's answer
  // and then drops the connection; errors are ignored. A pending read ends within the grace.
  virtual Task<void> close() = 0;
  // The bytes that must wait in the socket before their arrival wakes anything (the socket's
  // receive low-water mark; 1, the start, wakes on every arrival). A reader that will not read
  // again before a set time raises it meanwhile, so that each message coming in the meantime
  // does not wake the thread for nothing; a read with it raised still takes whatever waits.
  virtual void set_wake_bytes(int bytes) = 0;
};

}  // namespace quillmere
