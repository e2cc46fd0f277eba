#include "tui/run.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "term/input.hpp"
#include "term/rescue.hpp"
#include "term/terminal.hpp"
#include "term/writer.hpp"
#include "tui/alerts_view.hpp"
#include "tui/frame.hpp"
#include "tui/keys.hpp"
#include "tui/replay.hpp"

namespace quillmere::tui {

namespace {

using Clock = std::chrono::steady_clock;
// The longest the screen goes without a frame, and the shortest time between two frames:
// a change is drawn as soon as it comes, but at most once per kMinFrameGap.
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::milliseconds kMinFrameGap{16};

constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
constexpr std::string_view kClearScreen = "\x1b[?25l\x1b[0m\x1b[2J\x1b[H";
constexpr std::string_view kLeaveAltScreen = "\x1b[0m\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// Owns the terminal while the interface runs and puts it back on every way out; the normal
// and error paths call restore() to learn whether that worked, unwinding relies on the
// destructor. The terminal is also registered for the signal watcher, which may give it back
// first (the process is being ended) or hand it over for a while (the process is stopped).
class TerminalSession {
 public:
  TerminalSession(term::RawMode raw, int out) : raw_(std::move(raw)), out_(out) {}
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession() { (void)restore(); }

  // With the rescue mutex held, right after raw mode was switched on.
  void armed(int in) {
    term::rescue::arm(in, out_, raw_.saved(), raw_.raw());
    armed_ = true;
  }
  void entered_alt_screen() {
    alt_screen_ = true;
    term::rescue::entered_alt_screen();
  }

  std::error_code restore() {
    if (restored_) return {};
    restored_ = true;
    std::unique_lock lock(term::rescue::mutex());
    if (armed_ && !term::rescue::disarm()) {
      // Already given back by the signal watcher; the process is on its way out.
      (void)raw_.restore();
      return {};
    }
    std::error_code first = raw_.restore();
    if (alt_screen_) {
      if (auto ec = term::write_all(out_, kLeaveAltScreen); ec && !first) first = ec;
    }
    if (auto ec = term::write_all(out_, kShowCursor); ec && !first) first = ec;
    return first;
  }

 private:
  term::RawMode raw_;
  int out_;
  bool armed_ = false;
  bool alt_screen_ = false;
  bool restored_ = false;
};

class Loop {
 public:
  Loop(TuiState& state, const RunOptions& options)
      : state_(state),
        options_(options),
        health_enabled_(state.health_enabled),
        heatmap_enabled_(state.heatmap_enabled),
        color_depth_(term::detect_color_depth(std::getenv("COLORTERM"), std::getenv("TERM"))) {
    writer_.set_color_depth(color_depth_);
  }

  tl::expected<TuiAction, std::error_code> run() {
    for (;;) {
      // A signal is ending the process: leave as on "q", so the run winds down as usual.
      if (term::rescue::end_requested()) return Quit{};
      const auto now = Clock::now();
      if (now >= next_frame()) {
        bool unchanged = false;
        if (!dirty_) {
          auto idle = idle_frame_unchanged(now);
          if (!idle) return tl::unexpected(idle.error());
          unchanged = *idle;
        }
        if (!unchanged) {
          if (auto ec = draw(now)) return tl::unexpected(ec);
          last_frame_ = now;
          if (state_.pace) state_.pace->drawn(steady_ns(now));
        }
        last_look_ = now;
        dirty_ = false;
      }
      auto key = next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) continue;
      dirty_ = true;
      if (auto action = handle(**key)) return *action;
    }
  }

 private:
  // Whether a frame now, with nothing rung, pressed or signalled since the last, would show what
  // the last one showed: the cells behind the change bell are as they were, so only the flags
  // set without ringing it, the window's size, a redraw asked for, and the views that move with
  // the clock (the feed health line, the heatmap, the ladder's recent flow) can tell. Keeps the
  // feed health meter sampling as a drawn frame does, so that its rates are as ready when the line
  // is turned on.
  tl::expected<bool, std::error_code> idle_frame_unchanged(Clock::time_point now) {
    if (!state_.changed || state_.replay || health_enabled_ || heatmap_enabled_ ||
        memory_.ladder.controls.flow) {
      return false;
    }
    if (term::rescue::redraw_requested()) return false;
    const std::int64_t now_ns = steady_ns(now);
    const FlagsShown flags = flags_shown(now_ns);
    if (flags != flags_) return false;
    auto size = term::window_size(options_.output_fd);
    if (!size) return tl::unexpected(size.error());
    if (*size != buffer_.area()) return false;
    if (state_.health) (void)memory_.health.read(*state_.health, flags.connected, now_ns);
    return true;
  }

