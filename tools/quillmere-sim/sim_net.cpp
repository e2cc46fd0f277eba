/*
 * Turns addresses into text and back, opens listening TCP sockets and logs what ended a coroutine.
 * Failures of the socket calls are collected as error codes and thrown as one readable
 * std::runtime_error, which names the host or endpoint concerned.
 */
#include "sim_net.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace quillmere::sim {

namespace {

std::string address_text(const boost::asio::ip::address& address, unsigned short port) {
  // The brackets keep the port apart from the colons inside an IPv6 address.
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                         : fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return address_text(endpoint.address(), endpoint.port());
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
  return address_text(endpoint.address(), endpoint.port());
}

boost::asio::ip::address host_address(const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error(fmt::format("bad --host {}: {}", host, ec.message()));
  return address;
}

boost::asio::ip::tcp::endpoint listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                         std::string_view who) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while `ec` is clear, so the first failure is the one reported. The address
  // reuse option has to be set before bind() to affect it.
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error(fmt::format("cannot listen{}{} on {}: {}", who.empty() ? "" : " for ",
                                         who, endpoint_text(endpoint), ec.message()));
  }
  return acceptor.local_endpoint();
}

void log_failure(std::string_view target, std::string_view what, std::exception_ptr e) {
  // A coroutine that ended normally passes a null pointer, which must not be rethrown.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::error(target, "{} failed: {}", what, ex.what());
  } catch (...) {
    logging::error(target, "{} failed", what);
  }
}

}  // namespace quillmere::sim
