// The program's options and the small settings file that keeps the broker host, broker port
// and API key between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "model/alerts.hpp"

namespace quillmere {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr const char* kDefaultRemote = "ws://127.0.0.1:30083/api/ws/l2";
inline constexpr const char* kDefaultLuldUrl = "ws://127.0.0.1:30083/api/ws/luld";
inline constexpr const char* kDefaultQuicUrl = "quic://127.0.0.1:4433";

// One field per command-line option.
struct Args {
  std::optional<std::string> symbol;
  std::string host = kDefaultHost;
  std::uint16_t port = 30401;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::size_t depth = 15;
  std::string luld_ws_url = kDefaultLuldUrl;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = kDefaultRemote;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = kDefaultQuicUrl;
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = "/tmp/quillmere-tui.log";

  // Recording and replay; with neither given the program behaves as if they did not exist.
  std::optional<std::string> record;  // folder for the run's recordings
  std::optional<std::string> replay;  // recording to play instead of a live source
  double replay_speed = 1.0;          // 0 = as fast as the viewer can apply

  // Views that start hidden and have a key of their own.
  bool health = false;   // the feed health line (key f)
  bool heatmap = false;  // the depth heatmap (key m)

  // Big prints and alerts, opt-in like the views.
  std::optional<std::int64_t> big_trade;  // shares; absent: worked out from the run's trades
  std::vector<std::string> alert_texts;   // as given, in order
  std::vector<AlertRule> alerts;          // the same, parsed
  bool no_bell = false;
};

// The outcome of parsing a command line: options to run with, or text to print and the
// status to exit with (help on stdout with 0, errors and usage on stderr with 2).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

// "quillmere-tui 0.1.0", followed by " (git 1a2b3c4)" for a build from a git checkout: what
// --version prints.
std::string version_text();

struct SavedSettings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> api_key;

  bool operator==(const SavedSettings&) const = default;

  // $HOME/.config/corvane/quillmere-tui.json, or nothing without a usable HOME.
  static std::optional<std::filesystem::path> config_path();
  // Never fails: any problem gives all three values absent.
  static SavedSettings load();
  // Success without writing anything when there is no path.
  static std::error_code save(const SavedSettings& settings);
  // Present saved values replace the options.
  static void apply_to(const SavedSettings& settings, Args& args);

  // The file's text, and reading it back: the pure halves of save and load.
  static std::string to_json(const SavedSettings& settings);
  static std::optional<SavedSettings> from_json(std::string_view text);
};

}  // namespace quillmere
