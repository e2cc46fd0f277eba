/*
 * Cuts a byte stream into keys, mouse and focus reports, pastes and unknown sequences, keeping
 * unfinished input between reads. feed() joins the kept bytes with the new ones and calls
 * decode_one() repeatedly, or scan_paste() while a paste is open; an incomplete unit goes back
 * into pending_. Two timers settle what never completes: pending_since_ for a partial sequence and
 * paste_last_ for a silent paste. A caller has to wake at deadline() and call flush_stale(), or a
 * lone Esc stays unreported until the next read.
 */
#include "term/input.hpp"

#include <algorithm>

#include "term/utf8.hpp"

namespace quillmere::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::size_t kMaxSequence = 64;  // longer "sequences" are noise, not keys
constexpr std::string_view kPasteEnd = "\x1b[201~";

InputEvent key_event(KeyEvent k) {
  return InputEvent{InputKind::Key, k};
}
// The key member keeps its defaults, so two events of the same kind compare equal.
InputEvent non_key(InputKind kind) {
  return InputEvent{kind, {}};
}

// Modifier bits of the xterm "1;<m>" parameter: m − 1 holds Shift 1, Alt 2, Control 4.
std::uint8_t xterm_modifiers(int m) {
  // A missing parameter arrives as 0 and an unmodified key as 1; both mean no modifiers.
  if (m < 2) return 0;
  // The bits are mapped one by one because key_modifier orders Control and Alt the other way
  // round. For m = 6 the bits are 5, giving Shift and Control.
  int bits = m - 1;
  std::uint8_t out = 0;
  if (bits & 1) out |= key_modifier::kShift;
  if (bits & 2) out |= key_modifier::kAlt;
  if (bits & 4) out |= key_modifier::kControl;
  return out;
}

// Numeric parameters separated by ';' (sub-parameters after ':' are ignored); empty ones are 0.
std::vector<int> parameters(std::string_view params) {
  std::vector<int> out;
  int value = 0;
  bool skipping = false;
  for (char c : params) {
    if (c == ';') {
      out.push_back(value);
      value = 0;
      skipping = false;
    } else if (c == ':') {
      skipping = true;
    } else if (c >= '0' && c <= '9' && !skipping) {
      // The cap keeps a long run of digits from overflowing int.
      value = std::min(value * 10 + (c - '0'), 100000);
    }
  }
  // The last parameter has no ';' after it. Pushing it here also means the result has at least one
  // element, even for an empty string, which is why callers may read p[0] unchecked.
  out.push_back(value);
  return out;
}

// Shared by the CSI and SS3 forms, since terminals send these keys either way depending on the
// cursor key mode. An empty result lets the caller try its other finals.
std::optional<KeyCode> letter_key(char final) {
  switch (final) {
    case 'A':
      return KeyCode::Up;
    case 'B':
      return KeyCode::Down;
    case 'C':
      return KeyCode::Right;
    case 'D':
      return KeyCode::Left;
    case 'H':
      return KeyCode::Home;
    case 'F':
      return KeyCode::End;
    default:
      return std::nullopt;
  }
}

