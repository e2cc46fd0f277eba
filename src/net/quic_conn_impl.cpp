// QuicConn::Impl's engine: setting up TLS and the connection, the library's callbacks, reading
// and writing packets on the timer's schedule, and ending.
#include "net/quic_conn_impl.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2/version.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>

#include "net/quic_common.hpp"

// ngtcp2 0.12.1 never closes a stream the peer opened for sending only: its close condition
// waits for an acknowledged FIN on our sending side, which such a stream does not have. Every
// message a relay sent on a stream would stay in the library's stream table until the connection
// ends (some 250 bytes each; a busy relay opens hundreds of thousands an hour). Once we are done
// with such a stream we close it with the library's own close routine, which the static archive
// exports; later frames for it are then ignored like those of any closed stream. Later versions
// close these streams themselves, so the declarations are tied to the one version we link.
#if NGTCP2_VERSION_NUM == 0x000c01
#define QUILLMERE_CLOSE_PEER_UNI_STREAMS 1
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}
#endif

namespace quillmere {

namespace {

using boost::system::error_code;

// No keep-alive of our own: the idle time-out is also what frees a task waiting on a relay
// that stopped answering (an auth reply or a stream body that never comes).
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Asked of the system for the socket's receive buffer.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// Datagrams are the one thing we may drop: keep at most this much waiting for the reader.
constexpr std::size_t kMaxQueuedDatagrams = 4096;
constexpr std::size_t kMaxQueuedDatagramBytes = 4 * 1024 * 1024;

constexpr std::uint8_t kNoApplicationProtocol = 120;

using quic::now_ts;
using quic::random_bytes;

std::uint64_t ns(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count());
}

// Peer-supplied text goes into one log line.
std::string printable(const std::uint8_t* data, std::size_t len) {
  std::string s(reinterpret_cast<const char*>(data), len);
  for (auto& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return s;
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// --- setup -------------------------------------------------------------------------------

std::optional<std::string> QuicConn::Impl::init_tls() {
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return fmt::format("TLS credentials: {}", gnutls_strerror(rv));
  const char* trust_file = std::getenv("SSL_CERT_FILE");
  if (trust_file != nullptr && *trust_file != '\0') {
    rv = gnutls_certificate_set_x509_trust_file(cred, trust_file, GNUTLS_X509_FMT_PEM);
    if (rv <= 0) {
      return fmt::format("no trusted certificates in {}: {}", trust_file,
                         rv < 0 ? gnutls_strerror(rv) : "the file holds none");
    }
  } else {
    rv = gnutls_certificate_set_x509_system_trust(cred);
    if (rv <= 0) {
      return fmt::format("no trusted root certificates: {}",
                         rv < 0 ? gnutls_strerror(rv) : "the system store is empty");
    }
  }
  rv =
      gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fmt::format("TLS session: {}", gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return "TLS session: cannot configure it for QUIC";
  }
  rv = gnutls_priority_set_direct(session, quic::kGnutlsPriority, nullptr);
  if (rv != 0) return fmt::format("TLS priorities: {}", gnutls_strerror(rv));
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Impl*>(ref->user_data)->conn;
  };
  conn_ref.user_data = this;
  gnutls_session_set_ptr(session, &conn_ref);
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv != 0) return fmt::format("TLS credentials: {}", gnutls_strerror(rv));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return fmt::format("TLS ALPN: {}", gnutls_strerror(rv));
  // SNI carries host names only; an address is still checked against the certificate.
  if (!is_ip_literal(server_name)) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv != 0)
      return fmt::format("invalid server name '{}': {}", server_name, gnutls_strerror(rv));
  }
  gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  return std::nullopt;
}

std::optional<std::string> QuicConn::Impl::init_socket() {
  error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) socket.connect(remote, ec);
  if (!ec) socket.non_blocking(true, ec);
  // A relay sends in bursts; a small receive buffer would lose datagrams whenever this thread
  // is briefly busy elsewhere. The system may grant less (net.core.rmem_max), which is no error.
  if (!ec) {
    error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
  }
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return fmt::format("UDP socket: {}", ec.message());
  return std::nullopt;
}

