// The alerts the book panel shows: each for ten seconds after it fired, with the feed's time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/alerts.hpp"

namespace quillmere::tui {

inline constexpr std::int64_t kAlertShownNs = 10'000'000'000;

// "12:34:56 Alert: last 12.48 >= 12.48" (local time of the feed) for each alert on the board
// that fired less than kAlertShownNs before `now_steady_ns`, oldest first.
std::vector<std::string> alert_lines(const AlertBoard& board, std::int64_t now_steady_ns);

}  // namespace quillmere::tui
