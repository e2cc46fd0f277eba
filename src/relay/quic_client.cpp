#include "relay/quic_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "core/logging.hpp"
#include "net/quic_conn.hpp"
#include "net/resolve.hpp"
#include "relay/l2_types.hpp"
#include "relay/quic_url.hpp"

namespace quillmere::quic_client {

namespace {

constexpr std::string_view kTarget = "quillmere::quic_client";
using namespace std::chrono_literals;
using asio::ip::udp;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string json_string(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One reply line from the control stream, read a byte at a time so that nothing after the line
// feed is taken from the stream.
Task<tl::expected<std::string, std::string>> read_line(QuicConn& conn, std::int64_t stream) {
  std::string line;
  for (;;) {
    std::uint8_t byte = 0;
    if (auto error = co_await conn.read_exact(stream, std::span<std::uint8_t>(&byte, 1))) {
      co_return tl::unexpected(fmt::format("read_line failed: {}", *error));
    }
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
    if (line.size() > kMaxReplyLine) co_return tl::unexpected(std::string("Response too large"));
  }
  if (!valid_utf8(line)) co_return tl::unexpected(std::string("Response is not valid UTF-8"));
  co_return line;
}

// Decode and sequence check of one relay message, whose records join `batch`.
void add_message(std::span<const std::uint8_t> payload, bool from_datagram,
                 std::int64_t received_ns, std::uint64_t& last_seq, const L2Senders& senders,
                 L2Batch& batch) {
  if (senders.tap) senders.tap(payload, received_ns);
  auto envelope = decode_l2_envelope(payload);
  if (!envelope) {
    if (from_datagram) {
      logging::debug(kTarget, "Failed to decode QUIC datagram: {}", envelope.error());
    } else {
      logging::debug(kTarget, "Failed to decode QUIC stream payload: {}", envelope.error());
    }
    return;
  }
  if (senders.health) {
    FeedHealth& h = *senders.health;
    (from_datagram ? h.datagrams : h.stream_messages).fetch_add(1, std::memory_order_relaxed);
    if (track_sequence(envelope->seq, last_seq, SequenceSource::Quic)) {
      h.gaps.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    track_sequence(envelope->seq, last_seq, SequenceSource::Quic);
  }
  batch.add(std::move(envelope->message), received_ns);
}

// The most records gathered before they are sent on, however many messages are waiting.
constexpr std::size_t kMaxBatch = 1024;

// Fills `out` from a stream: nothing when the shutdown signal changed first (what was read of
// the stream is then lost), else read_exact's answer. Racing only when there is something to
// wait for keeps a busy relay's streams cheap.
Task<std::optional<std::optional<std::string>>> read_unless_signalled(QuicConn& conn,
                                                                      std::int64_t stream,
                                                                      std::span<std::uint8_t> out,
                                                                      ShutdownReceiver& shutdown) {
  if (conn.read_ready(stream, out.size())) co_return co_await conn.read_exact(stream, out);
  co_return co_await unless_signalled(shutdown, conn.read_exact(stream, out));
}

// What became of the one length-prefixed message of a relay stream.
struct StreamMessage {
  enum class Outcome {
    Message,    // `body` holds it
    Dropped,    // the stream ended or failed first, or announced too much
    Signalled,  // the shutdown signal changed while the stream was still arriving
  } outcome = Outcome::Dropped;
  std::vector<std::uint8_t> body;
};

// A relay that announces a message and never sends it must not hold up a shutdown, so every
// wait on the stream also watches the signal.
Task<StreamMessage> read_stream_message(QuicConn& conn, std::int64_t stream,
                                        ShutdownReceiver& shutdown) {
  using Outcome = StreamMessage::Outcome;
  std::array<std::uint8_t, 4> prefix{};
  auto read = co_await read_unless_signalled(conn, stream, prefix, shutdown);
  if (!read) co_return StreamMessage{Outcome::Signalled, {}};
  if (*read) co_return StreamMessage{Outcome::Dropped, {}};
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > kMaxStreamMessage) {
    logging::warn(kTarget, "QUIC reliable stream payload too large: {} bytes", length);
    co_return StreamMessage{Outcome::Dropped, {}};
  }
  std::vector<std::uint8_t> body(length);
  read = co_await read_unless_signalled(conn, stream, body, shutdown);
  if (!read) co_return StreamMessage{Outcome::Signalled, {}};
  if (*read) co_return StreamMessage{Outcome::Dropped, {}};
  co_return StreamMessage{Outcome::Message, std::move(body)};
}

Task<void> run_task(std::string url, std::string symbol, std::optional<std::string> api_key,
                    ShutdownReceiver shutdown, SharedAtomic<bool> connected, L2Senders senders) {
  for (;;) {
    if (shutdown.value()) {
      logging::info(kTarget, "L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    auto result = co_await connect_and_run(url, symbol, api_key, connected, senders, shutdown);
    if (!result) {
      logging::warn(kTarget, "L2 QUIC connection error for {}: {}", symbol, result.error());
    } else {
      logging::info(kTarget, "L2 QUIC: clean disconnect for {}", symbol);
    }
    connected->store(false);
    if (shutdown.value()) co_return;
    logging::info(kTarget, "L2 QUIC disconnected for {}, reconnecting in {}s...", symbol,
                  kReconnectDelay.count());
    if (!co_await unless_signalled(shutdown, sleep_for(kReconnectDelay))) co_return;
  }
}

}  // namespace

std::string auth_line(const std::optional<std::string>& api_key) {
  return R"({"action":"auth","api_key":)" + json_string(api_key.value_or("")) + "}\n";
}

std::string subscribe_line(const std::string& symbol) {
  return R"({"action":"subscribe","symbol":)" + json_string(symbol) + "}\n";
}

Task<tl::expected<QuicTarget, std::string>> parse_quic_url(std::string_view url) {
  auto split = split_quic_url(url);
  if (!split) co_return tl::unexpected(std::move(split.error()));
  if (split->literal) {
    co_return QuicTarget{*split->literal, split->literal->address().to_string()};
  }
  const std::string& host = split->host;
  const std::uint16_t port = split->port;
  auto results = co_await resolve<udp>(host, std::to_string(port));
  if (!results) {
    co_return tl::unexpected(fmt::format("DNS resolution failed for '{}': {}",
                                         logging::mask_url(host), results.error().message()));
  }
  if (results->empty()) {
    co_return tl::unexpected(fmt::format("No addresses found for '{}'", logging::mask_url(host)));
  }
  co_return QuicTarget{results->begin()->endpoint(), host};
}

Task<tl::expected<void, std::string>> connect_and_run(
    const std::string& url, const std::string& symbol, const std::optional<std::string>& api_key,
    const SharedAtomic<bool>& connected, L2Senders& senders, ShutdownReceiver& shutdown) {
  // A name lookup may hang; the shutdown signal does not wait for it, and ends the attempt
  // as it does during the handshake.
  auto parsed = co_await unless_signalled(shutdown, parse_quic_url(url));
  if (!parsed) co_return tl::expected<void, std::string>();
  auto& target = *parsed;
  if (!target) co_return tl::unexpected(target.error());

  auto started = QuicConn::start(co_await asio::this_coro::executor, target->remote, target->host);
  if (!started) co_return tl::unexpected(started.error());
  QuicConn conn = std::move(*started);

  auto handshake = co_await unless_signalled(shutdown, conn.handshake());
  if (!handshake) co_return tl::expected<void, std::string>();
  if (*handshake) co_return tl::unexpected(**handshake);
  logging::info(kTarget, "L2 QUIC: connected to {}", conn.remote_text());

  const auto control = conn.open_bidi_stream();
  if (!control) co_return tl::unexpected(control.error());
  if (auto error = conn.write(*control, auth_line(api_key))) co_return tl::unexpected(*error);
  auto reply = co_await read_line(conn, *control);
  if (!reply) co_return tl::unexpected(reply.error());
  if (reply->find(R"("ok")") == std::string::npos) {
    co_return tl::unexpected(fmt::format("QUIC auth failed: {}", *reply));
  }
  if (auto error = conn.write(*control, subscribe_line(symbol))) co_return tl::unexpected(*error);

  connected->store(true);
  if (senders.health) senders.health->note_connected();
  logging::info(kTarget, "L2 QUIC: authenticated and subscribed to {}", symbol);
  std::uint64_t last_seq = 0;
  // `connected` holds only while this connection is subscribed, however it ends.
  struct ClearOnExit {
    const SharedAtomic<bool>& flag;
    ~ClearOnExit() { flag->store(false); }
  } clear_on_exit{connected};
  L2Batch batch;

  for (;;) {
    // Each event is handled to its end, awaits included, before the next one is looked at;
    // while a channel is full the streams wait in QUIC flow control. A raised signal is seen
    // before any waiting message, and racing it (two coroutines) is skipped while messages wait.
    bool ready = false;
    if (!shutdown.value() && shutdown.sender_alive()) {
      ready = conn.has_incoming() || co_await unless_signalled(shutdown, conn.wait_incoming());
    }
    if (!ready) {
      // A closed sender counts as shutdown: the signal could never change again.
      if (shutdown.value() || !shutdown.sender_alive()) {
        logging::info(kTarget, "L2 QUIC: shutdown signal for {}", symbol);
        conn.close(0, "shutdown");
        co_return tl::expected<void, std::string>();
      }
      co_await shutdown.changed();
      continue;
    }
    // Every message already waiting is taken before the records go on, in one batch; they all
    // count as received now, which saves a clock read per message.
    std::int64_t received_ns = FeedHealth::wall_now_ns();
    for (bool more = true; more;) {
      auto incoming = conn.take_incoming();
      switch (incoming.kind) {
        case QuicConn::Incoming::Kind::Datagram:
          add_message(incoming.datagram, true, received_ns, last_seq, senders, batch);
          conn.recycle(std::move(incoming.datagram));
          break;
        case QuicConn::Incoming::Kind::UniStream: {
          // A stream may take a while to arrive: what is gathered goes on first.
          if (co_await batch.flush(senders)) co_return tl::expected<void, std::string>();
          auto read = co_await read_stream_message(conn, incoming.stream_id, shutdown);
          const bool whole = read.outcome == StreamMessage::Outcome::Message;
          conn.drop_stream(incoming.stream_id, whole);
          received_ns = FeedHealth::wall_now_ns();
          if (whole) add_message(read.body, false, received_ns, last_seq, senders, batch);
          // After a signal the top of the loop reads its value.
          break;
        }
        case QuicConn::Incoming::Kind::Closed:
          if (co_await batch.flush(senders)) co_return tl::expected<void, std::string>();
          logging::error(kTarget, "QUIC datagram read error: {}", incoming.error);
          co_return tl::unexpected(fmt::format("QUIC datagram read error: {}", incoming.error));
      }
      more = batch.size() < kMaxBatch && conn.has_incoming() && !shutdown.value();
    }
    if (co_await batch.flush(senders)) co_return tl::expected<void, std::string>();
  }
}

RelayChannels subscribe(Executor ex, std::string url, std::string symbol,
                        std::optional<std::string> api_key, ShutdownReceiver shutdown,
                        PayloadTap tap) {
  auto [senders, channels] = make_relay_channels();
  senders.tap = std::move(tap);
  senders.health->transport.store(FeedTransport::Quic, std::memory_order_relaxed);
  spawn(ex,
        run_task(std::move(url), std::move(symbol), std::move(api_key), std::move(shutdown),
                 channels.connected, std::move(senders)),
        "l2 quic client");
  return std::move(channels);
}

}  // namespace quillmere::quic_client
