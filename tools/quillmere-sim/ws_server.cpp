// The relay's depth stream and the band service over WebSocket, on one port.
//
// Beast reads the HTTP upgrade request and answers the handshake; from then on the session
// frames by hand (ws_framing), so that a writer can put a whole batch of envelopes into one
// socket write. Each connection runs on its own strand as two coroutines: a reader that
// reassembles the client's messages (subscription, pongs, pings, close) and a writer that owns
// every byte going out, so protocol pongs and close replies never interleave with a batch.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>

#include "core/logging.hpp"
#include "envelopes.hpp"
#include "market.hpp"
#include "replay_cursor.hpp"
#include "sim_net.hpp"
#include "sim_server.hpp"
#include "ws_framing.hpp"

namespace quillmere::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

template <class T = void>
using Task = asio::awaitable<T>;
// Errors come back as the first element of a tuple, not as exceptions, which is why the awaits
// here unpack an `ec` and test it. An exception would otherwise leave a coroutine before its
// closing steps ran.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "quillmere_sim::ws_server";
constexpr std::string_view kL2Path = "/api/ws/l2";
constexpr std::string_view kLuldPath = "/api/ws/luld";
// One socket write carries up to this much; enough to make the per-write cost vanish.
constexpr std::size_t kBatchBytes = 64 * 1024;
// How often an idle writer looks at the shutdown flag and the fault schedule.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Set afresh for each stage: a TLS client gets 10 s for the TLS handshake and then another 10 s
// for the HTTP request and the WebSocket accept together.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// After our close frame, how long the peer gets to answer before the socket goes.
constexpr auto kCloseGrace = std::chrono::seconds(2);

struct CloseReason {
  std::uint16_t code;
  std::string_view text;
};
constexpr CloseReason kShuttingDown{1001, "server shutting down"};
constexpr CloseReason kSimulatedDrop{1001, "simulated drop"};

struct WsOptions {
  std::uint16_t port = 30083;
  std::string tls_cert;
  std::string tls_key;
  bool disabled = false;
};

struct ServerState {
  ServerState(asio::io_context& ioc, const CommonOptions& c, Lifetime& l)
      : executor(ioc.get_executor()), acceptor(asio::make_strand(ioc)), common(c), lifetime(l) {}

  asio::io_context::executor_type executor;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  const CommonOptions& common;
  Lifetime& lifetime;
};

// A query component as the text it stands for: %XX is the byte XX and '+' a space, as in an
// HTML form; a '%' not followed by two hex digits stands for itself.
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  // The bound `i + 2 < size` keeps both digits inside the text. "a%2Fb+c" becomes "a/b c", while
  // the '%' in "50%" or "%4" has too few characters after it and is copied as it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The decoded value of the first query parameter called `name`.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  auto query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      // A bare name without '=' yields an empty string, which callers can tell from nullopt for a
      // parameter that is not there.
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// Everything the two coroutines of one connection share. Both run on the connection's strand,
// so nothing here needs a lock.
struct Session {
  Session(asio::any_io_executor ex, std::string p, std::string route, std::uint64_t number)
      : wake(std::move(ex)), peer(std::move(p)), path(std::move(route)), id(number) {}

  asio::steady_timer wake;  // the writer sleeps on it; the reader cancels it to wake the writer
  std::string peer;
  std::string path;
  std::uint64_t id;
  std::string symbol;  // set once the client subscribed
  bool peer_gone = false;
  std::optional<std::uint16_t> peer_close_code;  // when the peer ended with a close frame
  // The reader appends here and never writes to the socket itself. The writer takes the contents
  // over between its own writes.
  std::string control;  // frames the reader wants sent (pongs, a protocol-error close)
  std::uint64_t messages = 0;
  bool poked = false;  // set by the reader when the writer should look again at once

  // Cancelling the timer reaches a writer that is already waiting on it. If the writer is in the
  // middle of a socket write there is no wait to cancel, so `poked` keeps the request until the
  // next sleep_until.
  void poke() {
    poked = true;
    wake.cancel();
  }
};

