/*
 * Opens the broker connection and turns the broker's streams into feed records on bounded
 * channels. Depth, trades and RT Volume each pair an outer loop, which goes from one connection of
 * the run to the next, with an inner coroutine that serves one connection until its stream ends.
 * The inner one returns false only when the channel's receiver is gone, and that ends the outer
 * loop as well; after true, which also covers a refused request, the outer loop waits for the next
 * connection. Company information is fetched once per connection instead of streamed. The
 * subscribe functions create the channel, log the first request and spawn the task.
 */
#include "broker/ibkr.hpp"

#include <atomic>
#include <limits>
#include <variant>

#include "broker/tws/messages.hpp"
#include "core/logging.hpp"
#include "core/wall_clock.hpp"
#include "model/finite.hpp"

namespace quillmere::ibkr {

namespace {

constexpr std::string_view kTarget = "quillmere::ibkr";
constexpr int kClientIdAttempts = 10;

// What the broker's client-id rejection looks like once rendered: the code itself, its message,
// or a server that hangs up during the handshake, which is what one does with an id it will
// not take when it does not bother to say so.
bool is_client_id_taken(std::string_view text) {
  return text.find("326") != std::string_view::npos ||
         text.find("already in use") != std::string_view::npos ||
         text.find("early eof") != std::string_view::npos;
}

// The run's next connection, or null once its connections have ended.
Task<Connection> next_connection(Connections& connections) {
  // A publisher that has gone away and a published null both come out as null, so callers have one
  // test for the end of the run.
  const bool changed = co_await connections.changed();
  if (!changed) co_return nullptr;
  co_return connections.value();
}

// One connection's depth subscription, from the request to the end of its stream. False when
// the consumer is gone, which ends the task rather than this connection only.
Task<bool> serve_depth(tws::Connection& connection, const std::string& symbol,
                       const tws::Contract& contract, std::int32_t rows, Sender<DepthItem>& out,
                       std::atomic<bool>& connected) {
  // The last argument is the smart_depth=true that the log lines report.
  auto placed = connection.req_market_depth(contract, rows, true);
  if (!placed) {
    logging::error(kTarget, "Failed to subscribe to market depth for {}: {}", symbol,
                   placed.error().text());
    // A refused request is not tried again on this connection. The flag goes down and the result
    // is still true, because the consumer is there and the next connection may take the request.
    connected.store(false);
    co_return true;
  }
  tws::Subscription subscription = std::move(*placed);
  logging::info(kTarget, "Market depth subscription active for {}", symbol);

  bool consumer_stays = true;
  for (;;) {
    tws::Item item = co_await subscription.next();
    // Stays empty for notices, errors and row types not handled here, so those send nothing and
    // the loop reads on. An error item does not end the stream; only EndOfStream or a lost
    // consumer does.
    std::optional<DepthUpdate> update;
    if (const auto* l2 = std::get_if<tws::DepthRowL2>(&item)) {
      update = convert_depth_l2(*l2);
    } else if (const auto* l1 = std::get_if<tws::DepthRow>(&item)) {
      update = convert_depth_l1(*l1);
    } else if (const auto* notice = std::get_if<tws::Notice>(&item)) {
      logging::warn(kTarget, "Depth notice for {}: {}", symbol, notice->message);
    } else if (const auto* error = std::get_if<tws::Error>(&item)) {
      logging::warn(kTarget, "Depth error for {}: {}", symbol, error->text());
    } else if (std::holds_alternative<tws::EndOfStream>(item)) {
      break;
    }
    if (update) {
      // Stamped before the send, which can suspend, so time spent waiting on the channel does not
      // shift the receive time.
      update->received_ns = wall_now_ns();
      DepthItem record = std::move(*update);
      const bool delivered = co_await out.send(std::move(record));
      if (!delivered) {
        logging::debug(kTarget, "Depth receiver dropped for {}", symbol);
        consumer_stays = false;
        break;
      }
    }
  }
  logging::warn(kTarget, "Market depth stream ended for {}", symbol);
  // Both ways out of the loop, end of stream and lost consumer, come through here, so the flag
  // never stays true after serving has stopped.
  connected.store(false);
  subscription.release();
  co_return consumer_stays;
}

// The parameters are taken by value because the spawned task outlives the subscribe call.
// serve_depth borrows them by reference, which holds since this frame stays suspended until it
// returns.
Task<void> depth_task(Connections connections, std::string symbol, tws::Contract contract,
                      std::int32_t rows, Sender<DepthItem> out, SharedAtomic<bool> connected) {
  Connection connection = connections.value();
  // A null connection, at the start or later, ends the task. `first` skips the reset, the log line
  // and the flag on the first pass, since subscribe_depth has already logged and created the flag
  // as true.
  for (bool first = true; connection; first = false) {
    if (!first) {
      // The rows of the connection that was lost describe a book nobody keeps any more.
      DepthItem reset = BookReset{};
      // Goes out on the same channel as the rows and before the new request is placed, so it comes
      // ahead of each row of the new connection.
      const bool delivered = co_await out.send(std::move(reset));
      if (!delivered) {
        logging::debug(kTarget, "Depth receiver dropped for {}", symbol);
        connected->store(false);
        co_return;
      }
      logging::info(kTarget, "Subscribing to market depth for {} ({} rows, smart_depth=true)",
                    symbol, rows);
      // Must come before serve_depth: that call clears the flag when the request is refused, and
      // setting it afterwards would hide the refusal.
      connected->store(true);
    }
    const bool consumer_stays =
        co_await serve_depth(*connection, symbol, contract, rows, out, *connected);
    // Lets go of the ended connection before the wait below; otherwise this task would keep the
    // old object alive until a new one is published.
    connection.reset();
    if (!consumer_stays) co_return;
    Connection next = co_await next_connection(connections);
    connection = std::move(next);
  }
}

// Follows the same pattern as serve_depth, but without a connected flag. Notices match no branch
// here and are passed over without a log line.
Task<bool> serve_trades(tws::Connection& connection, const std::string& symbol,
                        const tws::Contract& contract, Sender<TradeUpdate>& out) {
  auto placed = connection.req_tick_by_tick_all_last(contract);
  if (!placed) {
    logging::error(kTarget, "Failed to subscribe to trades for {}: {}", symbol,
                   placed.error().text());
    co_return true;
  }
  tws::Subscription subscription = std::move(*placed);
  logging::info(kTarget, "Trade tick subscription active for {}", symbol);

  bool consumer_stays = true;
  for (;;) {
    tws::Item item = co_await subscription.next();
    if (const auto* trade = std::get_if<tws::TickByTickLast>(&item)) {
      TradeUpdate record = convert_trade(*trade);
      // A trade without a finite price is dropped whole, while the RT Volume path keeps such a
      // record and clears the number.
      if (!has_finite_price(record)) continue;
      record.received_ns = wall_now_ns();
      const bool delivered = co_await out.send(std::move(record));
      if (!delivered) {
        logging::debug(kTarget, "Trade receiver dropped for {}", symbol);
        consumer_stays = false;
        break;
      }
    } else if (const auto* error = std::get_if<tws::Error>(&item)) {
      logging::warn(kTarget, "Trade tick error for {}: {}", symbol, error->text());
    } else if (std::holds_alternative<tws::EndOfStream>(item)) {
      break;
    }
  }
  logging::warn(kTarget, "Trade tick stream ended for {}", symbol);
  subscription.release();
  co_return consumer_stays;
}

// The same loop as depth_task without the reset: after a reconnect this channel simply carries on,
// and nothing in it marks the gap.
Task<void> trade_task(Connections connections, std::string symbol, tws::Contract contract,
                      Sender<TradeUpdate> out) {
  Connection connection = connections.value();
  for (bool first = true; connection; first = false) {
    if (!first) logging::info(kTarget, "Subscribing to tick-by-tick trades for {}", symbol);
    const bool consumer_stays = co_await serve_trades(*connection, symbol, contract, out);
    connection.reset();
    if (!consumer_stays) co_return;
    Connection next = co_await next_connection(connections);
    connection = std::move(next);
  }
}

// The two tick types that serve_rt_volume lets through: 8 is looked for among TickSize items, 48
// among TickString items.
constexpr int kVolumeTick = 8;
constexpr int kRtVolumeTick = 48;

// One subscription feeds two kinds of half-filled records. A volume tick of 1200 is sent as {1200,
// 0.0}, and a text tick with a VWAP of 10.5 as {0.0, 10.5}, so a zero field means that this tick
// did not carry the value.
Task<bool> serve_rt_volume(tws::Connection& connection, const std::string& symbol,
                           const tws::Contract& contract, Sender<RtVolumeUpdate>& out) {
  auto placed = connection.req_market_data(contract, "233");
  if (!placed) {
    logging::error(kTarget, "Failed to subscribe to RT Volume for {}: {}", symbol,
                   placed.error().text());
    co_return true;
  }
  tws::Subscription subscription = std::move(*placed);
  logging::info(kTarget, "RT Volume subscription active for {}", symbol);

  bool consumer_stays = true;
  for (;;) {
    tws::Item item = co_await subscription.next();
    if (const auto* size = std::get_if<tws::TickSize>(&item)) {
      // Market data brings other size ticks as well; they are skipped without ending the loop.
      if (size->tick_type != kVolumeTick) continue;
      // An unset Volume field arrives as NaN; the record then carries no number (0.0).
      RtVolumeUpdate record{size->size, 0.0};
      keep_finite(record);
      const bool delivered = co_await out.send(record);
      if (!delivered) {
        logging::debug(kTarget, "Volume receiver dropped for {}", symbol);
        consumer_stays = false;
        break;
      }
    } else if (const auto* text = std::get_if<tws::TickString>(&item)) {
      if (text->tick_type != kRtVolumeTick) continue;
      const auto vwap = parse_rtvolume_vwap(text->value);
      // Text from which no VWAP can be read sends nothing, rather than a record with both fields
      // zero.
      if (!vwap) continue;
      RtVolumeUpdate record{0.0, *vwap};
      keep_finite(record);
      const bool delivered = co_await out.send(record);
      if (!delivered) {
        logging::debug(kTarget, "RtVolume receiver dropped for {}", symbol);
        consumer_stays = false;
        break;
      }
    } else if (const auto* error = std::get_if<tws::Error>(&item)) {
      logging::warn(kTarget, "RT Volume tick error for {}: {}", symbol, error->text());
    } else if (std::holds_alternative<tws::EndOfStream>(item)) {
      break;
    }
  }
  logging::warn(kTarget, "RT Volume stream ended for {}", symbol);
  subscription.release();
  co_return consumer_stays;
}

// Nothing is sent between connections, as in trade_task; the first "Subscribing" line comes from
// subscribe_rtvolume and later ones from here.
Task<void> rt_volume_task(Connections connections, std::string symbol, tws::Contract contract,
                          Sender<RtVolumeUpdate> out) {
  Connection connection = connections.value();
  for (bool first = true; connection; first = false) {
    if (!first) logging::info(kTarget, "Subscribing to RT Volume for {}", symbol);
    const bool consumer_stays = co_await serve_rt_volume(*connection, symbol, contract, out);
    connection.reset();
    if (!consumer_stays) co_return;
    Connection next = co_await next_connection(connections);
    connection = std::move(next);
  }
}

}  // namespace

// Counts upward from `client_id`: with 7 the ids tried are 7 to 16, and the second attempt logs
// client_id=8 with "retry 2/10".
Task<tl::expected<Connection, tws::Error>> connect(Executor executor, std::string host,
                                                   std::uint16_t port, std::int32_t client_id,
                                                   SharedFramePace pace) {
  const std::string address = fmt::format("{}:{}", host, port);
  for (int attempt = 0; attempt < kClientIdAttempts; ++attempt) {
    // Cannot overflow: an attempt whose id is the largest 32-bit value returns below instead of
    // going on to another.
    const std::int32_t id = client_id + attempt;
    const std::string retry =
        attempt > 0 ? fmt::format(", retry {}/{}", attempt + 1, kClientIdAttempts) : std::string();
    logging::info(kTarget, "Connecting to IBKR at {} (client_id={}{})", address, id, retry);

    // Executor, host and pace are passed without being moved, because a later attempt needs them
    // again.
    auto connecting =
        tws::Connection::connect(executor, host, port, id, tws::ConnectionOptions{.pace = pace});
    auto result = co_await std::move(connecting);
    if (result) {
      if (attempt > 0) {
        logging::warn(kTarget, "Connected with alternate client_id={} (original {} was in use)", id,
                      client_id);
      } else {
        logging::info(kTarget, "Connected to IBKR at {}", address);
      }
      co_return std::move(*result);
    }

    // The largest id has no next one to try.
    const bool next_exists = id < std::numeric_limits<std::int32_t>::max();
    // On the tenth attempt this is false even for a taken id, so the caller receives the broker's
    // own last error.
    if (is_client_id_taken(result.error().text()) && attempt < kClientIdAttempts - 1 &&
        next_exists) {
      logging::warn(kTarget, "Client ID {} in use, trying {}", id, id + 1);
      continue;
    }
    co_return tl::unexpected(std::move(result.error()));
  }
  // Each pass above either returns or continues to a further attempt, so this is reached only if
  // kClientIdAttempts allows no attempt at all. It keeps the coroutine from ending without a
  // value.
  co_return tl::unexpected(tws::Error{0, "internal error: the client id attempts ran out"});
}

std::pair<Receiver<DepthItem>, SharedAtomic<bool>> subscribe_depth(Executor executor,
                                                                   Connections connections,
                                                                   std::string symbol,
                                                                   std::int32_t rows) {
  // The contract and the log line both read `symbol`, so they have to come before the spawn, which
  // moves it away.
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = channel<DepthItem>(kDepthCapacity);
  auto connected = std::make_shared<std::atomic<bool>>(true);
  logging::info(kTarget, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
                rows);
  // The task gets a copy of the `connected` pointer and the caller the original, so both see one
  // atomic flag.
  spawn(executor,
        depth_task(std::move(connections), std::move(symbol), std::move(contract), rows,
                   std::move(tx), connected),
        "ibkr depth");
  return {std::move(rx), std::move(connected)};
}

Receiver<TradeUpdate> subscribe_trades(Executor executor, Connections connections,
                                       std::string symbol) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = channel<TradeUpdate>(kTradesCapacity);
  logging::info(kTarget, "Subscribing to tick-by-tick trades for {}", symbol);
  spawn(executor,
        trade_task(std::move(connections), std::move(symbol), std::move(contract), std::move(tx)),
        "ibkr trades");
  // `rx` is a structured binding, which a plain return would not move from, so the move is written
  // out.
  return std::move(rx);
}

