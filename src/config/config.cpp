#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <sstream>

#include "model/replay_control.hpp"

namespace quillmere {

namespace {

using nlohmann::json;

constexpr std::string_view kDigits = "0123456789";
// What follows every refused command line.
constexpr std::string_view kUsage =
    "Usage: quillmere [OPTIONS] [SYMBOL]\n\nFor more information, try '--help'.\n";

// A value may not be an option: `--api-key --direct` is a missing key, not the key "--direct".
std::string option_as_value(const std::string& value) {
  if (value.rfind("--", 0) != 0) return {};
  return "Value " + value + " looks like an option, not a value";
}

const CLI::Validator kNotAnOption([](std::string& value) { return option_as_value(value); }, "");

// Numbers on the command line are plain decimal. CLI11 converts with base detection (010 is
// octal, 0x1F90 hex), turns an empty value into 0 and saturates numbers beyond 64 bits, so
// the text is checked and reduced to its canonical digits before CLI11 sees it; the range of
// the option's own type is still CLI11's to check.
CLI::Validator decimal(bool negatives_pass) {
  return CLI::Validator(
      [negatives_pass](std::string& value) -> std::string {
        if (auto error = option_as_value(value); !error.empty()) return error;
        if (value.empty()) return "Value is empty, a decimal integer is expected";
        std::string_view digits = value;
        const bool negative = digits.front() == '-';
        if (negative) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of(kDigits) != std::string_view::npos) {
          return "Value " + value + " is not a decimal integer";
        }
        // strtoull wraps "-1" around instead of refusing it.
        if (negative && !negatives_pass) return "Value " + value + " is not unsigned";
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        std::uint64_t magnitude = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec !=
            std::errc()) {
          return "Value " + value + " is out of range";
        }
        value = (negative && magnitude != 0 ? "-" : "") + std::string(digits);
        return {};
      },
      "");
}

void configure(CLI::App& app, Args& args) {
  app.option_defaults()->always_capture_default();
  app.add_option("SYMBOL", args.symbol,
                 "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  app.add_option("--host", args.host, "IBKR host")->type_name("HOST")->check(kNotAnOption);
  app.add_option("--port", args.port, "IBKR port")->type_name("PORT")->transform(decimal(false));
  app.add_option("--client-id", args.client_id, "IBKR client ID")
      ->type_name("CLIENT_ID")
      ->transform(decimal(true));
  app.add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS")
      ->transform(decimal(true));
  app.add_option("--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->transform(decimal(false));
  app.add_option("--luld-ws-url", args.luld_ws_url,
                 "Corvane API LULD WebSocket URL (ws://host:port/api/ws/luld)")
      ->type_name("LULD_WS_URL")
      ->check(kNotAnOption);
  app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
  app.add_flag("--chart", args.chart, "Enable price chart on startup");
  app.add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")
      ->type_name("REMOTE")
      ->check(kNotAnOption);
  app.add_option("--api-key", args.api_key,
                 "API key for corvane-api WebSocket endpoints (LULD and remote L2) Can also "
                 "embed in the URL as ?api_key=<key>")
      ->type_name("API_KEY")
      ->check(kNotAnOption);
  app.add_flag("--direct", args.direct,
               "Connect directly to IBKR TWS/Gateway instead of via the corvane-api relay. Use "
               "this when the relay is unavailable");
  app.add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL")
      ->check(kNotAnOption);
  app.add_option("--protocol", args.protocol,
                 "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
      ->type_name("PROTOCOL")
      ->check(kNotAnOption);
  app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->check(kNotAnOption);
  app.add_option("--log-file", args.log_file, "Log file path")
      ->type_name("LOG_FILE")
      ->check(kNotAnOption);

  // Recording and replay, after every original option so that their help reads as before.
  app.add_option("--record", args.record,
                 "Record every symbol run to DIR/SYMBOL-<UTC start>.qmrec (created 0700)")
      ->type_name("DIR")
      ->check(kNotAnOption);
  app.add_option("--replay", args.replay, "Play a recording instead of a live source")
      ->type_name("FILE")
      ->check(kNotAnOption);
  app.add_option("--replay-speed", args.replay_speed,
                 "Replay speed factor, 0.125 to 64; 0 plays as fast as the viewer can apply")
      ->type_name("X")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The same bounds as the speed keys, so that the first key press never jumps; a
            // slower pace would also overflow the nanosecond count of a long recorded pause.
            char* end = nullptr;
            const double x = std::strtod(value.c_str(), &end);
            const bool paced = x >= ReplayControl::kMinSpeed && x <= ReplayControl::kMaxSpeed;
            if (value.empty() || *end != '\0' || !(x == 0.0 || paced)) {
              return "Value " + value + " is not a replay speed (0, or 0.125 to 64)";
            }
            return {};
          },
          ""));

  // Opt-in views, after everything before them so that the help reads as before up to here.
  app.add_flag("--health", args.health,
               "Show the feed health line (rates, last update, gaps, reconnects) on startup; "
               "key f toggles it");
  app.add_flag("--heatmap", args.heatmap,
               "Show the depth heatmap in place of the price chart on startup; key m toggles it");

  // Big prints and alerts, after the views for the same reason.
  app.add_option("--big-trade", args.big_trade,
                 "Trades of at least N shares are bold in the tape, and key b shows only them; "
                 "without it N is 10x the median of the last 1000 trades, at least 100")
      ->type_name("N")
      ->transform(decimal(false));
  app.add_option("--alert", args.alert_texts,
                 "Alert rule, repeatable: 'last >= P', 'last <= P', 'trade >= N', 'level >= N' "
                 "or 'spread >= X' (logged, shown for 10 s and rung)")
      ->type_name("RULE")
      ->default_str("")
      ->allow_extra_args(false)
      ->check(kNotAnOption);
  app.add_flag("--no-bell", args.no_bell, "Do not ring the terminal bell when an alert fires");
}

