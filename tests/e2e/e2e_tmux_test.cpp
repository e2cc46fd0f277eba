// The real viewer in a real terminal (tmux), fed by the simulator over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/background_process.hpp"
#include "support/process.hpp"
#include "support/quic_test_server.hpp"
#include "support/temp_home.hpp"

#ifdef QUILLMERE_SIM_BIN

using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

class Tmux {
 public:
  Tmux() : socket_("quillmere-e2e-" + std::to_string(::getpid())) {}
  ~Tmux() { tmux({"kill-server"}); }

  ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_});
    return run_process(args, {}, 30s);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "viewer"}).out; }
  std::string format(const std::string& f) {
    auto out = tmux({"display-message", "-p", "-t", "viewer", f}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "viewer"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // Waits until the screen shows `text` (generous: the machine may be busy).
  bool shows(const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Runs `command` in a 180x50 window named "viewer" that stays on screen after it exits.
  bool start(const std::string& command) {
    const bool started =
        tmux({"new-session", "-d", "-s", "viewer", "-x", "180", "-y", "50", command}).status == 0;
    tmux({"set-option", "-t", "viewer", "remain-on-exit", "on"});
    return started;
  }
  // Presses q and waits for the program to end; true when it did.
  bool quit() {
    keys({"q"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (format("#{pane_dead}") != "1" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return format("#{pane_dead}") == "1";
  }
  bool hides(const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  std::string socket_;
};

// The port of the simulator's "listening on SCHEME://127.0.0.1:PORT ..." line.
std::optional<std::string> sim_port(BackgroundProcess& sim, const std::string& scheme) {
  const auto ready = sim.wait_for_line("listening on " + scheme + "://", 60s);
  std::smatch m;
  if (!ready || !std::regex_search(*ready, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
    return std::nullopt;
  }
  return m[1].str();
}

bool log_has(const std::filesystem::path& log, const std::string& text,
             std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

TEST(EndToEnd, KeysSwitchSettingsAndQuitInARealTerminal) {
  TempDir dir;
  const auto log = dir.path() / "viewer.log";
  BackgroundProcess sim(
      {QUILLMERE_SIM_BIN, "--port", "0", "--no-tws", "--seed", "7", "--rate", "50"});
  const auto port = sim_port(sim, "ws");
  ASSERT_TRUE(port) << "simulator did not start";
  const std::string base = "ws://127.0.0.1:" + *port;

  Tmux tmux;
  const std::string command = "HOME=" + dir.path().string() + " " + QUILLMERE_TUI_BIN +
                              " abat --ibkr-rows 20 --api-key s3cr3t --remote " + base +
                              "/api/ws/l2 --luld-ws-url " + base + "/api/ws/luld --log-file " +
                              log.string() + "; echo $? > " + (dir.path() / "status").string();
  ASSERT_TRUE(tmux.start(command));
  // Everything the viewer writes to its terminal, to check how it leaves the terminal.
  const auto output = dir.path() / "terminal-output";
  tmux.tmux({"pipe-pane", "-t", "viewer", "-o", "cat >> " + output.string()});

  ASSERT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |", 60s)) << tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");

  tmux.keys({"-"});
  EXPECT_TRUE(tmux.shows(" ABAT L2 | Depth: 14 |")) << tmux.screen();
  tmux.keys({"+"});
  EXPECT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |")) << tmux.screen();

  tmux.keys({"?"});
  EXPECT_TRUE(tmux.shows(" Keybindings ")) << tmux.screen();
  tmux.keys({"q"});  // any key closes the help, and q does not quit from there
  EXPECT_TRUE(tmux.hides(" Keybindings ")) << tmux.screen();
  EXPECT_EQ(tmux.format("#{pane_dead}"), "0");

  tmux.keys({"o"});
  EXPECT_TRUE(tmux.shows("  API Key    ******")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("s3cr3t"), std::string::npos);
  tmux.keys({"Enter"});
  EXPECT_TRUE(log_has(log, "Settings reloaded"));
  const auto settings = dir.path() / ".config" / "corvane" / "quillmere-tui.json";
  EXPECT_EQ(read_file(settings),
            "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 30401,\n  \"api_key\": \"s3cr3t\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |", 60s)) << tmux.screen();

  tmux.keys({"/"});
  EXPECT_TRUE(tmux.shows(" Symbol: _ "));
  tmux.keys({"aapl", "Enter"});
  EXPECT_TRUE(tmux.shows(" AAPL L2 ", 60s)) << tmux.screen();
  EXPECT_TRUE(log_has(log, "Switching symbol: ABAT -> AAPL"));

  EXPECT_TRUE(tmux.quit());
  EXPECT_EQ(read_file(dir.path() / "status"), "0\n");
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  // The last thing written leaves the alternate screen and shows the cursor again. (tmux's own
  // cursor flag is no witness here: its dead-pane banner hides the cursor by itself.)
  std::string bytes;
  for (int i = 0; i < 100; ++i) {  // the pipe's reader may still be catching up
    bytes = read_file(output);
    if (bytes.size() >= 14 && bytes.compare(bytes.size() - 6, 6, "\x1b[?25h") == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto leave = bytes.rfind("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[?25h", leave), leave + 8);
  EXPECT_EQ(bytes.find("\x1b[?25l", leave), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[?1049h", leave), std::string::npos);
  EXPECT_EQ(read_file(log).find("s3cr3t"), std::string::npos);
}

TEST(EndToEnd, DirectModeAgainstTheTestGatewayShowsBookCompanyTapeAndVolume) {
  TempDir dir;
  const auto log = dir.path() / "viewer.log";
  BackgroundProcess sim(
      {QUILLMERE_SIM_BIN, "--no-ws", "--tws-port", "0", "--seed", "11", "--rate", "50"});
  const auto port = sim_port(sim, "tws");
  ASSERT_TRUE(port) << "simulator did not start";

  Tmux tmux;
  const std::string command = "HOME=" + dir.path().string() + " " + QUILLMERE_TUI_BIN +
                              " abat --direct --host 127.0.0.1 --port " + *port + " --log-file " +
                              log.string() + "; echo $? > " + (dir.path() / "status").string();
  ASSERT_TRUE(tmux.start(command));
  EXPECT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 | Spread: $", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.shows(" | ")) << tmux.screen();  // company line: name | industry / category
  EXPECT_TRUE(tmux.shows(" Vol: ", 60s)) << tmux.screen();  // volume line
  EXPECT_TRUE(tmux.shows(" Time     Price     Size    Exch")) << tmux.screen();
  EXPECT_TRUE(log_has(log, "Connected to IBKR at 127.0.0.1:" + *port));
  EXPECT_TRUE(log_has(log, " INFO quillmere::ibkr: ABAT: "));
  EXPECT_TRUE(tmux.quit());
  EXPECT_EQ(read_file(dir.path() / "status"), "0\n");
  EXPECT_TRUE(log_has(log, "IBKR direct connection released for ABAT"));
}

TEST(EndToEnd, QuicRelayModeShowsTheLiveBookAndDisconnectsCleanlyOnQuit) {
  TempDir dir;
  TestPki pki;
  const auto log = dir.path() / "viewer.log";
  BackgroundProcess sim({QUILLMERE_SIM_BIN, "--no-ws", "--no-tws", "--quic-port", "0",
                         "--quic-cert", pki.localhost().cert.string(), "--quic-key",
                         pki.localhost().key.string(), "--seed", "11", "--rate", "50"});
  const auto port = sim_port(sim, "quic");
  ASSERT_TRUE(port) << "simulator did not start";
  const std::string url = "quic://localhost:" + *port;

  // The relay's certificate is trusted only through SSL_CERT_FILE, as for a private relay.
  Tmux tmux;
  const std::string command = "HOME=" + dir.path().string() +
                              " SSL_CERT_FILE=" + pki.ca_file().string() + " " + QUILLMERE_TUI_BIN +
                              " abat --protocol quic --quic-url " + url + " --log-file " +
                              log.string() + "; echo $? > " + (dir.path() / "status").string();
  ASSERT_TRUE(tmux.start(command));
  EXPECT_TRUE(tmux.shows(" ABAT L2 | Depth: ", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.shows(" Vol: ", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.shows(" Time     Price     Size    Exch")) << tmux.screen();
  EXPECT_TRUE(log_has(log, " INFO quillmere_tui: QUIC relay mode: " + url));
  EXPECT_TRUE(log_has(log,
                      " INFO quillmere::quic_client: L2 QUIC: authenticated and subscribed "
                      "to ABAT"));
  EXPECT_TRUE(tmux.quit());
  EXPECT_EQ(read_file(dir.path() / "status"), "0\n");
  EXPECT_TRUE(log_has(log, " INFO quillmere::quic_client: L2 QUIC: shutdown signal for ABAT"));
  EXPECT_TRUE(log_has(log, " INFO quillmere::quic_client: L2 QUIC: clean disconnect for ABAT"));
}
#endif
