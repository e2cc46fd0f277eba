/*
 * Pins down how settings reach the program: parse_args turns the command line into an Args or into
 * a ParseExit with status and text, and SavedSettings reads, writes and overlays a small JSON file
 * found through HOME. Numbers are strict decimals with range checks, and a settings file is
 * accepted whole or not at all. Tests that touch the file first create a TempHome, since
 * config_path() depends on HOME, and only then ask for the path. Saved values are laid over an
 * Args that has already been filled.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"

using namespace quillmere;

namespace {
// Records a failure but still returns a default Args when parsing is refused, so the caller's
// checks run on instead of ending in an exception.
Args parse_ok(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "quillmere-tui");
  auto r = parse_args(argv);
  EXPECT_TRUE(std::holds_alternative<Args>(r));
  return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}
}  // namespace

TEST(CommandLine, DefaultsAndEveryOption) {
  const auto d = parse_ok({});
  // Parsing succeeds without a symbol; whether one is needed is left to the caller.
  EXPECT_FALSE(d.symbol);
  EXPECT_EQ(d.port, 30401);
  EXPECT_EQ(d.client_id, 1100);
  EXPECT_EQ(d.ibkr_rows, 10);
  EXPECT_EQ(d.depth, 15u);
  EXPECT_EQ(d.protocol, "ws");
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.log_file, "/tmp/quillmere-tui.log");
  EXPECT_FALSE(d.api_key);
  EXPECT_FALSE(d.luld_enabled || d.chart || d.direct);

  // Every value option is given once, together with the mode flags. "-7" and "-1" follow options
  // that take signed numbers and must be read as values, not as options.
  const auto a = parse_ok(
      {"abat",        "--host",         "10.0.0.5",   "--port",     "4002",       "--client-id",
       "-7",          "--ibkr-rows",    "-1",         "--depth",    "0",          "--luld-ws-url",
       "ws://x/luld", "--luld-enabled", "--chart",    "--remote",   "ws://x/l2",  "--api-key",
       "k",           "--direct",       "--quic-url", "quic://x:1", "--protocol", "QUIC",
       "--log-level", "debug",          "--log-file", "/tmp/l.log"});
  // Parsing keeps texts as typed: the symbol is not put in upper case here, nor the protocol in
  // lower case.
  EXPECT_EQ(a.symbol, "abat");
  EXPECT_EQ(a.host, "10.0.0.5");
  EXPECT_EQ(a.port, 4002);
  EXPECT_EQ(a.client_id, -7);
  EXPECT_EQ(a.ibkr_rows, -1);
  EXPECT_EQ(a.depth, 0u);
  EXPECT_EQ(a.luld_ws_url, "ws://x/luld");
  EXPECT_TRUE(a.luld_enabled && a.chart && a.direct);
  EXPECT_EQ(a.remote, "ws://x/l2");
  EXPECT_EQ(a.api_key, "k");
  EXPECT_EQ(a.quic_url, "quic://x:1");
  EXPECT_EQ(a.protocol, "QUIC");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.log_file, "/tmp/l.log");
}

TEST(CommandLine, NumbersAreDecimalWhateverTheirLeadingZeros) {
  const auto a =
      parse_ok({"--port", "010", "--client-id", "0100", "--ibkr-rows", "-007", "--depth", "00"});
  // Leading zeros do not switch to octal, where 010 would be 8 and 0100 would be 64.
  EXPECT_EQ(a.port, 10);
  EXPECT_EQ(a.client_id, 100);
  EXPECT_EQ(a.ibkr_rows, -7);
  EXPECT_EQ(a.depth, 0u);

  // The ends of the ranges: the smallest 32-bit integer and 2^64 - 1. "-0" is fine for the signed
  // client id, though an unsigned depth refuses it.
  const auto b = parse_ok({"--port=08080", "--client-id", "-0", "--ibkr-rows", "-2147483648",
                           "--depth", "18446744073709551615"});
  EXPECT_EQ(b.port, 8080);
  EXPECT_EQ(b.client_id, 0);
  // Written as a subtraction because 2147483648 does not fit an int, so the negated literal would
  // have a wider type.
  EXPECT_EQ(b.ibkr_rows, -2147483647 - 1);
  EXPECT_EQ(b.depth, 18446744073709551615u);

  // A value given with "=" is that value, empty or not; text options take an empty one.
  const auto c = parse_ok({"--host=", "ABAT", "--api-key=", "--protocol", "", "--remote=a=b"});
  // "--host=" is complete with an empty value, so the ABAT after it remains the symbol.
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.symbol, "ABAT");
  // Present but empty, which differs from the absent key of the defaults.
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.protocol, "");
  // Only the first "=" separates the name from the value.
  EXPECT_EQ(c.remote, "a=b");

  // After "--" everything is the symbol, even what looks like an option.
  EXPECT_EQ(parse_ok({"--", "--direct=1"}).symbol, "--direct=1");
}

TEST(CommandLine, ErrorMessageAndUsageShape) {
  auto r = parse_args({"quillmere-tui", "ABAT", "--port", "0x1F90"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  // The whole text is compared. The value is quoted as typed, and the usage follows after one
  // blank line.
  EXPECT_EQ(std::get<ParseExit>(r).err,
            "error: --port: Value 0x1F90 is not a decimal integer\n\nUsage: quillmere [OPTIONS] "
            "[SYMBOL]\n\nFor more information, try '--help'.\n");
  EXPECT_TRUE(std::get<ParseExit>(r).out.empty());
}

TEST(CommandLine, ErrorsExitWithTwoAndHelpWithZero) {
  // Several cases sit just outside a range: 2^64 for depth, and 2147483648 and -2147483649 for
  // 32-bit integers, while 70000 exceeds the 65535 of a port. "x", "y" fails because only one
  // symbol is accepted.
  const std::vector<std::vector<std::string>> bad = {{"x", "--port", "70000"},
                                                     {"x", "--port", "-1"},
                                                     {"x", "--depth", "-1"},
                                                     {"x", "--client-id", "1.5"},
                                                     {"x", "--nope"},
                                                     {"x", "--port"},
                                                     {"x", "y"},
                                                     {"x", "-p", "1"},
                                                     // Numbers are plain decimal digits.
                                                     {"x", "--port", "0x1F90"},
                                                     {"x", "--port", "+1"},
                                                     {"x", "--port", " 1"},
                                                     {"x", "--client-id", "1e3"},
                                                     {"x", "--ibkr-rows", "-"},
                                                     {"x", "--depth", "-0"},
                                                     {"x", "--depth", "18446744073709551616"},
                                                     {"x", "--client-id", "2147483648"},
                                                     {"x", "--ibkr-rows", "-2147483649"},
                                                     {"x", "--port", ""},
                                                     {"x", "--client-id", ""},
                                                     {"x", "--ibkr-rows", ""},
                                                     {"x", "--depth", ""},
                                                     {"x", "--port=", "1"},
                                                     // An option is never taken as a value.
                                                     {"x", "--api-key", "--direct"},
                                                     {"x", "--host", "--"},
                                                     {"x", "--log-file", "--chart"},
                                                     {"x", "--port", "--depth", "1"},
                                                     // A flag takes no value.
                                                     {"x", "--direct=false"},
                                                     {"x", "--direct=true"},
                                                     {"x", "--chart=0"},
                                                     {"x", "--luld-enabled="}};
  // Copied on purpose: the list is const, and the program name has to be inserted in front.
  for (auto argv : bad) {
    argv.insert(argv.begin(), "quillmere-tui");
    auto r = parse_args(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << testing::PrintToString(argv);
    EXPECT_EQ(std::get<ParseExit>(r).status, 2);
    EXPECT_NE(std::get<ParseExit>(r).err.find("Usage: quillmere"), std::string::npos);
  }
  for (const char* flag : {"-h", "--help"}) {
    auto r = parse_args({"quillmere-tui", flag});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    // Help also comes back as a ParseExit, but with status 0 and its text in out rather than err.
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.out.find("Level II market depth viewer"), std::string::npos);
    EXPECT_NE(e.out.find("Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted"),
              std::string::npos);
    EXPECT_NE(e.out.find("--ibkr-rows IBKR_ROWS"), std::string::npos);
  }
}

TEST(SettingsFile, ParsingRules) {
  struct Case {
    const char* name;
    const char* text;
    // Empty means the text is refused. That is different from a SavedSettings without values,
    // which "{}" and explicit nulls give.
    std::optional<SavedSettings> expected;
  } cases[] = {
      {"empty object", "{}", SavedSettings{}},
      {"all three", R"({"host":"h","port":4002,"api_key":"k"})", SavedSettings{"h", 4002, "k"}},
      {"nulls", R"({"host":null,"port":null,"api_key":null})", SavedSettings{}},
      {"unknown keys ignored", R"({"x":{"y":[1,2]},"x":1,"port":1})", SavedSettings{{}, 1, {}}},
      {"array form", R"(["h", 7, null])", SavedSettings{"h", 7, {}}},
      {"whitespace around", " \n{\"port\": 0}\t\n", SavedSettings{{}, 0, {}}},
      {"port as string", R"({"host":"h","port":"4002","api_key":"k"})", std::nullopt},
      {"port too big", R"({"host":"h","port":70000})", std::nullopt},
      {"port negative", R"({"port":-1})", std::nullopt},
      {"port float", R"({"port":4002.0})", std::nullopt},
      {"host not a string", R"({"host":5})", std::nullopt},
      {"duplicate key", R"({"host":"a","host":"b"})", std::nullopt},
      {"array of two", R"(["h", 7])", std::nullopt},
      {"array of four", R"(["h", 7, "k", 1])", std::nullopt},
      {"trailing text", R"({"port":1} x)", std::nullopt},
      {"not json", "host=h", std::nullopt},
      {"a number", "5", std::nullopt},
      {"invalid utf8 in string", "{\"host\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unknown keys are skipped, even repeated ones, but a repeated known key refuses the file. The
    // array form is positional (host, port, api_key) and needs exactly three entries. A port must
    // be written as an integer from 0 to 65535, so 4002.0 and "4002" both fail, and one bad value
    // refuses the good ones beside it.
    EXPECT_EQ(SavedSettings::from_json(c.text), c.expected);
  }
}

TEST(SettingsFile, SaveWritesExactPrettyTextPrivately) {
  test::TempHome home;
  // save() returns an error that is empty on success, so false is the good outcome here.
  ASSERT_FALSE(SavedSettings::save({{}, 30401, {}}));
  const auto path = *SavedSettings::config_path();
  EXPECT_EQ(path, home.path() / ".config" / "corvane" / "quillmere-tui.json");
  // Absent values are written as null instead of being left out, and there is no line break at the
  // end.
  EXPECT_EQ(test::read_file(path),
            "{\n  \"host\": null,\n  \"port\": 30401,\n  \"api_key\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write, since the file can hold
  // the API key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsFile, SaveTightensAnOlderWorldReadableFile) {
  test::TempHome home;
  const auto path = *SavedSettings::config_path();
  // The test writes the old file itself, before save() has had a chance to create the directory.
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << "{}"; }
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(SavedSettings::save({"h", 1, "secret"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Saving over an existing file must not keep its 0644 mode, or a key stored now would be
  // readable by other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SettingsFile, RoundTripWithCharactersJsonMustEscape) {
  test::TempHome home;
  // Covers a quote, a backslash, a line break, a control character, a tab and non-ASCII text, plus
  // 65535 as the highest port.
  const SavedSettings s{"ho\"st\\\n\x01é", 65535, "k\"e\ty/"};
  ASSERT_FALSE(SavedSettings::save(s));
  EXPECT_EQ(SavedSettings::load(), s);
}

TEST(SettingsFile, WithoutHomeNothingIsReadOrWritten) {
  test::TempHome home;
  ::unsetenv("HOME");
  EXPECT_FALSE(SavedSettings::config_path());
  // Without HOME there is no path, and saving then reports no error although nothing is stored;
  // loading gives empty settings.
  EXPECT_FALSE(SavedSettings::save({"h", 1, "k"}));
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

TEST(SettingsFile, OverlayReplacesOnlyPresentValues) {
  Args a;
  a.host = "cli-host";
  a.api_key = "cli-key";
  // Saved values win over those already in Args, so the host from the command line is replaced.
  // Absent ones leave the target alone: the port keeps its default and the key stays.
  SavedSettings::apply_to({"saved-host", {}, {}}, a);
  EXPECT_EQ(a.host, "saved-host");
  EXPECT_EQ(a.port, 30401);
  EXPECT_EQ(a.api_key, "cli-key");
  SavedSettings::apply_to({{}, 4002, "saved-key"}, a);
  EXPECT_EQ(a.port, 4002);
  EXPECT_EQ(a.api_key, "saved-key");
}

TEST(SettingsFile, BadFileLoadsEmpty) {
  test::TempHome home;
  const auto path = *SavedSettings::config_path();
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << R"({"host":"h","port":70000,"api_key":"k"})"; }
  // The port is out of range, so the valid host and key are dropped as well. load() gives no
  // error; a caller cannot tell a bad file from a missing one by its result.
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}
