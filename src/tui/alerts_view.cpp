/*
 * Formats the board's recent alerts in one pass: age is judged on the steady clock, while the
 * printed time comes from the alert's own stamp.
 */
#include "tui/alerts_view.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quillmere::tui {

std::vector<std::string> alert_lines(const AlertBoard& board, std::int64_t now_steady_ns) {
  std::vector<std::string> lines;
  for (const auto& shown : board.recent) {
    // An alert exactly ten seconds old is already left out.
    if (now_steady_ns - shown.steady_ns >= kAlertShownNs) continue;
    // The tape's clock: local time, to the second.
    const std::time_t t = static_cast<std::time_t>(shown.alert.time_ns / 1'000'000'000);
    std::tm local{};
    localtime_r(&t, &local);
    lines.push_back(fmt::format("{:02}:{:02}:{:02} Alert: {}", local.tm_hour, local.tm_min,
                                local.tm_sec, shown.alert.message));
  }
  return lines;
}

}  // namespace quillmere::tui