// An empty `symbol` means not subscribed yet, and until then even a pong is just ignored text. The
// first subscription is final: write_loop builds its feed from `symbol` once, so a later one is
// logged and changes nothing.
void handle_text(Session& s, const std::string& text) {
  if (s.symbol.empty()) {
    auto symbol = parse_subscribe(text);
    if (symbol.empty()) {
      logging::debug(kTarget, "{}: ignoring text before a subscription: {}", s.peer, text);
      return;
    }
    s.symbol = std::move(symbol);
    logging::info(kTarget, "{} subscribed to {} on {}", s.peer, s.symbol, s.path);
    s.poke();
  } else if (is_pong(text)) {
    logging::info(kTarget, "pong from {} ({})", s.peer, s.symbol);
  } else if (auto again = parse_subscribe(text); !again.empty()) {
    logging::info(kTarget, "{} subscribed again ({}), still serving {}", s.peer, again, s.symbol);
  } else {
    logging::debug(kTarget, "{}: text {}", s.peer, text);
  }
}

template <class Stream>
Task<void> read_loop(Stream& stream, Session& s, std::string leftover) {
  FrameParser parser;
  parser.feed(leftover);
  std::array<char, 4096> buffer;
  for (;;) {
    // Drains the parser before reading again. One read can hold several messages, and `leftover`
    // may already hold a complete one; waiting for the socket first could leave it unanswered for
    // as long as the client stays quiet.
    for (;;) {
      auto message = parser.next();
      if (!message) {
        logging::warn(kTarget, "{}: {}, closing", s.peer, message.error());
        // `peer_close_code` stays unset here, so write_loop sends this queued frame as it stands
        // and does not compose a reply of its own.
        append_close_frame(s.control, 1002, "protocol error");
        s.peer_gone = true;
        s.poke();
        co_return;
      }
      if (!*message) break;
      auto& m = **message;
      switch (m.opcode) {
        case Opcode::Text:
          handle_text(s, m.payload);
          break;
        case Opcode::Ping:
          append_frame(s.control, Opcode::Pong, m.payload);
          s.poke();
          break;
        case Opcode::Close: {
          // Used when the close frame carries no code. Otherwise the first two bytes are the code
          // in network order: 0x03 0xE9 gives 3 * 256 + 233 = 1001. The casts to uint8_t matter
          // because a signed char of 0xE9 would be negative and spoil the high bits.
          std::uint16_t code = 1000;
          if (m.payload.size() >= 2) {
            code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(m.payload[0]) << 8) |
                                              static_cast<std::uint8_t>(m.payload[1]));
          }
          s.peer_close_code = code;
          s.peer_gone = true;
          s.poke();
          co_return;
        }
        default:
          break;  // binary messages and pongs mean nothing to us
      }
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      // When the peer's end is already known, for example after a failed write, the read error is
      // expected and not worth a line.
      if (!s.peer_gone) logging::debug(kTarget, "{}: read ended: {}", s.peer, ec.message());
      s.peer_gone = true;
      s.poke();
      co_return;
    }
    parser.feed({buffer.data(), n});
  }
}

// What a writer sends besides pings and the connection's own frames: the depth stream or the
// bands. `fill` appends what is due at `now` and says when it next has something.
class Feed {
 public:
  virtual ~Feed() = default;
  // May append nothing. The returned time counts when `out` is still empty afterwards; with
  // something to send, write_loop writes it and calls again without sleeping.
  virtual Clock::time_point fill(Clock::time_point now, std::string& out) = 0;
  // Called when a stall ends: nothing missed during it is sent afterwards.
  virtual void resume(Clock::time_point now) = 0;
};

