#include "app/recording.hpp"

#include <mutex>
#include <type_traits>
#include <variant>

#include "core/wall_clock.hpp"

#include "core/overloaded.hpp"
#include "record/envelopes.hpp"

namespace quillmere::app {

std::shared_ptr<record::Recorder> start_recording(const Args& args, const std::string& symbol,
                                                  const std::string& source,
                                                  const std::string& url) {
  if (!args.record) return nullptr;
  return record::Recorder::start({*args.record, symbol, source, url});
}

PayloadTap recording_tap(std::shared_ptr<record::Recorder> recorder) {
  if (!recorder) return {};
  return [recorder = std::move(recorder)](std::span<const std::uint8_t> payload,
                                          std::int64_t received_ns) {
    recorder->record(payload, received_ns);
  };
}

namespace {

struct TeeShared {
  std::shared_ptr<record::Recorder> recorder;
  std::string symbol;
  // One numbering for the four tees, as one relay connection would number its messages. A
  // number is taken and its message recorded under one lock, so that the numbers stand in the
  // file in order whichever worker runs each tee: a replay counts a number that skips ahead as
  // messages lost.
  std::mutex order;
  std::uint64_t seq = 0;
};

// When a record was received, so that it is recorded with the time it carries on; the time of
// recording for one that carries none.
template <class T>
std::int64_t received_at(const T& value) {
  if constexpr (requires { value.received_ns; }) {
    if (value.received_ns != 0) return value.received_ns;
  } else if constexpr (std::is_same_v<T, DepthItem>) {
    if (const auto* update = std::get_if<DepthUpdate>(&value)) return received_at(*update);
  }
  return wall_now_ns();
}

// Gives a record the time it is recorded with, so that the run and a replay of the recording
// see the same time.
template <class T>
void stamp(T& value, std::int64_t now) {
  if constexpr (requires { value.received_ns; }) {
    value.received_ns = now;
  } else if constexpr (std::is_same_v<T, DepthItem>) {
    if (auto* update = std::get_if<DepthUpdate>(&value)) update->received_ns = now;
  }
}

template <class T, class Encode>
Task<void> tee_task(Receiver<T> in, Sender<T> out, std::shared_ptr<TeeShared> shared,
                    Encode encode) {
  std::string buffer;
  while (auto value = co_await in.recv()) {
    {
      std::lock_guard lock(shared->order);
      buffer.clear();
      encode(buffer, *value, *shared);
      if (!buffer.empty()) {
        // The record goes on with the time it is recorded with, as a relay client's would: the
        // time the broker's record was decoded when it carries one.
        const std::int64_t now = received_at(*value);
        stamp(*value, now);
        shared->recorder->record(
            {reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()}, now);
      }
    }
    if (!co_await out.send(std::move(*value))) co_return;
  }
}

template <class T, class Encode>
Receiver<T> tee(Executor ex, Receiver<T> in, std::size_t capacity,
                std::shared_ptr<TeeShared> shared, Encode encode, const char* name) {
  auto [tx, rx] = channel<T>(capacity);
  spawn(ex, tee_task(std::move(in), std::move(tx), std::move(shared), encode), name);
  return std::move(rx);
}

// Called with the order lock held.
std::uint64_t next(TeeShared& s) {
  return ++s.seq;
}

}  // namespace

DirectTees tee_direct_feed(Executor ex, DirectTees feed, std::shared_ptr<record::Recorder> recorder,
                           std::string symbol) {
  if (!recorder) return feed;
  auto shared = std::make_shared<TeeShared>();
  shared->recorder = std::move(recorder);
  shared->symbol = std::move(symbol);
  DirectTees out;
  out.depth = tee(
      ex, std::move(feed.depth), 1000, shared,
      [](std::string& b, const DepthItem& item, TeeShared& s) {
        std::visit(Overloaded{
                       [&](const DepthUpdate& u) { record::encode_depth(b, next(s), s.symbol, u); },
                       // No relay envelope says this, so it is a frame of its own, at its place
                       // among the rows and outside their numbering.
                       [&](const BookReset&) { s.recorder->record_book_reset(); },
                   },
                   item);
      },
      "recording tee: depth");
  out.trades = tee(
      ex, std::move(feed.trades), 1000, shared,
      [](std::string& b, const TradeUpdate& t, TeeShared& s) {
        record::encode_trade(b, next(s), s.symbol, t);
      },
      "recording tee: trades");
  out.rt_volume = tee(
      ex, std::move(feed.rt_volume), 200, shared,
      [](std::string& b, const RtVolumeUpdate& u, TeeShared& s) {
        record::encode_rt_volume(b, next(s), s.symbol, u);
      },
      "recording tee: rt volume");
  out.company = tee(
      ex, std::move(feed.company), 4, shared,
      [](std::string& b, const CompanyItem& c, TeeShared& s) {
        if (c) record::encode_contract_info(b, next(s), s.symbol, *c);
      },
      "recording tee: company");
  return out;
}

}  // namespace quillmere::app
