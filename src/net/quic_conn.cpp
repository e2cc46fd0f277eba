/*
 * Implements the caller's side of a QUIC connection on top of the state in Impl. Library callbacks
 * fill the receive buffers and the arrival queues, waiting coroutines wake through notify() and
 * look again, and reads hand flow-control credit back to the peer. Outgoing bytes go into a
 * per-stream buffer that flush() turns into packets. Once the connection ends, failure holds the
 * reason and torn_down stops further use of the library, yet data that had already arrived can
 * still be taken.
 */
#include "net/quic_conn.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include "net/quic_conn_impl.hpp"

namespace quillmere {

namespace {

using asio::ip::udp;

}  // namespace

// --- QuicConn ---------------------------------------------------------------------------------

QuicConn::QuicConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConn::QuicConn(QuicConn&&) noexcept = default;
// The connection being replaced moves into a local whose destructor closes it at the end of the
// block, after the new one has taken its place.
QuicConn& QuicConn::operator=(QuicConn&& other) noexcept {
  if (this != &other) {
    QuicConn gone(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

QuicConn::~QuicConn() {
  // impl_ is null after a move, and a connection that was torn down has nothing left to close.
  if (!impl_ || impl_->torn_down) return;
  // The close packet has to go out before tear_down() closes the socket. The failure is set before
  // it too, because tear_down() wakes the waiting tasks and they look for a reason.
  impl_->send_close(Impl::CloseWith::Application, 0, 0, {});
  impl_->failure = "connection released";
  impl_->tear_down();
}

tl::expected<QuicConn, std::string> QuicConn::start(Executor ex, const udp::endpoint& remote,
                                                    const std::string& server_name) {
  auto impl = std::make_shared<Impl>(ex, remote, server_name);
  if (auto e = impl->init_tls()) return tl::unexpected(*e);
  if (auto e = impl->init_socket()) return tl::unexpected(*e);
  // Needs the TLS session from init_tls(), which it attaches to the new connection.
  if (auto e = impl->init_quic()) return tl::unexpected(*e);
  impl->flush();
  impl->start_receive();
  return QuicConn(std::move(impl));
}

Task<std::optional<std::string>> QuicConn::handshake() {
  // This copy keeps Impl alive while the coroutine is suspended, even if the QuicConn is released
  // meanwhile.
  auto s = impl_;
  while (!s->handshake_done && !s->failure) co_await s->wait();
  if (s->handshake_done && !s->failure) co_return std::nullopt;
  co_return s->failure.value_or("handshake failed");
}

tl::expected<std::int64_t, std::string> QuicConn::open_bidi_stream() {
  if (impl_->failure) return tl::unexpected(*impl_->failure);
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return tl::unexpected(fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv)));
  // Creates the empty send buffer that write() looks up; without it the stream would be unknown
  // there.
  impl_->send_streams[id];
  impl_->recv_streams[id].allowed = kStreamWindow;
  return id;
}

std::optional<std::string> QuicConn::write(std::int64_t stream_id, std::string_view bytes) {
  if (impl_->failure) return impl_->failure;
  auto it = impl_->send_streams.find(stream_id);
  if (it == impl_->send_streams.end()) return "no such stream";
  it->second.bytes.append(bytes);
  impl_->flush();
  // flush() can itself end the connection, for example on a socket error, so the failure is
  // checked again.
  if (impl_->failure) return impl_->failure;
  return std::nullopt;
}

Task<std::optional<std::string>> QuicConn::read_exact(std::int64_t stream_id,
                                                      std::span<std::uint8_t> out) {
  auto s = impl_;
  std::size_t got = 0;
  while (got < out.size()) {
    // Looked up anew each round, since the entry may have been erased during the wait.
    auto it = s->recv_streams.find(stream_id);
    if (it == s->recv_streams.end()) co_return "no such stream";
    auto& st = it->second;
    const std::size_t n = std::min(st.available(), out.size() - got);
    if (n > 0) {
      std::memcpy(out.data() + got, st.data.data() + st.head, n);
      st.head += n;
      got += n;
      st.consumed += n;
      if (st.head == st.data.size()) {
        st.data.clear();
        st.head = 0;
      } else if (st.head > 4096 && st.head * 2 > st.data.size()) {
        // Moving the unread rest to the front only once the read part exceeds both 4096 bytes and
        // half the buffer keeps copying rare. With head 5000 of 9000 bytes, 4000 are moved.
        st.data.erase(st.data.begin(), st.data.begin() + static_cast<std::ptrdiff_t>(st.head));
        st.head = 0;
      }
      if (!s->torn_down) {
        // A stream that has ended needs no more credit of its own, but its bytes still count
        // against the connection window, which is reopened either way.
        if (!st.fin && !st.reset) {
          (void)ngtcp2_conn_extend_max_stream_offset(s->conn, stream_id, n);
          st.allowed += n;
        }
        ngtcp2_conn_extend_max_offset(s->conn, n);
        s->schedule_flush();
      }
      continue;
    }
    // Reached only with no unread bytes left, so everything received is handed out before an end
    // or error is reported.
    if (st.reset) co_return *st.reset;
    if (st.fin) co_return std::string("stream finished early");
    if (s->failure) co_return *s->failure;
    co_await s->wait();
  }
  co_return std::nullopt;
}

void QuicConn::drop_stream(std::int64_t stream_id, bool read_whole) {
  auto& s = *impl_;
  auto it = s.recv_streams.find(stream_id);
  // A second drop of the same stream does nothing, so its credit is never returned twice.
  if (it == s.recv_streams.end() || it->second.dropped != Impl::RecvStream::Dropped::No) return;
  auto& st = it->second;
  if (s.torn_down) {
    s.recv_streams.erase(it);
    return;
  }
  // Whatever the peer could still count against the connection window for this stream is
  // given back now, since nobody will read it; and the peer may open another stream.
  std::uint64_t refund = st.delivered - st.consumed;
  if (st.fin || st.reset) {
    st.dropped = Impl::RecvStream::Dropped::AwaitingFin;  // nothing more can come: release below
  } else if (read_whole) {
    // The FIN is on its way; asking the peer to stop now could only make it reset a stream
    // it has already finished.
    st.dropped = Impl::RecvStream::Dropped::AwaitingFin;
  } else {
    (void)ngtcp2_conn_shutdown_stream_read(s.conn, stream_id, 0);
    // With 1000 bytes allowed, 600 delivered and 200 consumed, this returns 800 instead of the 400
    // that are merely buffered.
    refund = st.allowed - st.consumed;
    st.dropped = Impl::RecvStream::Dropped::AwaitingReset;
  }
  ngtcp2_conn_extend_max_offset(s.conn, refund);
  // Bit 0x2 of a QUIC stream id marks a unidirectional stream, the only kind the peer is permitted
  // to open here.
  if ((stream_id & 0x2) != 0) ngtcp2_conn_extend_max_streams_uni(s.conn, 1);
  // Read before release_stream() erases the entry that st refers to. A stream that has not ended
  // is released later, when on_receive() works through finished_streams.
  const bool ended = st.fin || st.reset;
  st.data = {};
  st.head = 0;
  if (ended) s.release_stream(stream_id);
  s.schedule_flush();
}

Task<void> QuicConn::wait_incoming() {
  auto s = impl_;
  while (!has_incoming()) co_await s->wait();
}

bool QuicConn::read_ready(std::int64_t stream_id, std::size_t n) const {
  const auto& s = *impl_;
  const auto it = s.recv_streams.find(stream_id);
  // Counts as ready because read_exact() would return at once, with buffered bytes or an error.
  if (it == s.recv_streams.end() || s.failure) return true;
  const auto& st = it->second;
  return st.available() >= n || st.fin || st.reset.has_value();
}

bool QuicConn::has_incoming() const {
  return !impl_->datagrams.empty() || !impl_->new_streams.empty() || impl_->failure.has_value();
}

QuicConn::Incoming QuicConn::take_incoming() {
  auto& s = *impl_;
  Incoming in;
  const bool have_datagram = !s.datagrams.empty();
  const bool have_stream = !s.new_streams.empty();
  // Both queues are numbered from one arrival counter, so the smaller number came first: stream 5
  // goes before datagram 7.
  if (have_datagram && (!have_stream || s.datagrams.front().first < s.new_streams.front().first)) {
    in.kind = Incoming::Kind::Datagram;
    in.datagram = std::move(s.datagrams.front().second);
    // on_datagram() discards old datagrams by this total, so it must follow what leaves the queue.
    s.datagram_bytes -= in.datagram.size();
    s.datagrams.pop_front();
  } else if (have_stream) {
    in.kind = Incoming::Kind::UniStream;
    in.stream_id = s.new_streams.front().second;
    s.new_streams.pop_front();
  } else {
    // Queued items come out before the end is reported. Call this only when has_incoming() is
    // true, as an open connection with empty queues would also yield Closed.
    in.kind = Incoming::Kind::Closed;
    in.error = s.failure.value_or("connection closed");
  }
  return in;
}

void QuicConn::recycle(std::vector<std::uint8_t>&& datagram) {
  constexpr std::size_t kMaxSpare = 256;
  auto& spare = impl_->spare_datagrams;
  // on_datagram() reuses these buffers; the cap bounds the memory kept after a burst.
  if (spare.size() < kMaxSpare && datagram.capacity() > 0) spare.push_back(std::move(datagram));
}

void QuicConn::close(std::uint64_t app_error_code, std::string_view reason) {
  if (impl_->torn_down) return;
  impl_->send_close(Impl::CloseWith::Application, 0, app_error_code, reason);
  impl_->failure = "closed";
  impl_->tear_down();
}

std::string QuicConn::remote_text() const {
  return endpoint_text(impl_->remote);
}

std::uint64_t QuicConn::datagrams_dropped() const {
  return impl_->datagrams_dropped;
}

std::size_t QuicConn::peer_streams_held() const {
  return impl_->peer_streams;
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace quillmere
