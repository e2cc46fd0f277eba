#include "record/replay_source.hpp"

#include <chrono>

#include "core/logging.hpp"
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

Task<void> replay_task(std::shared_ptr<Reader> reader, SharedReplay control,
                       ShutdownReceiver shutdown, L2Senders senders, SharedAtomic<bool> connected) {
  connected->store(true);
  std::uint64_t last_seq = 0;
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
    if (batch.size() > 0 && !unpaced() && co_await batch.flush(senders)) co_return;
    if (!co_await wait_due(frame->time_ns, pace, *control, shutdown)) co_return;
    auto envelope = decode_l2_envelope(frame->payload);
    control->clock_ns.store(frame->time_ns);
    if (!envelope) {
      logging::debug(kTarget, "Failed to decode msgpack L2 message: {}", envelope.error());
      continue;
    }
    track_sequence(envelope->seq, last_seq, SequenceSource::WebSocket);
    batch.add(std::move(envelope->message));
    if ((batch.size() >= kBatchRecords || !unpaced()) && co_await batch.flush(senders)) co_return;
  }
  if (batch.size() > 0 && co_await batch.flush(senders)) co_return;
  if (reader->truncated()) {
    logging::warn(kTarget, "Replay ended early: the recording is cut off or damaged");
    control->end.store(ReplayControl::End::Truncated);
  } else {
    logging::info(kTarget, "Replay finished");
    control->end.store(ReplayControl::End::Finished);
  }
}

}  // namespace

RelayChannels replay_subscribe(Executor ex, Reader reader, SharedReplay control,
                               ShutdownReceiver shutdown) {
  auto [senders, channels] = make_relay_channels();
  senders.health->transport.store(FeedTransport::Replay, std::memory_order_relaxed);
  spawn(ex,
        replay_task(std::make_shared<Reader>(std::move(reader)), std::move(control),
                    std::move(shutdown), std::move(senders), channels.connected),
        "replay");
  return std::move(channels);
}

}  // namespace quillmere::record
