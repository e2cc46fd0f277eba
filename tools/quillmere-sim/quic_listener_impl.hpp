// The listener's insides, shared by quic_listener.cpp (the socket and the table of
// connections) and quic_listener_conn.cpp (one accepted connection: its TLS session, the
// ngtcp2 connection and the write loop). Internal to the simulator's QUIC library.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic_common.hpp"
#include "quic_listener.hpp"

namespace quillmere::sim {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct QuicListener::Impl {
  class Conn;

  Impl(asio::any_io_executor ex, QuicListenerOptions o, QuicHandler& h)
      : executor(std::move(ex)), options(std::move(o)), handler(h), socket(executor) {}

  asio::any_io_executor executor;
  QuicListenerOptions options;
  QuicHandler& handler;
  gnutls_certificate_credentials_t cred = nullptr;
  udp::socket socket;
  udp::endpoint local;
  std::array<std::uint8_t, 65536> rx_buf{};
  udp::endpoint sender;
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;
  bool stopped = false;

  void send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    // A full socket buffer loses the packet, as a full network would; QUIC recovers it.
    error_code ec;
    socket.send_to(asio::buffer(data, len), to, 0, ec);
  }
  // Sends `count` packets to one peer with one system call: packet i is `sizes[i]` bytes at
  // `data + i * stride`. What the socket buffer cannot take is lost, as above.
  void send_many(const udp::endpoint& to, const std::uint8_t* data, std::size_t stride,
                 const std::size_t* sizes, std::size_t count);

  void forget(std::shared_ptr<Conn> c, const QuicPeerClose* peer);
  void start_receive();
  void on_packet(std::size_t n);
};

class QuicListener::Impl::Conn final : public QuicConnection,
                                       public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl* server, const udp::endpoint& peer)
      : server_(server), remote_(peer), local_(server->local), timer_(server->executor) {}

  ~Conn() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  // --- QuicConnection ---

  void reply(std::string_view bytes, bool finish) override {
    if (control_id_ < 0) return;
    auto& out = streams_[control_id_];
    out.bytes.append(bytes);
    out.finish = out.finish || finish;
  }

  void send_datagram(std::string bytes) override {
    datagrams_.push_back({next_order_++, std::move(bytes)});
  }
  void send_stream(std::string bytes) override {
    pending_streams_.push_back({next_order_++, std::move(bytes)});
  }
  void send_open_stream(std::string bytes) override {
    pending_streams_.push_back({next_order_++, std::move(bytes), false});
  }

  void close(std::uint64_t app_error_code, std::string_view reason) override {
    if (!close_) close_ = QuicPeerClose{true, app_error_code, std::string(reason)};
  }

  void flush() override {
    if (!write()) server_->forget(shared_from_this(), nullptr);
  }

  std::size_t queued() const override { return datagrams_.size() + pending_streams_.size(); }

  void wake_at(Clock::time_point when) override { wake_ = std::min(wake_, when); }

  const udp::endpoint& remote() const override { return remote_; }
  bool handshake_completed() const override { return handshake_done_; }
  bool closed() const override { return dead_; }

  // --- listener side ---

  bool init(const ngtcp2_pkt_hd& hd);
  // Feeds one packet, then tells the handler what it brought. False: the connection is over
  // (`peer_close` is set when the client closed it).
  bool read(const std::uint8_t* data, std::size_t len, std::optional<QuicPeerClose>& peer_close);
  bool write();
  // Hands what ngtcp2 received on our behalf to the handler.
  void deliver();
  void handle_expiry();
  void kill();

 private:
  struct OutStream {
    std::string bytes;        // kept until the stream closes: ngtcp2 may send any of it again
    std::uint64_t order = 0;  // place in the connection's sending order (0: the control stream)
    std::size_t sent = 0;
    std::uint64_t acked = 0;
    bool fin_sent = false;
    bool finish = true;
  };

  ngtcp2_path path() { return quillmere::quic::path_of(local_, remote_); }

  void send_close(const ngtcp2_connection_close_error& ccerr);
  // Writes packets until QUIC has nothing more it may send now. False: the connection failed.
  //
  // Datagrams and streams go out in the order they were queued, so that a client sees the
  // sequence numbers rise. Only what QUIC holds back (a stream the client has no credit for)
  // lets later datagrams pass.
  bool write_packets(ngtcp2_tstamp ts);
  // Sends the packets write_packets has gathered.
  void send_gathered();
  // Sends the close a handler asked for; true when there was one.
  bool close_requested();
  void arm_timer();

  static bool pending(const OutStream& s) {
    return s.sent < s.bytes.size() || (s.finish && !s.fin_sent);
  }

  Impl* server_;
  udp::endpoint remote_;
  udp::endpoint local_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();  // when the pending wait ends, if any
  Clock::time_point wake_ = Clock::time_point::max();
  bool dead_ = false;
  bool handshake_done_ = false;
  bool continuation_posted_ = false;
  std::optional<QuicPeerClose> close_;

  std::int64_t control_id_ = -1;
  std::string control_in_;         // received, not yet given to the handler
  std::deque<bool> done_streams_;  // closed streams, not yet reported
  std::map<std::int64_t, OutStream> streams_;
  std::deque<std::int64_t> writable_;  // streams with bytes or a FIN to send, oldest first
  struct Queued {
    std::uint64_t order;
    std::string bytes;
    bool finish = true;  // streams only
  };
  std::deque<Queued> pending_streams_;  // streams not opened yet
  std::deque<Queued> datagrams_;
  std::uint64_t next_order_ = 1;
  std::uint64_t next_datagram_id_ = 0;

  // Packets of one write pass, each in a slot of kSlot bytes, sent together.
  static constexpr std::size_t kSlot = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
  std::vector<std::uint8_t> tx_slots_;
  std::vector<std::size_t> tx_sizes_;
};

}  // namespace quillmere::sim
