// Keeps our outgoing message rate under the server's limit. The server closes connections that
// send more than about 50 messages per second; a bucket refilled at 40 per second holding at
// most 5 lets no more than 45 messages through in any one-second window.
#pragma once

#include <chrono>

namespace quillmere::tws {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full.
  TokenBucket(double per_second, double capacity, Clock::time_point now);

  // Takes a token at `now` and returns zero, or, when the bucket is empty, takes nothing and
  // returns how long until the next token.
  Clock::duration take(Clock::time_point now);

 private:
  double per_second_;
  double capacity_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace quillmere::tws
