// The input mode of the terminal loop: which overlay is up and what it holds.
#pragma once

#include <string>
#include <variant>

namespace quillmere::tui {

// The book screen with no overlay.
struct Normal {
  bool operator==(const Normal&) const = default;
};

// The change-symbol prompt with the text typed so far.
struct SymbolInput {
  std::string text;
  bool operator==(const SymbolInput&) const = default;
};

// The key list.
struct Help {
  bool operator==(const Help&) const = default;
};

// The settings dialog: the three texts as typed and the active one.
struct Settings {
  static constexpr int kHost = 0;
  static constexpr int kPort = 1;
  static constexpr int kApiKey = 2;

  std::string host;
  std::string port;
  std::string api_key;
  int field = kHost;
  bool operator==(const Settings&) const = default;
};

using Mode = std::variant<Normal, SymbolInput, Help, Settings>;

}  // namespace quillmere::tui
