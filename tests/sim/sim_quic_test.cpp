// The simulator's QUIC relay (the real quillmere-sim binary on a free loopback port) driven by
// the viewer's own QUIC relay client: authentication, the market over datagrams and streams
// in order, and the fault options seen from the client's side.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "relay/quic_client.hpp"
#include "support/background_process.hpp"
#include "support/log_reader.hpp"
#include "support/quic_test_server.hpp"
#include "support/recording_files.hpp"
#include "support/temp_home.hpp"

using namespace quillmere;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 30s;
constexpr std::string_view kClient = "quillmere::quic_client";

test::TestPki& pki() {
  static test::TestPki instance;
  return instance;
}

// quillmere-sim serving only the QUIC relay on a free port, its log in a file.
class Sim {
 public:
  explicit Sim(std::vector<std::string> extra) : log_(dir_.path() / "sim.log") {
    std::vector<std::string> argv{"/bin/sh",
                                  "-c",
                                  "exec \"$0\" \"$@\" 2>\"$QUILLMERE_SIM_LOG\"",
                                  QUILLMERE_SIM_BIN,
                                  "--no-ws",
                                  "--no-tws",
                                  "--quic-port",
                                  "0",
                                  "--quic-cert",
                                  pki().localhost().cert.string(),
                                  "--quic-key",
                                  pki().localhost().key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.emplace(argv, std::vector<std::string>{"QUILLMERE_SIM_LOG=" + log_.string()});
    const auto line = process_->wait_for_line("listening on quic://", 60s);
    if (!line) throw std::runtime_error("the simulator did not start");
    std::smatch m;
    if (!std::regex_search(*line, m,
                           std::regex(R"(quic://127\.0\.0\.1:(\d+) \(ALPN corvane-l2\))"))) {
      throw std::runtime_error("unexpected line: " + *line);
    }
    url_ = "quic://localhost:" + m[1].str();
  }

  const std::string& url() const { return url_; }
  std::optional<int> stop() { return process_->stop(); }
  std::string log() const { return test::read_file(log_); }

  // Waits for a line of the simulator's log that matches `pattern`.
  std::optional<std::smatch> wait_for(const std::string& pattern,
                                      std::chrono::milliseconds timeout = kWait) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      text_ = log();
      std::smatch m;
      if (std::regex_search(text_, m, re)) return m;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  test::TempDir dir_;
  std::filesystem::path log_;
  std::optional<test::BackgroundProcess> process_;
  std::string url_;
  std::string text_;  // what the last wait_for matched in
};

// The viewer's relay client against the simulator, with every channel drained as it fills.
struct Viewer {
  Runtime rt{2};
  ShutdownSender shutdown_tx;
  RelayChannels channels;
  std::size_t depth = 0, trades = 0, volume = 0;
  std::vector<CompanyItem> companies;