InputEvent csi_event(std::string_view params, std::string_view intermediates, char final) {
  if (!intermediates.empty()) return non_key(InputKind::Other);
  // SGR mouse reports start with '<'. This test has to come before the next one, which would class
  // them as Other.
  if (!params.empty() && params.front() == '<' && (final == 'M' || final == 'm')) {
    return non_key(InputKind::Mouse);
  }
  if (!params.empty() && (params.front() < '0' || params.front() > ';')) {
    return non_key(InputKind::Other);  // private parameters: reports, not keys
  }
  if (params.empty() && (final == 'I' || final == 'O')) return non_key(InputKind::Focus);
  std::vector<int> p = parameters(params);
  // The modifier is the second parameter: "1;5A" gives m = 5, so Control with Up.
  const std::uint8_t mods = p.size() >= 2 ? xterm_modifiers(p[1]) : 0;
  if (auto code = letter_key(final)) return key_event(KeyEvent::key(*code, mods));
  switch (final) {
    case 'Z':
      return key_event(KeyEvent::key(KeyCode::BackTab, key_modifier::kShift | mods));
    case 'P':
    case 'Q':
    case 'S':
      // P, Q and S map to F1, F2 and F4; R needs a check of its own below.
      return key_event(KeyEvent{KeyCode::Function, static_cast<char32_t>(final - 'P' + 1), mods});
    case 'R':
      // "row;col R" is a cursor position report; only "1;m R" is F3.
      if (p.size() >= 2 && p[0] != 1) return non_key(InputKind::Other);
      return key_event(KeyEvent{KeyCode::Function, 3, mods});
    case '~': {
      switch (p[0]) {
        case 1:
        case 7:
          return key_event(KeyEvent::key(KeyCode::Home, mods));
        case 2:
          return key_event(KeyEvent::key(KeyCode::Insert, mods));
        case 3:
          return key_event(KeyEvent::key(KeyCode::Delete, mods));
        case 4:
        case 8:
          return key_event(KeyEvent::key(KeyCode::End, mods));
        case 5:
          return key_event(KeyEvent::key(KeyCode::PageUp, mods));
        case 6:
          return key_event(KeyEvent::key(KeyCode::PageDown, mods));
        default:
          break;
      }
      // F1–F5 are 11–15, F6–F10 17–21, F11–F14 23–26, F15–F16 28–29, F17–F20 31–34.
      static constexpr int kFunctionCodes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21,
                                               23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
      // The codes have gaps, so the position in the table gives the number: 17 sits at index 5 and
      // is F6.
      for (int i = 0; i < 20; ++i) {
        if (kFunctionCodes[i] == p[0])
          return key_event(KeyEvent{KeyCode::Function, static_cast<char32_t>(i + 1), mods});
      }
      return non_key(InputKind::Other);
    }
    default:
      return non_key(InputKind::Other);
  }
}

// This form carries no parameters, so its keys come without modifiers. Unlike in csi_event(), R
// needs no check here and is simply F3.
InputEvent ss3_event(char final) {
  if (auto code = letter_key(final)) return key_event(KeyEvent::key(*code));
  if (final >= 'P' && final <= 'S')
    return key_event(KeyEvent{KeyCode::Function, static_cast<char32_t>(final - 'P' + 1), 0});
  if (final == 'M') return key_event(KeyEvent::key(KeyCode::Enter));  // keypad Enter
  return non_key(InputKind::Other);
}

// Key and Invalid both move the position past what was used up; Incomplete leaves it alone so that
// the same bytes can be tried again with more input.
enum class Unit { Key, Incomplete, Invalid };

// One key that is not an escape sequence: a control byte or a UTF-8 character.
Unit plain_key(std::string_view buf, std::size_t& pos, KeyEvent& key) {
  // char may be signed, which would make bytes from 0x80 up negative and pass the test below.
  const auto b = static_cast<unsigned char>(buf[pos]);
  if (b < 0x80) {
    ++pos;
    switch (b) {
      case '\r':
      // Control with M or J sends these same bytes and therefore arrives as Enter.
      case '\n':
        key = KeyEvent::key(KeyCode::Enter);
        break;
      case '\t':
        key = KeyEvent::key(KeyCode::Tab);
        break;
      case 0x7f:
      case 0x08:
        key = KeyEvent::key(KeyCode::Backspace);
        break;
      case 0x00:
        key = KeyEvent::character(U' ', key_modifier::kControl);
        break;
      default:
        // Control with a letter sends its place in the alphabet: 0x03 becomes 'c' with Control.
        // Tab, Enter and Backspace lie in this range too and were taken out by the cases above.
        if (b >= 0x01 && b <= 0x1a) {
          key = KeyEvent::character(U'a' + (b - 0x01), key_modifier::kControl);
        } else if (b >= 0x1c && b <= 0x1f) {
          // 0x1c to 0x1f become Control with '4' to '7'.
          key = KeyEvent::character(U'4' + (b - 0x1c), key_modifier::kControl);
        } else {
          key = KeyEvent::character(b);
        }
    }
    return Unit::Key;
  }
  // The lead byte tells the length of the character; a stray continuation byte or 0xF8 and above
  // gives 0.
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0) {
    ++pos;
    return Unit::Invalid;
  }
  if (pos + len > buf.size()) {
    // Wait for the rest only while what is there could still become a character.
    for (std::size_t i = pos + 1; i < buf.size(); ++i) {
      if ((static_cast<unsigned char>(buf[i]) & 0xC0) != 0x80) {
        // Only the lead byte is dropped, so the byte that broke the character off is still
        // decoded: 0xE2 followed by 'a' yields 'a'.
        ++pos;
        return Unit::Invalid;
      }
    }
    return Unit::Incomplete;
  }
  std::size_t p = pos;
  char32_t c = next_code_point(buf, p);
  // The character counts only if next_code_point() moved exactly as far as the lead byte
  // announced; otherwise decoding goes on from where it stopped, without an event.
  if (p - pos != len) {
    pos = p;
    return Unit::Invalid;
  }
  pos = p;
  key = KeyEvent::character(c);
  return Unit::Key;
}

}  // namespace

