#include "relay/ws_client.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/logging.hpp"
#include "core/wall_clock.hpp"
#include "net/ws_stream.hpp"
#include "relay/l2_types.hpp"

namespace quillmere::ws_client {

namespace {

constexpr std::string_view kTarget = "quillmere::ws_client";
using namespace std::chrono_literals;
using nlohmann::json;

using Event = WsEvent;
using ReaderEvent = WsReaderEvent;

// Waits for room rather than dropping: a lost Ping would go unanswered. The controlling side
// never waits on the reader, so this cannot deadlock; once it has ended the send just fails.
Task<void> tell(Sender<ReaderEvent>& events, ReaderEvent event) {
  static_cast<void>(co_await events.send(std::move(event)));
}

// The most records gathered before they are sent on, however much one read brought.
constexpr std::size_t kMaxBatch = 1024;
// While the reader waits for the screen's next frame, arrivals wake the thread only once this
// much waits: far more than a quiet feed sends in a frame, far less than the socket holds.
constexpr int kPausedWakeBytes = 64 * 1024;

// Reads and dispatches frames until the connection ends; the controlling side does every
// write, so a read is never raced against anything. Each read takes every whole message the
// socket has brought; their records go on together before the next read, which a quiet feed
// makes when the screen's next frame is due.
Task<void> read_frames(std::shared_ptr<WsStream> ws, L2Senders senders,
                       Sender<ReaderEvent> events) {
  std::uint64_t last_seq = 0;
  std::vector<WsStream::Frame> frames;
  L2Batch batch;
  ReadPacer pacer(senders.pace);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto receiver_gone = [&]() -> Task<void> {
    ReaderEvent event{Event::ReceiverGone, {}};
    co_await tell(events, std::move(event));
  };
  for (;;) {
    frames.clear();
    co_await ws->read_all(frames);
    const std::int64_t received = wall_now_ns();
    for (auto& frame : frames) {
      switch (frame.kind) {
        case WsStream::Frame::Kind::Binary: {
          const auto payload = std::span(reinterpret_cast<const std::uint8_t*>(frame.data.data()),
                                         frame.data.size());
          if (senders.tap) senders.tap(payload, received);
          auto envelope = decode_l2_envelope(payload);
          if (!envelope) {
            logging::debug(kTarget, "Failed to decode msgpack L2 message: {}", envelope.error());
            break;
          }
          if (track_sequence(envelope->seq, last_seq, SequenceSource::WebSocket) &&
              senders.health) {
            senders.health->gaps.fetch_add(1, std::memory_order_relaxed);
          }
          batch.add(std::move(envelope->message), received);
          if (batch.size() >= kMaxBatch && co_await batch.flush(senders)) {
            co_await receiver_gone();
            co_return;
          }
          break;
        }
        case WsStream::Frame::Kind::Text: {
          const auto doc = json::parse(frame.data, nullptr, false);
          if (doc.is_discarded()) break;
          const auto type = doc.is_object() ? doc.find("type") : doc.end();
          const bool text_type = doc.is_object() && type != doc.end() && type->is_string();
          if (text_type && type->get_ref<const std::string&>() == "Ping") {
            ReaderEvent event{Event::Ping, {}};
            co_await tell(events, std::move(event));
          } else if (text_type && type->get_ref<const std::string&>() == "Status") {
            logging::debug(kTarget, "L2 WS status message: {}", frame.data);
          } else {
            logging::debug(kTarget, "L2 WS unknown text message: {}", frame.data);
          }
          break;
        }
        case WsStream::Frame::Kind::Closed:
        case WsStream::Frame::Kind::Error: {
          // What came before the end still reaches the run.
          if (co_await batch.flush(senders)) {
            co_await receiver_gone();
            co_return;
          }
          const bool closed = frame.kind == WsStream::Frame::Kind::Closed;
          ReaderEvent event{closed ? Event::Closed : Event::Error, closed ? "" : frame.error};
          co_await tell(events, std::move(event));
          co_return;
        }
      }
    }
    if (co_await batch.flush(senders)) {
      co_await receiver_gone();
      co_return;
    }
    if (const auto wait = pacer.wait_after(frames.size(), FramePace::now_ns()); wait > 0) {
      // Closing the connection meanwhile ends the next read; nothing needs to cut this short.
      ws->set_wake_bytes(kPausedWakeBytes);
      pause.expires_after(std::chrono::nanoseconds(wait));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      ws->set_wake_bytes(1);
    }
  }
}

// Waits `d`; false when the shutdown signal changed (or closed) first.
Task<bool> wait_unless_signalled(ShutdownReceiver& shutdown, std::chrono::seconds d) {
  co_return co_await unless_signalled(shutdown, sleep_for(d));
}

Task<void> run_task(std::string url, std::string logged_url, std::string symbol,
                    ShutdownReceiver shutdown, SharedAtomic<bool> connected, L2Senders senders) {
  const std::string subscribe_text = subscribe_message(symbol);
  for (;;) {
    if (shutdown.value()) {
      logging::info(kTarget, "L2 WS task: shutdown before connect for {}", symbol);
      co_return;
    }
    auto conn = co_await unless_signalled(shutdown, WsStream::connect(url));
    if (!conn) {
      logging::info(kTarget, "L2 WS task: shutdown during connect for {}", symbol);
      co_return;
    }
    if (!*conn) {
      logging::warn(kTarget, "L2 WS connect failed ({}): {}", logged_url, conn->error());
    } else {
      auto ws = std::move(**conn);
      if (auto ec = co_await ws->write_text(subscribe_text)) {
        logging::warn(kTarget, "L2 WS subscribe send failed: {}", ec.message());
        if (!co_await wait_unless_signalled(shutdown, kReconnectDelay)) co_return;
        continue;
      }
      connected->store(true);
      if (senders.health) senders.health->note_connected();
      logging::info(kTarget, "L2 WS connected, subscribed to {}", symbol);

      auto [event_tx, event_rx] = channel<ReaderEvent>(16);
      asio::co_spawn(co_await asio::this_coro::executor,
                     read_frames(ws, clone_senders(senders), std::move(event_tx)), asio::detached);
      for (bool reading = true; reading;) {
        // Waiting only for readability keeps an event that arrives as the signal wins.
        if (!co_await unless_signalled(shutdown, event_rx.readable())) {
          // The signal changed. A closed sender counts as shutdown: without it the signal
          // could never change again and the loop would spin.
          const bool stop = shutdown.value() || !shutdown.sender_alive();
          if (!stop) {
            co_await shutdown.changed();
            continue;
          }
          logging::info(kTarget, "L2 WS task: shutdown signal for {}, closing", symbol);
          // The run has moved on: the flag drops now, not after the peer's answer.
          connected->store(false);
          co_await ws->close();
          co_return;
        }
        const auto next = event_rx.try_recv();
        const auto event = next ? next->event : Event::Closed;
        switch (event) {
          case Event::Ping:
            (void)co_await ws->write_text(R"({"action":"pong"})");
            break;
          case Event::ReceiverGone:
            logging::debug(kTarget, "Receiver dropped, closing WS");
            co_await ws->close();
            co_return;
          case Event::Error:
            logging::error(kTarget, "L2 WS error: {}", next->error);
            reading = false;
            break;
          case Event::Closed:
            reading = false;
            break;
        }
      }
      connected->store(false);
    }
    logging::info(kTarget, "L2 WS disconnected for {}, reconnecting in {}s...", symbol,
                  kReconnectDelay.count());
    if (!co_await wait_unless_signalled(shutdown, kReconnectDelay)) co_return;
  }
}

}  // namespace

RelayChannels subscribe(Executor ex, std::string url, std::string symbol,
                        std::optional<std::string> api_key, ShutdownReceiver shutdown,
                        PayloadTap tap) {
  auto [senders, channels] = make_relay_channels();
  senders.tap = std::move(tap);
  senders.health->transport.store(FeedTransport::WebSocket, std::memory_order_relaxed);
  auto keyed = with_api_key(url, api_key);
  spawn(ex,
        run_task(std::move(keyed.wire), std::move(keyed.logged), std::move(symbol),
                 std::move(shutdown), channels.connected, std::move(senders)),
        "l2 websocket client");
  return std::move(channels);
}

}  // namespace quillmere::ws_client