// Paces a generated market by counting: the messages that should have gone out since `base_` are
// compared with `sent_`. Both seeds mix in the connection id, so connections differ from one
// another, while the same seed and id give the same pair of seeds again.
class DepthFeed final : public Feed {
 public:
  DepthFeed(Session& s, const CommonOptions& common)
      : market_(s.symbol, common.seed + s.id * 0x9e3779b97f4a7c15ULL),
        faults_(common.faults, common.seed ^ (s.id << 32)),
        rate_(common.rate),
        messages_(s.messages) {
    scratch_.reserve(1024);
  }

  // The snapshot and the company come first, each a message of its own.
  void open(std::string& out, Clock::time_point now) {
    scratch_.clear();
    encode_snapshot(scratch_, ++seq_, market_.symbol(), market_.snapshot(Side::Bid),
                    market_.snapshot(Side::Ask));
    append_frame(out, Opcode::Binary, scratch_);
    scratch_.clear();
    encode_contract_info(scratch_, ++seq_, market_.symbol(), contract_details(market_.symbol()));
    append_frame(out, Opcode::Binary, scratch_);
    // `messages_` refers to the session's counter, which write_loop reports at the end. These two
    // count there but not in `sent_`, which resume sets to zero, so they take nothing from the
    // paced stream.
    messages_ += 2;
    resume(now);
  }

  Clock::time_point fill(Clock::time_point now, std::string& out) override {
    // With a rate of zero or less this stays at the maximum, and the size of the batch is what
    // ends the loop below.
    std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
    if (rate_ > 0) {
      // At 1000 messages a second and 0.25 s after `base_` the target is 250; with 240 sent, 10
      // are due. Working from the total, not from the time since the last call, keeps late
      // wake-ups from lowering the rate.
      const auto target =
          static_cast<std::uint64_t>(rate_ * std::chrono::duration<double>(now - base_).count());
      due = target > sent_ ? target - sent_ : 0;
      // More than a second behind means the peer reads slower than the rate: the backlog is
      // forgotten rather than sent in one burst later.
      const auto second = static_cast<std::uint64_t>(std::max(1.0, rate_));
      if (due > second) {
        // At 1000 a second with a target of 5000 and 1000 sent, 4000 are due. `sent_` jumps to
        // 4000 and `due` shrinks to 1000, so the count still meets the target once they are out.
        sent_ = target - second;
        due = second;
      }
    }
    const auto wall = std::chrono::system_clock::now();
    // The size is tested before each message, so a batch can pass kBatchBytes by the last message
    // and a garbage frame with it. Pongs and pings already in `out` count towards the limit.
    while (due > 0 && out.size() < kBatchBytes) {
      // Garbage is an extra frame ahead of the real message. It uses no sequence number and is not
      // counted as due, sent or reported.
      if (faults_.corrupt_next()) {
        scratch_.clear();
        faults_.garbage(scratch_);
        append_frame(out, Opcode::Binary, scratch_);
      }
      // A skip of 3 after sequence number 7 gives 11, which the client sees as a gap. The market
      // itself loses no event by it.
      seq_ += 1 + faults_.seq_skip();
      scratch_.clear();
      encode_event(scratch_, seq_, market_.symbol(), market_.next(wall));
      append_frame(out, Opcode::Binary, scratch_);
      --due;
      ++sent_;
      ++messages_;
    }
    // Either there is no rate or the batch filled up with messages still due, so the next call
    // should follow straight after the write.
    if (rate_ <= 0 || due > 0) return now;
    // The moment the next message falls due: with 250 sent at 1000 a second, 251 ms after `base_`.
    return base_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(sent_ + 1) / rate_));
  }

  void resume(Clock::time_point now) override {
    // Both have to be reset together. A new `base_` with the old `sent_` would put the target far
    // below what was sent, and the stream would stay silent until it caught up. `seq_` runs on, so
    // a resume leaves no gap in the numbering.
    base_ = now;
    sent_ = 0;
  }

 private:
  Market market_;
  FaultInjector faults_;
  double rate_;
  std::uint64_t& messages_;
  std::string scratch_;
  std::uint64_t seq_ = 0;
  Clock::time_point base_{};
  std::uint64_t sent_ = 0;  // messages sent since `base_`
};