std::optional<std::string> QuicConn::Impl::init_quic() {
  ngtcp2_callbacks cb{};
  quic::set_common_callbacks(cb, quic::Role::Client);
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    auto* self = static_cast<Impl*>(user);
    // GnuTLS enforces a mandatory ALPN only when the server names a protocol; a server that
    // names none would otherwise get through.
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(self->session, &chosen) != 0 ||
        std::string_view(reinterpret_cast<const char*>(chosen.data), chosen.size) != kAlpn) {
      self->refused_alert = kNoApplicationProtocol;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->handshake_done = true;
    self->notify();
    return 0;
  };
  cb.recv_stream_data = &Impl::on_stream_data;
  cb.stream_open = &Impl::on_stream_open;
  cb.stream_reset = &Impl::on_stream_reset;
  cb.stream_close = &Impl::on_stream_close;
  cb.recv_datagram = &Impl::on_datagram;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 16;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = kConnectionWindow;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = kMaxUniStreams;
  params.max_idle_timeout = ns(kIdleTimeout);
  params.max_datagram_frame_size = 65535;

  const ngtcp2_path p = path();
  const int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
  if (rv != 0) return fmt::format("QUIC connection: {}", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, session);
  return std::nullopt;
}

// --- library callbacks (never call read or write functions from here) --------------------

int QuicConn::Impl::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user) {
  auto* self = static_cast<Impl*>(user);
  const bool uni = (stream_id & 0x2) != 0;
  if (!uni) return 0;
  ++self->peer_streams;
  auto& s = self->recv_streams[stream_id];
  s.allowed = kStreamWindow;
  self->new_streams.emplace_back(self->arrivals++, stream_id);
  self->notify();
  return 0;
}

int QuicConn::Impl::on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t len,
                                   void* user, void*) {
  auto* self = static_cast<Impl*>(user);
  auto it = self->recv_streams.find(stream_id);
  if (it == self->recv_streams.end()) return 0;
  auto& s = it->second;
  if (s.dropped != RecvStream::Dropped::No) {
    // Nobody reads it any more: the bytes go back to the connection window at once.
    ngtcp2_conn_extend_max_offset(self->conn, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->finished_streams.push_back(stream_id);
    return 0;
  }
  s.data.insert(s.data.end(), data, data + len);
  s.delivered += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
  self->notify();
  return 0;
}

int QuicConn::Impl::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id,
                                    std::uint64_t, void* user, void*) {
  if ((stream_id & 0x2) != 0) --static_cast<Impl*>(user)->peer_streams;
  return 0;
}

int QuicConn::Impl::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    std::uint64_t app_error_code, void* user, void*) {
  auto* self = static_cast<Impl*>(user);
  auto it = self->recv_streams.find(stream_id);
  if (it == self->recv_streams.end()) return 0;
  if (it->second.dropped != RecvStream::Dropped::No) {
    self->finished_streams.push_back(stream_id);
    return 0;
  }
  it->second.reset = fmt::format("stream reset by peer (error {})", app_error_code);
  self->notify();
  return 0;
}

int QuicConn::Impl::on_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                std::size_t len, void* user) {
  auto* self = static_cast<Impl*>(user);
  std::vector<std::uint8_t> bytes;
  if (!self->spare_datagrams.empty()) {
    bytes = std::move(self->spare_datagrams.back());
    self->spare_datagrams.pop_back();
  }
  bytes.assign(data, data + len);
  self->datagrams.emplace_back(self->arrivals++, std::move(bytes));
  self->datagram_bytes += len;
  while (self->datagrams.size() > kMaxQueuedDatagrams ||
         self->datagram_bytes > kMaxQueuedDatagramBytes) {
    self->datagram_bytes -= self->datagrams.front().second.size();
    self->datagrams.pop_front();
    ++self->datagrams_dropped;
  }
  self->notify();
  return 0;
}

// --- driving the connection --------------------------------------------------------------

