// How the simulator's servers plug into its entry point. Each transport (the WebSocket relay
// and band service, the TWS API gateway, the QUIC relay) is one SimServer in its own source
// file with its own option group; they share the options below and the market model, and main
// starts every enabled one on one io_context.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "faults.hpp"

namespace CLI {
class App;
}
namespace boost::asio {
class io_context;
}

namespace quillmere::sim {

struct CommonOptions {
  std::string host = "127.0.0.1";
  std::uint64_t seed = 1;
  double rate = 200.0;  // messages per second per connection; 0 = as fast as the peer reads
  Seconds ping_every{5};
  Seconds luld_every{1};
  std::optional<std::string> api_key;
  FaultOptions faults;
  // A recording served instead of the synthetic market: its envelopes, renumbered per
  // connection, paced by their recorded times divided by the speed (0 = as fast as read).
  std::optional<std::string> replay;
  double replay_speed = 1.0;
  bool replay_loop = false;
};

// Shared by every connection of every server: tells them to wind down and counts the ones
// still open, so that a signal can close them all before the process exits.
class Lifetime {
 public:
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void stop() { stopping_.store(true, std::memory_order_relaxed); }
  int open_connections() const { return open_.load(); }

  class Guard {
   public:
    explicit Guard(Lifetime& lifetime) : lifetime_(&lifetime) { ++lifetime_->open_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { --lifetime_->open_; }

   private:
    Lifetime* lifetime_;
  };

  // Numbers connections in the order they were accepted, across all servers.
  std::uint64_t next_connection_id() { return next_id_.fetch_add(1); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<std::uint64_t> next_id_{0};
};

class SimServer {
 public:
  virtual ~SimServer() = default;
  // Adds the server's own option group.
  virtual void add_options(CLI::App& app) = 0;
  virtual bool enabled() const = 0;
  // Binds the server's sockets and starts accepting; throws with a readable text when it
  // cannot. `common` and `lifetime` outlive the server.
  virtual void start(boost::asio::io_context& ioc, const CommonOptions& common,
                     Lifetime& lifetime) = 0;
  // The "listening on ..." line, printed once every server is ready.
  virtual std::string listening() const = 0;
  // Stops accepting; open connections follow `Lifetime::stopping`.
  virtual void stop() = 0;
};

// Relay depth stream (/api/ws/l2) and band service (/api/ws/luld) on one WebSocket port.
std::unique_ptr<SimServer> make_ws_server();
// The broker's API socket protocol over the same market (tws://, port 30401).
std::unique_ptr<SimServer> make_tws_gateway();
// The relay over QUIC (quic://, UDP port 4433), served when given a certificate.
std::unique_ptr<SimServer> make_quic_server();

}  // namespace quillmere::sim
