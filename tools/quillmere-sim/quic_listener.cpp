// The listener proper: the UDP socket, the table of connections by client address, and what
// QuicListener's callers see. Each connection's own work is in quic_listener_conn.cpp.
#include "quic_listener.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>

#include "quic_listener_impl.hpp"

namespace quillmere::sim {

namespace {

// Runs one receive loop: each UDP datagram goes to the connection its sender's address maps to, or
// to a new one if the packet can start it; that connection reads the packet, then flushes its
// answer. A failed read or flush ends in forget(), which removes the entry and tells the handler.
// The constructor loads the credentials and binds, and start() begins the loop. Buffer and sender
// address are shared, so a packet is fully handled before the next receive.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

}  // namespace

// By value: `c` may be the very pointer held by the map entry erased here.
void QuicListener::Impl::forget(std::shared_ptr<Conn> c, const QuicPeerClose* peer) {
  // The pointer comparison makes a repeated call a no-op: if the entry is gone or holds another
  // connection, on_closed is not called again.
  auto it = conns.find(c->remote());
  if (it == conns.end() || it->second != c) return;
  // Killed and out of the table first, so inside on_closed closed() is true and connections() no
  // longer counts it.
  c->kill();
  conns.erase(it);
  handler.on_closed(*c, peer);
}

void QuicListener::Impl::send_many(const udp::endpoint& to, const std::uint8_t* data,
                                   std::size_t stride, const std::size_t* sizes,
                                   std::size_t count) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  // Batches of at most 64: 150 packets would go as 64, 64 and 22.
  while (count > 0) {
    const std::size_t n = std::min(count, kMax);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<std::uint8_t*>(data + i * stride);
      iov[i].iov_len = sizes[i];
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < n) {
      const int rv = ::sendmmsg(socket.native_handle(), msgs.data() + sent,
                                static_cast<unsigned>(n - sent), 0);
      if (rv < 0 && errno == EINTR) continue;
      if (rv <= 0) break;  // the socket buffer is full: the rest of these are lost
      sent += static_cast<std::size_t>(rv);
    }
    data += n * stride;
    sizes += n;
    count -= n;
  }
}

void QuicListener::Impl::start_receive() {
  socket.async_receive_from(asio::buffer(rx_buf), sender, [this](error_code ec, std::size_t n) {
    // An aborted receive returns before `this` is touched. Other errors, unless stopped, just lead
    // to the next receive.
    if (ec == asio::error::operation_aborted || stopped) return;
    if (!ec) on_packet(n);
    start_receive();
  });
}

void QuicListener::Impl::on_packet(std::size_t n) {
  auto it = conns.find(sender);
  if (it == conns.end()) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, rx_buf.data(), n) != 0) return;
    auto c = std::make_shared<Conn>(this, sender);
    if (!c->init(hd)) return;
    // In the table before the first read, because forget() calls on_closed only for a connection
    // it finds there.
    it = conns.emplace(sender, std::move(c)).first;
  }
  // This copy keeps the connection alive if a handler call removes it from the table.
  const auto c = it->second;
  std::optional<QuicPeerClose> peer_close;
  if (!c->read(rx_buf.data(), n, peer_close)) {
    forget(c, peer_close ? &*peer_close : nullptr);
    return;
  }
  c->flush();
}

QuicListener::QuicListener(asio::any_io_executor executor, QuicListenerOptions options,
                           QuicHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options), handler)) {
  auto& s = *impl_;
  if (const int rv = gnutls_certificate_allocate_credentials(&s.cred); rv != 0) {
    throw std::runtime_error(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));
  }
  if (const int rv = gnutls_certificate_set_x509_key_file(
          s.cred, s.options.cert_file.c_str(), s.options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    // A throwing constructor does not run ~QuicListener, so the credentials are freed by hand,
    // here and after a failed bind.
    gnutls_certificate_free_credentials(s.cred);
    s.cred = nullptr;
    throw std::runtime_error(fmt::format("cannot load the certificate {} or the key {}: {}",
                                         s.options.cert_file.string(), s.options.key_file.string(),
                                         gnutls_strerror(rv)));
  }
  error_code ec;
  s.socket.open(s.options.bind.protocol(), ec);
  if (!ec) s.socket.bind(s.options.bind, ec);
  if (ec) {
    gnutls_certificate_free_credentials(s.cred);
    s.cred = nullptr;
    const auto address = s.options.bind.address();
    throw std::runtime_error(fmt::format(
        "cannot bind UDP {}{}{}:{}: {}", address.is_v6() ? "[" : "", address.to_string(),
        address.is_v6() ? "]" : "", s.options.bind.port(), ec.message()));
  }
  // Non-blocking makes sendmmsg fail on a full buffer instead of stalling the executor. Errors
  // from these three calls are ignored.
  s.socket.non_blocking(true, ec);
  s.socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  s.socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  // Read back after the bind, so a requested port of 0 becomes the port the system chose.
  s.local = s.socket.local_endpoint();
}

QuicListener::~QuicListener() {
  auto& s = *impl_;
  // Connections go before the credentials their sessions refer to. The handler gets no on_closed
  // here.
  for (auto& [remote, c] : s.conns) c->kill();
  s.conns.clear();
  if (s.cred) gnutls_certificate_free_credentials(s.cred);
}

udp::endpoint QuicListener::local_endpoint() const {
  return impl_->local;
}

void QuicListener::start() {
  impl_->start_receive();
}

void QuicListener::stop() {
  auto& s = *impl_;
  s.stopped = true;
  while (!s.conns.empty()) s.forget(s.conns.begin()->second, nullptr);
  error_code ec;
  // Ends the pending receive, whose callback then starts no other.
  s.socket.close(ec);
}

std::size_t QuicListener::connections() const {
  return impl_->conns.size();
}

}  // namespace quillmere::sim
