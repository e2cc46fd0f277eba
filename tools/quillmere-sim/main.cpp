// quillmere-sim: a synthetic market served the way the relay, the band service and the
// broker's gateway serve a real one, on loopback, for the demo, the integration tests and
// load runs. Prints "listening on ..." per server once all are ready; stops on SIGINT/SIGTERM.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "replay_cursor.hpp"
#include "sim_server.hpp"

namespace asio = boost::asio;
using namespace quillmere;
using namespace quillmere::sim;

namespace {

constexpr std::string_view kTarget = "quillmere_sim";

// "max", or a non-negative number of messages per second (0 also means as fast as possible).
std::optional<double> parse_rate(const std::string& text) {
  if (text == "max") return 0.0;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as a negated comparison so that NaN, which from_chars accepts, is refused along with
  // negative numbers. The ptr test refuses trailing text such as "200/s".
  if (ec != std::errc() || ptr != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

}  // namespace

// Runs in fixed phases: declare options, parse, convert and check them, start the enabled servers,
// then wait for a signal and shut down. The main thread does no I/O work itself; once the workers
// run, it only prints, waits and coordinates the stop.
int main(int argc, char** argv) {
  CLI::App app{
      "Synthetic market data served as the relay, the band service and a TWS API gateway on "
      "loopback."};
  CommonOptions common;
  std::string rate_text = "200";
  std::string stall_text;
  std::string log_filter = "info";
  // The intervals are bound as plain doubles and converted to Seconds after parsing. Starting from
  // the CommonOptions values makes the help show the real defaults.
  double ping_every = common.ping_every.count();
  double luld_every = common.luld_every.count();
  double drop_every = 0;
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns 0 into 1 and 8
  // into 2. The option itself accepts up to 64.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);

  auto* market = app.add_option_group("Market");
  market->add_option("--seed", common.seed, "Seed of the synthetic market")->capture_default_str();
  market->add_option("--rate", rate_text, "Messages per second per connection, or max (also 0)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& s) {
            // A CLI11 validator reports success with an empty string and failure with the message
            // to show.
            return parse_rate(s) ? std::string() : "expected a number >= 0 or max";
          },
          "RATE|max"));
  market->add_option("--ping-interval", ping_every, "Seconds between application Ping texts")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  market->add_option("--luld-interval", luld_every, "Seconds between LULD band messages")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  auto* network = app.add_option_group("Network");
  network->add_option("--host", common.host, "Address to listen on")->capture_default_str();
  network->add_option("--api-key", common.api_key,
                      "Refuse relay clients without this key (WebSocket: api_key=KEY in the URL; "
                      "QUIC: the auth line)");
  network->add_option("--threads", threads, "I/O threads")
      ->capture_default_str()
      ->check(CLI::Range(1u, 64u));

  auto* faults = app.add_option_group("Faults");
  faults->add_option("--drop-every", drop_every, "Close each connection after N seconds")
      ->check(CLI::NonNegativeNumber);
  faults
      ->add_option("--corrupt", common.faults.corrupt,
                   "Share of frames preceded by a frame of garbage bytes")
      ->check(CLI::Range(0.0, 1.0));
  faults
      ->add_option("--skip-seq", common.faults.skip_seq,
                   "Share of messages whose sequence number skips ahead")
      ->check(CLI::Range(0.0, 1.0));
  faults->add_option("--stall", stall_text, "S:D, stop sending for D seconds every S seconds")
      ->check(CLI::Validator(
          [](std::string& s) {
            // Parsed here only to validate; the text is kept and parsed again after the command
            // line has been accepted.
            auto parsed = parse_stall(s);
            return parsed ? std::string() : parsed.error();
          },
          "S:D"));

