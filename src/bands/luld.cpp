#include "bands/luld.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "model/finite.hpp"
#include "net/ws_stream.hpp"

namespace quillmere::luld {

namespace {

constexpr std::string_view kTarget = "quillmere::luld";
using namespace std::chrono_literals;
using nlohmann::json;

using Event = WsEvent;
using ReaderEvent = WsReaderEvent;

// Reads frames until the connection ends, delivering bands straight to the run through its
// own producing end, so it never depends on the controlling side still being there.
Task<void> read_frames(std::shared_ptr<WsStream> ws, Sender<LuldUpdate> updates,
                       Sender<ReaderEvent> events) {
  for (;;) {
    auto frame = co_await ws->read();
    switch (frame.kind) {
      case WsStream::Frame::Kind::Text: {
        bool ping = false;
        if (auto update = parse_band_message(frame.data, ping)) {
          if (!co_await updates.send(*update)) {
            ReaderEvent gone{Event::ReceiverGone, {}};
            static_cast<void>(co_await events.send(std::move(gone)));
            co_return;
          }
        } else if (ping) {
          ReaderEvent e{Event::Ping, {}};
          static_cast<void>(co_await events.send(std::move(e)));
        }
        break;
      }
      case WsStream::Frame::Kind::Binary:
        break;
      case WsStream::Frame::Kind::Closed: {
        ReaderEvent e{Event::Closed, {}};
        static_cast<void>(co_await events.send(std::move(e)));
        co_return;
      }
      case WsStream::Frame::Kind::Error: {
        ReaderEvent e{Event::Error, frame.error};
        static_cast<void>(co_await events.send(std::move(e)));
        co_return;
      }
    }
  }
}

// Waits `d`, or less when the run drops its receiving end first: an old symbol's task must
// not linger through a back-off after a switch. True when the whole wait passed.
Task<bool> wait_for_receiver(Sender<LuldUpdate>& updates, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  const auto result = co_await (updates.receiver_gone() || sleep_for(d));
  co_return result.index() == 1;
}

Task<void> run_task(std::string url, std::string logged_url, std::string symbol,
                    SharedAtomic<bool> connected, SharedAtomic<bool> enabled,
                    Sender<LuldUpdate> updates) {
  const std::string subscribe_text = subscribe_message(symbol);
  // A finished run drops its receiving end. Bands change rarely, so waiting for a failed send
  // could keep the old symbol's connection open for hours: the task also looks for itself
  // whenever it is between reads.
  const auto receiver_gone = [&updates] {
    if (updates.receiver_alive()) return false;
    logging::debug(kTarget, "LULD receiver dropped");
    return true;
  };
  for (;;) {
    if (!enabled->load()) {
      connected->store(false);
      if (receiver_gone()) co_return;
      (void)co_await wait_for_receiver(updates, kSwitchPoll);
      continue;
    }
    if (receiver_gone()) co_return;

    auto conn = co_await WsStream::connect(url);
    if (!conn) {
      logging::warn(kTarget, "LULD WS connect failed ({}): {}", logged_url, conn.error());
    } else {
      auto ws = std::move(*conn);
      if (auto ec = co_await ws->write_text(subscribe_text)) {
        logging::warn(kTarget, "LULD WS subscribe send failed: {}", ec.message());
        ws.reset();
        (void)co_await wait_for_receiver(updates, kReconnectDelay);
        continue;
      }
      connected->store(true);
      logging::info(kTarget, "LULD WS connected, subscribed to {}", symbol);

      auto [event_tx, event_rx] = channel<ReaderEvent>(8);
      asio::co_spawn(co_await asio::this_coro::executor,
                     read_frames(ws, updates.clone(), std::move(event_tx)), asio::detached);
      bool stop = false;
      bool switched_off = false;
      for (;;) {
        if (!enabled->load()) {
          connected->store(false);
          switched_off = true;
          co_await ws->close();
          break;
        }
        if (receiver_gone()) {
          stop = true;
          co_await ws->close();
          break;
        }
        auto polled = co_await recv_for(event_rx, kSwitchPoll);
        if (!polled) continue;  // a quiet second: look at the switch again
        if (!*polled) break;    // the reader is gone
        const auto& ev = **polled;
        if (ev.event == Event::Ping) {
          (void)co_await ws->write_text(R"({"action":"pong"})");
        } else if (ev.event == Event::Closed) {
          break;
        } else if (ev.event == Event::Error) {
          logging::error(kTarget, "LULD WS error: {}", ev.error);
          break;
        } else {
          // The reader's send failed; the next turn finds the receiver gone and closes.
          continue;
        }
      }
      connected->store(false);
      if (stop) co_return;
      // Switched off on purpose: nothing was lost, so no back-off; if the switch is already
      // back on, the next turn connects at once.
      if (switched_off) continue;
    }
    if (enabled->load()) {
      logging::info(kTarget, "LULD WS disconnected, reconnecting in {}s...",
                    kReconnectDelay.count());
      (void)co_await wait_for_receiver(updates, kReconnectDelay);
    }
  }
}

}  // namespace

std::optional<LuldUpdate> parse_band_message(std::string_view text, bool& ping) {
  ping = false;
  const auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "Ping") {
    ping = true;
    return std::nullopt;
  }
  if (name != "Luld") return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end()) return std::nullopt;
  auto number = [&](const char* key) {
    if (!data->is_object()) return 0.0;
    const auto v = data->find(key);
    return v != data->end() && v->is_number() ? v->get<double>() : 0.0;
  };
  LuldUpdate update{number("limit_up"), number("limit_down")};
  keep_finite(update);
  return update;
}

Receiver<LuldUpdate> subscribe(Executor ex, std::string url, std::string symbol,
                               SharedAtomic<bool> luld_connected, SharedAtomic<bool> luld_enabled,
                               std::optional<std::string> api_key) {
  auto [tx, rx] = channel<LuldUpdate>(kChannelCapacity);
  auto keyed = with_api_key(url, api_key);
  // With a key, logged URLs stop before the query, where the appended key sits whatever it
  // holds; a key typed into the URL itself is masked.
  std::string logged_url =
      api_key ? keyed.wire.substr(0, keyed.wire.find('?')) : std::move(keyed.logged);
  spawn(ex,
        run_task(std::move(keyed.wire), std::move(logged_url), std::move(symbol),
                 std::move(luld_connected), std::move(luld_enabled), std::move(tx)),
        "luld");
  return std::move(rx);
}

}  // namespace quillmere::luld
