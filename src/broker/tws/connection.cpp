/*
 * Puts the public connection and subscription handles in front of a shared Core. A request first
 * has its texts checked, then gives the Core one encoder for the request and one for its cancel,
 * and gets back a Subscription that reads its own queue. A Connection holds the Core strongly and
 * a Subscription only weakly, so an open stream does not keep the Core alive. The Core is started
 * only after its handshake has succeeded.
 */
#include "broker/tws/connection.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/tws/connection_core.hpp"
#include "broker/tws/wire.hpp"
#include "broker/tws/codes.hpp"

namespace quillmere::tws {

namespace {

// Returns `&out`, filled in, at the first character outside printable ASCII, or null with `out`
// untouched. A NUL must not pass because it terminates a field on the wire. Bytes from 0x80 up
// fail whether char is signed (negative) or unsigned (above 0x7E).
const Error* invalid_text(std::string_view text, Error& out) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) {
      out = Error{0, fmt::format("Invalid character in request text \"{}\"", text)};
      return &out;
    }
  }
  return nullptr;
}

std::optional<Error> check_contract(const Contract& c) {
  Error e;
  for (const std::string* s :
       {&c.symbol, &c.sec_type, &c.last_trade_date_or_contract_month, &c.right, &c.multiplier,
        &c.exchange, &c.primary_exchange, &c.currency, &c.local_symbol, &c.trading_class}) {
    if (invalid_text(*s, e)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string Error::text() const {
  if (code == 0) return message;
  return fmt::format("TWS error {}: {}", code, message);
}

Subscription::Subscription(int request_id, Receiver<Item> items,
                           std::shared_ptr<detail::RouteEnd> end, std::weak_ptr<detail::Core> core)
    : request_id_(request_id),
      items_(std::move(items)),
      end_(std::move(end)),
      core_(std::move(core)) {}

// The moved-from object is left with an empty `core_`, so its destructor cannot release the route
// that now belongs to this one, although its request id stays behind.
Subscription::Subscription(Subscription&& other) noexcept
    : request_id_(other.request_id_),
      items_(std::move(other.items_)),
      end_(std::move(other.end_)),
      core_(std::move(other.core_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the request held so far while its id is still known; the self-check above keeps an
    // object from releasing its own stream.
    release();
    request_id_ = other.request_id_;
    items_ = std::move(other.items_);
    end_ = std::move(other.end_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Subscription::~Subscription() {
  release();
}

void Subscription::release() {
  // The lock fails once the Core is gone, and then there is no route to give back. Dropping
  // `core_` afterwards makes a second release harmless, and dropping `items_` makes next() answer
  // Released.
  if (auto core = core_.lock()) core->release_route(request_id_);
  core_.reset();
  items_.reset();
}

Task<Item> Subscription::next() {
  if (!items_) co_return Item(EndOfStream{EndReason::Released});
  auto item = co_await items_.recv();
  if (item) co_return std::move(*item);
  // Reached only when the queue yields nothing more, so items buffered before the end are
  // delivered ahead of the end reason.
  co_return Item(EndOfStream{end_->reason.load()});
}

Connection::Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  // Closes explicitly because a pending closed() wait holds the Core too, so dropping this handle
  // alone might not end it.
  close();
}

Task<tl::expected<std::shared_ptr<Connection>, Error>> Connection::connect(
    Executor executor, std::string host, std::uint16_t port, int client_id, ConnectionOptions options) {
  auto core = std::make_shared<detail::Core>(executor, options, client_id);
  // The handshake runs on the Core's strand while this coroutine waits for its outcome. On failure
  // no Connection is made and the Core is never started.
  auto outcome = co_await asio::co_spawn(
      core->strand, core->handshake_with_deadline(std::move(host), port), asio::use_awaitable);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  core->start();
  // The constructor is private, which rules out make_shared here.
  co_return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

int Connection::server_version() const {
  return core_->server_version;
}
// The reference points into the Core, so copy the text if it is needed after the Connection has
// gone.
const std::string& Connection::connection_time() const {
  return core_->connection_time;
}
const std::string& Connection::managed_accounts() const {
  return core_->accounts;
}
int Connection::client_id() const {
  return core_->client_id;
}

tl::expected<Subscription, Error> Connection::req_market_depth(const Contract& contract, int rows,
                                                           bool smart_depth) {
  if (auto bad = check_contract(contract)) return tl::unexpected(std::move(*bad));
  // Both encoders borrow this call's arguments, so they are usable only while open() runs. The
  // cancel carries the same `smart_depth` as the request.
  return core_->open([&](int id) { return encode_req_mkt_depth(id, contract, rows, smart_depth); },
                     [&](int id) { return encode_cancel_mkt_depth(id, smart_depth); });
}

tl::expected<Subscription, Error> Connection::req_tick_by_tick_all_last(const Contract& contract) {
  if (auto bad = check_contract(contract)) return tl::unexpected(std::move(*bad));
  return core_->open(
      [&](int id) { return encode_req_tick_by_tick(id, contract, "AllLast", 0, false); },
      [](int id) { return encode_cancel_tick_by_tick(id); });
}

tl::expected<Subscription, Error> Connection::req_market_data(const Contract& contract,
                                                          std::string_view generic_ticks) {
  if (auto bad = check_contract(contract)) return tl::unexpected(std::move(*bad));
  Error e;
  // The tick list goes into the message beside the contract, so check_contract does not cover it.
  if (invalid_text(generic_ticks, e)) return tl::unexpected(std::move(e));
  return core_->open(
      [&](int id) { return encode_req_mkt_data(id, contract, generic_ticks, false, false); },
      [](int id) { return encode_cancel_mkt_data(id); });
}

tl::expected<Subscription, Error> Connection::req_contract_details(const Contract& contract) {
  if (auto bad = check_contract(contract)) return tl::unexpected(std::move(*bad));
  return core_->open([&](int id) { return encode_req_contract_details(id, contract); },
                     [](int) { return std::string(); });
}

// Takes the contract by value so that it survives suspension. The local subscription is released
// on every way out, and an error discards the entries gathered so far. Notices match no branch and
// are skipped.
Task<tl::expected<std::vector<ContractDetails>, Error>> Connection::contract_details(
    Contract contract) {
  auto subscription = req_contract_details(contract);
  if (!subscription) co_return tl::unexpected(std::move(subscription.error()));
  std::vector<ContractDetails> entries;
  for (;;) {
    auto item = co_await subscription->next();
    if (auto* entry = std::get_if<ContractDetails>(&item)) {
      entries.push_back(std::move(*entry));
    } else if (auto* error = std::get_if<Error>(&item)) {
      co_return tl::unexpected(std::move(*error));
    } else if (auto* end = std::get_if<EndOfStream>(&item)) {
      // Completion without any entry returns an empty list, not an error.
      if (end->reason == EndReason::Completed) co_return entries;
      co_return tl::unexpected(Error{
          kNotConnected, "Not connected: the connection closed before the contract details ended"});
    }
  }
}

void Connection::close() {
  core_->close();
}

bool Connection::is_closed() const {
  // The mutex guards `closed` against a close on another thread; the answer may be out of date
  // once it is returned.
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

Task<void> Connection::closed() const {
  // Holds the Core itself, so the wait stays sound even if this Connection handle goes first.
  const auto core = core_;
  // Subscribing before testing the value means that a close in between is not missed, and a
  // connection already closed completes at once. A failed change means the sender has gone, which
  // also counts as closed.
  auto signal = core->closed_signal.subscribe();
  while (!signal.value()) {
    const bool changed = co_await signal.changed();
    if (!changed) co_return;
  }
}

}  // namespace quillmere::tws
