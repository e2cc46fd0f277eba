// The help box, the settings dialog and the change-symbol prompt drawn over the main screen.
#include "tui/overlays.hpp"

#include <fmt/format.h>

#include <vector>

#include "term/geometry.hpp"
#include "term/widgets.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

using term::Line;
using term::Span;
using term::Style;

namespace {

// The three boxes below share this. The box is wiped before its border and text are drawn, so the
// main screen does not show through between the words. The text goes into the rectangle left
// inside the border, so `height` must be the number of lines plus two for the border rows.
void draw_box(term::Buffer& buf, const term::Rect& screen, std::uint16_t width,
              std::uint16_t height, std::string_view title, Style border,
              std::span<const Line> lines) {
  term::Rect box = term::centered(screen, width, height);
  term::clear(buf, box);
  term::Rect inner = term::draw_block(
      buf, box, {.title = Line{{std::string(title), border.bold()}}, .border_style = border});
  term::draw_paragraph(buf, inner, lines);
}

}  // namespace

void render_help(term::Buffer& buf, const term::Rect& screen) {
  // Built on the first call and reused afterwards: the list depends on no state, so later frames
  // only draw it.
  static const std::vector<Line> lines = [] {
    const std::pair<const char*, const char*> keys[] = {
        {"  /  s", "    Change symbol"},      {"  +  =", "    Increase depth"},
        {"  -   ", "    Decrease depth"},     {"  l   ", "    Toggle LULD bands"},
        {"  c   ", "    Toggle price chart"}, {"  o   ", "    Settings"},
        {"  ?  h", "    This help"},          {"  q   ", "    Quit"},
    };
    std::vector<Line> out;
    out.emplace_back();
    for (auto [key, what] : keys) out.push_back(Line{{key, kCyan}, {what, kWhite}});
    out.emplace_back();
    out.push_back(Line{{"    Press any key to close", kGray}});
    out.emplace_back();
    return out;
  }();
  draw_box(buf, screen, 36, 17, " Keybindings ", term::fg(term::Color::Cyan), lines);
}

void render_settings(term::Buffer& buf, const term::Rect& screen, const Settings& s) {
  // `value` is a copy, so the cursor mark never reaches the dialog's own text. With the port
  // active and "12" typed, its row shows a yellow "12_" while the other two stay white.
  auto field_line = [&](const char* label, int field, std::string value) {
    Line line{{label, kGray}};
    if (s.field == field) {
      line.spans.push_back({cat(value, "_"), kYellow});
    } else {
      line.spans.push_back({std::move(value), kWhite});
    }
    return line;
  };
  // The key is secret even on screen: one asterisk per character typed.
  std::string masked(term::code_point_count(s.api_key), '*');
  // Nine rows, which with the two of the border make the height of 11 passed below; a row added
  // here needs that height raised too.
  const std::vector<Line> lines = {
      Line{},
      field_line("  IBKR Host  ", Settings::kHost, s.host),
      Line{},
      field_line("  IBKR Port  ", Settings::kPort, s.port),
      Line{},
      field_line("  API Key    ", Settings::kApiKey, std::move(masked)),
      Line{},
      Line{{"  Tab: next field   Enter: save   Esc: cancel", term::fg(term::Color::DarkGray)}},
      Line{},
  };
  draw_box(buf, screen, 52, 11, " Settings ", kYellow, lines);
}

void render_symbol_input(term::Buffer& buf, const term::Rect& screen, std::string_view text) {
  const Line line{{fmt::format(" Symbol: {}_ ", text), kWhite}};
  // The span points at the local `line`, which outlives the call.
  draw_box(buf, screen, 34, 3, " Change Symbol ", kYellow, std::span<const Line>(&line, 1));
}

// Normal matches no branch and leaves the buffer untouched. A new alternative in Mode would also
// draw nothing, without a compile error, until it gets a branch here.
void render_overlay(term::Buffer& buf, const term::Rect& screen, const Mode& mode) {
  if (std::holds_alternative<Help>(mode)) {
    render_help(buf, screen);
  } else if (const auto* settings = std::get_if<Settings>(&mode)) {
    render_settings(buf, screen, *settings);
  } else if (const auto* input = std::get_if<SymbolInput>(&mode)) {
    render_symbol_input(buf, screen, input->text);
  }
}

}  // namespace quillmere::tui
