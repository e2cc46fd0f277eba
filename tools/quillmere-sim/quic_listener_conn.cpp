// One accepted QUIC connection: its TLS session and ngtcp2 connection, what it hands the
// handler, and the write loop that packs datagrams and streams into packets.
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "net/quic_common.hpp"
#include "quic_listener_impl.hpp"

namespace quillmere::sim {

namespace {

// Packets one write pass may produce, and write passes per turn, before other connections and
// incoming packets get theirs.
constexpr int kPacketsPerPass = 64;
// With 64 packets a pass, one turn writes at most 16 * 64 = 1024 packets.
constexpr int kPassesPerTurn = 16;

using quillmere::quic::from_ts;
using quillmere::quic::now_ts;
using quillmere::quic::random_bytes;

// QUIC puts the TLS alert in the low byte of these codes: alert 42 (bad certificate) arrives as
// 0x12a, and masking leaves 0x100.
bool is_crypto_error(std::uint64_t code) {
  return (code & ~0xffull) == NGTCP2_CRYPTO_ERROR;
}

}  // namespace

// Builds the TLS session first, then the ngtcp2 connection, and links the two in both directions.
// On failure, whatever was already created is left for the destructor to free.
bool QuicListener::Impl::Conn::init(const ngtcp2_pkt_hd& hd) {
  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                                 GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    return false;
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  if (gnutls_priority_set_direct(session_, quillmere::quic::kGnutlsPriority, nullptr) != 0)
    return false;
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_->cred) != 0) return false;
  const auto& alpn = server_->options.alpn;
  // With a name set, a client that does not offer it fails the handshake, which read() reports
  // through on_handshake_failed.
  if (!alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(session_, &proto, 1,
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  }
  // The TLS side finds its ngtcp2 connection through this reference. It looks up conn_ at call
  // time, since conn_ is still null here.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);

  ngtcp2_callbacks cb{};
  quillmere::quic::set_common_callbacks(cb, quillmere::quic::Role::Server);
  // The callbacks only record what happened. read() and write() tell the handler after ngtcp2 has
  // returned, because the handler may queue or flush, and ngtcp2's write functions must not be
  // called from inside its callbacks.
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    static_cast<Conn*>(user)->handshake_done_ = true;
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn* qc, std::uint32_t, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    // Credit is handed back on arrival, for the stream and for the connection; without it the
    // client would stall once it had used up the initial limits set below.
    ngtcp2_conn_extend_max_stream_offset(qc, id, len);
    ngtcp2_conn_extend_max_offset(qc, len);
    // Only the client's bidirectional stream carries anything for us.
    if ((id & 0x2) == 0 && len > 0) {
      c->control_id_ = id;
      c->control_in_.append(reinterpret_cast<const char*>(data), len);
    } else if ((id & 0x2) == 0) {
      // A frame without bytes, such as a bare FIN, still names the stream that reply() answers on.
      c->control_id_ = id;
    }
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len,
                                   void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second.acked += len;
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                       void*) {
    auto* c = static_cast<Conn*>(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    const bool ours = id != c->control_id_;
    // Complete means the FIN was handed over and every byte acknowledged. A 1000-byte stream
    // closed with 400 acknowledged counts as refused, and so does one queued by send_open_stream,
    // which never gets a FIN.
    const bool complete = it->second.fin_sent && it->second.acked >= it->second.bytes.size();
    c->streams_.erase(it);
    if (ours) c->done_streams_.push_back(complete);
    return 0;
  };

  ngtcp2_cid scid{};
  scid.datalen = 16;
  // Incoming packets are matched by client address, so the listener itself never looks this ID up.
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 4;
  // Clients may open no unidirectional streams, only up to four bidirectional ones at first.
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 16 * 1024 * 1024;
  params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  // The client compares this with the destination ID of its first packet and fails the handshake
  // if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);

  const ngtcp2_path p = path();
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                             nullptr, this) != 0) {
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

bool QuicListener::Impl::Conn::read(const std::uint8_t* data, std::size_t len,
                                    std::optional<QuicPeerClose>& peer_close) {
  const ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  // The callback sets handshake_done_ during the read, so comparing before and after gives
  // on_handshake exactly one call.
  const bool was_done = handshake_done_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, now_ts());
  // The client has closed. Nothing may be sent back in this state, so this branch fills peer_close
  // and sends no close of its own.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    auto& close = peer_close.emplace();
    close.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    close.code = ccerr.error_code;
    close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (!close.application && is_crypto_error(close.code) && !handshake_done_) {
      server_->handler.on_handshake_failed(*this);
    }
    return false;
  }
  if (rv != 0) {
    // Here our side of TLS failed, for instance for want of a common ALPN protocol; the branch
    // above covers a client that refused us.
    if (rv == NGTCP2_ERR_CRYPTO && !handshake_done_) server_->handler.on_handshake_failed(*this);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    send_close(ccerr);
    return false;
  }
  // Announced before deliver(), so the handler knows the connection before it gets control bytes
  // that came in the same packet.
  if (handshake_done_ && !was_done) server_->handler.on_handshake(shared_from_this());
  deliver();
  return !dead_;
}

