// The relay's depth stream over QUIC (ALPN "corvane-l2"), on one UDP port.
//
// A client authenticates and subscribes with two lines on a bidirectional stream; from then on
// every message of the synthetic market goes out either as one DATAGRAM frame or on a
// unidirectional stream of its own (a 4-byte big-endian length, then the envelope), in the
// proportion --quic-datagrams sets. The snapshot and the company go on streams: they are large
// and a client cannot do without them. All connections share one strand.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "core/logging.hpp"
#include "envelopes.hpp"
#include "market.hpp"
#include "quic_listener.hpp"
#include "replay_cursor.hpp"
#include "sim_net.hpp"
#include "sim_server.hpp"

namespace quillmere::sim {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "quillmere_sim::quic_server";
constexpr std::string_view kAlpn = "corvane-l2";
// Messages kept queued ahead of QUIC at most; what QUIC cannot send yet waits in the market.
constexpr std::size_t kQueueAhead = 256;
// How often a connection looks at the shutdown flag and the fault schedule when idle.
constexpr auto kPoll = std::chrono::milliseconds(100);
// A refused client gets this long to read the refusal before the connection goes.
constexpr auto kRefusalGrace = std::chrono::seconds(2);
constexpr std::size_t kMaxLine = 4096;

constexpr std::uint64_t kCloseNoError = 0;
constexpr std::uint64_t kCloseRefused = 1;

struct QuicOptions {
  std::uint16_t port = 4433;
  std::string cert;
  std::string key;
  double datagram_share = 0.5;
};

// The most significant byte goes first on any host, because the shifts work on the value and not
// on its layout in memory. A length of 300 (0x12C) becomes 00 00 01 2C.
void append_be32(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The key of an auth line {"action":"auth","api_key":K}, or nothing for any other line.
std::optional<std::string> parse_auth(std::string_view line) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so bad JSON takes the same exit as a bare number or an array.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto action = json.find("action");
  const auto key = json.find("api_key");
  // The end() tests come before the dereferences they protect, and is_string() keeps
  // get<std::string>() below from throwing on a key such as 42.
  if (action == json.end() || *action != "auth" || key == json.end() || !key->is_string()) {
    return std::nullopt;
  }
  return key->get<std::string>();
}

std::string error_line(std::string_view message) {
  return nlohmann::json{{"status", "error"}, {"message", message}}.dump() + "\n";
}

// One client, from its handshake to its close.
struct Client {
  // Taking an id here, before any subscription, means a client that is later refused still uses up
  // a number. Since the ids seed the random generators in subscribe(), such a client shifts the
  // seeds of those after it.
  Client(std::weak_ptr<QuicConnection> c, Lifetime& lifetime, std::string p)
      : connection(std::move(c)),
        guard(lifetime),
        peer(std::move(p)),
        id(lifetime.next_connection_id()) {}

  // Stages move forward only: Auth to Subscribe on a good key, Subscribe to Streaming on a symbol,
  // and either of the first two to Refused. Streaming and Refused are left only by the connection
  // closing.
  enum class Stage { Auth, Subscribe, Streaming, Refused };

  // Weak, so an entry in the map does not keep its connection alive; stop() has to lock it before
  // use.
  std::weak_ptr<QuicConnection> connection;
  // Counts this client as open for as long as the entry exists. It can be neither copied nor
  // moved, so a Client has to be built in place in the map.
  Lifetime::Guard guard;
  std::string peer;
  std::uint64_t id;
  Stage stage = Stage::Auth;
  // Kept between on_control() calls, because a line may arrive in several pieces.
  std::string line;  // the control line being read
  Clock::time_point refused_at{};

  std::string symbol;
  // The optionals from here to `mix` are empty until subscribe() fills them, so they may be
  // dereferenced only in the Streaming stage.
  std::optional<Market> market;
  std::optional<FaultInjector> faults;
  std::optional<Rng> mix;
  std::uint64_t seq = 0;
  // The zero of the fault schedule. It stays fixed after the subscription, while `base` moves on
  // after a stall.
  Clock::time_point start{};
  Clock::time_point base{};  // rate accounting restarts here after a stall
  std::uint64_t sent = 0;    // messages since `base`
  bool stalled = false;
  std::uint64_t datagrams = 0;
  std::uint64_t streams = 0;
  // An encoding buffer reused from message to message to save allocations; its users clear it
  // before writing.
  std::string scratch;

