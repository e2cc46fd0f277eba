#include "net/ws_stream.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <charconv>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <tuple>

#include "core/logging.hpp"
#include "net/resolve.hpp"

namespace quillmere {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

tl::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  if (url.rfind("ws://", 0) == 0) {
    url.remove_prefix(5);
  } else if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    url.remove_prefix(6);
  } else {
    return tl::make_unexpected(std::string("URL scheme must be ws or wss"));
  }
  const auto path_start = url.find_first_of("/?#");
  auto authority = url.substr(0, path_start);
  std::string_view rest = path_start == std::string_view::npos ? "" : url.substr(path_start);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return tl::make_unexpected(std::string("invalid IPv6 host"));
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return tl::make_unexpected(std::string("invalid port"));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return tl::make_unexpected(std::string("empty host"));
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) {
      return tl::make_unexpected("invalid port number: " + std::string(port));
    }
    out.port = std::string(port);
  }
  out.target = rest.empty() ? "/" : std::string(rest);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

std::string subscribe_message(const std::string& symbol) {
  return nlohmann::json{{"action", "subscribe"}, {"symbol", symbol}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace

KeyedUrl with_api_key(std::string_view base, const std::optional<std::string>& api_key) {
  if (!api_key) return {std::string(base), logging::mask_url(base)};
  const auto hash = base.find('#');
  const auto before_fragment = base.substr(0, hash);
  const auto fragment = hash == std::string_view::npos ? std::string_view() : base.substr(hash);
  const std::string_view param =
      before_fragment.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  KeyedUrl out;
  out.wire.append(before_fragment).append(param).append(percent_encode(*api_key)).append(fragment);
  out.logged = logging::mask_url(before_fragment);
  out.logged.append(param).append("***").append(fragment);
  return out;
}

std::string append_api_key(std::string base, const std::optional<std::string>& api_key) {
  return with_api_key(base, api_key).wire;
}

namespace {

// The Host header: the host with its port unless the port is the scheme's default.
std::string host_header(const WsUrl& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + u.host + "]" : u.host;
  if (u.port != (u.tls ? "443" : "80")) h += ":" + u.port;
  return h;
}

std::string describe(const boost::system::error_code& ec) {
  return ec.message();
}

constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// The opening handshake's time limit, the one Beast suggests for clients.
constexpr std::chrono::seconds kHandshakeTimeout{30};

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// The connection after the opening handshake. Frames are parsed straight from one receive
// buffer, so a single read of the socket yields every whole message it brought; a message in
// one frame (the usual case) is handed out as a view into that buffer, without a copy.
//
// read()/read_all(), write_text() and close() run on the caller's strand. One read is in flight
// at a time; writes queue behind each other.
template <class Stream>
class WsStreamImpl : public WsStream, public std::enable_shared_from_this<WsStreamImpl<Stream>> {
 public:
  template <class... A>
  explicit WsStreamImpl(A&&... a)
      : stream_(std::forward<A>(a)...),
        close_timer_(stream_.get_executor()),
        mask_state_(std::random_device{}() | 1u) {}

  Stream& stream() { return stream_; }
  beast::flat_buffer& input() { return in_; }

  Task<Frame> read() override {
    if (next_ < batch_.size()) co_return batch_[next_++];
    batch_.clear();
    next_ = 0;
    co_await read_all(batch_);
    co_return batch_[next_++];
  }

  Task<void> read_all(std::vector<Frame>& out) override {
    // Calling again hands back the frames of the last read; whatever this read returns points
    // into our buffers until the next one.
    frames_out_ = false;
    struct HandedOut {
      bool& flag;
      ~HandedOut() { flag = true; }
    } handed_out{frames_out_};
    in_.consume(consumed_);
    consumed_ = 0;
    messages_.clear();
    const std::size_t first = out.size();
    for (;;) {
      if (finished_ || (closing_ && draining_)) {
        out.push_back(closed());
        co_return;
      }
      if (!closing_) {
        parse(out);
        if (auto ec = co_await answer_control()) {
          // The peer is unreachable for our answers: the connection is over.
          if (out.size() == first || out.back().kind == Frame::Kind::Text ||
              out.back().kind == Frame::Kind::Binary) {
            out.push_back(failed(ec));
          }
          finished_ = true;
        }
        if (out.size() > first) co_return;
        // Nothing handed out points into the buffer yet: what was parsed can go.
        in_.consume(consumed_);
        consumed_ = 0;
      }
      if (closing_) {
        // Our close frame is out: whatever comes now is read only to see the peer's answer.
        draining_ = true;
        co_await drain_until_closed();
        continue;
      }
      auto [ec, n] = co_await read_some();
      if (closing_) continue;
      if (ec) {
        finished_ = true;
        out.push_back(ends_stream(ec) ? closed() : failed(ec));
        co_return;
      }
    }
  }

  Task<boost::system::error_code> write_text(std::string_view text) override {
    co_return co_await send(kText, text);
  }

  void set_wake_bytes(int bytes) override {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open()) return;
    // Only a saving: where the mark cannot be set every arrival wakes the thread, as before.
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  }

  Task<void> close() override {
    if (closing_) co_return;
    closing_ = true;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (socket.is_open() && !finished_) {
      // A close frame without a status code; then the peer has the grace to answer it.
      (void)co_await send(kClose, {});
      if (!peer_closed_ && !finished_) {
        // A reader between reads may still be walking the frames of its last read (waiting for
        // room in a full channel, say): they point into the receive buffer and the messages
        // put together from fragments, so then nothing here touches those. Its next read
        // drains; a reader that never reads again leaves the grace to end the connection.
        if (!reading_ && !draining_ && !frames_out_) {
          draining_ = true;
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](std::shared_ptr<WsStreamImpl> self) -> Task<void> {
                co_await self->drain_until_closed();
              }(this->shared_from_this()),
              asio::detached);
        }
        close_timer_.expires_after(kCloseGrace);
        auto [ec] = co_await close_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
    }
    // However the handshake ended, the socket goes: a read still pending must end with it.
    boost::system::error_code ignored;
    socket.close(ignored);
    finished_ = true;
  }

 private:
  static Frame closed() {
    Frame f;
    f.kind = Frame::Kind::Closed;
    return f;
  }
  static Frame failed(const boost::system::error_code& ec) {
    Frame f;
    f.kind = Frame::Kind::Error;
    f.error = describe(ec);
    return f;
  }
  // A TLS peer that drops the connection without a TLS close ends the stream all the same.
  static bool ends_stream(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
  }

  Task<std::tuple<boost::system::error_code, std::size_t>> read_some() {
    reading_ = true;
    auto result = co_await stream_.async_read_some(in_.prepare(kReadChunk),
                                                   asio::as_tuple(asio::use_awaitable));
    reading_ = false;
    in_.commit(std::get<1>(result));
    co_return result;
  }

  // Reads and throws away until the peer answers our close frame or the connection ends; then
  // close() need not wait out its grace.
  Task<void> drain_until_closed() {
    for (;;) {
      discard_buffered();
      if (peer_closed_ || finished_) break;
      auto [ec, n] = co_await read_some();
      if (ec) break;
    }
    finished_ = true;
    close_timer_.cancel();
  }

  // Looks only for the peer's close frame in what is buffered, and drops it all.
  void discard_buffered() {
    std::vector<Frame> ignored;
    parse(ignored);
    control_.clear();
    in_.consume(consumed_);
    consumed_ = 0;
    messages_.clear();
  }

  // Takes every whole frame buffered after `consumed_`: messages go to `out`, pings and the
  // answer to a close frame to `control_`. Stops after a close frame or a protocol error.
  void parse(std::vector<Frame>& out) {
    const auto buffered = in_.cdata();
    const auto* data = static_cast<const std::uint8_t*>(buffered.data());
    const std::size_t size = buffered.size();
    auto fail = [&](websocket::error e) {
      out.push_back(failed(make_error_code(e)));
      finished_ = true;
    };
    while (!finished_) {
      const std::size_t avail = size - consumed_;
      if (avail < 2) return;
      const std::uint8_t* p = data + consumed_;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t op = p[0] & 0x0f;
      const std::uint8_t len7 = p[1] & 0x7f;
      const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if (p[1] & 0x80) return fail(websocket::error::bad_masked_frame);
      if (p[0] & 0x70) return fail(websocket::error::bad_reserved_bits);
      if (avail < header) return;
      std::uint64_t len = len7;
      if (len7 == 126) {
        len = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      }
      if (op >= 8) {
        if (op > kPong) return fail(websocket::error::bad_opcode);
        if (!fin) return fail(websocket::error::bad_control_fragment);
        if (len > 125) return fail(websocket::error::bad_control_size);
      } else if (op > kBinary) {
        return fail(websocket::error::bad_opcode);
      }
      if (len > kMaxMessage || (op == kContinuation && partial_.size() + len > kMaxMessage)) {
        return fail(websocket::error::message_too_big);
      }
      if (avail - header < len) return;  // the rest of the frame comes with later reads
      const std::string_view body(reinterpret_cast<const char*>(p + header),
                                  static_cast<std::size_t>(len));
      consumed_ += header + static_cast<std::size_t>(len);
      switch (op) {
        case kText:
        case kBinary: {
          if (in_message_) return fail(websocket::error::bad_data_frame);
          const auto kind = op == kText ? Frame::Kind::Text : Frame::Kind::Binary;
          if (fin) {
            Frame f;
            f.kind = kind;
            f.data = body;
            out.push_back(std::move(f));
          } else {
            in_message_ = true;
            partial_kind_ = kind;
            partial_.assign(body);
          }
          break;
        }
        case kContinuation: {
          if (!in_message_) return fail(websocket::error::bad_continuation);
          partial_.append(body);
          if (fin) {
            in_message_ = false;
            messages_.push_back(std::move(partial_));
            partial_.clear();
            Frame f;
            f.kind = partial_kind_;
            f.data = messages_.back();
            out.push_back(std::move(f));
          }
          break;
        }
        case kPing:
          control_.emplace_back(kPong, std::string(body));
          break;
        case kPong:
          break;
        case kClose:
          peer_closed_ = true;
          finished_ = true;
          if (!closing_) {
            // Answered with its status code, as the closing handshake asks.
            control_.emplace_back(
                kClose, std::string(body.substr(0, std::min<std::size_t>(2, body.size()))));
            out.push_back(closed());
          }
          close_timer_.cancel();
          return;
      }
    }
  }

  // Sends the pongs and the close answer parse() left; after a close answer the socket goes.
  Task<boost::system::error_code> answer_control() {
    if (control_.empty()) co_return boost::system::error_code{};
    boost::system::error_code first;
    bool close_after = false;
    auto answers = std::move(control_);
    control_.clear();
    for (auto& [op, payload] : answers) {
      auto ec = co_await send(op, payload);
      if (ec && !first) first = ec;
      if (op == kClose) close_after = true;
    }
    if (close_after) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      co_return boost::system::error_code{};
    }
    co_return first;
  }

  // Frames `payload` (masked, as a client must) and writes it after whatever is queued. A send
  // while another is being written only queues: the running one writes it too.
  Task<boost::system::error_code> send(std::uint8_t op, std::string_view payload) {
    append_frame(op, payload);
    if (writing_) co_return boost::system::error_code{};
    writing_ = true;
    boost::system::error_code ec;
    while (!pending_.empty() && !ec) {
      std::swap(sending_, pending_);
      pending_.clear();
      auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(sending_),
                                                 asio::as_tuple(asio::use_awaitable));
      ec = wec;
      sending_.clear();
    }
    pending_.clear();
    writing_ = false;
    co_return ec;
  }

  void append_frame(std::uint8_t op, std::string_view payload) {
    const std::uint64_t n = payload.size();
    pending_.push_back(static_cast<char>(0x80 | op));
    if (n < 126) {
      pending_.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xffff) {
      pending_.push_back(static_cast<char>(0x80 | 126));
      pending_.push_back(static_cast<char>(n >> 8));
      pending_.push_back(static_cast<char>(n & 0xff));
    } else {
      pending_.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) pending_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    // xorshift32: the mask only keeps intermediaries from taking the frame for something else.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 17;
    mask_state_ ^= mask_state_ << 5;
    char mask[4];
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<char>((mask_state_ >> (8 * i)) & 0xff);
    pending_.append(mask, 4);
    const std::size_t at = pending_.size();
    pending_.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i) pending_[at + i] ^= mask[i & 3];
  }

  Stream stream_;
  asio::steady_timer close_timer_;
  std::uint32_t mask_state_;
  beast::flat_buffer in_;
  std::size_t consumed_ = 0;          // bytes of `in_` parsed, dropped at the next read
  std::deque<std::string> messages_;  // fragmented messages put together, until the next read
  std::string partial_;
  Frame::Kind partial_kind_ = Frame::Kind::Binary;
  bool in_message_ = false;
  std::vector<std::pair<std::uint8_t, std::string>> control_;
  std::vector<Frame> batch_;  // what read() hands out one at a time
  std::size_t next_ = 0;
  std::string pending_;
  std::string sending_;
  bool writing_ = false;
  bool reading_ = false;
  bool frames_out_ = false;   // the frames of the last read are the reader's until it reads again
  bool closing_ = false;      // our close frame is on its way: every read ends as Closed
  bool draining_ = false;     // a read is waiting for the peer's answer to it
  bool peer_closed_ = false;  // the peer's close frame came
  bool finished_ = false;     // nothing more will be read
};