// Needs pos to be inside buf. Incomplete leaves pos and out untouched, which lets feed() keep
// everything from the start of the unit; Done may add no event, as for invalid UTF-8 or the start
// of a paste.
InputDecoder::Step InputDecoder::decode_one(std::string_view buf, std::size_t& pos,
                                            std::vector<InputEvent>& out) {
  if (buf[pos] != kEsc) {
    KeyEvent key;
    switch (plain_key(buf, pos, key)) {
      case Unit::Key:
        out.push_back(key_event(key));
        return Step::Done;
      case Unit::Invalid:
        return Step::Done;
      case Unit::Incomplete:
        return Step::Incomplete;
    }
  }
  if (pos + 1 >= buf.size()) return Step::Incomplete;
  const char next = buf[pos + 1];

  if (next == '[') {
    std::size_t i = pos + 2;
    if (i < buf.size() && buf[i] == 'M') {  // X10 mouse report: three raw bytes follow
      // The three bytes can have any value, even Esc, so they are counted rather than examined.
      if (i + 3 >= buf.size()) return Step::Incomplete;
      pos = i + 4;
      out.push_back(non_key(InputKind::Mouse));
      return Step::Done;
    }
    // A CSI sequence is parameter bytes, then intermediate bytes, then one final byte. In Esc
    // "[1;5A" the parameters are "1;5", there are no intermediates and the final is 'A'.
    std::size_t params_start = i;
    while (i < buf.size() && buf[i] >= 0x30 && buf[i] <= 0x3f) ++i;
    std::size_t inter_start = i;
    while (i < buf.size() && buf[i] >= 0x20 && buf[i] <= 0x2f) ++i;
    if (i >= buf.size()) {
      // Without this limit, input that never sends a final byte would make pending_ grow for as
      // long as it kept coming.
      if (i - pos > kMaxSequence) {
        pos = i;  // too long to be anything: drop it
        out.push_back(non_key(InputKind::Other));
        return Step::Done;
      }
      return Step::Incomplete;
    }
    const auto final = static_cast<unsigned char>(buf[i]);
    if (final < 0x40 || final > 0x7e) {
      // Broken off by a byte that cannot end it: drop what came before and go on from there.
      pos = i;
      out.push_back(non_key(InputKind::Other));
      return Step::Done;
    }
    std::string_view params = buf.substr(params_start, inter_start - params_start);
    std::string_view inter = buf.substr(inter_start, i - inter_start);
    pos = i + 1;
    // No event yet: Paste is reported when the paste ends. The flag makes feed() hand the rest of
    // the buffer to scan_paste().
    if (final == '~' && params == "200") {
      in_paste_ = true;
      paste_tail_.clear();
      return Step::Done;
    }
    out.push_back(csi_event(params, inter, static_cast<char>(final)));
    return Step::Done;
  }
  if (next == 'O') {
    if (pos + 2 >= buf.size()) return Step::Incomplete;
    out.push_back(ss3_event(buf[pos + 2]));
    pos += 3;
    return Step::Done;
  }
  if (next == kEsc) {
    // Esc pressed twice, or Esc before a sequence: the first one is a key of its own.
    ++pos;
    out.push_back(key_event(KeyEvent::key(KeyCode::Esc)));
    return Step::Done;
  }
  // Esc before a key is how terminals send Alt with that key.
  std::size_t p = pos + 1;
  KeyEvent key;
  switch (plain_key(buf, p, key)) {
    case Unit::Key:
      // Added to what plain_key() found, so Esc followed by 0x01 is Control and Alt with 'a'.
      key.modifiers |= key_modifier::kAlt;
      out.push_back(key_event(key));
      pos = p;
      return Step::Done;
    // The bytes after Esc are no character and are dropped, but the Esc itself still counts as a
    // key.
    case Unit::Invalid:
      pos = p;
      out.push_back(key_event(KeyEvent::key(KeyCode::Esc)));
      return Step::Done;
    case Unit::Incomplete:
      return Step::Incomplete;
  }
  return Step::Done;
}