  Viewer(const std::string& url, std::string key) {
    auto [tx, rx] = watch(false);
    shutdown_tx = std::move(tx);
    channels = quic_client::subscribe(rt.executor(), url, "ABAT", std::move(key), std::move(rx));
  }
  ~Viewer() { stop(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    shutdown_tx.set(true);
    shutdown_tx.close();
    rt.shutdown(2000ms);
  }

  // Drains the channels until `done` holds or the time is up.
  template <class Pred>
  bool drain_until(Pred done, std::chrono::steady_clock::duration timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (channels.depth.try_recv()) ++depth;
      while (channels.trades.try_recv()) ++trades;
      while (channels.rt_volume.try_recv()) ++volume;
      while (auto c = channels.company.try_recv()) companies.push_back(*c);
      while (channels.status.try_recv()) {
      }
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

 private:
  bool stopped_ = false;
};

class SimQuicTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SSL_CERT_FILE", pki().ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(SimQuicTest, ServesTheMarketInOrderOverDatagramsAndStreams) {
  quillmere::testing::LogCapture log("quillmere::quic_client=debug");
  Sim sim({"--api-key", "k3y", "--rate", "1000", "--quic-datagrams", "0.5", "--seed", "7"});
  Viewer viewer(sim.url(), "k3y");
  ASSERT_TRUE(viewer.drain_until([&] { return viewer.depth >= 1500 && viewer.trades >= 5; }))
      << viewer.depth << " depth, " << viewer.trades << " trades";
  EXPECT_TRUE(viewer.channels.connected->load());
  ASSERT_EQ(viewer.companies.size(), 1u);
  ASSERT_TRUE(viewer.companies[0].has_value());
  EXPECT_FALSE(viewer.companies[0]->long_name.empty());
  EXPECT_GT(viewer.volume, 0u);
  viewer.stop();

  // Both ways were used, and the viewer's polite close reached the relay.
  const auto closed = sim.wait_for(
      R"(closed 127\.0\.0\.1:\d+ \(ABAT\): (\d+) messages \((\d+) datagrams, (\d+) streams\).*)"
      R"(client closed with application code 0 shutdown)");
  ASSERT_TRUE(closed) << sim.log();
  EXPECT_GT(std::stoull((*closed)[2].str()), 500u);
  EXPECT_GT(std::stoull((*closed)[3].str()), 500u);

  // The relay sends in sequence order whichever way a message goes, so the client saw no gap
  // and nothing it could not decode.
  const auto lines = log.lines_of(std::string(kClient));
  EXPECT_EQ(count_containing(lines, "seq gap"), 0u);
  EXPECT_EQ(count_containing(lines, "Failed to decode"), 0u);
  EXPECT_EQ(count_containing(lines, "INFO: L2 QUIC: authenticated and subscribed to ABAT"), 1u);
}

// A SIGTERM while a client is still connected: the relay closes it politely and the simulator
// ends cleanly (closing a connection takes its client out of the table being walked).
TEST_F(SimQuicTest, ATerminatedSimulatorClosesItsConnectedClientsAndEndsCleanly) {
  Sim sim({"--rate", "1000", "--seed", "7"});
  Viewer viewer(sim.url(), "");
  ASSERT_TRUE(viewer.drain_until([&] { return viewer.depth >= 100; }));
  const auto status = sim.stop();
  ASSERT_TRUE(status) << "still running five seconds after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << std::hex << *status;
  EXPECT_TRUE(viewer.drain_until([&] { return !viewer.channels.connected->load(); }));
}

TEST_F(SimQuicTest, RefusesAWrongKeyAndTheClientRetries) {
  quillmere::testing::LogCapture log("quillmere::quic_client=info");
  Sim sim({"--api-key", "k3y"});
  Viewer viewer(sim.url(), "not-the-key");
  EXPECT_TRUE(log.wait_for(
      "WARN quillmere::quic_client: L2 QUIC connection error for ABAT: QUIC auth failed: "
      R"({"message":"invalid api key","status":"error"})",
      kWait));
  EXPECT_TRUE(log.wait_for(
      "INFO quillmere::quic_client: L2 QUIC disconnected for ABAT, reconnecting in 3s...", kWait));
  EXPECT_TRUE(sim.wait_for(R"(127\.0\.0\.1:\d+: invalid api key)"));
  EXPECT_FALSE(viewer.channels.connected->load());
  EXPECT_EQ(viewer.depth, 0u);
}

TEST_F(SimQuicTest, DroppedConnectionsAndGarbageAreSurvived) {
  quillmere::testing::LogCapture log("quillmere::quic_client=debug");
  Sim sim({"--rate", "500", "--drop-every", "1", "--corrupt", "0.2", "--seed", "3"});
  Viewer viewer(sim.url(), "");
  // A drop after a second, the 3-second back-off, and a second subscription.
  ASSERT_TRUE(log.wait_for(
      "INFO quillmere::quic_client: L2 QUIC: authenticated and subscribed to ABAT", kWait));
  ASSERT_TRUE(viewer.drain_until([&] {
    return count_containing(log.lines_of(std::string(kClient)),
                            "authenticated and subscribed to ABAT") >= 2;
  })) << sim.log();
  viewer.drain_until([&] { return viewer.companies.size() >= 2; }, 10s);
  viewer.stop();

  const auto lines = log.lines_of(std::string(kClient));
  EXPECT_GE(count_containing(lines, "ERROR: QUIC datagram read error: "), 1u);
  EXPECT_GE(count_containing(lines, "DEBUG: Failed to decode QUIC datagram: "), 1u);
  EXPECT_GE(count_containing(lines, "DEBUG: Failed to decode QUIC stream payload: "), 1u);
  // Each connection starts its own sequence; a new subscription is not a gap.
  EXPECT_EQ(count_containing(lines, "seq gap"), 0u);
  EXPECT_GE(viewer.companies.size(), 2u);
  EXPECT_TRUE(sim.wait_for(R"(dropping 127\.0\.0\.1:\d+ after 1\.\ds)"));
}

// After a stall the recording goes on from where it stood, at its recorded pace. Starting its
// clock again from the stall's end would hold every later message back by as long as the
// recording had already played, so that each stall let one more message through and no more.
TEST_F(SimQuicTest, AReplayGoesOnWhereItStoodAfterAStall) {
  test::TempDir dir;
  const auto path = dir.path() / "trades.qmrec";
  test::write_recording(path, test::recorded_trades(2000, 10ms));
  Sim sim({"--replay", path.string(), "--replay-speed", "5", "--stall", "0.5:0.2",
           "--quic-datagrams", "0"});
  quillmere::testing::LogCapture log("quillmere::quic_client=debug");
  Viewer viewer(sim.url(), "");
  ASSERT_TRUE(viewer.drain_until([&] { return viewer.trades >= 1000; }))
      << viewer.trades << " trades\n"
      << sim.log();
  viewer.stop();
  EXPECT_TRUE(sim.wait_for(R"(stalling 127\.0\.0\.1:\d+ for )")) << sim.log();
  EXPECT_EQ(count_containing(log.lines_of(std::string(kClient)), "seq gap"), 0u);
}
