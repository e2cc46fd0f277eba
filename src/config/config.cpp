#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace quillmere {

namespace {

using nlohmann::json;

// strtoull, under CLI11's unsigned conversions, wraps "-1" around instead of refusing it.
const CLI::Validator kUnsigned(
    [](std::string& value) -> std::string {
      if (!value.empty() && value.front() == '-') return "Value " + value + " is not unsigned";
      return {};
    },
    "");

void configure(CLI::App& app, Args& args) {
  app.option_defaults()->always_capture_default();
  app.add_option("SYMBOL", args.symbol,
                 "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  app.add_option("--host", args.host, "IBKR host")->type_name("HOST");
  app.add_option("--port", args.port, "IBKR port")->type_name("PORT")->check(kUnsigned);
  app.add_option("--client-id", args.client_id, "IBKR client ID")->type_name("CLIENT_ID");
  app.add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS");
  app.add_option("--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->check(kUnsigned);
  app.add_option("--luld-ws-url", args.luld_ws_url,
                 "Corvane API LULD WebSocket URL (ws://host:port/api/ws/luld)")
      ->type_name("LULD_WS_URL");
  app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
  app.add_flag("--chart", args.chart, "Enable price chart on startup");
  app.add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")->type_name("REMOTE");
  app.add_option("--api-key", args.api_key,
                 "API key for corvane-api WebSocket endpoints (LULD and remote L2) Can also "
                 "embed in the URL as ?api_key=<key>")
      ->type_name("API_KEY");
  app.add_flag("--direct", args.direct,
               "Connect directly to IBKR TWS/Gateway instead of via the corvane-api relay. Use "
               "this when the relay is unavailable");
  app.add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL");
  app.add_option("--protocol", args.protocol,
                 "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
      ->type_name("PROTOCOL");
  app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_option("--log-file", args.log_file, "Log file path")->type_name("LOG_FILE");

  // Recording and replay, after every original option so that their help reads as before.
  app.add_option("--record", args.record,
                 "Record every symbol run to DIR/SYMBOL-<UTC start>.qmrec (created 0700)")
      ->type_name("DIR");
  app.add_option("--replay", args.replay, "Play a recording instead of a live source")
      ->type_name("FILE");
  app.add_option("--replay-speed", args.replay_speed,
                 "Replay speed factor; 0 plays as fast as the viewer can apply")
      ->type_name("X")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            char* end = nullptr;
            const double x = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(x >= 0.0) || x > 1e9) {
              return "Value " + value + " is not a speed (a number, 0 or more)";
            }
            return {};
          },
          ""));
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  Args args;
  CLI::App app("Level II market depth viewer", "quillmere");
  configure(app, args);
  // CLI11 takes the arguments without the program name, last one first.
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, "",
                     fmt::format("error: {}\n\nUsage: quillmere [OPTIONS] [SYMBOL]\n\nFor more "
                                 "information, try '--help'.\n",
                                 e.what())};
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