// The client's opening handshake as Beast performs it, over our own buffer, so that any bytes
// after the response stay for the frame reader.
template <class Impl>
Task<tl::expected<void, std::string>> handshake(Impl& impl, const WsUrl& u) {
  namespace http = beast::http;
  websocket::detail::sec_ws_key_type key;
  websocket::detail::make_sec_ws_key(key);
  const std::string_view key_text(key.data(), key.size());
  http::request<http::empty_body> req;
  req.target(u.target);
  req.version(11);
  req.method(http::verb::get);
  req.set(http::field::host, host_header(u));
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::sec_websocket_key, key_text);
  req.set(http::field::sec_websocket_version, "13");
  auto& tcp_layer = beast::get_lowest_layer(impl.stream());
  tcp_layer.expires_after(kHandshakeTimeout);
  auto [wec, wn] =
      co_await http::async_write(impl.stream(), req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return tl::make_unexpected(describe(wec));
  http::response_parser<http::string_body> parser;
  auto [rec, rn] = co_await http::async_read(impl.stream(), impl.input(), parser,
                                             asio::as_tuple(asio::use_awaitable));
  if (rec) co_return tl::make_unexpected(describe(rec));
  tcp_layer.expires_never();
  const auto& res = parser.get();
  auto fail = [](websocket::error e) {
    return tl::expected<void, std::string>(tl::unexpect, describe(make_error_code(e)));
  };
  if (res.result() != http::status::switching_protocols) {
    co_return fail(websocket::error::upgrade_declined);
  }
  if (res.version() != 11) co_return fail(websocket::error::bad_http_version);
  if (auto it = res.find(http::field::connection); it == res.end()) {
    co_return fail(websocket::error::no_connection);
  } else if (!http::token_list{it->value()}.exists("upgrade")) {
    co_return fail(websocket::error::no_connection_upgrade);
  }
  if (auto it = res.find(http::field::upgrade); it == res.end()) {
    co_return fail(websocket::error::no_upgrade);
  } else if (!http::token_list{it->value()}.exists("websocket")) {
    co_return fail(websocket::error::no_upgrade_websocket);
  }
  auto it = res.find(http::field::sec_websocket_accept);
  if (it == res.end()) co_return fail(websocket::error::no_sec_accept);
  websocket::detail::sec_ws_accept_type accept;
  websocket::detail::make_sec_ws_accept(accept, key_text);
  if (std::string_view(accept.data(), accept.size()) != it->value()) {
    co_return fail(websocket::error::bad_sec_accept);
  }
  co_return tl::expected<void, std::string>{};
}

