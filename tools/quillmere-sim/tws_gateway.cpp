// A gateway speaking the broker's API socket protocol over the synthetic market, on loopback:
// what the viewer's direct mode connects to in the demo and in the tests.
//
// It behaves the way the broker's gateway does where a client can tell: the version hello,
// START_API with one connection per client id (a second one hears 326 and is closed 0.7 s
// later), the managed accounts, the next order id and the farm notices, then market depth
// rows, tick-by-tick trades, streaming ticks with RT Volume and contract details, with the
// broker's error codes for what it refuses. Each connection runs on its own strand as two
// coroutines: a reader that decodes requests and answers the immediate ones, and a writer
// that owns every byte going out and paces the market's events.
//
// The connection's shared state is in tws_session.hpp; tws_requests.cpp answers requests and
// tws_fanout.cpp turns market events into what each subscriber hears.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <optional>

#include "core/logging.hpp"
#include "sim_net.hpp"
#include "sim_server.hpp"
#include "tws_session.hpp"

namespace quillmere::sim::tws_gateway {

namespace {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

template <class T = void>
using Task = asio::awaitable<T>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kBatchBytes = 64 * 1024;
// How often an idle writer looks at the shutdown flag.
constexpr auto kPoll = std::chrono::milliseconds(100);

// "max", or a non-negative number of events per second (0 also means as fast as possible).
std::optional<double> parse_rate(const std::string& text) {
  if (text == "max") return 0.0;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

Task<void> read_loop(tcp::socket& socket, Session& s) {
  std::string buffer;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) {
      if (!s.peer_gone) logging::debug(kTarget, "{}: read ended: {}", s.peer, ec.message());
      s.peer_gone = true;
      s.poke();
      co_return;
    }
    buffer.append(chunk.data(), n);
    if (!consume(s, buffer)) {
      s.close_at = Clock::now();
      s.poke();
      co_return;
    }
    if (!s.control.empty()) s.poke();
  }
}

Task<void> sleep_until(Session& s, Clock::time_point when) {
  if (std::exchange(s.poked, false)) co_return;
  s.wake.expires_at(when);
  co_await s.wake.async_wait(use_tuple);
  s.poked = false;
}

// Appends the market events due now; returns when the writer should look again.
Clock::time_point generate(Session& s, Clock::time_point now, std::string& out) {
  auto wanted = now + kPoll;
  const auto wall = WallClock::now();
  for (auto& [symbol, in] : s.instruments) {
    if (in.idle()) continue;
    const auto due = in.pacer.due(now);
    std::uint64_t n = 0;
    while (n < due && out.size() < kBatchBytes) {
      s.messages += dispatch(in, in.market.next(wall), wall, out);
      ++n;
    }
    in.pacer.sent(n);
    wanted = std::min(wanted, n < due ? now : in.pacer.next(now));
  }
  return wanted;
}

Task<void> write_loop(tcp::socket& socket, Session& s, const Lifetime& lifetime) {
  std::string out;
  out.reserve(kBatchBytes + 4096);
  const auto start = Clock::now();
  const FaultOptions& faults = s.server.common.faults;
  for (;;) {
    out += s.control;
    s.control.clear();
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      out.clear();
      if (ec) {
        logging::debug(kTarget, "{}: write failed: {}", s.peer, ec.message());
        break;
      }
      continue;
    }
    if (s.peer_gone || lifetime.stopping()) break;
    const auto now = Clock::now();
    if (s.close_at && now >= *s.close_at) break;
    // A gateway restart as the client sees it: the connection simply closes.
    const Seconds age = now - start;
    if (drop_due(faults, age)) {
      logging::info(kTarget, "dropping {} after {:.1f}s", s.peer, age.count());
      break;
    }
    auto wanted = now + kPoll;
    if (s.close_at) wanted = std::min(wanted, *s.close_at);
    if (faults.drop_every.count() > 0) {
      wanted = std::min(wanted, start + std::chrono::duration_cast<Clock::duration>(faults.drop_every));
    }
    if (s.stage == Stage::Ready) wanted = std::min(wanted, generate(s, now, out));
    if (out.empty()) co_await sleep_until(s, wanted);
  }
  const std::chrono::duration<double> lived = Clock::now() - start;
  logging::info(kTarget, "closed {}{}: {} messages in {:.1f}s", s.peer,
                s.client_id ? fmt::format(" (client id {})", *s.client_id) : std::string(),
                s.messages, lived.count());
  // The id is free before the client can see the close, so that a reconnect at once finds it
  // free, as it does with a real gateway (the reading side may take a moment longer to end).
  s.release_client_id();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

Task<void> serve(std::shared_ptr<ServerState> server, tcp::socket socket) {
  const Lifetime::Guard guard(server->lifetime);
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  const auto executor = co_await asio::this_coro::executor;
  Session session(executor, ec ? std::string("unknown peer") : endpoint_text(remote),
                  server->lifetime.next_connection_id(), *server);
  logging::info(kTarget, "{} connected", session.peer);
  co_await (read_loop(socket, session) && write_loop(socket, session, server->lifetime));
}

class TwsGateway final : public SimServer {
 public:
  void add_options(CLI::App& app) override {
    auto* group = app.add_option_group("TWS gateway");
    group->add_option("--tws-port", options_.port, "TCP port of the TWS API gateway (0 = any free)")
        ->capture_default_str();
    group
        ->add_option("--tws-rate", options_.rate_text,
                     "Market events per second per subscribed symbol, or max (also 0)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& s) {
              return parse_rate(s) ? std::string() : "expected a number >= 0 or max";
            },
            "RATE|max"));
    group
        ->add_option("--refuse-depth", options_.refuse_depth,
                     "Answer every market depth request with this error code (e.g. 354)")
        ->check(CLI::PositiveNumber);
    group
        ->add_option("--refuse-trades", options_.refuse_trades,
                     "Answer every tick-by-tick request with this error code (e.g. 10190)")
        ->check(CLI::PositiveNumber);
    group->add_flag("--no-tws", options_.disabled, "Do not serve the TWS API");
  }

  bool enabled() const override { return !options_.disabled; }

  void start(asio::io_context& ioc, const CommonOptions& common, Lifetime& lifetime) override {
    server_ = std::make_shared<ServerState>(ioc, common, lifetime, options_,
                                            *parse_rate(options_.rate_text));
    auto& acceptor = server_->acceptor;
    bound_ = listen_on(acceptor, tcp::endpoint(host_address(common.host), options_.port),
                       "TWS API clients");
    asio::co_spawn(acceptor.get_executor(), accept_loop(server_, serve, kTarget),
                   [](std::exception_ptr e) { log_failure(kTarget, "accept loop", e); });
    logging::info(kTarget, "serving the TWS API (server version {}) on {}, {} events/s",
                  tws::kServerVersion, endpoint_text(bound_),
                  server_->rate > 0 ? options_.rate_text : "max");
  }

  std::string listening() const override {
    return fmt::format("listening on tws://{}", endpoint_text(bound_));
  }

  void stop() override {
    asio::post(server_->acceptor.get_executor(), [server = server_] {
      error_code ec;
      server->acceptor.close(ec);
    });
  }

 private:
  TwsOptions options_;
  std::shared_ptr<ServerState> server_;
  tcp::endpoint bound_;
};

}  // namespace

}  // namespace quillmere::sim::tws_gateway

namespace quillmere::sim {

std::unique_ptr<SimServer> make_tws_gateway() {
  return std::make_unique<tws_gateway::TwsGateway>();
}

}  // namespace quillmere::sim
