/*
 * Feeds byte strings to an InputDecoder and compares the decoded events with expected lists. Time
 * is an argument of the decoder's calls, so the time-outs are tested by adding milliseconds to one
 * fixed instant instead of sleeping. feed appends finished events to the caller's vector and holds
 * back incomplete bytes; deadline is set while something is held back, and flush_stale settles it
 * once its time has come. The tables cover input that arrives whole, input split over several
 * reads, and input that never completes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/input.hpp"

using namespace quillmere::term;
using namespace std::chrono_literals;
namespace mods = key_modifier;

namespace {

using Clock = InputDecoder::Clock;
const Clock::time_point t0{};

InputEvent ch(char32_t c, std::uint8_t m = 0) {
  return {InputKind::Key, KeyEvent::character(c, m)};
}
InputEvent key(KeyCode code, std::uint8_t m = 0) {
  return {InputKind::Key, KeyEvent::key(code, m)};
}
// The key's number travels in the character field: F5 is KeyCode::Function with the value 5, not
// the letter '5'.
InputEvent fkey(int n, std::uint8_t m = 0) {
  return {InputKind::Key, KeyEvent{KeyCode::Function, static_cast<char32_t>(n), m}};
}
// These events carry an empty key, so the rows that expect them check just the kind and the count,
// not mouse positions or report parameters.
InputEvent other(InputKind kind) {
  return {kind, {}};
}

// Characters are printed as code point numbers, which keeps control and non-ASCII characters
// readable in a failure message: 'q' appears as "ch 113".
std::string describe(const std::vector<InputEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    s += "{kind " + std::to_string(static_cast<int>(e.kind)) + " code " +
         std::to_string(static_cast<int>(e.key.code)) + " ch " +
         std::to_string(static_cast<unsigned>(e.key.ch)) + " mods " +
         std::to_string(e.key.modifiers) + "} ";
  }
  return s;
}

}  // namespace

// Input that is complete within one read must be decoded at once, without waiting for a time-out.
// Malformed UTF-8 yields no event but must not take the following 'q' with it. In the X10 mouse
// row the three bytes after "M" belong to the report, so just the 'x' is typed text.
TEST(InputDecoder, OneReadTable) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    // A string_view with an explicit length is needed for the Ctrl+space row: built from a plain
    // literal, the view would stop at the NUL and be empty.
    std::string_view bytes;
    // For modified keys the sequence's parameter is one plus a bit sum (Shift 1, Alt 2, Control
    // 4), so "1;5A" is Control+Up, "5;2~" is Shift+PageUp and "1;3S" is Alt+F4.
    std::vector<InputEvent> events;
  } cases[] = {
      {"letters", "qQ", {ch('q'), ch('Q')}},
      {"multi-byte characters", "é€😀", {ch(U'é'), ch(U'€'), ch(U'😀')}},
      {"carriage return", "\r", {key(KeyCode::Enter)}},
      {"line feed", "\n", {key(KeyCode::Enter)}},
      {"delete byte", "\x7f", {key(KeyCode::Backspace)}},
      {"backspace byte", "\x08", {key(KeyCode::Backspace)}},
      {"tab", "\t", {key(KeyCode::Tab)}},
      {"back-tab", "\x1b[Z", {key(KeyCode::BackTab, mods::kShift)}},
      {"Ctrl+C", "\x03", {ch('c', mods::kControl)}},
      {"Ctrl+Q", "\x11", {ch('q', mods::kControl)}},
      {"Ctrl+Z", "\x1a", {ch('z', mods::kControl)}},
      {"Ctrl+space", "\0"sv, {ch(' ', mods::kControl)}},
      {"Ctrl+backslash", "\x1c", {ch('4', mods::kControl)}},
      {"Alt+q", "\x1bq", {ch('q', mods::kAlt)}},
      {"Ctrl+Alt+C", "\x1b\x03", {ch('c', mods::kControl | mods::kAlt)}},
      {"Alt+é", "\x1b\xc3\xa9", {ch(U'é', mods::kAlt)}},
      {"Esc Esc", "\x1b\x1b[A", {key(KeyCode::Esc), key(KeyCode::Up)}},
      {"arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"application arrows", "\x1bOA\x1bOD", {key(KeyCode::Up), key(KeyCode::Left)}},
      {"modified arrow", "\x1b[1;5A", {key(KeyCode::Up, mods::kControl)}},
      {"editing keys",
       "\x1b[3~\x1b[5;2~\x1b[H\x1b[4~",
       {key(KeyCode::Delete), key(KeyCode::PageUp, mods::kShift), key(KeyCode::Home),
        key(KeyCode::End)}},
      {"function keys",
       "\x1bOP\x1b[15~\x1b[24~\x1b[1;3S",
       {fkey(1), fkey(5), fkey(12), fkey(4, mods::kAlt)}},
      {"keypad Enter", "\x1bOM", {key(KeyCode::Enter)}},
      {"SGR mouse",
       "\x1b[<0;10;5M\x1b[<0;10;5m",
       {other(InputKind::Mouse), other(InputKind::Mouse)}},
      {"X10 mouse", "\x1b[M !!x", {other(InputKind::Mouse), ch('x')}},
      {"focus", "\x1b[I\x1b[O", {other(InputKind::Focus), other(InputKind::Focus)}},
      {"bracketed paste is swallowed whole",
       "\x1b[200~q\x1b[Ahi\r\x1b[201~x",
       {other(InputKind::Paste), ch('x')}},
      {"cursor report", "\x1b[12;40R", {other(InputKind::Other)}},
      {"device attributes", "\x1b[?1;2c", {other(InputKind::Other)}},
      {"unknown final", "\x1b[5x", {other(InputKind::Other)}},
      {"sequence broken by a control byte",
       "\x1b[1\x03",
       {other(InputKind::Other), ch('c', mods::kControl)}},
      {"stray continuation byte", "\x80q", {ch('q')}},
      {"lead byte before a letter", "\xc3q", {ch('q')}},
      {"overlong encoding", "\xc0\xafq", {ch('q')}},
      {"invalid byte", "\xffq", {ch('q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each row keeps bytes held back by one case from changing the next.
    InputDecoder d;
    std::vector<InputEvent> out;
    d.feed(c.bytes, t0, out);
    EXPECT_EQ(out, c.events) << describe(out);
    EXPECT_FALSE(d.deadline()) << "bytes left over";
  }
}

TEST(InputDecoder, LoneEscWaitsForItsTimeOut) {
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b", t0, out);
  EXPECT_TRUE(out.empty());
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(d.deadline());
  EXPECT_EQ(*d.deadline(), t0 + InputDecoder::kEscapeTimeout);
  // The literals 49 and 50 pin kEscapeTimeout to 50 ms; changing the constant means changing them
  // too. The limit is inclusive: at exactly 50 ms the Esc is reported.
  d.flush_stale(t0 + 49ms, out);
  EXPECT_TRUE(out.empty());
  d.flush_stale(t0 + 50ms, out);
  EXPECT_EQ(out, (std::vector{key(KeyCode::Esc)}));
  EXPECT_FALSE(d.deadline());

  // Esc at the end of a read after other keys.
  out.clear();
  // Both calls append to the same vector, so the 'a' must come before the Esc that is settled
  // later.
  d.feed("a\x1b", t0, out);
  d.flush_stale(t0 + 60ms, out);
  EXPECT_EQ(out, (std::vector{ch('a'), key(KeyCode::Esc)}));
}

TEST(InputDecoder, SequencesSplitAcrossReads) {
  struct Case {
    const char* name;
    // The times are offsets from t0, not gaps between neighbouring chunks.
    std::vector<std::pair<std::string_view, std::chrono::milliseconds>> chunks;
    std::vector<InputEvent> events;
  } cases[] = {
      {"CSI after a lone Esc", {{"\x1b", 0ms}, {"[A", 10ms}}, {key(KeyCode::Up)}},
      {"SS3 after a lone Esc", {{"\x1b", 0ms}, {"OB", 10ms}}, {key(KeyCode::Down)}},
      {"parameters split", {{"\x1b[1;", 0ms}, {"5C", 20ms}}, {key(KeyCode::Right, mods::kControl)}},
      {"character split", {{"\xe2\x82", 0ms}, {"\xac", 1ms}}, {ch(U'€')}},
      {"Alt with a split character",
       {{"\x1b\xe2", 0ms}, {"\x82\xac", 1ms}},
       {ch(U'€', mods::kAlt)}},
      // A key typed after Esc, even quickly, is not Alt with it: terminals send Alt in one write.
      {"Esc then a letter", {{"\x1b", 0ms}, {"q", 5ms}}, {key(KeyCode::Esc), ch('q')}},
      {"Esc then Enter", {{"\x1b", 0ms}, {"\r", 5ms}}, {key(KeyCode::Esc), key(KeyCode::Enter)}},
      // Too late to belong to the Esc: the Esc stands alone and "[A" is typed text.
      {"introducer after the time-out",
       {{"\x1b", 0ms}, {"[A", 60ms}},
       {key(KeyCode::Esc), ch('['), ch('A')}},
      {"paste end marker split",
       {{"\x1b[200~ab\x1b[20", 0ms}, {"1~q", 5ms}},
       {other(InputKind::Paste), ch('q')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder d;
    std::vector<InputEvent> out;
    // flush_stale is never called here, so feed itself has to compare the new time with the
    // pending Esc's deadline. With "[A" at 10 ms the bytes join into Up; at 60 ms feed must first
    // report Esc and then read "[A" as two typed characters.
    for (auto [bytes, at] : c.chunks) d.feed(bytes, t0 + at, out);
    EXPECT_EQ(out, c.events) << describe(out);
    EXPECT_FALSE(d.deadline());
  }
}

// A fragment that times out becomes a key if it already reads as one: "Esc [" is Alt+[. Unfinished
// parameters or a partial character are dropped without an event.
TEST(InputDecoder, StaleFragmentsAreSettled) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::vector<InputEvent> events;
  } cases[] = {
      {"Esc [", "\x1b[", {ch('[', mods::kAlt)}},
      {"Esc O", "\x1bO", {ch('O', mods::kAlt)}},
      {"unfinished parameters", "\x1b[1;5", {}},
      {"unfinished character", "\xe2\x82", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputDecoder d;
    std::vector<InputEvent> out;
    d.feed(c.bytes, t0, out);
    EXPECT_TRUE(out.empty());
    d.flush_stale(t0 + 50ms, out);
    EXPECT_EQ(out, c.events) << describe(out);
    // Whatever was settled, the next key decodes on its own.
    out.clear();
    // If any fragment were still held, 'z' would be read as its continuation, for instance as the
    // final byte of "\x1b[1;5".
    d.feed("z", t0 + 51ms, out);
    EXPECT_EQ(out, (std::vector{ch('z')})) << describe(out);
  }
}

TEST(InputDecoder, NoiseDoesNotSwallowTheKeyboard) {
  InputDecoder d;
  std::vector<InputEvent> out;
  // An endless parameter list is dropped once it is longer than any real sequence.
  d.feed("\x1b[" + std::string(100, '1'), t0, out);
  // 'q' is itself a valid final byte for a control sequence, so it would vanish here if the
  // decoder were still collecting parameters. The surplus digits must not turn up as typed '1'
  // keys either.
  d.feed("q", t0 + 1ms, out);
  EXPECT_EQ(out, (std::vector{other(InputKind::Other), ch('q')})) << describe(out);

  // A paste whose end marker never comes ends after a quiet spell.
  out.clear();
  d.feed("\x1b[200~some text", t0, out);
  EXPECT_TRUE(out.empty());
  // An open paste waits 500 ms, ten times as long as a lone Esc, and again the limit is inclusive.
  d.flush_stale(t0 + 499ms, out);
  EXPECT_TRUE(out.empty());
  d.flush_stale(t0 + 500ms, out);
  EXPECT_EQ(out, (std::vector{other(InputKind::Paste)}));
  out.clear();
  // Shows that the time-out also left paste mode; otherwise this 'q' would be swallowed as pasted
  // text.
  d.feed("q", t0 + 501ms, out);
  EXPECT_EQ(out, (std::vector{ch('q')}));
}
