// What one connection of the TWS gateway holds, shared by the three parts that work on it:
// tws_gateway.cpp (the server and the connection's reader and writer coroutines),
// tws_requests.cpp (what the gateway answers to each request) and tws_fanout.cpp (the market's
// events as each subscriber hears them).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "market.hpp"
#include "sim_server.hpp"
#include "tws_wire.hpp"

namespace quillmere::sim::tws_gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kTarget = "quillmere_sim::tws_gateway";
constexpr int kFirstOrderId = 1;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct TwsOptions {
  std::uint16_t port = 30401;
  bool disabled = false;
  std::string rate_text = "40";
  std::optional<int> refuse_depth;
  std::optional<int> refuse_trades;
};

// Client ids are claimed across every connection of the gateway, whatever strand runs them.
class ClientIds {
 public:
  bool claim(int id) {
    const std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(int id) {
    const std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<int> ids_;
};

struct ServerState {
  ServerState(asio::io_context& ioc, const CommonOptions& c, Lifetime& l, const TwsOptions& o,
              double r)
      : executor(ioc.get_executor()),
        acceptor(asio::make_strand(ioc)),
        common(c),
        lifetime(l),
        options(o),
        rate(r) {}

  asio::io_context::executor_type executor;
  tcp::acceptor acceptor;
  const CommonOptions& common;
  Lifetime& lifetime;
  TwsOptions options;
  double rate;  // market events per second per subscribed symbol; 0 = as fast as possible
  ClientIds client_ids;
};

// Spreads a symbol's events evenly over time; a backlog of more than a second (a slow reader)
// is forgotten rather than sent in one burst later.
class Pacer {
 public:
  explicit Pacer(double rate) : rate_(rate) {}

  void restart(Clock::time_point now) {
    base_ = now;
    sent_ = 0;
  }

  std::uint64_t due(Clock::time_point now) {
    if (rate_ <= 0) return std::numeric_limits<std::uint64_t>::max();
    const auto target =
        static_cast<std::uint64_t>(rate_ * std::chrono::duration<double>(now - base_).count());
    const auto second = static_cast<std::uint64_t>(std::max(1.0, rate_));
    if (target > sent_ + second) sent_ = target - second;
    return target > sent_ ? target - sent_ : 0;
  }

  void sent(std::uint64_t n) { sent_ += n; }

  Clock::time_point next(Clock::time_point now) const {
    if (rate_ <= 0) return now;
    return base_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(sent_ + 1) / rate_));
  }

 private:
  double rate_;
  Clock::time_point base_{};
  std::uint64_t sent_ = 0;
};

struct DepthSubscription {
  int req_id = 0;
  bool smart_depth = true;
};
struct TradeSubscription {
  int req_id = 0;
  int tick_type = tws::kTickByTickAllLast;
};
struct QuoteSubscription {
  int req_id = 0;
  bool rt_volume = false;
};

struct LastTrade {
  double price = 0.0;
  std::int64_t size = 0;
  std::int64_t epoch_ms = 0;
};

struct TopOfBook {
  std::int64_t ticks = -1;
  std::int64_t size = -1;
  bool operator==(const TopOfBook&) const = default;
};

// One symbol a connection subscribed to: its own market, and everyone listening to it.
struct Instrument {
  Instrument(std::string symbol, std::uint64_t seed, double rate)
      : market(std::move(symbol), seed), pacer(rate) {}

  bool idle() const { return depth.empty() && trades.empty() && quotes.empty(); }

  Market market;
  Pacer pacer;
  std::vector<DepthSubscription> depth;
  std::vector<TradeSubscription> trades;
  std::vector<QuoteSubscription> quotes;
  std::optional<LastTrade> last_trade;
  TopOfBook shown_bid;  // the top of book the quote subscribers last heard
  TopOfBook shown_ask;
};

enum class Stage { Hello, AwaitingStart, Ready, Refused };

// Everything the two coroutines of one connection share. Both run on the connection's strand,
// so nothing here needs a lock.
struct Session {
  Session(asio::any_io_executor ex, std::string p, std::uint64_t number, ServerState& s)
      : wake(std::move(ex)), peer(std::move(p)), id(number), server(s) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { release_client_id(); }

  // Frees the client id for the next connection; the first call does it, later ones nothing.
  void release_client_id() {
    if (client_id) server.client_ids.release(*client_id);
    client_id.reset();
  }

  void poke() {
    poked = true;
    wake.cancel();
  }

  asio::steady_timer wake;  // the writer sleeps on it; the reader cancels it to wake the writer
  std::string peer;
  std::uint64_t id;
  ServerState& server;
  Stage stage = Stage::Hello;
  int version = 0;
  std::optional<int> client_id;  // held while the connection lives
  bool peer_gone = false;
  std::optional<Clock::time_point> close_at;  // the writer closes the socket then
  std::string control;  // frames the reader wants sent, in order, ahead of any market data
  std::map<std::string, Instrument, std::less<>> instruments;
  int next_order_id = kFirstOrderId;
  std::uint64_t messages = 0;
  bool poked = false;
};

tws::DepthSide wire_side(Side side);
TopOfBook top_of_book(const Market& market, Side side);
// Hands one market event to every subscriber of the symbol; returns the frames written.
std::uint64_t dispatch(Instrument& in, const MarketEvent& event, WallClock::time_point wall,
                       std::string& out);

// Takes what it can from `buffer`; false when the connection has to go.
bool consume(Session& s, std::string& buffer);

}  // namespace quillmere::sim::tws_gateway