// A recording instead of the market, played to each connection from the start.
class ReplayFeed final : public Feed {
 public:
  ReplayFeed(Session& s, const CommonOptions& common)
      : cursor_(common, s.peer), messages_(s.messages) {}

  Clock::time_point fill(Clock::time_point now, std::string& out) override {
    while (const auto* envelope = cursor_.due(now)) {
      // The envelope has not been marked as sent yet, so a full batch leaves it for the next call.
      if (out.size() >= kBatchBytes) return now;
      append_frame(out, Opcode::Binary, *envelope);
      cursor_.sent();
      ++messages_;
    }
    // With nothing further due, a time far ahead stands for "no wish"; write_loop wakes much
    // sooner anyway for its poll and its pings.
    return cursor_.next_due().value_or(now + std::chrono::hours(24));
  }

  void resume(Clock::time_point now) override { cursor_.resume(now); }

 private:
  ReplayCursor cursor_;
  std::uint64_t& messages_;
};

// The text is built once from the symbol and repeated unchanged. A broken message goes out ahead
// of the proper one, not in its place, and is not counted.
class BandFeed final : public Feed {
 public:
  BandFeed(Session& s, const CommonOptions& common)
      : text_(luld_text(luld_bands(s.symbol))),
        every_(std::chrono::duration_cast<Clock::duration>(common.luld_every)),
        faults_(common.faults, common.seed ^ (s.id << 32)),
        messages_(s.messages) {}

  Clock::time_point fill(Clock::time_point now, std::string& out) override {
    if (now >= next_) {
      // A band message cut short: still text, no longer JSON.
      if (faults_.corrupt_next()) append_frame(out, Opcode::Text, R"({"type":"Luld","data":{)");
      append_frame(out, Opcode::Text, text_);
      ++messages_;
      // Counted from `now`, not from the old `next_`, so a late call is not followed by a burst.
      // With a period of 5 s, a message sent at 5.1 s puts the next at 10.1 s.
      next_ = now + every_;
    }
    return next_;
  }
  void resume(Clock::time_point now) override { next_ = now; }

 private:
  std::string text_;
  Clock::duration every_;
  FaultInjector faults_;
  std::uint64_t& messages_;
  Clock::time_point next_{};
};

