// The real viewer in a real terminal (tmux), fed by the simulator over loopback.
#include <gtest/gtest.h>
#include <signal.h>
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
  // A server of its own each time: one being killed may still hold the previous socket.
  Tmux()
      : socket_("quillmere-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(count_++)) {}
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
  static inline int count_ = 0;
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

// The simulator serving the relay and the band feed over WebSocket on a free port.
struct WsSim {
  explicit WsSim(const std::vector<std::string>& extra)
      : process([&] {
          std::vector<std::string> argv{QUILLMERE_SIM_BIN, "--port", "0", "--no-tws"};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
        }()),
        port(sim_port(process, "ws")) {}
  // The viewer's options that point both of its feeds here.
  std::string feed_options() const {
    const std::string base = "ws://127.0.0.1:" + *port;
    return " --remote " + base + "/api/ws/l2 --luld-ws-url " + base + "/api/ws/luld";
  }

  BackgroundProcess process;
  std::optional<std::string> port;
};

bool log_has(const std::filesystem::path& log, const std::string& text,
             std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Waits until `path` exists and holds a whole line; its text without the line feed.
std::optional<std::string> wait_for_line_in(const std::filesystem::path& path,
                                            std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = std::filesystem::exists(path) ? read_file(path) : "";
    if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Whether a setting of `stty -a` output is on ("echo") rather than off ("-echo").
bool stty_on(const std::string& modes, const std::string& flag) {
  return std::regex_search(modes, std::regex("(^|\\s)" + flag + "(\\s|;|$)"));
}

// The viewer with no feed to reach (closed ports: the screen shows its frame all the same), in
// a pane that stays open after it ends. Its pid lands in `pid`; the shell then writes its exit
// status to `status` and the terminal's modes to `modes`.
class ViewerInPane {
 public:
  explicit ViewerInPane(const std::string& binary, const std::string& env = "") {
    const std::string d = dir.path().string();
    const std::string closed = "ws://127.0.0.1:1";
    const std::string command = "ulimit -c 0; HOME=" + d + " " + env + " sh -c 'echo $$ > " + d +
                                "/pid; exec " + binary + " abat --remote " + closed +
                                "/api/ws/l2 --luld-ws-url " + closed + "/api/ws/luld --log-file " +
                                log.string() + "'; echo $? > " + d + "/status; stty -a > " + d +
                                "/modes; exec sleep 600";
    started = tmux.start(command);
  }

  // Waits for the first frame; the viewer's pid.
  std::optional<pid_t> shown() {
    if (!started || !tmux.shows(" ABAT L2 | ", 60s)) return std::nullopt;
    const auto pid = wait_for_line_in(dir.path() / "pid");
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(std::stoi(*pid));
  }

  // After the viewer ended: its status, and whether the terminal is back as it was.
  std::optional<std::string> status() { return wait_for_line_in(dir.path() / "status"); }
  ::testing::AssertionResult terminal_given_back() {
    if (!wait_for_line_in(dir.path() / "modes")) return ::testing::AssertionFailure() << "no modes";
    const std::string modes = read_file(dir.path() / "modes");
    if (!stty_on(modes, "icanon") || !stty_on(modes, "echo")) {
      return ::testing::AssertionFailure() << "modes: " << modes;
    }
    if (tmux.format("#{alternate_on}") != "0") {
      return ::testing::AssertionFailure() << "still in the alternate screen";
    }
    // The pane is still open (sleep), so tmux's cursor flag is the viewer's last word on it.
    if (tmux.format("#{cursor_flag}") != "1") {
      return ::testing::AssertionFailure() << "cursor hidden";
    }
    return ::testing::AssertionSuccess();
  }

  TempDir dir;
  std::filesystem::path log = dir.path() / "viewer.log";
  Tmux tmux;
  bool started = false;
};

}  // namespace

TEST(EndToEnd, SignalsFromAnotherProcessGiveTheTerminalBackAndEndWithTheSignalsStatus) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}, Case{SIGINT, "SIGINT"},
                       Case{SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(c.name);
    ViewerInPane pane(QUILLMERE_TUI_BIN);
    const auto pid = pane.shown();
    ASSERT_TRUE(pid) << pane.tmux.screen();
    EXPECT_EQ(pane.tmux.format("#{alternate_on}"), "1");
    ASSERT_EQ(::kill(*pid, c.signal), 0);
    EXPECT_EQ(pane.status(), std::to_string(128 + c.signal));
    EXPECT_TRUE(pane.terminal_given_back()) << pane.tmux.screen();
    const std::string line =
        std::string(" INFO quillmere_tui: Received ") + c.name + ", restoring the terminal\n";
    EXPECT_TRUE(log_has(pane.log, line)) << read_file(pane.log);
  }
}