// Pasted text is discarded; the whole paste yields a single Paste event, however many reads it
// spans.
void InputDecoder::scan_paste(std::string_view buf, std::size_t& pos,
                              std::vector<InputEvent>& out) {
  // Look for the end marker in the kept tail plus the new bytes.
  std::string window = paste_tail_;
  std::size_t window_start = window.size();
  window.append(buf.substr(pos));
  std::size_t found = window.find(kPasteEnd);
  if (found == std::string::npos) {
    // One byte less than the marker is enough to complete one split between reads, and too short
    // to hold a whole one.
    std::size_t keep = std::min(window.size(), kPasteEnd.size() - 1);
    paste_tail_ = window.substr(window.size() - keep);
    pos = buf.size();
    return;
  }
  in_paste_ = false;
  paste_tail_.clear();
  // found counts from the start of the window, so the length of the old tail comes off. With tail
  // "ab", Esc, "[2" and new bytes "01~x", found is 2 and pos advances by 2 + 6 - 5 = 3, to 'x'.
  // The tail is shorter than the marker, so the result stays positive.
  pos += found + kPasteEnd.size() - window_start;
  out.push_back(non_key(InputKind::Paste));
}

void InputDecoder::feed(std::string_view bytes, Clock::time_point now,
                        std::vector<InputEvent>& out) {
  if (bytes.empty()) return;
  // Has to run before joining, or bytes already timed out would combine with the new ones into a
  // false sequence.
  flush_stale(now, out);
  if (!pending_.empty() && pending_ == "\x1b" && bytes.front() != '[' && bytes.front() != 'O') {
    // An Esc that ended an earlier read and is not followed by a sequence introducer was
    // pressed on its own; what follows is a key of its own, not Alt with it.
    pending_.clear();
    out.push_back(key_event(KeyEvent::key(KeyCode::Esc)));
  }
  // buf may point into this string, so it has to outlive the loop.
  std::string joined;
  std::string_view buf = bytes;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    buf = joined;
  } else {
    pending_since_ = now;
  }
  // A moved-from string has unspecified contents; clearing it makes it reliably empty.
  pending_.clear();

  std::size_t pos = 0;
  while (pos < buf.size()) {
    if (in_paste_) {
      scan_paste(buf, pos, out);
      continue;
    }
    std::size_t start = pos;
    if (decode_one(buf, pos, out) == Step::Incomplete) {
      pending_.assign(buf.substr(start));
      // A unit that began in an earlier read keeps its first time, so fragments trickling in
      // cannot put off the time-out. Bytes left over after something else was decoded start a new
      // wait.
      if (start != 0 || joined.empty()) pending_since_ = now;
      return;
    }
  }
  // Each read during a paste restarts the quiet period.
  if (in_paste_) paste_last_ = now;
}

void InputDecoder::flush_stale(Clock::time_point now, std::vector<InputEvent>& out) {
  // Both time-outs use >=, so a caller that wakes exactly at deadline() finds the matter settled.
  if (in_paste_ && now - paste_last_ >= kPasteTimeout) {
    in_paste_ = false;
    paste_tail_.clear();
    out.push_back(non_key(InputKind::Paste));
  }
  if (pending_.empty() || now - pending_since_ < kEscapeTimeout) return;
  if (pending_ == "\x1b") {
    out.push_back(key_event(KeyEvent::key(KeyCode::Esc)));
  } else if (pending_ == "\x1b[" || pending_ == "\x1bO") {
    out.push_back(
        key_event(KeyEvent::character(static_cast<char32_t>(pending_[1]), key_modifier::kAlt)));
  }
  pending_.clear();
}

std::optional<InputDecoder::Clock::time_point> InputDecoder::deadline() const {
  std::optional<Clock::time_point> d;
  if (!pending_.empty()) d = pending_since_ + kEscapeTimeout;
  if (in_paste_) {
    auto p = paste_last_ + kPasteTimeout;
    // With both timers running the earlier one counts.
    d = d ? std::min(*d, p) : p;
  }
  return d;
}

}  // namespace quillmere::term
