#include "net/ws_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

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

template <class Stream>
class WsStreamImpl : public WsStream {
 public:
  template <class... A>
  explicit WsStreamImpl(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  Task<Frame> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    Frame f;
    // Whatever the peer sent after our close frame belongs to a connection we have left.
    if (closing_) {
      f.kind = Frame::Kind::Closed;
      co_return f;
    }
    // A TLS peer that drops the connection without a TLS close ends the stream all the same.
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      f.kind = Frame::Kind::Closed;
      co_return f;
    }
    if (ec) {
      f.kind = Frame::Kind::Error;
      f.error = describe(ec);
      co_return f;
    }
    const auto data = buffer_.cdata();
    f.data = std::string_view(static_cast<const char*>(data.data()), data.size());
    f.kind = ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
    co_return f;
  }

  Task<boost::system::error_code> write_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                                            asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  Task<void> close() override {
    closing_ = true;
    if (ws_.is_open()) {
      // The closing handshake runs under this time limit, pending reads included: a peer that
      // ignores our close frame gets the grace and then loses the socket.
      websocket::stream_base::timeout limits{};
      ws_.get_option(limits);
      limits.handshake_timeout = kCloseGrace;
      ws_.set_option(limits);
      auto [ec] = co_await ws_.async_close(websocket::close_code::none,
                                           asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    // However the handshake ended, the socket goes: a read still pending must end with it.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool closing_ = false;  // read() and close() share the caller's strand
};

template <class Impl>
Task<tl::expected<void, std::string>> open(Impl& impl, const WsUrl& u) {
  auto& ws = impl.ws();
  auto endpoints = co_await resolve<tcp>(u.host, u.port);
  if (!endpoints) co_return tl::make_unexpected(describe(endpoints.error()));

  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_after(std::chrono::seconds(10));
  auto [cec, ep] =
      co_await tcp_layer.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return tl::make_unexpected(describe(cec));

  if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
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

  tcp_layer.expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.read_message_max(16 * 1024 * 1024);
  auto [wec] =
      co_await ws.async_handshake(host_header(u), u.target, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return tl::make_unexpected(describe(wec));
  ws.binary(true);
  co_return tl::expected<void, std::string>{};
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