  static std::int64_t steady_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  // What a frame shows that changes without the change bell: flags, and the alerts' lines,
  // which go away with time.
  struct FlagsShown {
    bool connected = false;
    bool luld_connected = false;
    bool luld_enabled = false;
    bool chart_enabled = false;
    std::size_t depth = 0;
    std::size_t alerts_shown = 0;
    bool operator==(const FlagsShown&) const = default;
  };
  FlagsShown flags_shown(std::int64_t now_ns) const {
    FlagsShown flags{state_.connected->load(),    state_.luld_connected->load(),
                     state_.luld_enabled->load(), state_.chart_enabled->load(),
                     state_.depth->load(),        0};
    if (state_.alerts) {
      std::lock_guard lock(state_.alerts->mutex);
      for (const auto& shown : state_.alerts->value.recent) {
        if (now_ns - shown.steady_ns < kAlertShownNs) ++flags.alerts_shown;
      }
    }
    return flags;
  }

  std::error_code draw(Clock::time_point now) {
    auto size = term::window_size(options_.output_fd);
    if (!size) return size.error();
    flags_ = flags_shown(steady_ns(now));
    if (buffer_.area() == *size) {
      buffer_.reset();
    } else {
      buffer_.resize(*size);
    }
    draw_frame(state_, memory_, mode_, buffer_,
               FrameViews{.health = health_enabled_,
                          .heatmap = heatmap_enabled_,
                          .color_depth = color_depth_,
                          .big_trades_only = big_trades_only_});
    const bool ring = alert_bell_due();
    std::unique_lock lock(term::rescue::mutex());
    // Once a signal has given the terminal back, nothing more is drawn on it.
    if (term::rescue::end_requested()) return {};
    // After a stop the screen holds whatever was drawn meanwhile: paint it all again.
    if (term::rescue::take_redraw()) writer_.invalidate();
    std::string_view bytes = writer_.encode(buffer_);
    if (ring) {
      // With the frame that shows the alert, in the same write.
      with_bell_.assign(bytes);
      with_bell_ += '\a';
      bytes = with_bell_;
    }
    if (bytes.empty()) return {};
    return term::write_all(options_.output_fd, bytes);
  }

  // True once for every frame in which alerts fired since the last one (and the bell is on).
  bool alert_bell_due() {
    if (!state_.bell || !state_.alerts) return false;
    std::uint64_t fired = 0;
    {
      std::lock_guard lock(state_.alerts->mutex);
      fired = state_.alerts->value.fired;
    }
    const bool due = fired != alerts_rung_;
    alerts_rung_ = fired;
    return due;
  }

  // When the next frame is due: kMinFrameGap after the last one once something changed (a
  // record applied, a key), kPollInterval after the last look otherwise (a frame, or a look
  // that found nothing to draw). Without a change bell every change
  // is unseen, so the screen is drawn each kMinFrameGap.
  Clock::time_point next_frame() const {
    if (dirty_ || !state_.changed) return last_frame_ + kMinFrameGap;
    return last_look_ + kPollInterval;
  }

