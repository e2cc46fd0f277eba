/*
 * Drives run_program with a scripted function in place of a real symbol run, then checks the exit
 * code, the error output, the log file and the requests each run received. The fixture gives every
 * test its own home, log path and script. A test queues the results first, because each run takes
 * one from the front and that result decides whether the program loops or ends. The choice of mode
 * is tested separately, without the fixture.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "core/logging.hpp"
#include "support/temp_home.hpp"

using namespace quillmere;
using namespace quillmere::app;

namespace {

// A scripted symbol run: hands back the queued results in order and records what it was
// asked to run.
struct ScriptedRuns {
  // Needs one entry for each run, as front() on an empty deque is undefined; scripts therefore end
  // with Quit or an error.
  std::deque<tl::expected<tui::TuiAction, Error>> results;
  std::vector<std::string> symbols;
  std::vector<std::string> hosts;
  std::vector<SourceMode> modes;

  // The function holds a pointer to this object, which must outlive it; copies share one queue and
  // one record.
  RunSymbol fn() {
    return [this](const RunRequest& r) {
      symbols.push_back(r.symbol);
      hosts.push_back(r.args.host);
      modes.push_back(r.mode);
      auto next = std::move(results.front());
      results.pop_front();
      return next;
    };
  }
};

// Log lines without their timestamps.
std::vector<std::string> log_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  // substr throws on a line shorter than 28 characters, so this works only on real log lines. The
  // space before the level is kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(28));
  return lines;
}

struct ProgramFixture : ::testing::Test {
  test::TempHome home;
  // Must be declared after `home`, whose path it reads during initialisation.
  std::filesystem::path log = home.path() / "run.log";
  ScriptedRuns runs;

  Args args_for(std::optional<std::string> symbol) {
    Args a;
    a.symbol = std::move(symbol);
    a.log_file = log.string();
    return a;
  }
  // Runs before the fixture's members are destroyed, so logging is removed while `home` still
  // exists.
  void TearDown() override { logging::uninstall(); }
};

}  // namespace

// The direct flag beats "quic", matching is case-sensitive, and unknown or empty words fall back
// to WebSocket.
TEST(ModeSelection, DirectFlagWinsAndProtocolIsExact) {
  struct Case {
    bool direct;
    const char* protocol;
    SourceMode mode;
  } cases[] = {{false, "ws", SourceMode::WebSocket},   {false, "quic", SourceMode::Quic},
               {false, "direct", SourceMode::Direct},  {true, "quic", SourceMode::Direct},
               {false, "QUIC", SourceMode::WebSocket}, {false, "", SourceMode::WebSocket},
               {false, "tcp", SourceMode::WebSocket}};
  for (const auto& c : cases) {
    Args a;
    a.direct = c.direct;
    a.protocol = c.protocol;
    EXPECT_EQ(choose_mode(a), c.mode) << c.protocol;
  }
}

TEST_F(ProgramFixture, MissingSymbolFailsWithoutTouchingTheLog) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program(args_for(std::nullopt), runs.fn()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Symbol is required. Usage: quillmere-tui ABAT\n");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(ProgramFixture, LoopFollowsTheActionsAndLogsSwitchesAndReloads) {
  // Three actions that continue and a Quit make four runs. SettingsSaved repeats the current
  // symbol, and a switch to the same symbol still counts as a switch.
  runs.results = {tui::SwitchSymbol{"AAPL"}, tui::SettingsSaved{}, tui::SwitchSymbol{"AAPL"},
                  tui::Quit{}};
  auto a = args_for("straße");
  a.remote = "ws://h:30083/api/ws/l2?api_key=s3cr3t";
  { std::ofstream(log) << "old contents\n"; }
  // The settings saved "during" the second run carry a new host.
  ASSERT_FALSE(SavedSettings::save({"saved-host", {}, {}}));
  a.host = "cli-host";
  EXPECT_EQ(run_program(a, runs.fn()), 0);

  EXPECT_EQ(runs.symbols, (std::vector<std::string>{"STRASSE", "AAPL", "AAPL", "AAPL"}));
  EXPECT_EQ(runs.hosts[0], "saved-host");  // saved settings win over the command line
  // Comparing the whole log also shows that the old contents are gone and that the key in the URL
  // is masked.
  EXPECT_EQ(log_lines(log),
            (std::vector<std::string>{
                " INFO quillmere_tui: WebSocket relay mode: ws://h:30083/api/ws/l2?api_key=***",
                " INFO quillmere_tui: Switching symbol: STRASSE -> AAPL",
                " INFO quillmere_tui: Settings reloaded",
                " INFO quillmere_tui: Switching symbol: AAPL -> AAPL"}));
}

TEST_F(ProgramFixture, ReloadAfterSettingsSavedPicksUpTheNewFile) {
  runs.results = {tui::SettingsSaved{}, tui::Quit{}};
  auto fn = runs.fn();
  int calls = 0;
  RunSymbol saving = [&](const RunRequest& r) {
    // Saves while the first run is in progress, after its arguments were read, so only the second
    // run can see the new host.
    if (calls++ == 0) {
      EXPECT_FALSE(SavedSettings::save({"new-host", 4002, "new-key"}));
    }
    return fn(r);
  };
  auto a = args_for("abat");
  a.direct = true;
  EXPECT_EQ(run_program(a, saving), 0);
  EXPECT_EQ(runs.hosts, (std::vector<std::string>{"127.0.0.1", "new-host"}));
  EXPECT_EQ(runs.modes, (std::vector<SourceMode>{SourceMode::Direct, SourceMode::Direct}));
  // The mode line comes from the arguments before the reload, hence the old host.
  EXPECT_EQ(log_lines(log)[0],
            " INFO quillmere_tui: Direct IBKR mode: 127.0.0.1:30401 (client_id=1100)");
}

TEST_F(ProgramFixture, RunErrorEndsTheProgramWithItsMessage) {
  runs.results = {tl::make_unexpected(Error{"connect failed", {"Connection refused"}})};
  auto a = args_for("abat");
  a.protocol = "quic";
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program(a, runs.fn()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: connect failed\n\nCaused by:\n    Connection refused\n");
  // The mode is logged even though the only run fails.
  EXPECT_EQ(log_lines(log)[0], " INFO quillmere_tui: QUIC relay mode: quic://127.0.0.1:4433");
}

TEST_F(ProgramFixture, InvalidLevelWordIsFatal) {
  auto a = args_for("abat");
  a.log_level = "loud";
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program(a, runs.fn()), 1);
  const auto err = testing::internal::GetCapturedStderr();
  // rfind from position 0 tests for a prefix; the rest of the wording is left open.
  EXPECT_EQ(err.rfind("Error: ", 0), 0u);
  EXPECT_NE(err.find("loud"), std::string::npos);
  EXPECT_TRUE(runs.symbols.empty());
}

TEST_F(ProgramFixture, UnwritableLogFileIsFatal) {
  auto a = args_for("abat");
  // The directory is never created, so opening the file fails with error 2.
  a.log_file = (home.path() / "missing-dir" / "x.log").string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program(a, runs.fn()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: No such file or directory (os error 2)\n");
}
