// Turns the bytes a terminal sends into key events. Pure: it is fed bytes together with the
// time they were read, and never reads the terminal itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/keys.hpp"

namespace quillmere::term {

enum class InputKind : std::uint8_t {
  Key,
  Mouse,
  Focus,
  Paste,
  Other,  // a well-formed sequence that means nothing here (reports, unknown keys)
};

struct InputEvent {
  InputKind kind = InputKind::Key;
  KeyEvent key;  // for kind Key
  bool operator==(const InputEvent&) const = default;
};

class InputDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  // An Esc byte that nothing follows within this time is the Esc key, not the start of a
  // sequence.
  static constexpr std::chrono::milliseconds kEscapeTimeout{50};
  // A bracketed paste that goes quiet this long is taken as ended, so a lost end marker cannot
  // swallow the keyboard.
  static constexpr std::chrono::milliseconds kPasteTimeout{500};

  // Decodes `bytes`, read at `now`, appending complete events to `out`. Bytes that may begin a
  // longer sequence are kept until more arrive or their time-out passes.
  void feed(std::string_view bytes, Clock::time_point now, std::vector<InputEvent>& out);

  // Settles kept bytes whose time-out has passed by `now`: a lone Esc becomes the Esc key,
  // Esc followed by "[" or "O" becomes Alt with that character, anything else is dropped.
  void flush_stale(Clock::time_point now, std::vector<InputEvent>& out);

  // When flush_stale has something to settle; nothing while no bytes are kept.
  std::optional<Clock::time_point> deadline() const;

 private:
  enum class Step { Done, Incomplete };
  Step decode_one(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);
  void scan_paste(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);

  std::string pending_;  // bytes of an unfinished sequence
  Clock::time_point pending_since_{};
  bool in_paste_ = false;
  std::string paste_tail_;  // the last bytes of a paste, to find an end marker split across reads
  Clock::time_point paste_last_{};
};

}  // namespace quillmere::term