// Reports received data, then alternates on_writable with packet writing, and finally sets the
// timer. False means the connection is over, and flush() then has the listener forget it.
bool QuicListener::Impl::Conn::write() {
  if (dead_) return false;
  deliver();
  if (close_requested()) return false;
  const ngtcp2_tstamp ts = now_ts();
  // A wake time that has come is used up here; left in place, it would make arm_timer() fire again
  // at once. It is cleared before on_writable so that the handler can ask for a new one.
  if (wake_ <= from_ts(ts)) wake_ = Clock::time_point::max();
  bool more = false;
  for (int pass = 0; pass < kPassesPerTurn; ++pass) {
    if (handshake_done_) server_->handler.on_writable(*this);
    if (close_requested()) return false;
    // Counted after on_writable, so it includes what was just queued: 300 before and 0 after earns
    // another pass, while 300 before and 40 after, or 0 before, ends the loop.
    const std::size_t before = queued();
    if (!write_packets(ts)) return false;
    // Go round again only while the handler has more and QUIC took all it had.
    more = before > 0 && queued() == 0;
    if (!more) break;
  }
  // Lets ngtcp2 pace the next send from this burst, so it must come before arm_timer() reads the
  // expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // All passes were used and the queue still drained each time. Posting the rest lets other work
  // on the executor run first, and the flag keeps it to one post at a time.
  if (more && !continuation_posted_) {
    continuation_posted_ = true;
    asio::post(server_->executor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->dead_) return;
      self->continuation_posted_ = false;
      self->flush();
    });
  }
  arm_timer();
  return true;
}

void QuicListener::Impl::Conn::deliver() {
  if (!control_in_.empty()) {
    // Emptied before the call, so a handler that calls flush(), and so comes back here, does not
    // get the same bytes twice. The view it receives ends with the call.
    const std::string bytes = std::move(control_in_);
    control_in_.clear();
    server_->handler.on_control(*this, bytes);
  }
  while (!done_streams_.empty()) {
    const bool complete = done_streams_.front();
    done_streams_.pop_front();
    server_->handler.on_stream_done(*this, complete);
  }
}

void QuicListener::Impl::Conn::handle_expiry() {
  if (dead_) return;
  const ngtcp2_tstamp ts = now_ts();
  // The timer may have fired for wake_at() alone; then ngtcp2's own expiry is still ahead and only
  // the flush is needed. A failure here, such as the idle timeout, ends the connection without a
  // close packet.
  if (ngtcp2_conn_get_expiry(conn_) <= ts && ngtcp2_conn_handle_expiry(conn_, ts) != 0) {
    server_->forget(shared_from_this(), nullptr);
    return;
  }
  flush();
}

void QuicListener::Impl::Conn::kill() {
  // The object may outlive its table entry while someone holds a pointer, so write(),
  // handle_expiry() and the posted continuation each check this flag.
  dead_ = true;
  timer_.cancel();
}

void QuicListener::Impl::Conn::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  if (const auto n = quic::write_close(conn_, ccerr, buf); n > 0) {
    server_->send(remote_, buf.data(), n);
  }
}