TEST(EndToEnd, ACrashGivesTheTerminalBackAndKeepsItsStatus) {
  struct Case {
    const char* how;
    int signal;
  };
  for (const Case c : {Case{"segv", SIGSEGV}, Case{"abort", SIGABRT}}) {
    SCOPED_TRACE(c.how);
    TempDir trigger_dir;
    const auto trigger = trigger_dir.path() / "crash";
    ViewerInPane pane(
        QUILLMERE_CRASHING_TUI_BIN,
        "QUILLMERE_CRASH=" + std::string(c.how) + " QUILLMERE_CRASH_TRIGGER=" + trigger.string());
    ASSERT_TRUE(pane.shown()) << pane.tmux.screen();
    std::ofstream(trigger).put('\n');
    EXPECT_EQ(pane.status(), std::to_string(128 + c.signal));
    EXPECT_TRUE(pane.terminal_given_back()) << pane.tmux.screen();
  }
}

// Stopped from outside under an interactive shell, the viewer hands the terminal back; brought
// back with fg, it takes the terminal again and paints the whole frame.
TEST(EndToEnd, AStopGivesTheTerminalBackAndFgPaintsTheWholeFrameAgain) {
  TempDir dir;
  const std::string d = dir.path().string();
  Tmux tmux;
  ASSERT_TRUE(tmux.start("exec env HOME=" + d + " PS1='ready$ ' bash --norc --noprofile -i"));
  ASSERT_TRUE(tmux.shows("ready$"));
  const std::string closed = "ws://127.0.0.1:1";
  tmux.keys({"sh -c 'echo $$ > " + d + "/pid; exec " + QUILLMERE_TUI_BIN + " abat --remote " +
                 closed + "/api/ws/l2 --luld-ws-url " + closed + "/api/ws/luld --log-file " + d +
                 "/viewer.log'; echo $? > " + d + "/status",
             "Enter"});
  ASSERT_TRUE(tmux.shows(" ABAT L2 | ", 60s)) << tmux.screen();
  const auto pid = wait_for_line_in(dir.path() / "pid");
  ASSERT_TRUE(pid);

  ASSERT_EQ(::kill(std::stoi(*pid), SIGTSTP), 0);
  EXPECT_EQ(wait_for_line_in(dir.path() / "status"), std::to_string(128 + SIGTSTP));
  EXPECT_TRUE(tmux.shows("Stopped")) << tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");

  tmux.keys({"fg", "Enter"});
  // The frame's fixed parts, top and bottom, are there again: nothing relied on what the
  // screen showed before the stop.
  EXPECT_TRUE(tmux.shows(" ABAT L2 | ")) << tmux.screen();
  EXPECT_TRUE(tmux.shows("└")) << tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
  EXPECT_EQ(tmux.format("#{cursor_flag}"), "0");

  tmux.keys({"q"});
  EXPECT_TRUE(tmux.shows("ready$")) << tmux.screen();
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
}

// A viewer whose standard input or output is not a terminal says which, before touching
// anything.
TEST(EndToEnd, StreamsThatAreNotTerminalsAreNamedInTheError) {
  struct Case {
    const char* redirect;
    const char* error;
  };
  for (const Case c : {Case{"< /dev/null", "Error: standard input is not a terminal\n"},
                       Case{"> /dev/null", "Error: standard output is not a terminal\n"}}) {
    SCOPED_TRACE(c.redirect);
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string closed = "ws://127.0.0.1:1";
    Tmux tmux;
    ASSERT_TRUE(tmux.start("HOME=" + d + " " + QUILLMERE_TUI_BIN + " abat --remote " + closed +
                           "/api/ws/l2 --luld-ws-url " + closed + "/api/ws/luld --log-file " + d +
                           "/viewer.log " + c.redirect + " 2> " + d + "/err; echo $? > " + d +
                           "/status; exec sleep 600"));
    EXPECT_EQ(wait_for_line_in(dir.path() / "status"), "1");
    EXPECT_EQ(read_file(dir.path() / "err"), c.error);
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  }
}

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

