/*
 * Builds throwaway certificates with the openssl tool and runs a QUIC server whose behaviour a
 * test steers from its own thread. The listener and its connections belong to one server thread.
 * Test calls that act on a connection are posted there and block until done, while the handler
 * callbacks publish counters and text under a mutex that the getters and wait functions also take.
 * Sends go to the connection that most recently completed its handshake, so a test waits for a
 * handshake before it sends.
 */
#include "support/quic_test_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "quic_listener.hpp"
#include "support/process.hpp"

namespace quillmere::test {

namespace asio = boost::asio;
using asio::ip::udp;

// --- certificates ------------------------------------------------------------------------------

namespace {

// Runs one openssl subcommand and throws with its stderr when the exit status isn't 0. `args` must
// not be empty, since its first entry names the subcommand in the error.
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
  // mkdtemp replaces the X characters in place, so the template string holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TestPki::Pair make_ca(const std::filesystem::path& dir, const std::string& name) {
  TestPki::Pair ca{dir / (name + ".pem"), dir / (name + ".key")};
  // "-nodes" leaves the key unencrypted. A passphrase prompt could not be answered here, as
  // run_process gives the child /dev/null for stdin.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca.key.string(), "-out", ca.cert.string(), "-days", "2", "-subj",
           "/CN=" + name});
  return ca;
}

