// The inside of a tws::Connection and its Subscriptions: the handshake, the reader that
// routes each message to its request's queue, the paced writer, and the table of live
// requests. Internal to the broker library; connection.cpp holds the public handles.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "broker/tws/connection.hpp"
#include "broker/tws/wire.hpp"
#include "broker/tws/codes.hpp"
#include "core/async.hpp"

namespace quillmere::tws::detail {

using tcp = asio::ip::tcp;
using Strand = asio::strand<Executor>;

inline Error not_connected() {
  return Error{kNotConnected, "Not connected"};
}

struct RouteEnd {
  std::atomic<EndReason> reason{EndReason::ConnectionClosed};
};

// A live request. The table of routes and the reader hold it; only the reader sends on
// `items`, and dropping the last holder closes the subscription's queue.
struct Route {
  Sender<Item> items;
  std::string cancel;  // payload of the cancel message, empty when there is none
  std::shared_ptr<RouteEnd> end;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(const Executor& executor, ConnectionOptions opts, int id)
      : strand(asio::make_strand(executor)),
        socket(strand),
        options(opts),
        client_id(id),
        closed_signal(watch(false).first) {}

  Task<tl::expected<void, Error>> handshake_with_deadline(std::string host, std::uint16_t port);
  Task<tl::expected<void, Error>> handshake(std::string host, std::uint16_t port);
  // The next frame during the handshake; nothing at end of stream.
  Task<tl::expected<std::optional<std::string>, Error>> handshake_frame();
  void start();

  static Task<void> read_loop(std::shared_ptr<Core> self);
  static Task<void> write_loop(std::shared_ptr<Core> self, Receiver<bool> wakeups);
  Task<void> dispatch(Message message);
  // Takes the item by reference: the caller names it, and GCC 12 mishandles class temporaries
  // built inside a co_await expression (destroying what was moved away).
  Task<void> deliver(const std::shared_ptr<Route>& route, Item& item);

  std::shared_ptr<Route> find_route(int id);
  void end_route(int id, const std::shared_ptr<Route>& route, EndReason reason);
  void release_route(int id);

  template <class MakeRequest, class MakeCancel>
  tl::expected<Subscription, Error> open(MakeRequest make_request, MakeCancel make_cancel);

  // Marks the connection closed and ends every stream; true for the call that did it. Leaves
  // the socket to the caller, which must be on the strand to touch it.
  bool mark_closed();
  void close_socket();
  void close();

  // Queues a payload for the writer; the caller holds `mutex`.
  void enqueue_locked(std::string_view payload);

  Strand strand;
  tcp::socket socket;
  FrameDecoder decoder;
  ConnectionOptions options;
  int client_id;
  // Set by the handshake, read-only afterwards.
  int server_version = 0;
  std::string connection_time;
  std::string accounts;

  std::mutex mutex;
  bool closed = false;
  int next_request_id = 1;
  std::unordered_map<int, std::shared_ptr<Route>> routes;
  std::deque<std::string> outbox;
  Sender<bool> writer_wake;
  // Turns true once, when the connection closes; never closed before the Core goes.
  WatchSender<bool> closed_signal;
  // Used on the strand only.
  asio::cancellation_signal reader_cancel;
};

template <class MakeRequest, class MakeCancel>
tl::expected<Subscription, Error> Core::open(MakeRequest make_request, MakeCancel make_cancel) {
  auto [items_tx, items_rx] = channel<Item>(options.subscription_capacity);
  auto end = std::make_shared<RouteEnd>();
  int id = 0;
  {
    std::lock_guard lock(mutex);
    if (closed) return tl::unexpected(not_connected());
    id = next_request_id++;
    routes.emplace(id, std::make_shared<Route>(Route{std::move(items_tx), make_cancel(id), end}));
    enqueue_locked(make_request(id));
  }
  return Subscription(id, std::move(items_rx), std::move(end), weak_from_this());
}

}  // namespace quillmere::tws::detail