void QuicConn::Impl::start_receive() {
  if (torn_down) return;
  socket.async_receive(
      asio::buffer(rx_slots.get(), kRxSlot),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->on_receive(ec, n); });
}

void QuicConn::Impl::on_receive(error_code ec, std::size_t n) {
  if (torn_down) return;
  if (ec) {
    fail(ec.message(), CloseWith::Nothing);
    return;
  }
  if (!read_packet(rx_slots.get(), n)) return;
  // Take whatever else is already queued before answering, so acknowledgements coalesce.
  if (!drain_socket(64)) return;
  while (!finished_streams.empty()) {
    release_stream(finished_streams.back());
    finished_streams.pop_back();
  }
  flush();
  start_receive();
}

void QuicConn::Impl::release_stream(std::int64_t stream_id) {
#ifdef QUILLMERE_CLOSE_PEER_UNI_STREAMS
  if (!torn_down && (stream_id & 0x2) != 0) {
    if (auto* strm = ngtcp2_conn_find_stream(conn, stream_id)) {
      (void)ngtcp2_conn_close_stream(conn, strm);
    }
  }
#endif
  recv_streams.erase(stream_id);
}

bool QuicConn::Impl::drain_socket(std::size_t limit) {
  std::array<mmsghdr, kRxSlots> msgs{};
  std::array<iovec, kRxSlots> iov;
  for (std::size_t i = 0; i < kRxSlots; ++i) {
    iov[i] = iovec{rx_slots.get() + i * kRxSlot, kRxSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (limit > 0) {
    const std::size_t want = std::min(limit, kRxSlots);
    const int got = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(want),
                               MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      fail(error_code(errno, boost::system::system_category()).message(), CloseWith::Nothing);
      return false;
    }
    for (int i = 0; i < got; ++i) {
      if (!read_packet(rx_slots.get() + static_cast<std::size_t>(i) * kRxSlot, msgs[i].msg_len)) {
        return false;
      }
    }
    if (static_cast<std::size_t>(got) < want) return true;
    limit -= want;
  }
  return true;
}

bool QuicConn::Impl::read_packet(const std::uint8_t* data, std::size_t n) {
  const ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, n, now_ts());
  if (rv == 0) return true;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      fail(peer_close_text(), CloseWith::Nothing);
      break;
    case NGTCP2_ERR_CRYPTO:
      fail(tls_failure_text(), CloseWith::TlsAlert);
      break;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (refused_alert != 0) {
        fail("TLS handshake failed: " + alert_text(refused_alert), CloseWith::TlsAlert);
      } else {
        fail(ngtcp2_strerror(rv), CloseWith::LibraryError, rv);
      }
      break;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      fail(ngtcp2_strerror(rv), CloseWith::Nothing);
      break;
    default:
      fail(ngtcp2_strerror(rv), CloseWith::LibraryError, rv);
      break;
  }
  return false;
}

void QuicConn::Impl::on_timer() {
  if (torn_down) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail("timed out", CloseWith::Nothing);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail("handshake timed out", CloseWith::Nothing);
    return;
  }
  if (rv != 0) {
    fail(ngtcp2_strerror(rv), CloseWith::LibraryError, rv);
    return;
  }
  flush();
}

void QuicConn::Impl::arm_timer() {
  if (torn_down) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) {
    if (armed_expiry != UINT64_MAX) timer.cancel();
    armed_expiry = UINT64_MAX;
    return;
  }
  // A wait already pending for this moment or an earlier one stays. Waking early costs one look
  // at the connection's timers (which does nothing before they expire) and a new wait; moving
  // the wait after every packet would cost system calls and a cancelled handler each time.
  if (armed_expiry <= expiry) return;
  // A moment already come (often so right after packets went out) needs no timer: the look is
  // queued behind the current handler, and the pending wait, if any, stays as it is.
  if (expiry <= now_ts()) {
    if (expiry_posted) return;
    expiry_posted = true;
    asio::post(ex, [self = shared_from_this()] {
      self->expiry_posted = false;
      self->on_timer();
    });
    return;
  }
  armed_expiry = expiry;
  timer.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(expiry))));
  timer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;  // moved or cancelled: whoever did so keeps armed_expiry right
    self->armed_expiry = UINT64_MAX;
    self->on_timer();
  });
}

