/*
 * Runs a loopback TCP server on a thread of its own, as the far end of a client's connection.
 * accept_loop starts a session per connection; session records the hello, answers it, then stores
 * the later frames and reacts to the start request. What arrives is kept in State under a mutex
 * and announced through a condition variable, on which the waiting methods sleep in the test's
 * thread. Work in the other direction is posted to the peer's thread with run_there, which keeps
 * socket writes and option changes on that one thread.
 */
#include "support/tws_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string nul(std::string_view pipes) {
  std::string out(pipes);
  for (auto& c : out) {
    if (c == '|') c = '\0';
  }
  return out;
}

std::string framed(std::string_view pipes) {
  const std::string payload = nul(pipes);
  // The length covers the payload alone, not these four bytes. A payload of 300 bytes gets the
  // prefix 0, 0, 1, 44.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + payload;
}

// The coroutines hold shared pointers to this object while they wait in its own io_context, so
// they must finish before it can be freed. The destructor sees to that.
struct TwsPeer::State {
  explicit State(TwsPeerOptions o) : options(std::move(o)) {}

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<tcp::socket> socket;  // the current connection; used on the peer's thread only
  TwsPeerOptions options;
  std::thread thread;

  // Guards the fields from hello to accepted. Mutable, because the const getters lock it and wait
  // on the condition variable.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string hello;
  std::vector<std::string> received;
  bool client_gone = false;
  std::size_t accepted = 0;

  // Runs `f` on the peer's thread and waits for it.
  template <class F>
  void run_there(F f) {
    // Capturing by reference works because the caller stays blocked until the posted job has run.
    // Calling this from the peer's own thread would deadlock, as the thread would wait for itself.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Writes are few and small: doing them synchronously on the peer's thread keeps them in order
  // without a queue.
  void write(const std::string& bytes) {
    // Without a connection this does nothing, and write errors are dropped, so a test can send to
    // a client that has already left.
    if (!socket || !socket->is_open()) return;
    boost::system::error_code ignored;
    asio::write(*socket, asio::buffer(bytes), ignored);
  }
};

namespace {

using State = TwsPeer::State;

// One frame's payload, the length prefix decoded by hand.
asio::awaitable<std::optional<std::string>> read_frame(tcp::socket& socket, std::string* raw) {
  // Unsigned, so that bytes of 0x80 and above are not sign-extended when widened for the shifts
  // below.
  unsigned char head[4];
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  // A closed connection and a read error look the same to the caller: no frame, which ends the
  // session.
  if (ec) co_return std::nullopt;
  const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                             (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  std::string payload(length, '\0');
  auto [ec2, n2] =
      co_await asio::async_read(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::nullopt;
  // Filled only once the frame is complete. session passes its hello string here, which already
  // holds the first four bytes.
  if (raw) raw->append(reinterpret_cast<const char*>(head), 4).append(payload);
  co_return payload;
}

bool is_busy(const TwsPeerOptions& options, const std::string& id_text) {
  try {
    return options.busy_client_ids.count(std::stoi(id_text)) > 0;
  } catch (const std::exception&) {
    // An id that is not a number, or is too large for an int, counts as not busy.
    return false;
  }
}

asio::awaitable<void> session(std::shared_ptr<State> s, std::shared_ptr<tcp::socket> socket) {
  std::string hello(4, '\0');
  auto [ec, n] =
      co_await asio::async_read(*socket, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    auto versions = co_await read_frame(*socket, &hello);
    {
      // The lock sits in a block of its own so that it is released before the next co_await; held
      // across one, it could block the thread that has to resume this coroutine.
      std::lock_guard lock(s->mutex);
      s->hello = hello;
    }
    s->changed.notify_all();
    if (versions) {
      if (!s->options.hello_reply.empty()) s->write(framed(s->options.hello_reply));
      while (auto payload = co_await read_frame(*socket, nullptr)) {
        {
          std::lock_guard lock(s->mutex);
          s->received.push_back(*payload);
        }
        s->changed.notify_all();
        // The explicit length keeps the NUL in the prefix, so a payload whose first field is 710
        // does not match. rfind at position 0 tests only the start.
        if (payload->rfind(std::string("71\0", 3), 0) == 0) {
          // "71|2|5|" splits into "71", "2", "5", so the client id is at index 2.
          const auto start = fields(*payload);
          const bool busy = start.size() > 2 && is_busy(s->options, start[2]);
          if (busy) {
            boost::system::error_code ignored;
            asio::write(*socket,
                        asio::buffer(framed("4|2|-1|326|Unable to connect as the client id is "
                                            "already in use. Retry with a unique client id.||")),
                        ignored);
          } else {
            for (const auto& f : s->options.after_start_api) s->write(framed(f));
          }
          if (busy || s->options.close_after_start_api) {
            // Gives the client time to read the reply before the connection goes. The close then
            // makes the next read_frame fail, which ends the loop.
            asio::steady_timer timer(s->ioc, std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            socket->close(ignored);
          }
        }
      }
    }
  }
  {
    std::lock_guard lock(s->mutex);
    // Reached however the session ends, including when the peer itself closed the socket.
    s->client_gone = true;
  }
  s->changed.notify_all();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in the destructor makes the pending accept fail, and the loop ends
    // here.
    if (ec) co_return;
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    // Small writes go out at once instead of being merged, which send_in_pieces depends on.
    connection->set_option(tcp::no_delay(true));
    // Sends and closes now act on the newest connection. An earlier session keeps its socket alive
    // through its own pointer.
    s->socket = connection;
    {
      std::lock_guard lock(s->mutex);
      s->client_gone = false;
      ++s->accepted;
    }
    asio::co_spawn(s->ioc, session(s, connection), asio::detached);
  }
}

}  // namespace

TwsPeer::TwsPeer(TwsPeerOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // Port 0 lets the system choose a free one. The socket is listening before the constructor
  // returns, so a client can connect straight away.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->ioc, accept_loop(state_), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->ioc.run(); });
}

TwsPeer::~TwsPeer() {
  // Closing the acceptor and the connection lets every task of the peer finish, after which
  // run() returns by itself.
  asio::post(state_->ioc, [s = state_.get()] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    if (s->socket) s->socket->close(ignored);
    s->socket.reset();
  });
  // The thread has only a raw pointer to the state, so it must end before state_ is released. A
  // session in its 100 ms pause delays this until the timer fires.
  state_->thread.join();
}

std::uint16_t TwsPeer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string TwsPeer::hello() const {
  std::unique_lock lock(state_->mutex);
  // A hello that came earlier satisfies the condition at once. After five seconds without one the
  // result is empty.
  state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !state_->hello.empty(); });
  return state_->hello;
}