  std::optional<ReplayCursor> replay;  // when serving a recording
};

class QuicRelay final : public SimServer, public QuicHandler {
 public:
  void add_options(CLI::App& app) override {
    auto* group = app.add_option_group("QUIC relay");
    group->add_option("--quic-port", options_.port, "UDP port of the QUIC relay (0 = any free)")
        ->capture_default_str();
    group
        ->add_option("--quic-cert", options_.cert,
                     "PEM certificate chain of the QUIC relay; the relay runs only with one")
        ->check(CLI::ExistingFile);
    group->add_option("--quic-key", options_.key, "PEM private key of --quic-cert")
        ->check(CLI::ExistingFile);
    group
        ->add_option("--quic-datagrams", options_.datagram_share,
                     "Share of messages sent as datagrams; the rest go on streams")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1.0));
  }

  // Either option alone enables the server, so that half a pair reaches start() and is reported
  // there instead of leaving the relay silently off.
  bool enabled() const override { return !options_.cert.empty() || !options_.key.empty(); }

  void start(asio::io_context& ioc, const CommonOptions& common, Lifetime& lifetime) override {
    if (options_.cert.empty() || options_.key.empty()) {
      throw std::runtime_error("--quic-cert and --quic-key go together");
    }
    common_ = &common;
    lifetime_ = &lifetime;
    const auto address = host_address(common.host);
    QuicListenerOptions listen;
    listen.cert_file = options_.cert;
    listen.key_file = options_.key;
    listen.alpn = std::string(kAlpn);
    listen.bind = udp::endpoint(address, options_.port);
    strand_ = asio::make_strand(ioc);
    listener_.emplace(strand_, std::move(listen), *this);
    // The listener is started on the strand that also serves its callbacks. The post returns at
    // once, so the lines that follow may run before start() does.
    asio::post(strand_, [this] { listener_->start(); });
    logging::info(kTarget, "serving the relay over QUIC on {}, {:.0f}% datagrams",
                  endpoint_text(listener_->local_endpoint()), options_.datagram_share * 100);
  }

  std::string listening() const override {
    // The endpoint is read from the listener and not from the options, so --quic-port 0 shows the
    // port really in use. start() must have run first, since listener_ is empty until then.
    return fmt::format("listening on quic://{} (ALPN {})",
                       endpoint_text(listener_->local_endpoint()), kAlpn);
  }

  void stop() override {
    // Posted because clients_ belongs to the strand while stop() may be called from outside it. It
    // also needs a prior start(), which sets strand_.
    asio::post(strand_, [this] {
      // Polite closes first, then the socket. Closing a connection can end its client and take
      // it out of `clients_`, so the connections are gathered before any is closed.
      std::vector<std::shared_ptr<QuicConnection>> open;
      for (auto& [key, client] : clients_) {
        if (auto c = client.connection.lock()) open.push_back(std::move(c));
      }
      for (auto& c : open) {
        // The close is flushed at once, while the listener still has its socket; after
        // listener_->stop() it could no longer be counted on to go out.
        c->close(kCloseNoError, "server shutting down");
        c->flush();
      }
      listener_->stop();
    });
  }

  // --- QuicHandler ---

  void on_handshake(const std::shared_ptr<QuicConnection>& c) override {
    // The entry is keyed by the connection's address, which is how the later callbacks find it
    // again; they receive only a reference.
    auto& client =
        clients_.try_emplace(c.get(), c, *lifetime_, endpoint_text(c->remote())).first->second;
    logging::info(kTarget, "{} connected", client.peer);
    // Starts the polling: on_writable() renews this wake-up on each call, so an idle client still
    // notices shutdown, the end of its grace period and scheduled faults.
    c->wake_at(Clock::now() + kPoll);
  }

  void on_handshake_failed(QuicConnection& c) override {
    logging::warn(kTarget, "{}: TLS handshake failed", endpoint_text(c.remote()));
  }

  void on_control(QuicConnection& c, std::string_view bytes) override {
    auto* client = find(c);
    if (client == nullptr) return;
    // One chunk may hold part of a line or both lines at once. The stage is tested again for each
    // byte because on_line() can change it halfway through the chunk.
    for (const char ch : bytes) {
      if (client->stage == Client::Stage::Streaming || client->stage == Client::Stage::Refused) {
        return;  // nothing more is read after the subscription
      }
      if (ch != '\n') {
        client->line.push_back(ch);
        // The newline is not counted: a line of 4096 bytes passes and the 4097th byte gets the
        // client refused, which bounds what an unfinished line can hold in memory.
        if (client->line.size() > kMaxLine) {
          refuse(c, *client, "line too long");
          return;
        }
        continue;
      }
      // The exchange empties the buffer before the line is handled, so the next byte starts a
      // fresh line whatever on_line() does.
      on_line(c, *client, std::exchange(client->line, {}));
    }
  }

  void on_closed(QuicConnection& c, const QuicPeerClose* peer) override {
    auto it = clients_.find(&c);
    if (it == clients_.end()) return;
    auto& client = it->second;
    // Meaningful only for a client that subscribed, as `start` is unset before that; the other
    // branch below does not use it.
    const std::chrono::duration<double> lived = Clock::now() - client.start;
    const auto messages = client.datagrams + client.streams;
    const std::string how =
        peer == nullptr ? std::string()
                        : fmt::format(", client closed with {} {}{}",
                                      peer->application ? "application code" : "transport code",
                                      peer->code, peer->reason.empty() ? "" : " " + peer->reason);
    if (client.stage == Client::Stage::Streaming) {
      logging::info(kTarget,
                    "closed {} ({}): {} messages ({} datagrams, {} streams) in {:.1f}s ({:.0f} "
                    "msg/s){}",
                    client.peer, client.symbol, messages, client.datagrams, client.streams,
                    lived.count(),
                    lived.count() > 0 ? static_cast<double>(messages) / lived.count() : 0.0, how);
    } else {
      logging::info(kTarget, "closed {} (no subscription){}", client.peer, how);
    }
    // Last, because `client` refers into this entry. Erasing it also destroys the guard and so
    // lowers the count of open connections.
    clients_.erase(it);
  }

  void on_writable(QuicConnection& c) override {
    auto* client = find(c);
    if (client == nullptr) return;
    const auto now = Clock::now();
    // Renewed before any of the early returns below, so that none of them leaves the connection
    // without a wake-up.
    c.wake_at(now + kPoll);
    if (lifetime_->stopping()) {
      c.close(kCloseNoError, "server shutting down");
      return;
    }
    if (client->stage == Client::Stage::Refused) {
      if (now - client->refused_at >= kRefusalGrace) c.close(kCloseRefused, "refused");
      return;
    }
    if (client->stage != Client::Stage::Streaming) return;

    const auto& faults = common_->faults;
    const Seconds age = now - client->start;
    if (drop_due(faults, age)) {
      logging::info(kTarget, "dropping {} after {:.1f}s", client->peer, age.count());
      c.close(kCloseNoError, "simulated drop");
      return;
    }
    // The end is measured from `start`, like `age`, so their difference is the time left to stall.
    // Returning here holds back market and recording alike.
    if (const auto end = stall_end(faults, age)) {
      if (!client->stalled) {
        logging::info(kTarget, "stalling {} for {:.1f}s", client->peer, (*end - age).count());
        client->stalled = true;
      }
      // An endless stall has no finite time to convert to the clock's integer ticks; the regular
      // poll goes on serving the connection.
      if (!std::isinf(end->count())) {
        c.wake_at(client->start + std::chrono::duration_cast<Clock::duration>(*end));
      }
      return;
    }
    // First call after a stall. Counting restarts from now, so the messages missed meanwhile are
    // not owed: at 200 per second, a 3 s stall would otherwise leave 600 due.
    if (client->stalled) {
      client->stalled = false;
      client->base = now;
      client->sent = 0;
      if (client->replay) client->replay->resume(now);
    }

    if (common_->replay) {
      pump_replay(c, *client, now);
      return;
    }

    const double rate = common_->rate;
    // Stays at the maximum when the rate is 0, so only the queue limit below ends the loop.
    std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
    if (rate > 0) {
      // The total owed since `base`, not a step since the last call, so late wake-ups and rounding
      // do not add up to drift. At 200 per second, 1.5 s after `base`, the target is 300; with 290
      // sent, 10 are due.
      const auto target = static_cast<std::uint64_t>(
          rate * std::chrono::duration<double>(now - client->base).count());
      due = target > client->sent ? target - client->sent : 0;
      // More than a second behind: the client reads slower than the rate, and the backlog is
      // forgotten rather than sent in one burst later.
      const auto second = static_cast<std::uint64_t>(std::max(1.0, rate));
      if (due > second) {
        // With rate 200, target 600 and 100 sent, 500 are due: `sent` jumps to 400 and 200 remain.
        // Sending those brings `sent` back to the target.
        client->sent = target - second;
        due = second;
      }
    }
    const auto wall = std::chrono::system_clock::now();
    while (due > 0 && c.queued() < kQueueAhead) {
      // Garbage goes out in addition to the real message: it takes no sequence number and does not
      // count towards the rate, though send() includes it in the closing totals.
      if (client->faults->corrupt_next()) {
        client->scratch.clear();
        client->faults->garbage(client->scratch);
        send(c, *client, client->scratch, false);
      }
      // A skip leaves a gap for the client to detect: after 10, a skip of 2 makes the next number
      // 13. With no skip the numbers are consecutive.
      client->seq += 1 + client->faults->seq_skip();
      client->scratch.clear();
      encode_event(client->scratch, client->seq, client->symbol, client->market->next(wall));
      send(c, *client, client->scratch, false);
      --due;
      ++client->sent;
    }
    if (rate > 0) {
      // The moment the next message falls due, again reckoned from `base`: with 300 sent at 200
      // per second, 301 / 200 = 1.505 s after it.
      c.wake_at(client->base +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(client->sent + 1) / rate)));
    }
  }

 private:
  // Sends the recording's messages that are due and asks to be woken for the next one.
  void pump_replay(QuicConnection& c, Client& client, Clock::time_point now) {
    while (c.queued() < kQueueAhead) {
      const auto* envelope = client.replay->due(now);
      if (envelope == nullptr) {
        if (const auto next = client.replay->next_due()) c.wake_at(*next);
        return;
      }
      // Send first, then sent(): due() keeps returning the same message until sent() releases it,
      // so without that call this loop would repeat it.
      send(c, client, *envelope, false);
      client.replay->sent();
    }
    // A full queue: on_writable comes again once it drains.
  }

  Client* find(QuicConnection& c) {
    auto it = clients_.find(&c);
    return it == clients_.end() ? nullptr : &it->second;
  }

  void on_line(QuicConnection& c, Client& client, const std::string& line) {
    if (client.stage == Client::Stage::Auth) {
      const auto key = parse_auth(line);
      if (!key) {
        refuse(c, client, "expected an auth line");
        return;
      }
      // Without a configured key any string is accepted, but the auth line itself is still
      // required.
      if (common_->api_key && *key != *common_->api_key) {
        logging::warn(kTarget, "{}: refused without the right api_key", client.peer);
        refuse(c, client, "invalid api key");
        return;
      }
      c.reply("{\"status\":\"ok\"}\n", false);
      client.stage = Client::Stage::Subscribe;
      return;
    }
    auto symbol = parse_subscribe(line);
    if (symbol.empty()) {
      refuse(c, client, "expected a subscribe line");
      return;
    }
    subscribe(c, client, std::move(symbol));
  }

  void refuse(QuicConnection& c, Client& client, std::string_view why) {
    logging::info(kTarget, "{}: {}", client.peer, why);
    c.reply(error_line(why), true);
    // From here on_control() ignores input and on_writable() closes the connection once the grace
    // period, counted from `refused_at`, is over.
    client.stage = Client::Stage::Refused;
    client.refused_at = Clock::now();
  }

  void subscribe(QuicConnection& c, Client& client, std::string symbol) {
    client.symbol = std::move(symbol);
    client.stage = Client::Stage::Streaming;
    logging::info(kTarget, "{} subscribed to {}", client.peer, client.symbol);
    const auto seed = common_->seed;
    // The id makes the seeds differ between connections while the same --seed and the same order
    // of connections repeat a run. Unsigned overflow wraps, which is harmless in a seed.
    client.market.emplace(client.symbol, seed + client.id * 0x9e3779b97f4a7c15ULL);
    client.faults.emplace(common_->faults, seed ^ (client.id << 32));
    client.mix.emplace(seed ^ (client.id << 16) ^ 0x5157u);
    client.start = client.base = Clock::now();
    // A recording brings its own messages and numbering, so no snapshot is sent. The generator
    // `mix` must be set before this return, because send() draws from it for replayed messages
    // too.
    if (common_->replay) {
      client.replay.emplace(*common_, client.peer);
      return;
    }

    client.scratch.clear();
    // The snapshot takes number 1 and the company 2, so the first market event is 3 when nothing
    // is skipped.
    encode_snapshot(client.scratch, ++client.seq, client.symbol, client.market->snapshot(Side::Bid),
                    client.market->snapshot(Side::Ask));
    send(c, client, client.scratch, true);
    client.scratch.clear();
    encode_contract_info(client.scratch, ++client.seq, client.symbol,
                         contract_details(client.symbol));
    send(c, client, client.scratch, true);
  }

  void send(QuicConnection& c, Client& client, const std::string& envelope, bool reliable) {
    // A reliable message returns false before the draw, so it neither uses up a random number nor
    // needs `mix`.
    if (!reliable && client.mix->chance(options_.datagram_share)) {
      c.send_datagram(envelope);
      ++client.datagrams;
      return;
    }
    std::string framed;
    framed.reserve(envelope.size() + 4);
    // The length covers the envelope alone, without these 4 bytes.
    append_be32(framed, envelope.size());
    framed += envelope;
    c.send_stream(std::move(framed));
    ++client.streams;
  }

  QuicOptions options_;
  const CommonOptions* common_ = nullptr;
  Lifetime* lifetime_ = nullptr;
  asio::any_io_executor strand_;
  std::optional<QuicListener> listener_;
  // Touched on the strand only, so it has no lock. Erasing an entry ends that client's state.
  std::unordered_map<const QuicConnection*, Client> clients_;
};

}  // namespace

std::unique_ptr<SimServer> make_quic_server() {
  return std::make_unique<QuicRelay>();
}

}  // namespace quillmere::sim
