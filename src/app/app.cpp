/*
 * Carries a start from raw arguments to an exit status. main_entry parses the arguments and hands
 * them to run_program, which overlays the saved settings, settles the symbol, opens the log and
 * picks the mode before symbol_loop takes over. The loop calls the supplied run function once per
 * symbol and lets its result decide whether to stop, reload or switch. Errors travel back as
 * values and are printed by run_program, which turns them into status 1.
 */
#include "app/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "record/format.hpp"

namespace quillmere {

// A lone cause is printed without a number; two or more are numbered from 0, so causes {a, b} give
// "0: a" and "1: b".
std::string format_fatal(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.size() == 1) {
    out += "\nCaused by:\n    " + error.causes.front() + "\n";
  } else if (!error.causes.empty()) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
      out += fmt::format("    {}: {}\n", i, error.causes[i]);
    }
  }
  return out;
}

namespace app {

namespace {
constexpr std::string_view kTarget = "quillmere_tui";

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}
}  // namespace

// Any text other than the two exact names, "QUIC" or an empty string included, falls through to
// WebSocket.
SourceMode choose_mode(const Args& args) {
  const std::string protocol = args.direct ? "direct" : args.protocol;
  if (protocol == "quic") return SourceMode::Quic;
  if (protocol == "direct") return SourceMode::Direct;
  return SourceMode::WebSocket;
}

tl::expected<void, Error> symbol_loop(Args& args, std::string symbol, SourceMode mode,
                                      const RunSymbol& run) {
  // Copied because a settings reload rewrites args between runs, while the requests must keep the
  // URLs the program started with.
  const std::string remote_url = args.remote;
  const std::string quic_url = args.quic_url;
  for (;;) {
    auto result = run(RunRequest{mode, remote_url, quic_url, symbol, args});
    if (!result) return tl::make_unexpected(std::move(result.error()));
    if (std::holds_alternative<tui::Quit>(*result)) return {};
    if (std::holds_alternative<tui::SettingsSaved>(*result)) {
      // Only args changes here; symbol and mode stay, so the next pass reruns the same symbol with
      // the new settings.
      SavedSettings::apply_to(SavedSettings::load(), args);
      logging::info(kTarget, "Settings reloaded");
      continue;
    }
    // Refers into result, so it is logged and moved from before this pass ends.
    auto& next = std::get<tui::SwitchSymbol>(*result).symbol;
    logging::info(kTarget, "Switching symbol: {} -> {}", symbol, next);
    if (args.replay) {
      // Another symbol has no recording here: the viewer goes live with it.
      logging::info(kTarget, "Leaving replay of {}", *args.replay);
      args.replay.reset();
    }
    symbol = std::move(next);
  }
}

int run_program(Args args, const RunSymbol& run) {
  auto fatal = [](const Error& e) {
    std::cerr << format_fatal(e) << std::flush;
    return 1;
  };

  // Must come before the log level and the mode are read from args below.
  SavedSettings::apply_to(SavedSettings::load(), args);

  // A recording that cannot be played stops the program before the terminal is touched; it
  // also names the symbol, whatever the command line says.
  std::optional<record::Header> replayed;
  if (args.replay) {
    auto reader = record::Reader::open_file(*args.replay);
    if (!reader) return fatal({reader.error().message, {}});
    replayed = reader->header();
    args.symbol = replayed->symbol;
  }

  if (!args.symbol) return fatal({"Symbol is required. Usage: quillmere-tui ABAT", {}});
  std::string symbol = to_upper(*args.symbol);

  // O_TRUNC empties the previous log, so the failures returned above leave it intact.
  const int fd = ::open(args.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fatal({os_error_text(errno), {}});

  logging::Filter filter;
  if (const char* extra = std::getenv(logging::kFilterEnvVar)) filter.add_list(extra);
  auto own = logging::parse_directive("quillmere=" + args.log_level);
  if (!own) {
    ::close(fd);
    // The logger has not been given fd yet, so this path closes it itself.
    return fatal({own.error(), {}});
  }
  filter.add(std::move(*own));
  logging::install(fd, std::move(filter));

  // Chosen for a replay too, since switching symbol leaves the recording and continues in this
  // mode.
  const auto mode = choose_mode(args);
  if (replayed) {
    logging::info(kTarget, "Replay mode: {} ({} via {}, recorded by {})", *args.replay,
                  replayed->symbol, replayed->source, replayed->program);
  } else {
    switch (mode) {
      case SourceMode::Quic:
        logging::info(kTarget, "QUIC relay mode: {}", logging::mask_url(args.quic_url));
        break;
      case SourceMode::Direct:
        logging::info(kTarget, "Direct IBKR mode: {}:{} (client_id={})", args.host, args.port,
                      args.client_id);
        break;
      case SourceMode::WebSocket:
        logging::info(kTarget, "WebSocket relay mode: {}", logging::mask_url(args.remote));
        break;
    }
  }

  auto outcome = symbol_loop(args, std::move(symbol), mode, run);
  if (!outcome) return fatal(outcome.error());
  return 0;
}

int main_entry(const std::vector<std::string>& argv, const RunSymbol& run) {
  auto parsed = parse_args(argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  return run_program(std::move(std::get<Args>(parsed)), run);
}

}  // namespace app
}  // namespace quillmere
