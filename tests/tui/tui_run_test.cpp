// The terminal loop driven through a pseudo-terminal: what it writes, how keys reach it, and
// that the terminal is given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/run_cells.hpp"
#include "core/change_bell.hpp"
#include "core/frame_pace.hpp"
#include "support/terminal_model.hpp"
#include "support/tui_state.hpp"
#include "term/rescue.hpp"
#include "term/utf8.hpp"
#include "tui/run.hpp"

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::tui;
using namespace std::chrono_literals;

namespace {

TuiState make_state(bool connected) {
  TuiState s = quillmere::testing::tui_state("AAPL", 15, connected);
  s.host = "127.0.0.1";
  s.api_key = "key";
  s.max_depth = 10;
  s.port = 7497;
  return s;
}

// tui::run on the slave side of a pseudo-terminal in its own thread; the test plays the user
// and the terminal on the master side.
class PtySession {
 public:
  PtySession(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{rows, cols, 0, 0};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty");
    screen_.resize(cols, rows);
  }

  ~PtySession() {
    close_master();
    if (thread_.joinable()) thread_.join();
    ::close(slave_);
  }

  void start(TuiState state, RunOptions options = {}) {
    options.input_fd = slave_;
    options.output_fd = slave_;
    thread_ = std::thread([this, state = std::move(state), options = std::move(options)]() mutable {
      result_ = tui::run(std::move(state), std::move(options));
      done_ = true;
    });
  }

  // Reads what the loop writes until `pred` holds or five seconds pass.
  template <class Pred>
  bool wait_until(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(20ms);
    }
    return true;
  }
  bool wait_for_text(std::string_view text) {
    return wait_until([&] { return screen_.contains(text); });
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void resize(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{rows, cols, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
    screen_.resize(cols, rows);
  }

  // Waits for the loop to return, reading its last output; closes the terminal if it does not.
  tl::expected<TuiAction, std::error_code> finish() {
    if (!wait_until([&] { return done_.load(); })) close_master();
    thread_.join();
    pump(0ms);
    return *result_;
  }

  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  int slave() const { return slave_; }

  termios slave_modes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  const std::string& output() const { return output_; }
  const quillmere::testing::TerminalModel& screen() const { return screen_; }

 private:
  void pump(std::chrono::milliseconds wait) {
    if (master_ < 0) return;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, static_cast<std::size_t>(n));
      screen_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      wait = 0ms;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::optional<tl::expected<TuiAction, std::error_code>> result_;
  std::string output_;
  quillmere::testing::TerminalModel screen_;
};

bool raw(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_iflag & (IXON | ICRNL)) == 0;
}

}  // namespace

TEST(TuiRun, TakesOverTheTerminalDrawsAndGivesItBackOnQuit) {
  PtySession pty(100, 30);
  const termios before = pty.slave_modes();
  ASSERT_FALSE(raw(before));
  pty.start(make_state(false));

  ASSERT_TRUE(pty.wait_for_text(" AAPL L2 | DISCONNECTED")) << pty.output();
  EXPECT_TRUE(pty.output().starts_with("\x1b[?1049h")) << pty.output().substr(0, 20);
  EXPECT_TRUE(raw(pty.slave_modes()));
  // The 65/35 split of 100 columns: the tape's block starts at column 65.
  EXPECT_EQ(pty.screen().row(0).substr(0, 3), "┌");
  EXPECT_EQ(pty.screen().row(0).find("┐┌ T&S "), pty.screen().row(0).find("┐"));

  std::size_t before_quit = pty.output().size();
  pty.send("q");
  auto result = pty.finish();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(std::holds_alternative<Quit>(*result));

  std::string tail = pty.output().substr(before_quit);
  std::size_t leave = tail.find("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  EXPECT_NE(tail.find("\x1b[?25h", leave), std::string::npos);
  const termios after = pty.slave_modes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TuiRun, KeysOpenThePromptAndSwitchSymbol) {
  PtySession pty(80, 24);
  pty.start(make_state(true));
  ASSERT_TRUE(pty.wait_for_text(" AAPL L2 | Waiting for data..."));

  pty.send("s");
  ASSERT_TRUE(pty.wait_for_text(" Symbol: _ "));
  // A lone Esc closes the prompt once its time-out has passed.
  pty.send("\x1b");
  ASSERT_TRUE(pty.wait_until([&] { return !pty.screen().contains("Change Symbol"); }));

  pty.send("/");
  ASSERT_TRUE(pty.wait_for_text(" Symbol: _ "));
  pty.send("msft");
  ASSERT_TRUE(pty.wait_for_text(" Symbol: MSFT_ "));
  pty.send("\r");
  auto result = pty.finish();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<SwitchSymbol>(*result));
  EXPECT_EQ(std::get<SwitchSymbol>(*result).symbol, "MSFT");
}

TEST(TuiRun, ControlCQuitsAndDisplayKeysReachTheCells) {
  PtySession pty(80, 24);
  TuiState state = make_state(true);
  auto depth = state.depth;
  auto chart = state.chart_enabled;
  auto luld = state.luld_enabled;
  depth->store(3);
  pty.start(std::move(state));
  ASSERT_TRUE(pty.wait_for_text("Waiting for data"));

  pty.send("+cl");
  // One key per loop turn: the last one has been handled once the bands line is drawn.
  ASSERT_TRUE(pty.wait_for_text(" LULD: connecting..."));
  EXPECT_TRUE(pty.screen().contains("Waiting for trades..."));  // the chart is on
  EXPECT_EQ(depth->load(), 4u);
  EXPECT_TRUE(luld->load());
  EXPECT_TRUE(chart->load());

  pty.send("\x03");
  auto result = pty.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Quit>(*result));
}