std::vector<std::string> TwsPeer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<std::string> TwsPeer::wait_received(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The outcome of the wait is not reported: after a time-out the list is shorter than `count`, so
  // callers check its size.
  state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= count; });
  return state_->received;
}

std::optional<std::string> TwsPeer::wait_frame(std::string_view prefix,
                                               std::chrono::milliseconds timeout) const {
  // With the pipes turned into NULs, "10|5|" matches whole fields and not a payload starting 10,
  // 57.
  const std::string wanted = nul(prefix);
  std::optional<std::string> found;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& payload : state_->received) {
      if (payload.rfind(wanted, 0) == 0) {
        found = payload;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t TwsPeer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

bool TwsPeer::wait_client_gone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->client_gone; });
}

void TwsPeer::send(std::string_view pipes) {
  const auto bytes = framed(pipes);
  state_->run_there([&] { state_->write(bytes); });
}

void TwsPeer::send_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  // `cuts` must ascend and stay within the string. For 12 bytes, cuts {4, 9} give pieces of 4, 5
  // and 3 bytes.
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    const auto piece = bytes.substr(from, to - from);
    state_->run_there([&] { state_->write(piece); });
    from = to;
    // Long enough for the client to read the piece on its own before the next one lands.
    if (i < cuts.size()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

void TwsPeer::close_connection() {
  state_->run_there([&] {
    boost::system::error_code ignored;
    if (state_->socket) {
      state_->socket->shutdown(tcp::socket::shutdown_both, ignored);
      state_->socket->close(ignored);
    }
  });
}

void TwsPeer::clear_received() {
  std::lock_guard lock(state_->mutex);
  // Only the payloads go; the hello, the connection count and client_gone stay.
  state_->received.clear();
}

// `change` runs while the caller waits, so it may use the caller's locals, but it must not call
// send or another method that goes through run_there.
void TwsPeer::reconfigure(const std::function<void(TwsPeerOptions&)>& change) {
  // The options are read on the peer's thread only.
  state_->run_there([&] { change(state_->options); });
}

std::vector<std::string> fields(std::string_view payload) {
  // Empty fields are kept: "a\0\0b\0" gives "a", "", "b". The last NUL adds no extra field, and an
  // unterminated tail still counts as one.
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < payload.size()) {
    const auto end = payload.find('\0', from);
    if (end == std::string_view::npos) {
      out.emplace_back(payload.substr(from));
      break;
    }
    out.emplace_back(payload.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

std::uint16_t unused_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace quillmere::testing