// Each round makes one ngtcp2 call. "Write more" means the frame went into a packet that is still
// open, a positive result is a finished packet, and 0 means nothing can go out now.
bool QuicListener::Impl::Conn::write_packets(ngtcp2_tstamp ts) {
  if (control_id_ >= 0) {
    // reply() only appends to the stream's bytes, so the control stream is listed here when it has
    // something to send, at the front and not twice.
    if (auto it = streams_.find(control_id_); it != streams_.end() && pending(it->second)) {
      if (std::find(writable_.begin(), writable_.end(), control_id_) == writable_.end()) {
        writable_.push_front(control_id_);
      }
    }
  }
  tx_slots_.resize(kSlot * kPacketsPerPass);
  tx_sizes_.clear();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool ids_blocked = false;  // the client allows no further stream for now
  std::size_t blocked = 0;   // entries at the front of writable_ that cannot go on now
  const auto next_datagram = [&] {
    return datagrams_.empty() ? std::numeric_limits<std::uint64_t>::max()
                              : datagrams_.front().order;
  };
  for (int packets = 0; packets < kPacketsPerPass;) {
    // The slot follows the number of finished packets, so a packet left open gets the same buffer
    // again in the next round, as ngtcp2 requires.
    std::uint8_t* const buf = tx_slots_.data() + tx_sizes_.size() * kSlot;
    // Open the streams whose turn has come.
    while (!ids_blocked && !pending_streams_.empty() &&
           pending_streams_.front().order < next_datagram()) {
      std::int64_t id = -1;
      if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) {
        // The stream stays at the head of its queue for a later write pass, and datagrams queued
        // after it may now go ahead.
        ids_blocked = true;
        break;
      }
      auto& out = streams_[id];
      out.bytes = std::move(pending_streams_.front().bytes);
      out.order = pending_streams_.front().order;
      out.finish = pending_streams_.front().finish;
      pending_streams_.pop_front();
      writable_.push_back(id);
    }
    while (blocked < writable_.size()) {
      // Drops entries that are closed or fully sent. With streams 3, 7, 11 and `blocked` at 1, a
      // finished 7 is erased and 11 moves into its place.
      auto it = streams_.find(writable_[blocked]);
      if (it != streams_.end() && pending(it->second)) break;
      writable_.erase(writable_.begin() + static_cast<std::ptrdiff_t>(blocked));
    }
    OutStream* stream = nullptr;
    std::int64_t id = -1;
    if (blocked < writable_.size()) {
      id = writable_[blocked];
      stream = &streams_[id];
      // The lower order goes first: a stream with order 5 waits for a datagram with order 3. The
      // control stream's 0 beats them all, as numbering starts at 1.
      if (stream->order > next_datagram()) stream = nullptr;
    }

    ngtcp2_ssize n = 0;
    if (stream == nullptr && !datagrams_.empty()) {
      int accepted = 0;
      ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(datagrams_.front().bytes.data()),
                     datagrams_.front().bytes.size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, kSlot, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_++, &vec, 1,
                                      ts);
      // Only `accepted` tells whether the datagram went in. A packet can be finished without it
      // for lack of room, and then it stays first in line for the next one.
      if (accepted) datagrams_.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // The client takes no datagrams, or none this large.
        if (!accepted && !datagrams_.empty()) datagrams_.pop_front();
        continue;
      }
    } else {
      ngtcp2_vec vec{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (stream == nullptr) {
        id = -1;  // nothing of ours: this finishes a packet or carries QUIC's own frames
      } else {
        vec.base = reinterpret_cast<std::uint8_t*>(stream->bytes.data()) + stream->sent;
        vec.len = stream->bytes.size() - stream->sent;
        count = 1;
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        // Set even when the rest will not fit: ngtcp2 sends the FIN only with the stream's last
        // byte.
        if (stream->finish) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, kSlot, &written, flags,
                                    id, &vec, count, ts);
      // -1 means no stream frame was written, while 0 is a real result for a lone FIN. With 400 of
      // 1000 bytes sent, a result of 600 reaches 1000 and marks the FIN as sent.
      if (stream != nullptr && written >= 0) {
        stream->sent += static_cast<std::size_t>(written);
        if (stream->finish && stream->sent == stream->bytes.size()) stream->fin_sent = true;
      }
      // Checked after the accounting, since those bytes are already in the packet. When nothing is
      // left to add, a round with id -1 and no "more" flag finishes it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // These errors concern this stream alone, so it is stepped over and the others go on. The
        // next pass starts from 0 and tries it again.
        ++blocked;
        continue;
      }
    }
    if (n < 0) {
      // Packets already finished go out ahead of the close.
      send_gathered();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr,
                                                               0);
      send_close(ccerr);
      return false;
    }
    if (n == 0) break;
    tx_sizes_.push_back(static_cast<std::size_t>(n));
    ++packets;
  }
  send_gathered();
  return true;
}

void QuicListener::Impl::Conn::send_gathered() {
  if (tx_sizes_.empty()) return;
  server_->send_many(remote_, tx_slots_.data(), kSlot, tx_sizes_.data(), tx_sizes_.size());
  tx_sizes_.clear();
}

// close() only records the request; it takes effect here, at the next write. The true result makes
// write() fail, so on_closed follows with no peer close.
bool QuicListener::Impl::Conn::close_requested() {
  if (!close_) return false;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, close_->code, reinterpret_cast<const std::uint8_t*>(close_->reason.data()),
      close_->reason.size());
  send_close(ccerr);
  return true;
}

void QuicListener::Impl::Conn::arm_timer() {
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  const auto when =
      std::min(wake_, expiry == UINT64_MAX ? Clock::time_point::max() : from_ts(expiry));
  // A pending wait that ends no later stays: waking early costs one look at the connection,
  // while moving the wait after every write costs a timer system call each time.
  if (when >= armed_) return;
  armed_ = when;
  timer_.expires_at(when);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;  // moved: whoever moved it keeps armed_ right
    // Cleared first, because handle_expiry() arms the timer again through write(), and the old
    // value could make that return early.
    self->armed_ = Clock::time_point::max();
    self->handle_expiry();
  });
}

}  // namespace quillmere::sim