TEST(TuiRun, ConfirmedSettingsAreSavedAndEndTheRun) {
  PtySession pty(80, 24);
  std::vector<SavedSettings> saved;
  RunOptions options;
  options.save_settings = [&](const SavedSettings& s) {
    saved.push_back(s);
    return std::make_error_code(std::errc::permission_denied);  // ignored
  };
  pty.start(make_state(true), options);
  ASSERT_TRUE(pty.wait_for_text("Waiting for data"));

  pty.send("o");
  ASSERT_TRUE(pty.wait_for_text("IBKR Host  127.0.0.1_"));
  pty.send(
      "\t\x7f\x7f\x7f\x7f"
      "4002\t");
  ASSERT_TRUE(pty.wait_for_text("API Key    ***_"));
  pty.send("\r");
  auto result = pty.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<SettingsSaved>(*result));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (SavedSettings{"127.0.0.1", 4002, "key"}));
}

TEST(TuiRun, ARedrawFollowsAResizeWithoutAKey) {
  PtySession pty(80, 24);
  pty.start(make_state(false));
  ASSERT_TRUE(pty.wait_for_text("DISCONNECTED"));
  std::size_t mark = pty.output().size();

  pty.resize(120, 30);
  // 65 % of 120 is 78: the tape's corner moves there, and the bottom border to row 29.
  ASSERT_TRUE(pty.wait_until([&] { return pty.screen().row(29).starts_with("└"); }))
      << pty.screen().row(29);
  EXPECT_NE(pty.output().find("\x1b[2J", mark), std::string::npos);
  std::string top = pty.screen().row(0);
  std::size_t corner = top.find("┐┌");
  ASSERT_NE(corner, std::string::npos);
  EXPECT_EQ(term::code_point_count(top.substr(0, corner)), 77u);

  pty.send("q");
  EXPECT_TRUE(pty.finish());
}

TEST(TuiRun, AHungUpTerminalEndsTheLoopWithAnError) {
  PtySession pty(80, 24);
  pty.start(make_state(false));
  ASSERT_TRUE(pty.wait_for_text("DISCONNECTED"));
  pty.close_master();
  auto result = pty.finish();
  EXPECT_FALSE(result);
}

TEST(TuiRun, StreamsThatAreNotTerminalsFailBeforeAnythingIsWrittenOrChanged) {
  PtySession pty(80, 24);
  const termios before = pty.slave_modes();
  for (const bool input_is_terminal : {false, true}) {
    SCOPED_TRACE(input_is_terminal ? "output is a pipe" : "input is a pipe");
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    RunOptions options;
    options.input_fd = input_is_terminal ? pty.slave() : in[0];
    options.output_fd = out[1];
    auto result = tui::run(make_state(false), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::inappropriate_io_control_operation);
    EXPECT_EQ(result.error().message(), input_is_terminal ? "standard output is not a terminal"
                                                          : "standard input is not a terminal");
    ::close(out[1]);
    char c;
    EXPECT_EQ(::read(out[0], &c, 1), 0);  // nothing was written
    for (int fd : {in[0], in[1], out[0]}) ::close(fd);
  }
  EXPECT_EQ(pty.slave_modes().c_lflag, before.c_lflag);
}

