// The connection engine of the TWS client: handshake, reader, writer and request routing.
#include "broker/tws/connection_core.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "broker/tws/codes.hpp"
#include "broker/tws/pacing.hpp"
#include "broker/tws/wire.hpp"
#include "core/logging.hpp"
#include "core/overloaded.hpp"

namespace quillmere::tws {

namespace {

constexpr std::string_view kTarget = "quillmere::tws";
// Connection-wide notifications concern the direct feed as a whole, so they are logged where
// the rest of its connection's story is.
constexpr std::string_view kConnectionTarget = "quillmere::ibkr_client";

// While the reader waits for the screen's next frame, arrivals wake the thread only once this
// much waits: far more than a quiet feed sends in a frame, far less than the socket holds.
constexpr int kPausedWakeBytes = 64 * 1024;

// The bytes that must wait in the socket before their arrival wakes anything (its receive
// low-water mark). Only a saving: where it cannot be set, every arrival wakes the thread.
void set_wake_bytes(asio::ip::tcp::socket& socket, int bytes) {
  if (!socket.is_open()) return;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

Error could_not_connect(std::string_view why) {
  return Error{kCouldNotConnect, fmt::format("Couldn't connect to TWS: {}", why)};
}

void log_connection_message(const ErrorMessage& m) {
  if (is_notice_code(m.code)) {
    logging::info(kConnectionTarget, "TWS notice {}: {}", m.code, m.message);
  } else {
    logging::warn(kConnectionTarget, "TWS error {}: {}", m.code, m.message);
  }
}

// Completion of the reader and writer tasks: ending by cancellation is their normal way out
// at close(); anything else is a fault worth a line.
auto task_end(std::string name) {
  return [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
      if (x.code() == asio::error::operation_aborted) return;
      logging::error(kTarget, "{} failed: {}", name, x.what());
    } catch (const std::exception& x) {
      logging::error(kTarget, "{} failed: {}", name, x.what());
    } catch (...) {
      logging::error(kTarget, "{} failed", name);
    }
  };
}

}  // namespace

namespace detail {

Task<tl::expected<void, Error>> Core::handshake_with_deadline(std::string host,
                                                              std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto race = co_await (handshake(std::move(host), port) || sleep_for(options.handshake_timeout));
  tl::expected<void, Error> result;
  if (race.index() == 0) {
    result = std::move(std::get<0>(race));
  } else {
    const std::chrono::duration<double> limit = options.handshake_timeout;
    result = tl::unexpected(
        could_not_connect(fmt::format("no answer to the handshake within {:g} s", limit.count())));
  }
  if (!result) close_socket();
  co_return result;
}

Task<tl::expected<std::optional<std::string>, Error>> Core::handshake_frame() {
  std::array<char, 4096> buffer;
  for (;;) {
    auto frame = decoder.next();
    if (!frame) co_return tl::unexpected(could_not_connect(frame.error()));
    if (*frame) co_return std::optional<std::string>(std::string(**frame));
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::optional<std::string>();
    if (ec) co_return tl::unexpected(could_not_connect(ec.message()));
    decoder.feed(std::string_view(buffer.data(), n));
  }
}

Task<tl::expected<void, Error>> Core::handshake(std::string host, std::uint16_t port) {
  // "early eof" names a server that hangs up without a word, which is also what a server does
  // when it turns a client id away without sending the 326.
  const auto early_eof = [] {
    return could_not_connect("the connection closed during the handshake (early eof)");
  };

  tcp::resolver resolver(strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return tl::unexpected(could_not_connect(resolve_ec.message()));
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return tl::unexpected(could_not_connect(connect_ec.message()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const auto hello = client_hello();
  auto [hello_ec, hello_n] =
      co_await asio::async_write(socket, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  if (hello_ec) co_return tl::unexpected(could_not_connect(hello_ec.message()));

  auto first = co_await handshake_frame();
  if (!first) co_return tl::unexpected(first.error());
  if (!*first) co_return tl::unexpected(early_eof());
  auto server = decode_server_hello(**first);
  if (!server) co_return tl::unexpected(could_not_connect(server.error()));
  if (server->version < 0) {
    co_return tl::unexpected(
        could_not_connect("the server redirects to another address, which is not followed"));
  }
  if (server->version < kMinServerVersion || server->version > kMaxServerVersion) {
    co_return tl::unexpected(could_not_connect(
        fmt::format("server version {} is not supported (this client speaks {} to {})",
                    server->version, kMinServerVersion, kMaxServerVersion)));
  }
  server_version = server->version;
  connection_time = server->connection_time;

  const auto start_api = frame(encode_start_api(client_id));
  auto [start_ec, start_n] = co_await asio::async_write(socket, asio::buffer(start_api),
                                                        asio::as_tuple(asio::use_awaitable));
  if (start_ec) co_return tl::unexpected(could_not_connect(start_ec.message()));

  // Requests sent before both of these have arrived may be dropped by the server.
  bool have_order_id = false;
  bool have_accounts = false;
  while (!(have_order_id && have_accounts)) {
    auto payload = co_await handshake_frame();
    if (!payload) co_return tl::unexpected(payload.error());
    if (!*payload) co_return tl::unexpected(early_eof());
    auto message = decode_message(**payload, server_version);
    if (!message) {
      logging::debug(kTarget, "Dropped an undecodable TWS message: {}", message.error());
      continue;
    }
    if (auto* e = std::get_if<ErrorMessage>(&*message)) {
      if (is_notice_code(e->code)) {
        log_connection_message(*e);
        continue;
      }
      // Anything else at this point is the server refusing us (326: client id in use).
      co_return tl::unexpected(Error{e->code, e->message});
    }
    if (std::holds_alternative<NextValidId>(*message)) have_order_id = true;
    if (auto* a = std::get_if<ManagedAccounts>(&*message)) {
      accounts = a->accounts;
      have_accounts = true;
    }
  }
  co_return tl::expected<void, Error>();
}

void Core::start() {
  auto [wake_tx, wake_rx] = channel<bool>(1);
  writer_wake = std::move(wake_tx);
  auto self = shared_from_this();
  asio::co_spawn(strand, read_loop(self),
                 asio::bind_cancellation_slot(reader_cancel.slot(), task_end("TWS reader")));
  asio::co_spawn(strand, write_loop(self, std::move(wake_rx)), task_end("TWS writer"));
}

Task<void> Core::read_loop(std::shared_ptr<Core> self) {
  std::string lost;
  try {
    std::vector<char> buffer(64 * 1024);
    ReadPacer pacer(self->options.pace);
    asio::steady_timer pause(self->strand);
    std::size_t messages = 0;
    bool reading = true;
    while (reading) {
      for (;;) {
        auto frame = self->decoder.next();
        if (!frame) {
          lost = frame.error();
          reading = false;
          break;
        }
        if (!*frame) break;
        auto message = decode_message(**frame, self->server_version);
        if (!message) {
          logging::debug(kTarget, "Dropped an undecodable TWS message: {}", message.error());
          continue;
        }
        ++messages;
        co_await self->dispatch(std::move(*message));
      }
      if (!reading) break;
      if (const auto wait = pacer.wait_after(std::exchange(messages, 0), FramePace::now_ns());
          wait > 0) {
        // Until the screen's next frame; meanwhile arrivals wake nothing until this much waits.
        // Closing the socket meanwhile ends the next read.
        set_wake_bytes(self->socket, kPausedWakeBytes);
        pause.expires_after(std::chrono::nanoseconds(wait));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        set_wake_bytes(self->socket, 1);
      }
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec) {
        lost = ec == asio::error::eof ? std::string("closed by the server") : ec.message();
        break;
      }
      self->decoder.feed(std::string_view(buffer.data(), n));
    }
  } catch (const boost::system::system_error&) {
    // Cancelled by close() while waiting for a slow subscription's consumer.
  }
  if (self->mark_closed()) logging::error(kTarget, "TWS connection lost: {}", lost);
  self->close_socket();
}

Task<void> Core::write_loop(std::shared_ptr<Core> self, Receiver<bool> wakeups) {
  TokenBucket bucket(self->options.messages_per_second, self->options.message_burst,
                     TokenBucket::Clock::now());
  asio::steady_timer timer(self->strand);
  for (;;) {
    std::optional<std::string> next;
    {
      std::lock_guard lock(self->mutex);
      if (self->closed) co_return;
      if (!self->outbox.empty()) {
        next = std::move(self->outbox.front());
        self->outbox.pop_front();
      }
    }
    if (!next) {
      if (!co_await wakeups.recv()) co_return;
      continue;
    }
    for (auto wait = bucket.take(TokenBucket::Clock::now()); wait > wait.zero();
         wait = bucket.take(TokenBucket::Clock::now())) {
      timer.expires_after(wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(*next),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (self->mark_closed()) logging::error(kTarget, "TWS connection lost: {}", ec.message());
      self->close_socket();
      co_return;
    }
  }
}

Task<void> Core::deliver(const std::shared_ptr<Route>& route, Item& item) {
  // A false return means the subscription was released meanwhile; release() has already
  // taken its route out of the table.
  (void)co_await route->items.send(std::move(item));
}

Task<void> Core::dispatch(Message message) {
  if (auto* e = std::get_if<ErrorMessage>(&message)) {
    auto route = e->id >= 0 ? find_route(e->id) : nullptr;
    if (!route) {
      if (e->id < 0) {
        log_connection_message(*e);
      } else {
        logging::debug(kTarget, "TWS message {} for unknown request {}: {}", e->code, e->id,
                       e->message);
      }
      co_return;
    }
    if (is_notice_code(e->code)) {
      Item notice(Notice{e->code, std::move(e->message)});
      co_await deliver(route, notice);
      co_return;
    }
    Item error(Error{e->code, std::move(e->message)});
    co_await deliver(route, error);
    end_route(e->id, route, EndReason::RequestEnded);
    co_return;
  }
  if (auto* end = std::get_if<ContractDetailsEnd>(&message)) {
    if (auto route = find_route(end->req_id)) end_route(end->req_id, route, EndReason::Completed);
    co_return;
  }
  if (auto* reroute = std::get_if<RerouteMktDepth>(&message)) {
    if (auto route = find_route(reroute->req_id)) {
      Item error(Error{0, fmt::format("Market depth request rerouted to {} (conId {})",
                                      reroute->exchange, reroute->con_id)});
      co_await deliver(route, error);
      end_route(reroute->req_id, route, EndReason::RequestEnded);
    }
    co_return;
  }

  const auto id = request_id_of(message);
  if (!id) co_return;  // connection-wide: order ids, accounts, kinds we do not use
  auto route = find_route(*id);
  if (!route) {
    // Usual for a second or two after a cancel.
    logging::trace(kTarget, "TWS message for unknown request {} ignored", *id);
    co_return;
  }
  auto item = std::visit(Overloaded{
                             [](OtherMessage&&) -> Item { return EndOfStream{}; },
                             [](ErrorMessage&&) -> Item { return EndOfStream{}; },
                             [](NextValidId&&) -> Item { return EndOfStream{}; },
                             [](ManagedAccounts&&) -> Item { return EndOfStream{}; },
                             [](ContractDetailsEnd&&) -> Item { return EndOfStream{}; },
                             [](RerouteMktDepth&&) -> Item { return EndOfStream{}; },
                             [](auto&& m) -> Item { return Item(std::move(m)); },
                         },
                         std::move(message));
  co_await deliver(route, item);
}

std::shared_ptr<Route> Core::find_route(int id) {
  std::lock_guard lock(mutex);
  if (closed) return nullptr;
  auto it = routes.find(id);
  return it == routes.end() ? nullptr : it->second;
}

void Core::end_route(int id, const std::shared_ptr<Route>& route, EndReason reason) {
  std::shared_ptr<Route> ended;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find(id);
    if (it == routes.end() || it->second != route) return;
    ended = std::move(it->second);
    routes.erase(it);
  }
  // Recorded before the queue closes (when the caller's copy goes), so the consumer that sees
  // the end also sees why.
  ended->end->reason.store(reason);
}

void Core::release_route(int id) {
  std::shared_ptr<Route> released;
  {
    std::lock_guard lock(mutex);
    auto it = routes.find(id);
    if (it == routes.end()) return;  // ended by the server or by the connection's end
    released = std::move(it->second);
    routes.erase(it);
    if (!closed && !released->cancel.empty()) enqueue_locked(released->cancel);
  }
  released->end->reason.store(EndReason::Released);
}

void Core::enqueue_locked(std::string_view payload) {
  outbox.push_back(frame(payload));
  bool wake = true;
  if (writer_wake) writer_wake.try_send(wake);
}

bool Core::mark_closed() {
  std::unordered_map<int, std::shared_ptr<Route>> ended;
  {
    std::lock_guard lock(mutex);
    if (closed) return false;
    closed = true;
    ended.swap(routes);
    outbox.clear();
    writer_wake.reset();
  }
  for (auto& [id, route] : ended) route->end->reason.store(EndReason::ConnectionClosed);
  closed_signal.set(true);
  return true;
}

void Core::close_socket() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Core::close() {
  if (!mark_closed()) return;
  logging::debug(kTarget, "TWS connection closed");
  asio::post(strand, [self = shared_from_this()] {
    // Frees the reader if it is waiting for room in a stalled subscription's queue.
    self->reader_cancel.emit(asio::cancellation_type::terminal);
    self->close_socket();
  });
}

}  // namespace detail

}  // namespace quillmere::tws