Receiver<RtVolumeUpdate> subscribe_rtvolume(Executor executor, Connections connections,
                                            std::string symbol) {
  auto contract = tws::stock_contract(symbol);
  auto [tx, rx] = channel<RtVolumeUpdate>(kRtVolumeCapacity);
  logging::info(kTarget, "Subscribing to RT Volume for {}", symbol);
  spawn(
      executor,
      rt_volume_task(std::move(connections), std::move(symbol), std::move(contract), std::move(tx)),
      "ibkr rt volume");
  return std::move(rx);
}

// Holds its own reference to the connection, which keeps it alive while the request is awaited.
Task<CompanyItem> fetch_company_info(Connection connection, std::string symbol) {
  auto request = connection->contract_details(tws::stock_contract(symbol));
  auto details = co_await std::move(request);
  if (!details) {
    logging::warn(kTarget, "Failed to fetch contract details for {}: {}", symbol,
                  details.error().text());
    co_return std::nullopt;
  }
  // The request can succeed with an empty list; that gives the same empty result as a failure, and
  // only the log tells them apart.
  if (details->empty()) {
    logging::warn(kTarget, "No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  const auto& first = details->front();
  logging::info(kTarget, "{}: {} | {} / {}", symbol, first.long_name, first.industry,
                first.category);
  CompanyItem info(CompanyInfo{first.long_name, first.industry, first.category});
  co_return std::move(info);
}

// Unlike the other tasks, this one is given its channel by whoever starts it. An empty result is
// sent too, so the consumer hears of each connection that was asked.
Task<void> company_task(Connections connections, std::string symbol, Sender<CompanyItem> company) {
  Connection connection = connections.value();
  while (connection) {
    // The move leaves `connection` null, so this loop holds no reference while it waits for the
    // next one. The variable is assigned again before the loop condition tests it.
    auto fetch = fetch_company_info(std::move(connection), symbol);
    CompanyItem item = co_await std::move(fetch);
    // A consumer that is gone wants nothing more from this run.
    const bool delivered = co_await company.send(std::move(item));
    if (!delivered) co_return;
    Connection next = co_await next_connection(connections);
    connection = std::move(next);
  }
}

}  // namespace quillmere::ibkr