// A file-size limit below the recording's size stops the recording, not the viewer: the quit
// that follows ends with status 0 and gives the terminal back.
TEST(EndToEnd, AFileSizeLimitStopsTheRecordingAndTheViewerGoesOn) {
  TempDir dir;
  const auto log = dir.path() / "viewer.log";
  WsSim sim({"--seed", "7", "--rate", "3000"});
  ASSERT_TRUE(sim.port) << "simulator did not start";

  Tmux tmux;
  const std::string d = dir.path().string();
  const std::string command = "ulimit -f 20; HOME=" + d + " " + QUILLMERE_TUI_BIN + " abat" +
                              sim.feed_options() + " --record " + d + "/recs --log-file " +
                              log.string() + "; echo $? > " + d + "/status; stty -a > " + d +
                              "/modes; exec sleep 600";
  ASSERT_TRUE(tmux.start(command));
  ASSERT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |", 60s)) << tmux.screen();
  EXPECT_TRUE(log_has(log, "Recording stopped: ", 60s)) << read_file(log);
  EXPECT_TRUE(log_has(log, ": File too large\n")) << read_file(log);
  EXPECT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |")) << tmux.screen();
  tmux.keys({"q"});
  EXPECT_EQ(wait_for_line_in(dir.path() / "status"), "0");
  ASSERT_TRUE(wait_for_line_in(dir.path() / "modes"));
  const std::string modes = read_file(dir.path() / "modes");
  EXPECT_TRUE(stty_on(modes, "icanon") && stty_on(modes, "echo")) << modes;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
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

// The feed health line and the heatmap appear and go with f and m. The simulator drops each
// connection after three seconds, so the line counts a reconnection and the tape shows its
// break while the line is on.
TEST(EndToEnd, HealthLineAndHeatmapShowAndHideWithTheirKeys) {
  TempDir dir;
  const auto log = dir.path() / "viewer.log";
  BackgroundProcess sim({QUILLMERE_SIM_BIN, "--port", "0", "--no-tws", "--seed", "5", "--rate",
                         "50", "--drop-every", "3"});
  const auto port = sim_port(sim, "ws");
  ASSERT_TRUE(port) << "simulator did not start";
  const std::string base = "ws://127.0.0.1:" + *port;

  Tmux tmux;
  const std::string command = "HOME=" + dir.path().string() + " " + QUILLMERE_TUI_BIN +
                              " abat --remote " + base + "/api/ws/l2 --luld-ws-url " + base +
                              "/api/ws/luld --log-file " + log.string();
  ASSERT_TRUE(tmux.start(command));
  ASSERT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |", 60s)) << tmux.screen();
  // Connected a second time, and trades came after: still nothing of either view on screen.
  const auto reconnected = [&] {
    const std::string text = read_file(log);
    const auto first = text.find("L2 WS connected, subscribed to ABAT");
    return first != std::string::npos &&
           text.find("L2 WS connected, subscribed to ABAT", first + 1) != std::string::npos;
  };
  for (int i = 0; i < 600 && !reconnected(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reconnected()) << read_file(log);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tmux.screen().find(" Feed: "), std::string::npos);
  EXPECT_EQ(tmux.screen().find(" Heatmap "), std::string::npos);
  EXPECT_EQ(tmux.screen().find("reconnected"), std::string::npos);

  tmux.keys({"f"});
  EXPECT_TRUE(tmux.shows(" Feed: ")) << tmux.screen();
  EXPECT_TRUE(tmux.shows(" trades/s  last ")) << tmux.screen();
  EXPECT_TRUE(tmux.shows("  WS")) << tmux.screen();
  EXPECT_TRUE(tmux.shows("reconnects 1", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.shows("── reconnected ", 60s)) << tmux.screen();
  tmux.keys({"f"});
  EXPECT_TRUE(tmux.hides(" Feed: ")) << tmux.screen();
  EXPECT_TRUE(tmux.hides("── reconnected ")) << tmux.screen();

  tmux.keys({"m"});
  EXPECT_TRUE(tmux.shows(" Heatmap ")) << tmux.screen();
  // Once the book has levels the title names the colour scale's two ends.
  const std::regex scale(R"(┌ Heatmap [0-9.]+[KM]?-[0-9.]+[KM]? )");
  bool scale_shown = false;
  for (int i = 0; i < 100 && !scale_shown; ++i) {
    scale_shown = std::regex_search(tmux.screen(), scale);
    if (!scale_shown) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(scale_shown) << tmux.screen();
  tmux.keys({"c"});  // the chart on as well: the heatmap keeps its place
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tmux.shows(" Heatmap ")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("┌ Price "), std::string::npos) << tmux.screen();
  tmux.keys({"m"});
  EXPECT_TRUE(tmux.hides(" Heatmap ")) << tmux.screen();
  EXPECT_TRUE(tmux.shows("┌ Price ")) << tmux.screen();
  EXPECT_TRUE(tmux.quit());
}

// --health and --heatmap start with both shown, even before any data.
TEST(EndToEnd, HealthAndHeatmapOptionsStartWithThemOn) {
  TempDir dir;
  const std::string closed = "ws://127.0.0.1:1";
  Tmux tmux;
  ASSERT_TRUE(tmux.start("HOME=" + dir.path().string() + " " + QUILLMERE_TUI_BIN +
                         " abat --health --heatmap --remote " + closed +
                         "/api/ws/l2 --luld-ws-url " + closed + "/api/ws/luld --log-file " +
                         (dir.path() / "log").string()));
  EXPECT_TRUE(tmux.shows(" ABAT L2 | DISCONNECTED", 60s)) << tmux.screen();
  EXPECT_TRUE(tmux.shows(" Feed: 0 upd/s  0 trades/s  last --  gaps 0  reconnects 0  WS"))
      << tmux.screen();
  EXPECT_TRUE(tmux.shows(" Waiting for depth...")) << tmux.screen();
  tmux.keys({"f"});
  EXPECT_TRUE(tmux.hides(" Feed: ")) << tmux.screen();
  tmux.keys({"m"});
  EXPECT_TRUE(tmux.hides(" Heatmap ")) << tmux.screen();
  EXPECT_TRUE(tmux.quit());
}
#endif

TEST(EndToEnd, LadderCursorGroupingAndVolumeAtPriceComeAndGoWithTheirKeys) {
  WsSim sim({"--seed", "3", "--rate", "100"});
  ASSERT_TRUE(sim.port) << "simulator did not start";
  TempDir dir;
  Tmux tmux;
  ASSERT_TRUE(tmux.start("HOME=" + dir.path().string() + " " + QUILLMERE_TUI_BIN + " abat" +
                         sim.feed_options()));
  ASSERT_TRUE(tmux.shows(" ABAT L2 | Depth: 15 |", 60s)) << tmux.screen();
  ASSERT_TRUE(tmux.shows(" │ ", 60s)) << tmux.screen();
  const std::regex cursor_line(
      R"( Bid [0-9.]+ \| 2 levels \| cum [0-9,]+ \| avg [0-9]+\.[0-9]{4} \| \$[0-9,]+\.[0-9]{2})");
  tmux.keys({"g", "g", "Down", "j", "v"});
  EXPECT_TRUE(tmux.shows(" | Group: $0.05")) << tmux.screen();
  EXPECT_TRUE(tmux.shows("Traded      Size  Bar")) << tmux.screen();
  bool cursor_shown = false;
  for (int i = 0; i < 100 && !cursor_shown; ++i) {
    cursor_shown = std::regex_search(tmux.screen(), cursor_line);
    if (!cursor_shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cursor_shown) << tmux.screen();
  // Grouped by five cents every bid price shown ends in 0 or 5.
  EXPECT_FALSE(std::regex_search(tmux.screen(), std::regex(R"( [0-9]+\.[0-9][1-46-9] │ )")))
      << tmux.screen();

  // Esc alone: followed at once by another key it would read as Alt with that key.
  tmux.keys({"Escape"});
  EXPECT_TRUE(tmux.hides(" 2 levels | cum ")) << tmux.screen();
  tmux.keys({"v", "g", "g", "g", "g", "g"});
  EXPECT_TRUE(tmux.hides(" | Group: ")) << tmux.screen();
  EXPECT_TRUE(tmux.hides("Traded")) << tmux.screen();
  EXPECT_TRUE(tmux.shows("     Size  Bar          Price │ Price          Bar  Size")) << tmux.screen();
  EXPECT_TRUE(tmux.quit());
}
