// One client QUIC connection to the relay: TLS 1.3 through GnuTLS with the certificate chain and
// host name verified, driven by an Asio UDP socket and timer. ngtcp2 and GnuTLS stay behind
// QuicConn::Impl (quic_conn_impl.hpp).
//
// A connection belongs to one coroutine and lives on that coroutine's executor, which must be a
// strand (every task started by `spawn` runs on one): the socket, the timer and every call below
// run there, so the connection needs no lock and never blocks a thread. Waiting operations may
// be cancelled (they can lose a race against the shutdown signal) without losing anything.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/async.hpp"

namespace quillmere {

class QuicConn {
 public:
  // What the peer offers next, in the order it arrived.
  struct Incoming {
    enum class Kind { Datagram, UniStream, Closed } kind = Kind::Closed;
    std::vector<std::uint8_t> datagram;  // Datagram
    std::int64_t stream_id = -1;         // UniStream: a new stream opened by the peer
    std::string error;                   // Closed: why the connection ended
  };

  // The protocol named in the TLS handshake; a server that does not agree fails the handshake.
  static constexpr std::string_view kAlpn = "corvane-l2";

  // Creates the UDP socket (bound to the unspecified address of `remote`'s family), the TLS
  // session for `server_name` and the QUIC connection, and sends the first flight. Does not
  // wait for anything. `ex` must be the calling coroutine's executor. The trust store is the
  // system's, or the PEM file named by SSL_CERT_FILE when that variable is set.
  static tl::expected<QuicConn, std::string> start(Executor ex,
                                                   const asio::ip::udp::endpoint& remote,
                                                   const std::string& server_name);

  QuicConn(QuicConn&&) noexcept;
  QuicConn& operator=(QuicConn&&) noexcept;
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;
  // Releases the connection, the streams and the socket; a connection still open is closed
  // with application error 0 and no reason.
  ~QuicConn();

  // Waits until the handshake has completed (nothing) or failed (why).
  Task<std::optional<std::string>> handshake();

  // Opens a bidirectional stream of ours.
  tl::expected<std::int64_t, std::string> open_bidi_stream();

  // Queues `bytes` on a stream of ours and starts sending them; they are kept until the peer
  // has acknowledged them. Returns why that is impossible.
  std::optional<std::string> write(std::int64_t stream_id, std::string_view bytes);

  // Fills `out` from a stream's received bytes, waiting for more as needed. Consumed bytes
  // reopen the stream's flow-control window, so a reader that stops reading stops the peer.
  // Returns why the stream cannot supply them (it ended, was reset, or the connection ended).
  Task<std::optional<std::string>> read_exact(std::int64_t stream_id, std::span<std::uint8_t> out);
  // True when read_exact for `n` bytes would complete without waiting (with them or with why
  // it cannot have them).
  bool read_ready(std::int64_t stream_id, std::size_t n) const;

  // Forgets a peer's stream and lets the peer open another. `read_whole`: everything the
  // reader wanted was read, and the stream's end is merely awaited; otherwise the rest of it
  // is refused (STOP_SENDING). The library lets go of the stream once the peer has ended it.
  void drop_stream(std::int64_t stream_id, bool read_whole);

  // Waits until take_incoming() has something: a datagram, a new stream or the end.
  Task<void> wait_incoming();
  bool has_incoming() const;
  Incoming take_incoming();
  // Gives back a datagram's buffer once its bytes are no longer needed, for the next datagram.
  void recycle(std::vector<std::uint8_t>&& datagram);

  // Sends CONNECTION_CLOSE with an application error code and reason; the connection is over.
  void close(std::uint64_t app_error_code, std::string_view reason);

  // The remote address as "1.2.3.4:443" or "[::1]:443".
  std::string remote_text() const;

  // Datagrams thrown away because too many were waiting to be taken.
  std::uint64_t datagrams_dropped() const;
  // Streams the peer opened that the QUIC library still keeps (dropped ones are released).
  std::size_t peer_streams_held() const;

  struct Impl;

 private:
  explicit QuicConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "1.2.3.4:443", or "[::1]:443" for IPv6.
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace quillmere