  auto* replay = app.add_option_group("Replay");
  replay->add_option("--replay", common.replay, "Serve this recording instead of the market");
  replay->add_option("--replay-speed", common.replay_speed, "Replay speed factor (0 = max)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  replay->add_flag("--loop", common.replay_loop, "Start the recording again when it ends");

  app.add_option("--log", log_filter, "Log filter directives for standard error (e.g. debug)")
      ->capture_default_str();

  // Declared before the servers: connections still parked in the io_context when it is
  // destroyed refer to the lifetime and the options, never the other way round.
  Lifetime lifetime;
  // Left empty because the thread count is known only after parsing, but declared here because
  // locals are destroyed in reverse: servers first, then the io_context, then the lifetime.
  std::optional<asio::io_context> ioc;
  std::vector<std::unique_ptr<SimServer>> servers;
  servers.push_back(make_ws_server());
  servers.push_back(make_tws_gateway());
  servers.push_back(make_quic_server());
  // Servers register their options before parsing, so they are created even if the command line
  // then disables them.
  for (auto& server : servers) server->add_options(app);

  // Returns from main on a parse error or a help request, so nothing below runs in those cases.
  CLI11_PARSE(app, argc, argv);

  // The optional holds a value here: the validator has accepted a given text with the same
  // function, and the default "200" parses.
  common.rate = *parse_rate(rate_text);
  common.ping_every = Seconds(ping_every);
  common.luld_every = Seconds(luld_every);
  common.faults.drop_every = Seconds(drop_every);
  // Empty means the option was not given; an empty argument would have failed validation for lack
  // of a colon.
  if (!stall_text.empty()) {
    const auto stall = *parse_stall(stall_text);
    common.faults.stall_every = stall.first;
    common.faults.stall_for = stall.second;
  }

  if (common.replay) {
    // Checked before anything listens, so an unusable recording ends the program with code 1
    // before a client can connect.
    if (const auto replayable = check_replayable(*common.replay); !replayable) {
      std::cerr << "Error: " << replayable.error() << '\n';
      return 1;
    }
  }

  logging::Filter filter;
  filter.add_list(log_filter);
  // The logger gets a duplicate descriptor, so closing either one leaves the other open.
  logging::install(::dup(STDERR_FILENO), std::move(filter));

  ioc.emplace(static_cast<int>(threads));
  std::vector<std::string> lines;
  try {
    for (auto& server : servers) {
      if (!server->enabled()) continue;
      server->start(*ioc, common, lifetime);
      // Collected rather than printed at once, so that a later server failing to start leaves no
      // ready line on standard output.
      lines.push_back(server->listening());
    }
  } catch (const std::exception& e) {
    // No worker thread exists yet, so returning here leaves nothing to join.
    std::cerr << "Error: " << e.what() << '\n';
    return 1;
  }
  if (lines.empty()) {
    std::cerr << "Error: every server is disabled\n";
    return 2;
  }

  std::promise<int> signalled;
  // Registered before the listening lines are printed, so a script that reads them and signals at
  // once still gets an orderly stop.
  asio::signal_set signals(*ioc, SIGINT, SIGTERM);
  // Waits for a single signal, so the promise is set at most once. The set stays registered, so a
  // second Ctrl-C during the shutdown does not kill the process. A cancelled wait arrives with ec
  // set and is ignored.
  signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (!ec) signalled.set_value(number);
  });

  // Keeps run from returning in the workers whenever no operation happens to be pending.
  auto guard = asio::make_work_guard(*ioc);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ioc] { ioc->run(); });

  for (const auto& line : lines) std::cout << line << '\n';
  // Standard output is normally block-buffered when it is a pipe, and a waiting parent process
  // would not see the lines without this flush.
  std::cout.flush();
  logging::info(kTarget, "rate {}, seed {}", common.rate > 0 ? rate_text : "max", common.seed);

  const int number = signalled.get_future().get();
  logging::info(kTarget, "signal {}, closing {} connection(s)", number,
                lifetime.open_connections());
  lifetime.stop();
  for (auto& server : servers) {
    // Posted so that stop runs on a worker thread instead of this one. The captured reference is
    // to an element of servers, which outlives the workers.
    if (server->enabled()) asio::post(*ioc, [&server] { server->stop(); });
  }
  // Connections send their close frames and go; whatever is still open after the grace period
  // is cut off with the io_context.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Checks every 20 ms and goes on as soon as the count reaches zero, so the three seconds are an
  // upper limit.
  while (lifetime.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  guard.reset();
  // Makes run return even with operations still pending; dropping the guard alone would wait for
  // them to finish.
  ioc->stop();
  // Joined before the locals are destroyed: the workers use the io_context, and destroying a
  // joinable std::thread terminates the program.
  for (auto& worker : workers) worker.join();
  logging::info(kTarget, "stopped");
  // Comes after the joins and the last message, when no worker is left to log.
  logging::uninstall();
  return 0;
}