// The arguments as CLI11 takes them (last one first), after two checks where its defaults
// differ: a flag given a value is an error (`--direct=false` would turn the flag off), and
// "--name=" gives the option an empty value (CLI11 would take the next argument instead).
// Everything after a lone "--" is positional, as CLI11 reads it.
std::vector<std::string> prepare_arguments(const CLI::App& app,
                                           std::span<const std::string> given) {
  std::vector<std::string> out;
  bool positional = false;
  for (const auto& arg : given) {
    positional = positional || arg == "--";
    const auto eq = arg.find('=');
    const CLI::Option* option = nullptr;
    if (!positional && arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      option = app.get_option_no_throw(arg.substr(0, eq));
    }
    if (option != nullptr && option->get_items_expected_max() == 0) {
      throw CLI::ArgumentMismatch(arg.substr(0, eq) + ": a flag takes no value, got " + arg);
    }
    if (option != nullptr && eq + 1 == arg.size()) {
      out.push_back(arg.substr(0, eq));
      out.emplace_back();
    } else {
      out.push_back(arg);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::string version_text() {
  std::string text = "quillmere-tui " QUILLMERE_VERSION;
  // Set when the build came from a git checkout.
  const std::string_view commit = QUILLMERE_COMMIT;
  if (!commit.empty()) text += fmt::format(" (git {})", commit);
  return text;
}

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  Args args;
  CLI::App app("Level II market depth viewer", "quillmere");
  configure(app, args);
  // Last, so that the help reads as before up to here.
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  try {
    auto rest = prepare_arguments(app, std::span(argv).subspan(argv.empty() ? 0 : 1));
    app.parse(rest);
    if (version) return ParseExit{0, version_text() + "\n", ""};
    for (const auto& text : args.alert_texts) {
      auto rule = parse_alert_rule(text);
      if (auto* error = std::get_if<std::string>(&rule)) {
        return ParseExit{2, "", fmt::format("Error: --alert '{}': {}\n\n{}", text, *error, kUsage)};
      }
      args.alerts.push_back(std::get<AlertRule>(std::move(rule)));
    }
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, "", fmt::format("error: {}\n\n{}", e.what(), kUsage)};
  }
  return args;
}

std::optional<std::filesystem::path> SavedSettings::config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "corvane" / "quillmere-tui.json";
}

namespace {

std::optional<std::string> string_or_null(const json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v.get<std::string>();
}

std::optional<std::uint16_t> port_or_null(const json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  ok = false;
  return std::nullopt;
}

std::string json_string(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<SavedSettings> SavedSettings::from_json(std::string_view text) {
  // A known key given twice spoils the file; the DOM would silently keep one of them, so the
  // parse callback watches the top-level object's keys as they stream past.
  static const std::set<std::string, std::less<>> known = {"host", "port", "api_key"};
  std::set<std::string, std::less<>> seen;
  bool duplicate = false;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (known.count(key) && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), callback, false);
  if (doc.is_discarded() || duplicate) return std::nullopt;

  SavedSettings s;
  bool ok = true;
  if (doc.is_object()) {
    if (auto it = doc.find("host"); it != doc.end()) s.host = string_or_null(*it, ok);
    if (auto it = doc.find("port"); it != doc.end()) s.port = port_or_null(*it, ok);
    if (auto it = doc.find("api_key"); it != doc.end()) s.api_key = string_or_null(*it, ok);
  } else if (doc.is_array() && doc.size() == 3) {
    s.host = string_or_null(doc[0], ok);
    s.port = port_or_null(doc[1], ok);
    s.api_key = string_or_null(doc[2], ok);
  } else {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return s;
}

SavedSettings SavedSettings::load() {
  const auto path = config_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  return from_json(buffer.str()).value_or(SavedSettings{});
}

std::string SavedSettings::to_json(const SavedSettings& settings) {
  const auto host = settings.host ? json_string(*settings.host) : "null";
  const auto port = settings.port ? std::to_string(*settings.port) : "null";
  const auto key = settings.api_key ? json_string(*settings.api_key) : "null";
  return "{\n  \"host\": " + host + ",\n  \"port\": " + port + ",\n  \"api_key\": " + key + "\n}";
}

std::error_code SavedSettings::save(const SavedSettings& settings) {
  const auto path = config_path();
  if (!path) return {};
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return ec;

  // The file holds the API key: write a private temporary file beside it and rename it over
  // the old one, so the result is 0600 whatever the old file's mode was, and a crash or a full
  // disk never leaves a truncated settings file behind.
  std::string tmp_path = path->string() + ".tmpXXXXXX";
  const int fd = ::mkstemp(tmp_path.data());
  if (fd < 0) return {errno, std::generic_category()};
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return std::error_code(err, std::generic_category());
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const auto text = to_json(settings);
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    return {err, std::generic_category()};
  }
  if (::rename(tmp_path.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    return {err, std::generic_category()};
  }
  return {};
}

void SavedSettings::apply_to(const SavedSettings& settings, Args& args) {
  if (settings.host) args.host = *settings.host;
  if (settings.port) args.port = *settings.port;
  if (settings.api_key) args.api_key = *settings.api_key;
}

}  // namespace quillmere
