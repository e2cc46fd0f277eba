// Blocking reads of a channel for tests, bounded in time: a value, or the channel's end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "core/async.hpp"

namespace quillmere::test {

// The next value, or nothing (with a test failure) when none comes within `limit` or the
// channel closed.
template <class T>
std::optional<T> next_value(Runtime& rt, Receiver<T>& rx,
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  auto got = block_on(rt.executor(), recv_for(rx, limit));
  if (!got) {
    ADD_FAILURE() << "nothing arrived within the limit";
    return std::nullopt;
  }
  if (!*got) ADD_FAILURE() << "the channel closed";
  return std::move(*got);
}

// True when the channel reports its end (every sender gone) within `limit`.
template <class T>
bool closes(Runtime& rt, Receiver<T>& rx,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  auto got = block_on(rt.executor(), recv_for(rx, limit));
  if (got && *got) ADD_FAILURE() << "a value arrived instead of the end";
  return got && !*got;
}

}  // namespace quillmere::test
