// The system's name lookup without the risk of waiting for it: getaddrinfo cannot be
// interrupted and may hang for as long as the DNS servers keep silent, so it runs on a thread of
// its own and a caller that loses a race against its shutdown signal leaves it behind.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <tl/expected.hpp>

#include "core/abandonable.hpp"

namespace quillmere {

// Resolves `host` and `service` (a port number) with Protocol's resolver (asio::ip::tcp or
// asio::ip::udp). Cancelling the wait returns at once; the abandoned lookup ends by itself.
template <class Protocol>
Task<tl::expected<typename Protocol::resolver::results_type, boost::system::error_code>> resolve(
    std::string host, std::string service) {
  using Result = tl::expected<typename Protocol::resolver::results_type, boost::system::error_code>;
  return run_abandonable<Result>([host = std::move(host), service = std::move(service)] {
    // A private context: the lookup thread shares nothing with the runtime.
    asio::io_context context;
    typename Protocol::resolver resolver(context);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, service, ec);
    if (ec) return Result(tl::unexpected(ec));
    return Result(std::move(results));
  });
}

}  // namespace quillmere
