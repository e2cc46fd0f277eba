// Our client for the TWS API socket protocol: one connection shared by several tasks, each of
// which opens subscriptions that deliver only their own messages, in order.
//
// Delivery: one reader task owns the socket's read side and hands every message to the queue
// of the subscription it belongs to (routed by request id). Each queue is bounded; when one is
// full the reader waits for its consumer, so a slow consumer slows the whole connection down
// to its pace (the server then sees TCP back-pressure) but nothing is ever dropped. Writes go
// through one writer task, one message at a time, paced by a TokenBucket.
//
// Lifetime: the connection stays open until close() or until the last Connection handle goes.
// Closing ends every stream; a Subscription may outlive its Connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "broker/tws/messages.hpp"
#include "core/async.hpp"
#include "core/frame_pace.hpp"

namespace quillmere::tws {

// A failure: the server's code and message, or one of this client's own (kCouldNotConnect,
// kNotConnected), or code 0 when there is no code at all.
struct Error {
  int code = 0;
  std::string message;

  // "TWS error {code}: {message}", or the message alone for code 0.
  std::string text() const;
};

// An informational message for a subscription; its stream goes on.
struct Notice {
  int code = 0;
  std::string message;
};

enum class EndReason {
  Completed,         // the server sent the request's end marker (contract details)
  RequestEnded,      // the server ended the request; the Error before this says why
  ConnectionClosed,  // the connection closed, by close() or by the peer
  Released,          // the subscription was released
};

struct EndOfStream {
  EndReason reason = EndReason::ConnectionClosed;
};

// What a subscription delivers. Depth subscriptions see DepthRow / DepthRowL2; tick-by-tick
// ones TickByTickLast; market data ones TickPrice, TickSize, TickGeneric, TickString,
// TickReqParams and MarketDataType; contract details ContractDetails entries. Any of them may
// see Notice and Error; every stream finishes with EndOfStream.
using ItemVariant = std::variant<EndOfStream, DepthRow, DepthRowL2, TickByTickLast, TickPrice,
                                 TickSize, TickGeneric, TickString, TickReqParams, MarketDataType,
                                 ContractDetails, Notice, Error>;

// A type of its own rather than an alias: Asio's `a || b` flattens variant results into its
// own variant, which would scramble the index of an item raced against a shutdown signal.
// std::visit, std::get and std::get_if work on it as on the variant.
struct Item : ItemVariant {
  using ItemVariant::ItemVariant;
  using ItemVariant::operator=;
};

struct ConnectionOptions {
  // Covers resolving, connecting and the whole handshake.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Items buffered per subscription before the reader waits for its consumer.
  std::size_t subscription_capacity = 1024;
  double messages_per_second = 40.0;
  double message_burst = 5.0;
  // The screen's frame clock, which the reader keeps to while the broker sends little; none:
  // every arrival is read as it comes.
  SharedFramePace pace = nullptr;
};

namespace detail {
struct Core;
struct RouteEnd;
}  // namespace detail

// One request's stream. Move-only; releasing it (or destroying it) stops the request at the
// server.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  int request_id() const { return request_id_; }

  // The next item, waiting for it. After the stream has ended it keeps returning EndOfStream.
  // Cancellable, so it can lose a race against a shutdown signal.
  Task<Item> next();

  // Sends the request's cancel message (none for contract details) unless the server already
  // ended the request or the connection is closed, and drops whatever is still buffered.
  void release();

 private:
  friend struct detail::Core;
  Subscription(int request_id, Receiver<Item> items, std::shared_ptr<detail::RouteEnd> end,
               std::weak_ptr<detail::Core> core);

  int request_id_ = 0;
  Receiver<Item> items_;
  std::shared_ptr<detail::RouteEnd> end_;
  std::weak_ptr<detail::Core> core_;
};

class Connection {
 public:
  // Connects, performs the handshake and returns once the server has sent both the next valid
  // order id and the managed accounts, i.e. once it takes requests. On failure the error text
  // carries the server's code and message (e.g. 326 for a client id in use), or the transport
  // error; it never names the address, so that digits of a port cannot pass for a code.
  static Task<tl::expected<std::shared_ptr<Connection>, Error>> connect(
      Executor executor, std::string host, std::uint16_t port, int client_id,
      ConnectionOptions options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int server_version() const;
  const std::string& connection_time() const;
  const std::string& managed_accounts() const;
  int client_id() const;

  // Each returns the new subscription at once (the request is queued for the writer), or an
  // error when the connection is closed (kNotConnected) or a contract text is not printable
  // ASCII (code 0).
  tl::expected<Subscription, Error> req_market_depth(const Contract& contract, int rows,
                                                     bool smart_depth);
  tl::expected<Subscription, Error> req_tick_by_tick_all_last(const Contract& contract);
  tl::expected<Subscription, Error> req_market_data(const Contract& contract,
                                                    std::string_view generic_ticks);
  tl::expected<Subscription, Error> req_contract_details(const Contract& contract);

  // Every entry up to the end marker; or the error that ended the request; or kNotConnected
  // when the connection closed first.
  Task<tl::expected<std::vector<ContractDetails>, Error>> contract_details(Contract contract);

  // Closes the socket and ends every stream. Safe to call more than once, from any thread.
  void close();
  bool is_closed() const;
  // Completes once the connection is closed, by close() or by the peer. Cancellable.
  Task<void> closed() const;

 private:
  explicit Connection(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace quillmere::tws