template <class Stream>
void close_socket(Stream& stream) {
  error_code ec;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

template <class Stream>
Task<bool> write_out(Stream& stream, Session& s, std::string& out) {
  if (out.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
  out.clear();
  if (ec) {
    logging::debug(kTarget, "{}: write failed: {}", s.peer, ec.message());
    s.peer_gone = true;
    co_return false;
  }
  co_return true;
}

Task<void> sleep_until(Session& s, Clock::time_point when) {
  // A poke that came while the writer was busy ends the sleep before it starts.
  if (std::exchange(s.poked, false)) co_return;
  s.wake.expires_at(when);
  co_await s.wake.async_wait(use_tuple);
  // The caller looks at the session again right after this, so a poke that arrived during the wait
  // is already served. Left set, it would cut the next sleep short for nothing.
  s.poked = false;
}

template <class Stream>
Task<void> write_loop(Stream& stream, Session& s, const CommonOptions& common,
                      const Lifetime& lifetime) {
  while (s.symbol.empty() && !s.peer_gone && !lifetime.stopping()) {
    // Moved into a local string because the reader may append to `s.control` during the write,
    // which could reallocate the buffer being sent. The clear gives the moved-from string a known
    // state.
    std::string pending = std::move(s.control);  // pongs may come before the subscription
    s.control.clear();
    if (!co_await write_out(stream, s, pending)) break;
    co_await sleep_until(s, Clock::now() + kPoll);
  }

  std::string out;
  // The extra room is for the messages that carry a batch past kBatchBytes, so that it seldom has
  // to reallocate.
  out.reserve(kBatchBytes + 4096);
  // The clock starts at the subscription, not at the connection, so drops, stalls and the final
  // message rate are all measured from here.
  const auto start = Clock::now();
  // Stays null when the peer left or shutdown came before a subscription. The streaming loop is
  // then skipped and the goodbye follows directly.
  std::unique_ptr<Feed> feed;
  if (!s.symbol.empty() && !s.peer_gone) {
    if (s.path == kL2Path && common.replay) {
      feed = std::make_unique<ReplayFeed>(s, common);
      feed->resume(start);
    } else if (s.path == kL2Path) {
      auto depth = std::make_unique<DepthFeed>(s, common);
      depth->open(out, start);
      append_frame(out, Opcode::Text, status_text(s.symbol));
      feed = std::move(depth);
    } else {
      feed = std::make_unique<BandFeed>(s, common);
      feed->resume(start);
    }
  }
  const auto ping_every = std::chrono::duration_cast<Clock::duration>(common.ping_every);
  auto next_ping = start + ping_every;
  bool stalled = false;
  std::optional<CloseReason> our_close;

  // Each round writes what the last one collected, checks for reasons to stop, and then collects
  // again. Writing first sends the opening messages before any fault applies.
  while (feed) {
    if (!co_await write_out(stream, s, out)) break;
    if (s.peer_gone) break;
    if (lifetime.stopping()) {
      our_close = kShuttingDown;
      break;
    }
    const auto now = Clock::now();
    const Seconds age = now - start;
    if (drop_due(common.faults, age)) {
      logging::info(kTarget, "dropping {} after {:.1f}s", s.peer, age.count());
      our_close = kSimulatedDrop;
      break;
    }
    if (const auto end = stall_end(common.faults, age)) {
      if (!stalled) {
        logging::info(kTarget, "stalling {} for {:.1f}s", s.peer, (*end - age).count());
        stalled = true;
      }
      // `end` is in seconds since `start`, like `age`. An endless stall is infinite and cannot be
      // converted to clock ticks, so it turns into one poll interval after another. A finite one
      // is polled as well, to notice shutdown and a scheduled drop.
      const auto until = std::isinf(end->count())
                             ? now + kPoll
                             : start + std::chrono::duration_cast<Clock::duration>(*end);
      co_await sleep_until(s, std::min(until, now + kPoll));
      // Skips the rest of the round, so pongs stay in `s.control` during a stall and go out when
      // it ends.
      continue;
    }
    if (stalled) {
      stalled = false;
      feed->resume(now);
      // Without this a ping that fell due during the stall would go out the moment it ended.
      next_ping = now + ping_every;
    }
    // Control frames go in ahead of the new batch, so a pong waits for at most the write already
    // under way.
    out += s.control;
    s.control.clear();
    if (now >= next_ping) {
      append_frame(out, Opcode::Text, kPingText);
      next_ping = now + ping_every;
    }
    const auto wanted = feed->fill(now, out);
    // The cap is there because nothing pokes the writer on shutdown or for a scheduled fault. A
    // message due in 4 ms means a sleep of 4 ms; one due in 2 s means 100 ms and another look.
    if (out.empty()) co_await sleep_until(s, std::min(std::min(wanted, next_ping), now + kPoll));
  }

  if (s.peer_gone && s.peer_close_code) {
    // The peer said goodbye: answer in kind (a pending protocol-error close goes first).
    out += s.control;
    if (s.control.empty()) append_close_frame(out, *s.peer_close_code, "");
    co_await write_out(stream, s, out);
  } else if (s.peer_gone && !s.control.empty()) {
    // The stream ended without a close frame from the peer. `control` holds the 1002 close after a
    // protocol error, or pongs that were still waiting when the connection broke.
    co_await write_out(stream, s, s.control);
  } else if (our_close || (!s.peer_gone && lifetime.stopping())) {
    // Unset when shutdown came during the wait for a subscription, since the streaming loop that
    // picks a reason never ran.
    if (!our_close) our_close = kShuttingDown;
    out += s.control;
    append_close_frame(out, our_close->code, our_close->text);
    if (co_await write_out(stream, s, out)) {
      // The reader is still running and sets `peer_gone` when the answer arrives. Other pokes,
      // such as for a ping, also end the sleep, so the loop goes back to waiting for the same
      // deadline.
      const auto deadline = Clock::now() + kCloseGrace;
      while (!s.peer_gone && Clock::now() < deadline) co_await sleep_until(s, deadline);
    }
  }
  const Seconds lived = Clock::now() - start;
  logging::info(kTarget, "closed {} ({}): {} messages in {:.1f}s ({:.0f} msg/s)", s.peer,
                s.symbol.empty() ? "no subscription" : s.symbol, s.messages, lived.count(),
                lived.count() > 0 ? static_cast<double>(s.messages) / lived.count() : 0.0);
  close_socket(stream);
}

template <class Stream>
Task<void> refuse(Stream& stream, const http::request<http::string_body>& req, http::status status,
                  std::string_view text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "quillmere-sim");
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  // The result is not looked at, because the socket is closed next in either case.
  co_await http::async_write(stream, res, use_tuple);
  close_socket(stream);
}

template <class Stream>
Task<void> serve_http(Stream stream, std::shared_ptr<ServerState> server, std::string peer) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [read_ec, ignored] = co_await http::async_read(stream, buffer, req, use_tuple);
  if (read_ec) {
    logging::debug(kTarget, "{}: no request: {}", peer, read_ec.message());
    co_return;
  }
  // `target` and `path` are views into `req`, which lives as long as this coroutine; the session
  // gets its own copy of the path.
  const std::string_view target(req.target().data(), req.target().size());
  const auto path = target.substr(0, target.find('?'));
  if (path != kL2Path && path != kLuldPath) {
    logging::warn(kTarget, "{}: no such path {}", peer, path);
    co_await refuse(stream, req, http::status::not_found, "not found");
    co_return;
  }
  // With no key configured the check is skipped. A request without the parameter gives nullopt,
  // which never equals a key, so it is refused like a wrong one.
  if (const auto& key = server->common.api_key; key && query_value(target, "api_key") != *key) {
    logging::warn(kTarget, "{}: refused {} without the right api_key", peer, path);
    co_await refuse(stream, req, http::status::unauthorized, "invalid api key");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await refuse(stream, req, http::status::upgrade_required, "this is a WebSocket endpoint");
    co_return;
  }

  websocket::stream<Stream> ws(std::move(stream));
  // The session frames by hand after the handshake, so no extension may be negotiated.
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  ws.set_option(no_compression);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quillmere-sim"); }));
  auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
  if (accept_ec) {
    logging::warn(kTarget, "{}: handshake failed: {}", peer, accept_ec.message());
    co_return;
  }
  // From here the session frames by hand on the layer below Beast's WebSocket stream.
  auto& raw = ws.next_layer();
  // The handshake deadline would otherwise still apply and end the session's reads and writes once
  // the 10 s were over.
  beast::get_lowest_layer(raw).expires_never();
  const auto executor = co_await asio::this_coro::executor;
  Session session(executor, std::move(peer), std::string(path),
                  server->lifetime.next_connection_id());
  logging::info(kTarget, "{} connected to {}", session.peer, session.path);
  // The HTTP read may have taken in bytes beyond the request. They are the client's first frames
  // and will not come from the socket again, so the reader starts with them.
  const auto leftover = beast::buffers_to_string(buffer.data());
  // Waits for both coroutines: the reader returning does not cancel the writer, which still has
  // its goodbye to send. `ws` and `session` live in this frame and so outlast both.
  co_await (read_loop(raw, session, leftover) &&
            write_loop(raw, session, server->common, server->lifetime));
}

