// The real binary, started the way a user starts it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace quillmere::test;

namespace {

// Gives each test its own temporary directory, used as HOME and as the place for the log, so a run
// neither picks up the developer's saved settings nor sees the log of another test.
struct Cli : ::testing::Test {
  // Must stay the first member: log and env are initialised from it, and members are initialised
  // in the order they are declared.
  TempDir dir;
  std::string log = (dir.path() / "q.log").string();
  std::vector<std::string> env = {"HOME=" + dir.path().string(), "-QUILLMERE_LOG"};

  // Runs the built program to its end and returns its status and both output streams; the path of
  // the binary comes from a macro set by the build.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLMERE_TUI_BIN);
    return run_process(args, env);
  }
  // Drops the first 28 characters of the line, so that the expected texts begin with the space
  // before the level. A shorter line is returned whole, and a log that does not exist gives an
  // empty string.
  std::string first_log_line() {
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    return line.size() > 28 ? line.substr(28) : line;
  }
};

}  // namespace

TEST_F(Cli, HelpGoesToStdoutWithStatusZero) {
  const auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Level II market depth viewer"), std::string::npos);
  EXPECT_NE(r.out.find("quillmere"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST_F(Cli, BadOptionGivesUsageOnStderrWithStatusTwo) {
  const auto r = run({"ABAT", "--no-such-option"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("--no-such-option"), std::string::npos);
  EXPECT_NE(r.err.find("Usage"), std::string::npos);
}

// Values CLI11 would otherwise read its own way: each is refused before anything runs.
TEST_F(Cli, ValuesOutsideTheCommandLineRulesAreRefusedBeforeTheLogExists) {
  // These include a hexadecimal and a binary number, empty values, an option standing where a
  // value belongs, a flag with a value, and 2^64, one more than a 64-bit depth can hold. In
  // "--port=" followed by "ABAT" the value is empty; the next word must not be taken as the port.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "0x1F90"},      {"--port", ""},          {"--client-id", ""},
      {"--api-key", "--direct"}, {"--direct=false"},      {"--depth", "18446744073709551616"},
      {"--port=", "ABAT"},       {"--ibkr-rows", "0b11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    // The log file is named before the bad option, so its absence afterwards shows that the whole
    // command line is checked before logging starts.
    std::vector<std::string> args = {"ABAT", "--log-file", log};
    args.insert(args.end(), c.begin(), c.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    // The message names the option without its value: "--direct=false" is reported as "--direct".
    // Without a "=" the search gives npos and substr keeps the whole word. Finding the prefix at
    // position 0 is a starts-with test.
    EXPECT_EQ(r.err.rfind("error: " + c.front().substr(0, c.front().find('=')) + ": ", 0), 0u)
        << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "\n\nUsage: quillmere [OPTIONS] [SYMBOL]\n\nFor more information, try '--help'.\n"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST_F(Cli, LeadingZerosAreStillDecimal) {
  const auto r = run({"abat", "--log-file", log, "--direct", "--host", "127.0.0.1", "--port", "010",
                      "--client-id", "0100"});
  // The run gets past parsing and fails later, hence status 1 and not 2. Read as octal, 010 would
  // be port 8 and 0100 client 64.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_log_line(),
            " INFO quillmere_tui: Direct IBKR mode: 127.0.0.1:10 (client_id=100)");
}

TEST_F(Cli, MissingSymbolIsFatalAndCreatesNoLog) {
  const auto r = run({"--log-file", log});
  // Leaving out the symbol is not a parse error: the status is 1, the message starts with a
  // capital "Error" and no usage block follows.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Symbol is required. Usage: quillmere-tui ABAT\n");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(Cli, EachModeLogsItsStartLineWithTheKeyMasked) {
  // The cases also fix which mode wins: --direct beats --protocol quic, and "QUIC" together with
  // only a --remote address still starts the WebSocket relay. The value of api_key in the address
  // must appear as ***.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--remote", "ws://relay:30083/api/ws/l2?api_key=s3cr3t"},
       " INFO quillmere_tui: WebSocket relay mode: ws://relay:30083/api/ws/l2?api_key=***"},
      {{"--protocol", "QUIC", "--remote", "ws://r/l2"},
       " INFO quillmere_tui: WebSocket relay mode: ws://r/l2"},
      {{"--protocol", "quic", "--quic-url", "quic://relay:4433"},
       " INFO quillmere_tui: QUIC relay mode: quic://relay:4433"},
      {{"--direct", "--protocol", "quic", "--host", "127.0.0.1", "--port", "1", "--client-id", "7"},
       " INFO quillmere_tui: Direct IBKR mode: 127.0.0.1:1 (client_id=7)"},
  };
  // The runs share one log path, so reading the first line works for the later cases only if each
  // run starts the file afresh.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"abat", "--log-file", log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // stdin is not a terminal here, so the run itself ends in an error after the start line.
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(first_log_line(), c.line);
    // The key must not reach standard output either, where a failing run might print the address.
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(Cli, InvalidLogLevelIsFatal) {
  const auto r = run({"abat", "--log-file", log, "--log-level", "chatty"});
  // Refused like a missing symbol, with status 1, and not with the status 2 of a command line
  // error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
}

// --version, after every other option in the help, prints the name and version and ends.
TEST_F(Cli, VersionPrintsTheNameAndVersion) {
  // The match covers the whole output, so an extra line would fail it; the part with the git hash
  // is optional.
  const auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(quillmere-tui \d+\.\d+\.\d+( \(git [0-9a-f]+\))?\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
  const auto help = run({"--help"}).out;
  EXPECT_GT(help.find("--version"), help.find("--heatmap"));
}

// The man page and the shell completion know every option the help lists: they are written
// by hand, so a new option without them fails here.
TEST_F(Cli, TheManPageAndTheCompletionCoverEveryOption) {
  const auto help = run({"--help"}).out;
  // Gives an empty string when the file cannot be opened, which is why both texts are asserted
  // non-empty before the search.
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string page = read(QUILLMERE_SOURCE_DIR "/docs/man/quillmere-tui.1.scd");
  const std::string completion =
      read(QUILLMERE_SOURCE_DIR "/scripts/completion/quillmere-tui.bash");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(completion.empty());
  const std::regex option(R"(--[a-z][a-z-]*)");
  std::size_t seen = 0;
  // Walks over everything in the help that looks like a long option. A match counts as a name only
  // after a space or a comma, as in "-h,--help".
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str();
    // Only the options' own names, not the URLs and texts in their descriptions.
    if (it->position() == 0 ||
        (help[it->position() - 1] != ' ' && help[it->position() - 1] != ',')) {
      continue;
    }
    ++seen;
    // The man page must show the name between asterisks, its markup for bold; a plain mention is
    // not enough.
    EXPECT_NE(page.find("*" + name + "*"), std::string::npos) << name << " is not in the man page";
    EXPECT_NE(completion.find(name), std::string::npos) << name << " is not in the completion";
  }
  // Guards against a change of the help layout that would make the loop skip the names and pass
  // without checking anything.
  EXPECT_GE(seen, 22u);
}
