// Socket plumbing the simulator's servers share: addresses in log lines, listening sockets,
// the accept loop, and the fate of detached coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/logging.hpp"

namespace quillmere::sim {

// "1.2.3.4:80", or "[::1]:80" for IPv6.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// The address --host names; throws std::runtime_error with a readable text.
boost::asio::ip::address host_address(const std::string& host);

// Opens, binds (reusing the address) and listens; returns the bound endpoint (the port the
// system chose when asked for 0). Throws "cannot listen[ for WHO] on ENDPOINT: REASON".
boost::asio::ip::tcp::endpoint listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                         std::string_view who = {});

// Logs at ERROR, under `target`, why a detached coroutine ended by an exception.
void log_failure(std::string_view target, std::string_view what, std::exception_ptr e);

// Accepts connections until the acceptor is closed, each on a strand of its own and served by
// `serve(state, socket)`, a coroutine left to run detached. `State` has `acceptor`, `executor`
// and `lifetime`.
template <class State, class Serve>
boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state, Serve serve,
                                         std::string_view target) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(state->executor)),
        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!state->acceptor.is_open() || state->lifetime.stopping()) co_return;
      logging::warn(target, "accept failed: {}", ec.message());
      continue;
    }
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(state, std::move(socket)),
                   [target](std::exception_ptr e) { log_failure(target, "connection", e); });
  }
}

}  // namespace quillmere::sim