template <class Impl>
Task<tl::expected<void, std::string>> open(Impl& impl, const WsUrl& u) {
  auto& ws = impl.stream();
  auto endpoints = co_await resolve<tcp>(u.host, u.port);
  if (!endpoints) co_return tl::make_unexpected(describe(endpoints.error()));

  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_after(std::chrono::seconds(10));
  auto [cec, ep] =
      co_await tcp_layer.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return tl::make_unexpected(describe(cec));

  if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, beast::tcp_stream>) {
    auto& tls = ws;
    boost::system::error_code address_ec;
    asio::ip::make_address(u.host, address_ec);
    // SNI names hosts, never IP literals.
    if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
      co_return tl::make_unexpected(std::string("cannot set the TLS server name"));
    }
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    auto [hec] =
        co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return tl::make_unexpected(describe(hec));
  }

  co_return co_await handshake(impl, u);
}

}  // namespace

Task<tl::expected<std::shared_ptr<WsStream>, std::string>> WsStream::connect(std::string url) {
  auto parsed = parse_ws_url(url);
  if (!parsed) co_return tl::make_unexpected(parsed.error());
  auto ex = co_await asio::this_coro::executor;
  if (!parsed->tls) {
    auto impl = std::make_shared<WsStreamImpl<beast::tcp_stream>>(ex);
    auto r = co_await open(*impl, *parsed);
    if (!r) co_return tl::make_unexpected(r.error());
    co_return std::shared_ptr<WsStream>(impl);
  }
  // One TLS context per connection keeps the trust store current (SSL_CERT_FILE is read when
  // the default paths are set).
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  struct Owned : WsStreamImpl<beast::ssl_stream<beast::tcp_stream>> {
    Owned(Executor e, std::shared_ptr<ssl::context> c)
        : WsStreamImpl<beast::ssl_stream<beast::tcp_stream>>(e, *c), ctx(std::move(c)) {}
    std::shared_ptr<ssl::context> ctx;
  };
  auto impl = std::make_shared<Owned>(ex, ctx);
  auto r = co_await open(*impl, *parsed);
  if (!r) co_return tl::make_unexpected(r.error());
  co_return std::shared_ptr<WsStream>(impl);
}

}  // namespace quillmere