Task<void> serve(std::shared_ptr<ServerState> server, tcp::socket socket) {
  // Lives as long as the coroutine, so it is released on each way out, failed handshakes and
  // refusals included.
  const Lifetime::Guard guard(server->lifetime);
  error_code ec;
  // Fails if the peer has already disconnected. The connection carries on under a placeholder
  // name, and the next read reports the trouble.
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("unknown peer") : endpoint_text(remote);
  // Batches are already put together by hand, so holding back small packets would gain nothing and
  // could delay a lone pong or ping.
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream tcp_stream(std::move(socket));
  if (!server->tls) {
    co_await serve_http(std::move(tcp_stream), server, std::move(peer));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *server->tls);
  beast::get_lowest_layer(tls_stream).expires_after(kHandshakeTimeout);
  auto [handshake_ec] = co_await tls_stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (handshake_ec) {
    logging::warn(kTarget, "{}: TLS handshake failed: {}", peer, handshake_ec.message());
    co_return;
  }
  co_await serve_http(std::move(tls_stream), server, std::move(peer));
}

class WsServer final : public SimServer {
 public:
  void add_options(CLI::App& app) override {
    auto* group = app.add_option_group("WebSocket relay and band service");
    group->add_option("--port", options_.port, "TCP port of both WebSocket paths (0 = any free)")
        ->capture_default_str();
    group->add_option("--tls-cert", options_.tls_cert, "PEM certificate chain: serve wss://")
        ->check(CLI::ExistingFile);
    group->add_option("--tls-key", options_.tls_key, "PEM private key of --tls-cert")
        ->check(CLI::ExistingFile);
    group->add_flag("--no-ws", options_.disabled, "Do not serve WebSocket");
  }

