#include "support/quic_test_server.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace quillmere::test {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

// --- certificates ------------------------------------------------------------------------------

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv, {}, std::chrono::seconds(60));
  if (result.status != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
  }
}

std::filesystem::path make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-pki-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TestPki::Pair make_ca(const std::filesystem::path& dir, const std::string& name) {
  TestPki::Pair ca{dir / (name + ".pem"), dir / (name + ".key")};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca.key.string(), "-out", ca.cert.string(), "-days", "2", "-subj",
           "/CN=" + name});
  return ca;
}

TestPki::Pair make_leaf(const std::filesystem::path& dir, const TestPki::Pair& ca,
                        const std::string& name, const std::string& alt_names, int serial) {
  TestPki::Pair leaf{dir / (name + ".pem"), dir / (name + ".key")};
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  std::ofstream(ext) << "subjectAltName=" << alt_names
                     << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n";
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           leaf.key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
           "-set_serial", std::to_string(serial), "-out", leaf.cert.string(), "-days", "2",
           "-extfile", ext.string()});
  return leaf;
}

}  // namespace

TestPki::TestPki() : dir_(make_dir()) {
  ca_ = make_ca(dir_, "quillmere-test-ca");
  other_ca_ = make_ca(dir_, "quillmere-other-ca");
  localhost_ = make_leaf(dir_, ca_, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", 2);
  wrong_name_ = make_leaf(dir_, ca_, "wrong.example", "DNS:wrong.example", 3);
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::uint8_t> length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
  auto out = length_prefix(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- server ------------------------------------------------------------------------------------

namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

}  // namespace

struct QuicTestServer::Impl {
  struct Conn;

  // What tests observe, guarded by `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t handshakes = 0;
  std::size_t subscriptions = 0;
  std::size_t handshake_failures = 0;
  std::size_t streams_completed = 0;
  std::size_t streams_refused = 0;
  std::vector<PeerClose> closes;
  std::string latest_control;

  QuicServerOptions options;
  gnutls_certificate_credentials_t cred = nullptr;
  asio::io_context ioc;
  udp::socket socket{ioc};
  udp::endpoint local;
  std::array<std::uint8_t, 65536> rx_buf{};
  udp::endpoint sender;
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;
  std::weak_ptr<Conn> latest;  // the latest connection that completed its handshake
  std::thread thread;

  template <class F>
  void observe(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  // Runs `f` on the server thread and waits for it.
  void run(std::function<void()> f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  struct Conn : std::enable_shared_from_this<Conn> {
    struct OutStream {
      std::vector<std::uint8_t> bytes;
      std::size_t sent = 0;
      std::uint64_t acked = 0;
      bool fin_sent = false;
      bool finish = true;
    };

    Impl* server;
    udp::endpoint remote;
    udp::endpoint local;
    ngtcp2_crypto_conn_ref conn_ref{};
    gnutls_session_t session = nullptr;
    ngtcp2_conn* conn = nullptr;
    asio::steady_timer timer;
    bool dead = false;
    bool handshake_done = false;

    std::string control;  // bytes received on the client's bidirectional stream
    std::int64_t control_id = -1;
    std::size_t lines = 0;
    std::map<std::int64_t, OutStream> streams;
    std::deque<std::vector<std::uint8_t>> pending_streams;
    std::deque<std::vector<std::uint8_t>> datagrams;
    std::uint64_t next_datagram_id = 0;

    Conn(Impl* s, const udp::endpoint& peer) : server(s), remote(peer), local(s->local), timer(s->ioc) {}

    ~Conn() {
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
    }

    ngtcp2_path path() {
      ngtcp2_path p{};
      p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
      p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
      p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
      p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
      return p;
    }

    bool init(const ngtcp2_pkt_hd& hd) {
      if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA |
                                    GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        return false;
      }
      if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return false;
      if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0) return false;
      if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, server->cred) != 0) return false;
      const auto& alpn = server->options.alpn;
      if (!alpn.empty()) {
        gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                             static_cast<unsigned>(alpn.size())};
        gnutls_alpn_set_protocols(session, &proto, 1,
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      }
      conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Conn*>(ref->user_data)->conn;
      };
      conn_ref.user_data = this;
      gnutls_session_set_ptr(session, &conn_ref);

      ngtcp2_callbacks cb{};
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
      cb.encrypt = ngtcp2_crypto_encrypt_cb;
      cb.decrypt = ngtcp2_crypto_decrypt_cb;
      cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
      cb.update_key = ngtcp2_crypto_update_key_cb;
      cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
      cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
      cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
      cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
      cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        random_bytes(dest, len);
      };
      cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                    std::size_t cidlen, void*) {
        random_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
      };
      cb.handshake_completed = [](ngtcp2_conn*, void* user) {
        auto* c = static_cast<Conn*>(user);
        c->handshake_done = true;
        c->server->latest = c->weak_from_this();
        c->server->observe([&] {
          ++c->server->handshakes;
          c->server->latest_control.clear();
        });
        return 0;
      };
      cb.recv_stream_data = [](ngtcp2_conn* qc, std::uint32_t, std::int64_t id, std::uint64_t,
                               const std::uint8_t* data, std::size_t len, void* user, void*) {
        auto* c = static_cast<Conn*>(user);
        ngtcp2_conn_extend_max_stream_offset(qc, id, len);
        ngtcp2_conn_extend_max_offset(qc, len);
        c->on_control(id, data, len);
        return 0;
      };
      cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                       std::uint64_t len, void* user, void*) {
        auto* c = static_cast<Conn*>(user);
        if (auto it = c->streams.find(id); it != c->streams.end()) it->second.acked += len;
        return 0;
      };
      cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                           void*) {
        auto* c = static_cast<Conn*>(user);
        auto it = c->streams.find(id);
        if (it == c->streams.end() || id == c->control_id) return 0;
        const bool complete = it->second.fin_sent && it->second.acked >= it->second.bytes.size();
        c->streams.erase(it);
        c->server->observe([&] { ++(complete ? c->server->streams_completed : c->server->streams_refused); });
        return 0;
      };

      ngtcp2_cid scid{};
      scid.datalen = 16;
      random_bytes(scid.data, scid.datalen);
      ngtcp2_settings settings;
      ngtcp2_settings_default(&settings);
      settings.initial_ts = now_ns();
      ngtcp2_transport_params params;
      ngtcp2_transport_params_default(&params);
      params.initial_max_streams_bidi = 4;
      params.initial_max_streams_uni = 0;
      params.initial_max_stream_data_bidi_local = 256 * 1024;
      params.initial_max_stream_data_bidi_remote = 256 * 1024;
      params.initial_max_data = 16 * 1024 * 1024;
      params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
      params.max_datagram_frame_size = 65535;
      params.original_dcid = hd.dcid;
      params.stateless_reset_token_present = 1;
      random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);

      const ngtcp2_path p = path();
      if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                 nullptr, this) != 0) {
        return false;
      }
      ngtcp2_conn_set_tls_native_handle(conn, session);
      return true;
    }

    void on_control(std::int64_t id, const std::uint8_t* data, std::size_t len) {
      if ((id & 0x2) != 0) return;
      control_id = id;
      control.append(reinterpret_cast<const char*>(data), len);
      if (server->latest.lock().get() == this) {
        server->observe([&] { server->latest_control = control; });
      }
      std::size_t count = 0;
      for (const char ch : control) count += ch == '\n' ? 1 : 0;
      while (lines < count) {
        ++lines;
        if (lines == 1) {
          auto& out = streams[control_id];
          out.bytes.assign(server->options.auth_reply.begin(), server->options.auth_reply.end());
          out.finish = server->options.finish_after_reply;
        } else if (lines == 2) {
          server->observe([&] { ++server->subscriptions; });
        }
      }
    }

    bool read(const std::uint8_t* data, std::size_t len) {
      const ngtcp2_path p = path();
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ns());
      if (rv == 0) return true;
      if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        PeerClose close;
        close.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        close.code = ccerr.error_code;
        close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        const bool tls = !close.application && (close.code & ~0xffull) == NGTCP2_CRYPTO_ERROR;
        server->observe([&] {
          server->closes.push_back(close);
          if (tls && !handshake_done) ++server->handshake_failures;
        });
        return false;
      }
      if (rv == NGTCP2_ERR_CRYPTO && !handshake_done) {
        server->observe([&] { ++server->handshake_failures; });
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      send_close(ccerr);
      return false;
    }

    void send_close(const ngtcp2_connection_close_error& ccerr) {
      if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
      std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                        buf.size(), &ccerr, now_ns());
      if (n > 0) send(buf.data(), static_cast<std::size_t>(n));
    }

    void send(const std::uint8_t* data, std::size_t len) {
      error_code ec;
      server->socket.send_to(asio::buffer(data, len), remote, 0, ec);
    }

    // Writes what is ready; false when the connection failed.
    bool flush() {
      while (!pending_streams.empty()) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) break;
        streams[id].bytes = std::move(pending_streams.front());
        pending_streams.pop_front();
      }
      std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buf;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      const ngtcp2_tstamp ts = now_ns();
      std::vector<std::int64_t> blocked;
      for (int packets = 0; packets < 256;) {
        ngtcp2_ssize n = 0;
        if (!datagrams.empty()) {
          int accepted = 0;
          ngtcp2_vec vec{datagrams.front().data(), datagrams.front().size()};
          n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                          NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id++, &vec,
                                          1, ts);
          if (accepted) datagrams.pop_front();
          if (n == NGTCP2_ERR_WRITE_MORE) continue;
          if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
            if (!accepted && !datagrams.empty()) datagrams.pop_front();
            continue;
          }
        } else {
          OutStream* stream = nullptr;
          std::int64_t id = -1;
          for (auto& [sid, s] : streams) {
            const bool pending = s.sent < s.bytes.size() || (s.finish && !s.fin_sent);
            if (pending && std::find(blocked.begin(), blocked.end(), sid) == blocked.end()) {
              stream = &s;
              id = sid;
              break;
            }
          }
          ngtcp2_vec vec{};
          std::size_t count = 0;
          std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
          if (stream != nullptr) {
            vec.base = stream->bytes.data() + stream->sent;
            vec.len = stream->bytes.size() - stream->sent;
            count = 1;
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (stream->finish) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          }
          ngtcp2_ssize written = -1;
          n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &written,
                                        flags, id, &vec, count, ts);
          if (stream != nullptr && written >= 0) {
            stream->sent += static_cast<std::size_t>(written);
            if (stream->finish && stream->sent == stream->bytes.size()) stream->fin_sent = true;
          }
          if (n == NGTCP2_ERR_WRITE_MORE) continue;
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
              n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            blocked.push_back(id);
            continue;
          }
        }
        if (n < 0) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n),
                                                                   nullptr, 0);
          send_close(ccerr);
          return false;
        }
        if (n == 0) break;
        send(buf.data(), static_cast<std::size_t>(n));
        ++packets;
      }
      ngtcp2_conn_update_pkt_tx_time(conn, ts);
      arm_timer();
      return true;
    }

    void arm_timer() {
      const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
      if (expiry == UINT64_MAX) {
        timer.cancel();
        return;
      }
      timer.expires_at(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::nanoseconds(expiry))));
      timer.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->dead) return;
        if (ngtcp2_conn_handle_expiry(self->conn, now_ns()) != 0 || !self->flush()) {
          self->server->forget(self->remote);
        }
      });
    }
  };

  void forget(const udp::endpoint& remote) {
    auto it = conns.find(remote);
    if (it == conns.end()) return;
    it->second->dead = true;
    it->second->timer.cancel();
    conns.erase(it);
  }

  void start_receive() {
    socket.async_receive_from(asio::buffer(rx_buf), sender, [this](error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) on_packet(n);
      start_receive();
    });
  }

  void on_packet(std::size_t n) {
    auto it = conns.find(sender);
    if (it == conns.end()) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, rx_buf.data(), n) != 0) return;
      auto c = std::make_shared<Conn>(this, sender);
      if (!c->init(hd)) return;
      it = conns.emplace(sender, std::move(c)).first;
    }
    auto c = it->second;
    if (!c->read(rx_buf.data(), n) || !c->flush()) forget(c->remote);
  }

  // On the latest connection, then writes whatever became ready.
  void with_latest(std::function<void(Conn&)> f) {
    run([&] {
      auto c = latest.lock();
      if (!c || c->dead) return;
      f(*c);
      if (!c->flush()) forget(c->remote);
    });
  }
};