// Works in two steps: a new key with a signing request, then a certificate that the CA issues from
// that request. The CA's files must already exist.
TestPki::Pair make_leaf(const std::filesystem::path& dir, const TestPki::Pair& ca,
                        const std::string& name, const std::string& alt_names, int serial) {
  TestPki::Pair leaf{dir / (name + ".pem"), dir / (name + ".key")};
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  // The temporary stream is closed at the end of this statement, so the extension file is complete
  // before openssl reads it.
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

// `dir_` is set first because the other steps write into it, and the CA comes before the leaves it
// signs. The two leaves share an issuer, so they need different serials, here 2 and 3.
TestPki::TestPki() : dir_(make_dir()) {
  ca_ = make_ca(dir_, "quillmere-test-ca");
  other_ca_ = make_ca(dir_, "quillmere-other-ca");
  localhost_ = make_leaf(dir_, ca_, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", 2);
  wrong_name_ = make_leaf(dir_, ca_, "wrong.example", "DNS:wrong.example", 3);
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec`, which is ignored, instead of
  // throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::uint8_t> length_prefix(std::uint32_t length) {
  // The casts keep the low 8 bits of each shifted value: 258 becomes 00 00 01 02.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
  // A 3-byte body gives 00 00 00 03 and then the body, 7 bytes in total.
  auto out = length_prefix(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- server ------------------------------------------------------------------------------------

struct QuicTestServer::Impl final : sim::QuicHandler {
  // What tests observe, guarded by `mutex`.
  mutable std::mutex mutex;
  // Mutable, like the mutex, so that the const wait functions can block on it.
  mutable std::condition_variable changed;
  std::size_t handshakes = 0;
  std::size_t subscriptions = 0;
  std::size_t handshake_failures = 0;
  std::size_t streams_completed = 0;
  std::size_t streams_refused = 0;
  std::vector<PeerClose> closes;
  std::string latest_control;

  // Server thread only.
  QuicServerOptions options;
  // Declared before the listener, which uses its executor, so that it is also destroyed after it.
  asio::io_context ioc;
  std::optional<sim::QuicListener> listener;
  // Weak, so remembering a connection here doesn't keep it alive; with_latest() checks that it
  // still exists.
  std::weak_ptr<sim::QuicConnection> latest;  // the latest connection that completed its handshake
  // Keyed by address. on_closed() erases the entry, so a later connection that happens to reuse
  // the address doesn't inherit old text.
  std::map<const sim::QuicConnection*, std::string> control;  // what each client wrote
  std::thread thread;

  // Changes observed state under the lock, then notifies once the lock is released, so a woken
  // waiter needn't block on it again. `f` must not take `mutex` itself.
  template <class F>
  void observe(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // The predicate runs with the lock held, so it may read the counters directly but must not call
  // the locking getters. A condition that already holds returns at once, and a timeout returns the
  // predicate's last result.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  // Runs `f` on the server thread and waits for it.
  void run(std::function<void()> f) {
    // Capturing locals by reference works because this call doesn't return until the posted work
    // has run. Called from the server thread it would wait for itself forever.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // On the latest connection, then writes whatever became ready.
  void with_latest(std::function<void(sim::QuicConnection&)> f) {
    run([&] {
      auto c = latest.lock();
      // With no live connection the action is silently skipped, and the caller gets no sign that
      // nothing was sent.
      if (!c || c->closed()) return;
      f(*c);
      c->flush();
    });
  }

  void on_handshake(const std::shared_ptr<sim::QuicConnection>& c) override {
    latest = c;
    // The text is cleared in the same locked step as the count, so a test woken by the new
    // handshake can't read the previous client's control bytes.
    observe([&] {
      ++handshakes;
      latest_control.clear();
    });
  }

  void on_handshake_failed(sim::QuicConnection&) override {
    observe([&] { ++handshake_failures; });
  }

  void on_control(sim::QuicConnection& c, std::string_view bytes) override {
    // A line may arrive in pieces, so text accumulates per connection and line feeds are counted
    // before and after the append. With "auth\nsub" and then "scribe\n", the first call goes from
    // 0 to 1 and replies, and the second goes from 1 to 2 and counts a subscription. If both lines
    // arrive together, the loop handles them in turn. Later lines are stored but trigger nothing.
    auto& text = control[&c];
    const auto lines_before = std::count(text.begin(), text.end(), '\n');
    text.append(bytes);
    // An older connection still collects its text for line counting, but doesn't overwrite what
    // control_bytes() shows.
    if (latest.lock().get() == &c) observe([&] { latest_control = text; });
    const auto lines = std::count(text.begin(), text.end(), '\n');
    for (auto line = lines_before + 1; line <= lines; ++line) {
      if (line == 1) {
        c.reply(options.auth_reply, options.finish_after_reply);
      } else if (line == 2) {
        observe([&] { ++subscriptions; });
      }
    }
  }

  void on_stream_done(sim::QuicConnection&, bool complete) override {
    observe([&] { ++(complete ? streams_completed : streams_refused); });
  }

  void on_closed(sim::QuicConnection& c, const sim::QuicPeerClose* peer) override {
    control.erase(&c);
    // Without close details from the peer, only the stored text is dropped and no entry is added
    // to `closes`.
    if (peer != nullptr) {
      observe([&] { closes.push_back(PeerClose{peer->application, peer->code, peer->reason}); });
    }
  }
};

QuicTestServer::QuicTestServer(QuicServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.options = std::move(options);
  sim::QuicListenerOptions listen;
  listen.cert_file = s.options.cert_file;
  listen.key_file = s.options.key_file;
  listen.alpn = s.options.alpn;
  // Port 0 lets the system pick a free one, which port() reads back from the listener.
  listen.bind = udp::endpoint(asio::ip::make_address(s.options.bind_address), 0);
  s.listener.emplace(s.ioc.get_executor(), std::move(listen), s);
  // The listener is set up and started before the thread exists, so these steps can't race with
  // the handler callbacks.
  s.listener->start();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

// The order matters. The listener is stopped on its own thread while that thread still runs the
// loop, then the loop is stopped and joined, and only then is the listener destroyed, when nothing
// else can be using it.
QuicTestServer::~QuicTestServer() {
  auto& s = *impl_;
  s.run([&s] { s.listener->stop(); });
  s.ioc.stop();
  s.thread.join();
  s.listener.reset();
}

std::uint16_t QuicTestServer::port() const {
  return impl_->listener->local_endpoint().port();
}

std::string QuicTestServer::url() const {
  const auto address = impl_->listener->local_endpoint().address();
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

// `n` is a total since the server started, not a number of new handshakes. To wait for one more,
// pass the earlier count plus one.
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

namespace {
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  // The explicit length keeps zero bytes in the payload, which a plain C string would cut short.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

void QuicTestServer::send_datagram(std::vector<std::uint8_t> bytes) {
  impl_->with_latest([&](sim::QuicConnection& c) { c.send_datagram(as_text(bytes)); });
}

// Queues the whole batch in one turn on the server thread with a single flush at the end, whereas
// repeated send_datagram() calls flush after each one.
void QuicTestServer::send_datagrams(std::vector<std::vector<std::uint8_t>> datagrams) {
  impl_->with_latest([&](sim::QuicConnection& c) {
    for (const auto& d : datagrams) c.send_datagram(as_text(d));
  });
}

void QuicTestServer::send_stream(std::vector<std::uint8_t> bytes) {
  impl_->with_latest([&](sim::QuicConnection& c) { c.send_stream(as_text(bytes)); });
}

void QuicTestServer::send_streams(std::vector<std::vector<std::uint8_t>> streams) {
  impl_->with_latest([&](sim::QuicConnection& c) {
    for (const auto& bytes : streams) c.send_stream(as_text(bytes));
  });
}

void QuicTestServer::send_stalled_stream(std::vector<std::uint8_t> bytes) {
  impl_->with_latest([&](sim::QuicConnection& c) { c.send_open_stream(as_text(bytes)); });
}

void QuicTestServer::close(std::uint64_t app_error_code, std::string reason) {
  impl_->with_latest([&](sim::QuicConnection& c) { c.close(app_error_code, reason); });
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
  // Either outcome counts as done: 2 completed and 1 refused satisfy n = 3.
  return impl_->wait(timeout,
                     [&] { return impl_->streams_completed + impl_->streams_refused >= n; });
}

std::vector<PeerClose> QuicTestServer::peer_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closes;
}

// `n` counts from 1, so n = 2 returns the second close, at index 1. It must not be 0.
std::optional<PeerClose> QuicTestServer::wait_peer_close(std::size_t n,
                                                         std::chrono::milliseconds timeout) const {
  if (!impl_->wait(timeout, [&] { return impl_->closes.size() >= n; })) return std::nullopt;
  // wait() has released the lock by now. Taking it again is enough because `closes` only grows, so
  // the entry is still there.
  std::lock_guard lock(impl_->mutex);
  return impl_->closes[n - 1];
}

std::size_t QuicTestServer::handshake_failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshake_failures;
}

}  // namespace quillmere::test