// With a change bell the loop builds a frame only when something may have changed: while
// nothing does, no frame is drawn (the frame clock stands still); a ring draws at once, and so
// do the changes that come without one: the connection flag, an alert's line going away, a
// resize.
TEST(TuiRun, WithAChangeBellOnlyChangesAreDrawnAndNoneIsMissed) {
  PtySession pty(100, 30);
  TuiState state = make_state(false);
  auto bell = std::make_shared<ChangeBell>();
  auto pace = std::make_shared<FramePace>();
  state.changed = bell;
  state.pace = pace;
  state.alerts = std::make_shared<Locked<AlertBoard>>();
  auto connected = state.connected;
  auto book = state.book;
  auto alerts = state.alerts;
  pty.start(std::move(state));
  ASSERT_TRUE(pty.wait_for_text(" AAPL L2 | DISCONNECTED"));
  ASSERT_TRUE(pty.wait_until([&] { return pace->next_frame_ns() != 0; }));

  // Idle looks (every 100 ms) draw nothing.
  std::this_thread::sleep_for(150ms);
  const std::int64_t idle = pace->next_frame_ns();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(pace->next_frame_ns(), idle);

  connected->store(true);  // no ring
  ASSERT_TRUE(pty.wait_for_text("Waiting for data"));

  {
    std::lock_guard lock(book->mutex);
    book->value.apply_update(DepthUpdate{.market_maker = "NSDQ",
                                         .price = 187.25,
                                         .size = 300,
                                         .position = 0,
                                         .side = DepthSide::Bid,
                                         .operation = DepthOperation::Insert});
  }
  bell->ring();
  ASSERT_TRUE(pty.wait_for_text("187.25"));

  // Shown for ten seconds from when it fired: here, 9.7 s ago.
  {
    std::lock_guard lock(alerts->mutex);
    alerts->value.add({"last 187.25 >= 187.00", 1'700'000'000'000'000'000},
                      FeedHealth::steady_now_ns() - 9'700'000'000);
  }
  bell->ring();
  ASSERT_TRUE(pty.wait_for_text("Alert: last 187.25 >= 187.00"));
  ASSERT_TRUE(pty.wait_until([&] { return !pty.screen().contains("Alert:"); }));

  pty.resize(120, 30);
  // The tape's corner moves to 65 % of the new width.
  ASSERT_TRUE(pty.wait_until([&] {
    const std::string top = pty.screen().row(0);
    const std::size_t corner = top.find("┐┌");
    return corner != std::string::npos && term::code_point_count(top.substr(0, corner)) == 77;
  })) << pty.screen().row(0);

  pty.send("q");
  EXPECT_TRUE(pty.finish());
}

// What the signal watcher does around a stop: the terminal is handed back as on leaving, then
// taken again, and the next frame paints everything although nothing in it changed.
TEST(TuiRun, AfterAStopAndContinueTheWholeFrameIsPaintedAgain) {
  PtySession pty(80, 24);
  const termios before = pty.slave_modes();
  pty.start(make_state(false));
  ASSERT_TRUE(pty.wait_for_text(" AAPL L2 | DISCONNECTED"));
  ASSERT_TRUE(pty.wait_until([&] { return term::rescue::armed(); }));

  // The watcher holds the terminal from the hand-back until it is taken again.
  std::unique_lock lock(term::rescue::mutex());
  const std::string given_back = "\x1b[0m\x1b[?1049l\x1b[?25h";
  ASSERT_TRUE(term::rescue::suspend());
  ASSERT_TRUE(pty.wait_until([&] { return pty.output().ends_with(given_back); }));
  EXPECT_EQ(pty.slave_modes().c_lflag, before.c_lflag);
  pty.resize(80, 24);  // what a shell would leave: a blank screen to draw on

  const std::size_t mark = pty.output().size();
  term::rescue::resume();
  EXPECT_TRUE(raw(pty.slave_modes()));
  lock.unlock();
  ASSERT_TRUE(pty.wait_for_text(" AAPL L2 | DISCONNECTED"));
  EXPECT_TRUE(pty.output().substr(mark).starts_with("\x1b[?1049h\x1b[?25l"));
  EXPECT_TRUE(pty.screen().row(23).starts_with("└")) << pty.screen().row(23);

  pty.send("q");
  EXPECT_TRUE(pty.finish());
  EXPECT_FALSE(term::rescue::armed());
  EXPECT_EQ(pty.slave_modes().c_lflag, before.c_lflag);
}

// An alert rings the bell once, with the frame that shows it; without the bell nothing rings.
// `b` switches the tape to the big prints.
TEST(TuiRun, AlertsRingTheBellOnceAndBSwitchesTheTape) {
  for (const bool bell : {true, false}) {
    SCOPED_TRACE(bell);
    PtySession pty(120, 30);
    TuiState state = make_state(true);
    state.alerts = std::make_shared<Locked<AlertBoard>>();
    state.big_trade_threshold = std::make_shared<std::atomic<std::int64_t>>(5000);
    state.big_trades = std::make_shared<Locked<RingBuffer<TradeUpdate>>>(kTapeCapacity);
    state.bell = bell;
    auto alerts = state.alerts;
    pty.start(std::move(state));
    ASSERT_TRUE(pty.wait_for_text("Waiting for data"));
    {
      std::lock_guard lock(alerts->mutex);
      alerts->value.add({"trade 6000 >= 5000 at 10.00", 1'700'000'000'000'000'000},
                        FeedHealth::steady_now_ns());
    }
    ASSERT_TRUE(pty.wait_for_text("Alert: trade 6000 >= 5000 at 10.00"));
    pty.send("b");
    ASSERT_TRUE(pty.wait_for_text(" T&S ≥ 5,000 "));
    pty.send("q");
    ASSERT_TRUE(pty.finish());
    EXPECT_EQ(std::count(pty.output().begin(), pty.output().end(), '\a'), bell ? 1 : 0);
  }
}