QuicTestServer::QuicTestServer(QuicServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.options = std::move(options);
  if (gnutls_certificate_allocate_credentials(&s.cred) != 0 ||
      gnutls_certificate_set_x509_key_file(s.cred, s.options.cert_file.c_str(),
                                           s.options.key_file.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
    throw std::runtime_error("cannot load the test server's certificate");
  }
  const auto address = asio::ip::make_address(s.options.bind_address);
  s.socket.open(address.is_v6() ? udp::v6() : udp::v4());
  s.socket.bind(udp::endpoint(address, 0));
  s.local = s.socket.local_endpoint();
  s.start_receive();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

QuicTestServer::~QuicTestServer() {
  auto& s = *impl_;
  s.run([&s] {
    for (auto& [remote, c] : s.conns) {
      c->dead = true;
      c->timer.cancel();
    }
    s.conns.clear();
    error_code ec;
    s.socket.close(ec);
  });
  s.ioc.stop();
  s.thread.join();
  gnutls_certificate_free_credentials(s.cred);
}

std::uint16_t QuicTestServer::port() const { return impl_->local.port(); }

std::string QuicTestServer::url() const {
  const auto address = impl_->local.address();
  if (address.is_v6()) return fmt::format("quic://[{}]:{}", address.to_string(), port());
  return fmt::format("quic://{}:{}", address.to_string(), port());
}

std::size_t QuicTestServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::size_t QuicTestServer::subscriptions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subscriptions;
}

bool QuicTestServer::wait_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->handshakes >= n; });
}