  bool enabled() const override { return !options_.disabled; }

  // Has to run before listening() and stop(), which use the `server_` created here. A missing half
  // of the TLS pair or an unreadable file throws before the port is opened.
  void start(asio::io_context& ioc, const CommonOptions& common, Lifetime& lifetime) override {
    server_ = std::make_shared<ServerState>(ioc, common, lifetime);
    if (options_.tls_cert.empty() != options_.tls_key.empty()) {
      throw std::runtime_error("--tls-cert and --tls-key go together");
    }
    if (!options_.tls_cert.empty()) {
      auto& tls = server_->tls.emplace(ssl::context::tls_server);
      tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3);
      try {
        tls.use_certificate_chain_file(options_.tls_cert);
        tls.use_private_key_file(options_.tls_key, ssl::context::pem);
      } catch (const boost::system::system_error& e) {
        throw std::runtime_error(
            fmt::format("cannot load the TLS certificate or key: {}", e.what()));
      }
    }
    auto& acceptor = server_->acceptor;
    // The endpoint is kept because with port 0 the options do not tell which port was chosen; the
    // log line and listening() report this one.
    bound_ = listen_on(acceptor, tcp::endpoint(host_address(common.host), options_.port));
    asio::co_spawn(acceptor.get_executor(), accept_loop(server_, serve, kTarget),
                   [](std::exception_ptr e) { log_failure(kTarget, "accept loop", e); });
    logging::info(kTarget, "serving {} and {} on {}{}", kL2Path, kLuldPath, endpoint_text(bound_),
                  server_->tls ? " with TLS" : "");
  }

  std::string listening() const override {
    return fmt::format("listening on {}://{} ({}, {})", server_->tls ? "wss" : "ws",
                       endpoint_text(bound_), kL2Path, kLuldPath);
  }

  void stop() override {
    // Posted to the acceptor's strand because the accept loop uses the acceptor there and it must
    // not be touched from two threads at once. The captured pointer keeps the state alive until
    // the handler has run. Open sessions are not closed here; they end when their writers see
    // `lifetime.stopping()`.
    asio::post(server_->acceptor.get_executor(), [server = server_] {
      error_code ec;
      server->acceptor.close(ec);
    });
  }

 private:
  WsOptions options_;
  std::shared_ptr<ServerState> server_;
  tcp::endpoint bound_;
};

}  // namespace

std::unique_ptr<SimServer> make_ws_server() {
  return std::make_unique<WsServer>();
}

}  // namespace quillmere::sim