bool QuicConn::Impl::send_packet(const std::uint8_t* data, std::size_t len) {
  error_code ec;
  socket.send(asio::buffer(data, len), 0, ec);
  if (!ec || ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::no_buffer_space) {
    return true;
  }
  fail(ec.message(), CloseWith::Nothing);
  return false;
}

void QuicConn::Impl::flush() {
  if (torn_down) return;
  std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  std::vector<std::int64_t> blocked;
  for (;;) {
    SendStream* stream = nullptr;
    std::int64_t stream_id = -1;
    for (auto& [id, s] : send_streams) {
      if (s.sent < s.bytes.size() &&
          std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        stream = &s;
        stream_id = id;
        break;
      }
    }
    ngtcp2_vec vec{};
    std::size_t vec_count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (stream != nullptr) {
      vec.base = reinterpret_cast<std::uint8_t*>(stream->bytes.data()) + stream->sent;
      vec.len = stream->bytes.size() - stream->sent;
      vec_count = 1;
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    }
    ngtcp2_ssize written_data = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &written_data, flags,
                                  stream_id, &vec, vec_count, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        stream->sent += static_cast<std::size_t>(written_data);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.push_back(stream_id);
        continue;
      }
      fail(ngtcp2_strerror(static_cast<int>(n)), CloseWith::LibraryError, static_cast<int>(n));
      return;
    }
    if (stream != nullptr && written_data > 0) {
      stream->sent += static_cast<std::size_t>(written_data);
    }
    if (n == 0) break;
    if (!send_packet(buf.data(), static_cast<std::size_t>(n))) return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// --- ending -----------------------------------------------------------------------------

void QuicConn::Impl::send_close(CloseWith with, int liberr, std::uint64_t app_code,
                                std::string_view reason) {
  if (with == CloseWith::Nothing || conn == nullptr) return;
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const auto* reason_bytes = reinterpret_cast<const std::uint8_t*>(reason.data());
  switch (with) {
    case CloseWith::TlsAlert:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, refused_alert != 0 ? refused_alert : ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      break;
    case CloseWith::LibraryError:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      break;
    case CloseWith::Application:
      ngtcp2_connection_close_error_set_application_error(&ccerr, app_code, reason_bytes,
                                                          reason.size());
      break;
    case CloseWith::Nothing:
      return;
  }
  std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buf;
  if (const auto n = quic::write_close(conn, ccerr, buf); n > 0) {
    error_code ec;
    socket.send(asio::buffer(buf.data(), n), 0, ec);
  }
}

void QuicConn::Impl::fail(std::string why, CloseWith with, int liberr) {
  if (torn_down) return;
  send_close(with, liberr);
  failure = std::move(why);
  tear_down();
}

void QuicConn::Impl::tear_down() {
  torn_down = true;
  error_code ec;
  socket.close(ec);
  timer.cancel();
  notify();
}

std::string QuicConn::Impl::peer_close_text() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  const std::string reason = printable(ccerr.reason, ccerr.reasonlen);
  const std::string suffix = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("closed by peer: application error {}{}", ccerr.error_code, suffix);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        return fmt::format("closed by peer: {}{}",
                           alert_text(static_cast<std::uint8_t>(ccerr.error_code & 0xff)), suffix);
      }
      return fmt::format("closed by peer: transport error {:#x}{}", ccerr.error_code, suffix);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no QUIC version in common with the peer";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
  }
  return "closed by peer";
}

std::string QuicConn::Impl::tls_failure_text() {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return "certificate verification failed: " + text;
    }
    return "certificate verification failed";
  }
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
  if (alert != 0) return "TLS handshake failed: " + alert_text(alert);
  return "TLS handshake failed";
}

}  // namespace quillmere