bool QuicTestServer::wait_subscriptions(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->subscriptions >= n; });
}

std::string QuicTestServer::control_bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->latest_control;
}

void QuicTestServer::send_datagram(std::vector<std::uint8_t> bytes) {
  impl_->with_latest([&](Impl::Conn& c) { c.datagrams.push_back(std::move(bytes)); });
}

void QuicTestServer::send_datagrams(std::vector<std::vector<std::uint8_t>> datagrams) {
  impl_->with_latest([&](Impl::Conn& c) {
    for (auto& d : datagrams) c.datagrams.push_back(std::move(d));
  });
}

void QuicTestServer::send_stream(std::vector<std::uint8_t> bytes) {
  impl_->with_latest([&](Impl::Conn& c) { c.pending_streams.push_back(std::move(bytes)); });
}

void QuicTestServer::send_streams(std::vector<std::vector<std::uint8_t>> streams) {
  impl_->with_latest([&](Impl::Conn& c) {
    for (auto& bytes : streams) c.pending_streams.push_back(std::move(bytes));
  });
}

void QuicTestServer::close(std::uint64_t app_error_code, std::string reason) {
  auto& s = *impl_;
  s.run([&] {
    auto c = s.latest.lock();
    if (!c || c->dead) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    c->send_close(ccerr);
    s.forget(c->remote);
  });
}

std::size_t QuicTestServer::streams_completed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams_completed;
}

std::size_t QuicTestServer::streams_refused() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams_refused;
}

bool QuicTestServer::wait_streams_done(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout,
                     [&] { return impl_->streams_completed + impl_->streams_refused >= n; });
}

std::vector<PeerClose> QuicTestServer::peer_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closes;
}

std::optional<PeerClose> QuicTestServer::wait_peer_close(std::size_t n,
                                                          std::chrono::milliseconds timeout) const {
  if (!impl_->wait(timeout, [&] { return impl_->closes.size() >= n; })) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  return impl_->closes[n - 1];
}

std::size_t QuicTestServer::handshake_failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshake_failures;
}

}  // namespace quillmere::test
