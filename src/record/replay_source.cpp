#include "record/replay_source.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/logging.hpp"
#include "relay/channels.hpp"
#include "relay/l2_dispatch.hpp"
#include "relay/l2_types.hpp"

namespace quillmere::record {

namespace {

constexpr std::string_view kTarget = "quillmere::replay";
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The longest single wait, so that a pause or a new speed takes effect promptly.
constexpr auto kMaxWait = 50ms;
// Records gathered before they are sent when the replay runs unpaced.
constexpr std::size_t kBatchRecords = 512;
// The depth channel's room, a relay client's.
constexpr std::size_t kDepthCapacity = 1000;

// Where recorded time and the wall clock were last tied together; reset by a pause or a new
// speed, so that changing either never makes the replay jump.
struct Pace {
  bool anchored = false;
  Clock::time_point wall;
  std::int64_t recorded = 0;
  double speed = 1.0;
};

bool stopped(const ShutdownReceiver& shutdown) {
  return shutdown.value() || !shutdown.sender_alive();
}

// Waits until the frame recorded at `time_ns` is due. False when the run ended meanwhile.
Task<bool> wait_due(std::int64_t time_ns, Pace& pace, ReplayControl& control,
                    ShutdownReceiver& shutdown) {
  for (;;) {
    if (stopped(shutdown)) co_return false;
    const double speed = control.speed.load();
    if (control.paused.load()) {
      pace.anchored = false;
      if (!co_await unless_signalled(shutdown, sleep_for(kMaxWait))) co_return false;
      continue;
    }
    if (speed <= 0.0) {
      pace.anchored = false;
      co_return true;
    }
    const auto now = Clock::now();
    if (!pace.anchored || pace.speed != speed) {
      const std::int64_t clock = control.clock_ns.load();
      pace = Pace{true, now, clock != 0 && clock <= time_ns ? clock : time_ns, speed};
    }
    const double ahead_ns = static_cast<double>(time_ns - pace.recorded) / speed;
    const auto due = pace.wall + std::chrono::nanoseconds(static_cast<std::int64_t>(ahead_ns));
    if (due <= now) co_return true;
    const auto wait = std::min<Clock::duration>(due - now, kMaxWait);
    if (!co_await unless_signalled(shutdown, sleep_for(wait))) co_return false;
  }
}

// The sequence check of the client a recording came from, so that its gaps are logged as that
// client logs them. A direct run's numbers are its recording tee's, which no live client reads.
struct SequenceCheck {
  std::optional<SequenceSource> client;
  std::uint64_t last = 0;

  explicit SequenceCheck(const std::string& source) {
    if (source == "quic") {
      client = SequenceSource::Quic;
    } else if (source != "direct") {
      client = SequenceSource::WebSocket;
    }
  }

  // True when numbers were skipped before `seq`.
  bool skipped(std::uint64_t seq) {
    if (client) return track_sequence(seq, last, *client);
    // The tee numbers every record it passes, so a hole is messages the recorder dropped. As in
    // the relay clients' check, only a number past the next one is a gap, never a late one.
    const bool gap = last != 0 && seq > last + 1;
    if (gap) {
      logging::warn(kTarget, "L2 direct seq gap: {} messages missed (last={}, got={})",
                    seq - last - 1, last, seq);
    }
    last = std::max(last, seq);
    return gap;
  }
};

// The replay's producing ends: a relay client's, whose depth channel stays unused, and the
// depth channel that also carries book resets.
struct ReplaySenders {
  L2Senders relay;
  Sender<DepthItem> depth;
};

Task<void> replay_task(std::shared_ptr<Reader> reader, SharedReplay control,
                       ShutdownReceiver shutdown, ReplaySenders out, SharedAtomic<bool> connected) {
  connected->store(true);
  SequenceCheck sequence(reader->header().source);
  Pace pace;
  // As fast as possible, records go out in batches like a live relay read's; paced, each
  // message goes out when it is due.
  L2Batch batch;
  const auto unpaced = [&] { return control->speed.load() <= 0.0 && !control->paused.load(); };
  while (auto frame = reader->next()) {
    if (frame->kind == FrameKind::Gap) {
      // The recorder could not keep up here; the sequence check will report the hole.
      continue;
    }
    if (batch.size() > 0 && !unpaced() && co_await batch.flush(out.relay, out.depth)) co_return;
    if (!co_await wait_due(frame->time_ns, pace, *control, shutdown)) co_return;
    control->clock_ns.store(frame->time_ns);
    if (frame->kind == FrameKind::BookReset) {
      // After every row recorded before it, whatever the pace.
      if (batch.size() > 0 && co_await batch.flush(out.relay, out.depth)) co_return;
      DepthItem reset = BookReset{frame->time_ns / 1'000'000'000};
      if (!co_await out.depth.send(std::move(reset))) co_return;
      continue;
    }
    auto envelope = decode_l2_envelope(frame->payload);
    if (!envelope) {
      logging::debug(kTarget, "Failed to decode msgpack L2 message: {}", envelope.error());
      continue;
    }
    if (sequence.skipped(envelope->seq) && out.relay.health) {
      out.relay.health->gaps.fetch_add(1, std::memory_order_relaxed);
    }
    // Stamped with the recorded receive time, so that what the live run did at a message (an
    // alert, a heatmap column) the replay does at the same time.
    batch.add(std::move(envelope->message), frame->time_ns);
    if ((batch.size() >= kBatchRecords || !unpaced()) &&
        co_await batch.flush(out.relay, out.depth)) {
      co_return;
    }
  }
  if (batch.size() > 0 && co_await batch.flush(out.relay, out.depth)) co_return;
  if (reader->truncated()) {
    logging::warn(kTarget, "Replay ended early: the recording is cut off or damaged");
    control->end.store(ReplayControl::End::Truncated);
  } else {
    logging::info(kTarget, "Replay finished");
    control->end.store(ReplayControl::End::Finished);
  }
}

}  // namespace

ReplayChannels replay_subscribe(Executor ex, Reader reader, SharedReplay control,
                                ShutdownReceiver shutdown) {
  auto [relay_senders, relay] = make_relay_channels();
  auto [depth_tx, depth_rx] = channel<DepthItem>(kDepthCapacity);
  relay_senders.health->transport.store(FeedTransport::Replay, std::memory_order_relaxed);
  ReplayChannels channels{std::move(depth_rx),
                          std::move(relay.trades),
                          std::move(relay.rt_volume),
                          std::move(relay.company),
                          std::move(relay.status),
                          relay.connected,
                          relay.health};
  spawn(ex,
        replay_task(std::make_shared<Reader>(std::move(reader)), std::move(control),
                    std::move(shutdown), {std::move(relay_senders), std::move(depth_tx)},
                    channels.connected),
        "replay");
  return channels;
}

}  // namespace quillmere::record
