// The scriptable WebSocket peer (tests/support/ws_peer.py, an independent implementation on
// python3-websockets) run as a child process: start it with a scenario, learn its port, read
// the events it reports with time-outs. The process is always killed with its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"

namespace quillmere::test {

class WsPeer {
 public:
  using Json = nlohmann::json;
  using Match = std::function<bool(const Json&)>;

  // Starts the peer on `scenario` (see ws_peer.py) and waits for its "listening PORT" line;
  // throws when it does not come.
  explicit WsPeer(const Json& scenario,
                  std::chrono::milliseconds startup = std::chrono::seconds(60));
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT" followed by `path_and_query`.
  std::string url(std::string_view path_and_query) const;

  // The first event (in arrival order, old ones included) that `match` accepts, reading more
  // for up to `timeout`.
  std::optional<Json> wait_for(const Match& match, std::chrono::milliseconds timeout);
  // The first event of kind `event` on connection `conn`.
  std::optional<Json> wait_for(std::string_view event, int conn, std::chrono::milliseconds timeout);
  // Every event read so far, after taking whatever is waiting in the pipe.
  const std::vector<Json>& events();
  // The texts connection `conn` received so far, in order.
  std::vector<std::string> texts(int conn);

  // Releases one "wait_go" action.
  void go();

 private:
  // Reads what is available, waiting at most `wait`; false once the peer's output has ended.
  bool pump(std::chrono::milliseconds wait);

  TempDir dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  int port_ = 0;
  std::string partial_;
  std::vector<Json> events_;
};

// Scenario builders: one action {name: value}, and a scenario from each connection's actions.
nlohmann::json action(const char* name, nlohmann::json value);
nlohmann::json scenario(std::vector<std::vector<nlohmann::json>> connections);

// A loopback TCP port that nothing listens on (bound once, then released).
int closed_port();

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace quillmere::test
