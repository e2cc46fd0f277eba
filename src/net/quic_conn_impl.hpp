// The state behind a QuicConn and the engine that drives it: the TLS session and the ngtcp2
// connection, the library's callbacks, the socket and the timer, and how the connection ends.
// Internal to the net library; quic_conn.cpp is the coroutine-facing side of it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/quic_common.hpp"
#include "net/quic_conn.hpp"

namespace quillmere {

// Flow-control budget. Each peer stream may hold at most kStreamWindow unread bytes, and at most
// kMaxUniStreams of them may be open or unread at once (a stream's credit comes back only when
// the reader drops it), so a reader that stops stops the relay after about 16 MiB. The
// connection window is larger than all stream windows together: it must never run out while
// the reader waits for the rest of the stream in hand and the bytes of streams opened after it
// sit unread, or the two would wait for each other for ever.
constexpr std::uint64_t kStreamWindow = 64 * 1024;
constexpr std::uint64_t kMaxUniStreams = 256;
constexpr std::uint64_t kConnectionWindow = (kMaxUniStreams + 2) * kStreamWindow;

struct QuicConn::Impl : std::enable_shared_from_this<QuicConn::Impl> {
  using udp = asio::ip::udp;
  using error_code = boost::system::error_code;

  // The receiving half of a stream: bytes delivered by the library and not yet read.
  struct RecvStream {
    std::vector<std::uint8_t> data;
    std::size_t head = 0;
    std::uint64_t delivered = 0;
    std::uint64_t consumed = 0;
    std::uint64_t allowed = 0;  // flow-control limit the peer has been given
    bool fin = false;
    std::optional<std::string> reset;
    // After the reader dropped it: waiting for the peer's FIN (the message was read whole) or
    // for its RESET_STREAM (we asked it to stop); the library keeps the stream until then.
    enum class Dropped { No, AwaitingFin, AwaitingReset } dropped = Dropped::No;
    std::size_t available() const { return data.size() - head; }
  };
  struct SendStream {
    std::string bytes;  // everything written, kept until the connection ends
    std::size_t sent = 0;
  };

  Impl(Executor executor, const udp::endpoint& peer, std::string name)
      : ex(executor),
        socket(executor),
        timer(executor),
        remote(peer),
        server_name(std::move(name)),
        wake(executor, 1) {}

  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  Executor ex;
  udp::socket socket;
  asio::steady_timer timer;
  // The moment the timer's pending wait is for; UINT64_MAX when none is pending.
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  // A look at the connection's timers is queued behind the current handler (the moment has come).
  bool expiry_posted = false;
  udp::endpoint remote;
  udp::endpoint local;
  std::string server_name;

  ngtcp2_crypto_conn_ref conn_ref{};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_conn* conn = nullptr;

  bool handshake_done = false;
  std::uint8_t refused_alert = 0;      // a TLS alert our own checks raised during the handshake
  std::optional<std::string> failure;  // set once the connection is over
  bool torn_down = false;

  std::unordered_map<std::int64_t, RecvStream> recv_streams;
  std::map<std::int64_t, SendStream> send_streams;

  std::uint64_t arrivals = 0;
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> datagrams;
  std::size_t datagram_bytes = 0;
  std::uint64_t datagrams_dropped = 0;
  std::size_t peer_streams = 0;                // opened by the peer, not yet closed by the library
  std::vector<std::int64_t> finished_streams;  // dropped streams the peer has now ended
  std::deque<std::pair<std::uint64_t, std::int64_t>> new_streams;

  // Wakes the one coroutine waiting on this connection; a token left behind only causes one
  // extra check of the waiter's condition.
  asio::experimental::channel<void(error_code)> wake;
  // Received packets: kRxSlots slots, each large enough for any UDP payload; the first takes
  // the packet that wakes us, all of them those recvmmsg finds queued after it. Allocated
  // uninitialised, so only the bytes packets actually filled cost memory.
  static constexpr std::size_t kRxSlots = 16;
  static constexpr std::size_t kRxSlot = 65536;
  std::unique_ptr<std::uint8_t[]> rx_slots{new std::uint8_t[kRxSlots * kRxSlot]};
  // Buffers of datagrams already taken, kept for the next ones (a datagram's bytes otherwise
  // cost an allocation each).
  std::vector<std::vector<std::uint8_t>> spare_datagrams;

  ngtcp2_path path() { return quic::path_of(local, remote); }

  void notify() { wake.try_send(error_code{}); }

  // Flushes once the current handler or coroutine step is over, so that the window updates and
  // stream credits of many messages read in a row leave in one packet.
  bool flush_posted = false;
  void schedule_flush() {
    if (flush_posted || torn_down) return;
    flush_posted = true;
    asio::post(ex, [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush();
    });
  }

  Task<void> wait() { co_await wake.async_receive(asio::use_awaitable); }

  // --- setup -------------------------------------------------------------------------------

  std::optional<std::string> init_tls();
  std::optional<std::string> init_socket();
  std::optional<std::string> init_quic();

  // --- library callbacks (never call read or write functions from here) --------------------

  static int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user);
  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t, const std::uint8_t* data, std::size_t len, void* user,
                            void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                             void* user, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                             std::uint64_t app_error_code, void* user, void*);
  static int on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                         void* user);

  // --- driving the connection --------------------------------------------------------------

  void start_receive();
  void on_receive(error_code ec, std::size_t n);
  // Lets the library forget a peer's stream we are done with, and forgets it too. Never from
  // inside a library callback.
  void release_stream(std::int64_t stream_id);
  bool read_packet(const std::uint8_t* data, std::size_t n);
  // Reads the packets already queued on the socket, at most `limit`. False: the connection
  // ended.
  bool drain_socket(std::size_t limit);
  void on_timer();
  void arm_timer();
  // Sends a packet; a full socket buffer just loses it, which QUIC recovers from.
  bool send_packet(const std::uint8_t* data, std::size_t len);
  // Writes every packet the connection has ready: handshake, acknowledgements, window updates
  // and our stream bytes. Then re-arms the timer for the next thing the connection must do.
  void flush();

  // --- ending -----------------------------------------------------------------------------

  enum class CloseWith { Nothing, TlsAlert, LibraryError, Application };

  void send_close(CloseWith with, int liberr = 0, std::uint64_t app_code = 0,
                  std::string_view reason = {});
  // The connection is over: records why (the first reason wins), tells the peer when asked to,
  // and stops the socket and the timer.
  void fail(std::string why, CloseWith with, int liberr = 0);
  void tear_down();
  std::string peer_close_text();
  std::string tls_failure_text();
};

}  // namespace quillmere