  // Waits at most `wait` for the terminal's input, or the change bell when there is one; true when
  // input is waiting.
  tl::expected<bool, std::error_code> wait_input(std::chrono::milliseconds wait) {
    // Once something changed the next frame is already set: further rings need not wake us.
    const int bell = state_.changed && !dirty_ ? state_.changed->fd() : -1;
    if (bell < 0) return term::wait_readable(options_.input_fd, wait);
    std::array<pollfd, 2> fds{pollfd{options_.input_fd, POLLIN, 0}, pollfd{bell, POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0)));
    if (n < 0) {
      if (errno != EINTR) return tl::unexpected(std::error_code(errno, std::generic_category()));
      dirty_ = true;  // a signal (a resize, say): go round and draw
      return false;
    }
    if (fds[0].revents & POLLNVAL) {
      return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    // Taken at once: the frame it calls for may be due already.
    if ((fds[1].revents & POLLIN) && state_.changed->take()) dirty_ = true;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // The next key, waiting at most until the next frame is due; nothing when none came.
  tl::expected<std::optional<term::KeyEvent>, std::error_code> next_key() {
    if (keys_.empty()) {
      auto now = Clock::now();
      if (state_.changed && state_.changed->rung() && state_.changed->take()) dirty_ = true;
      auto wait =
          std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next_frame() - now),
                     std::chrono::milliseconds(0), std::chrono::milliseconds(kPollInterval));
      if (auto deadline = decoder_.deadline()) {
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now),
                          std::chrono::milliseconds(0), wait);
      }
      auto readable = wait_input(wait);
      if (!readable) return tl::unexpected(readable.error());
      events_.clear();
      if (*readable) {
        auto n = term::read_some(options_.input_fd, read_buffer_);
        if (!n) return tl::unexpected(n.error());
        decoder_.feed(std::string_view(read_buffer_.data(), *n), Clock::now(), events_);
      } else {
        decoder_.flush_stale(Clock::now(), events_);
      }
      for (const auto& e : events_) {
        if (e.kind == term::InputKind::Key) keys_.push_back(e.key);
      }
    }
    if (keys_.empty()) return std::nullopt;
    term::KeyEvent key = keys_.front();
    keys_.pop_front();
    return key;
  }

  std::optional<TuiAction> handle(const term::KeyEvent& key) {
    if (state_.replay && std::holds_alternative<Normal>(mode_) && replay_key(*state_.replay, key)) {
      return std::nullopt;
    }
    const Controls controls{
        .depth = state_.depth->load(),
        .max_depth = state_.max_depth,
        .chart_enabled = state_.chart_enabled->load(),
        .luld_enabled = state_.luld_enabled->load(),
        .host = state_.host,
        .port = state_.port,
        .api_key = state_.api_key,
        .health_enabled = health_enabled_,
        .heatmap_enabled = heatmap_enabled_,
        .heatmap_contrast = memory_.heatmap_view.contrast,
        .heatmap_contrasts = static_cast<int>(heat_contrasts().size()),
        .big_trades_only = big_trades_only_,
        .ladder = memory_.ladder.controls,
    };
    KeyResult r = handle_key(std::move(mode_), key, controls);
    mode_ = std::move(r.mode);
    if (r.depth != controls.depth) state_.depth->store(r.depth);
    if (r.chart_enabled != controls.chart_enabled) state_.chart_enabled->store(r.chart_enabled);
    if (r.luld_enabled != controls.luld_enabled) state_.luld_enabled->store(r.luld_enabled);
    health_enabled_ = r.health_enabled;
    heatmap_enabled_ = r.heatmap_enabled;
    memory_.heatmap_view.contrast = r.heatmap_contrast;
    big_trades_only_ = r.big_trades_only;
    memory_.ladder.set(r.ladder);
    if (!r.outcome) return std::nullopt;
    if (auto* save = std::get_if<SaveSettings>(&*r.outcome)) {
      // A failed save is not shown: the reload after SettingsSaved finds the old settings.
      if (options_.save_settings) {
        (void)options_.save_settings(save->settings);
      } else {
        (void)SavedSettings::save(save->settings);
      }
      return SettingsSaved{};
    }
    if (auto* sw = std::get_if<SwitchSymbol>(&*r.outcome)) return TuiAction{std::move(*sw)};
    return Quit{};
  }

  TuiState& state_;
  const RunOptions& options_;
  Mode mode_ = Normal{};
  bool health_enabled_;
  bool heatmap_enabled_;
  bool big_trades_only_ = false;
  std::uint64_t alerts_rung_ = 0;
  std::string with_bell_;
  term::ColorDepth color_depth_;
  FrameMemory memory_;
  term::Buffer buffer_;
  term::FrameWriter writer_;
  term::InputDecoder decoder_;
  std::vector<term::InputEvent> events_;
  std::deque<term::KeyEvent> keys_;
  std::array<char, 1024> read_buffer_{};
  Clock::time_point last_frame_{};
  Clock::time_point last_look_{};  // the last frame, or the last look that found none needed
  FlagsShown flags_;               // as the last frame showed them
  bool dirty_ = true;              // something shown may have changed since the last frame
};

}  // namespace

tl::expected<TuiAction, std::error_code> run(TuiState state, RunOptions options) {
  if (auto ec = term::require_terminals(options.input_fd, options.output_fd)) {
    return tl::unexpected(ec);
  }
  std::unique_lock lock(term::rescue::mutex());
  // A signal that came while the run was starting ends it before the terminal is touched.
  if (term::rescue::end_requested()) return Quit{};
  auto raw = term::RawMode::enable(options.input_fd);
  if (!raw) return tl::unexpected(raw.error());
  TerminalSession session(std::move(*raw), options.output_fd);
  session.armed(options.input_fd);

  auto set_up = [&]() -> std::error_code {
    if (auto ec = term::write_all(options.output_fd, kEnterAltScreen)) return ec;
    session.entered_alt_screen();
    return term::write_all(options.output_fd, kClearScreen);
  };
  const std::error_code set_up_error = set_up();
  lock.unlock();
  if (set_up_error) {
    (void)session.restore();
    return tl::unexpected(set_up_error);
  }

  Loop loop(state, options);
  auto result = loop.run();
  if (auto ec = session.restore()) return tl::unexpected(ec);
  return result;
}

}  // namespace quillmere::tui
