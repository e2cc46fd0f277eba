/*
 * Runs a Python script as a child process and talks to it through two pipes: its output brings a
 * line with the port and then one JSON event per line, and its input takes "go" lines. The
 * constructor writes the scenario to a file, forks, and blocks until the port is known. pump does
 * the reading, collecting bytes in partial_ and moving whole lines into events_, which the waiting
 * and listing methods search. Events are not removed, so a wait also finds those that came before
 * it.
 */
#include "support/ws_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace quillmere::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = QUILLMERE_SOURCE_DIR "/tests/support/ws_peer.py";

}  // namespace

WsPeer::WsPeer(const Json& scenario, std::chrono::milliseconds startup) {
  const auto scenario_path = (dir_.path() / "scenario.json").string();
  {
    // The block closes the stream, so the whole scenario is on disk before the child opens it.
    std::ofstream out(scenario_path);
    out << scenario.dump();
  }
  int out_pipe[2];
  int in_pipe[2];
  // The original pipe ends close on exec, while the copies dup2 makes on descriptors 0 and 1 stay
  // open in the child.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // A peer that died must not take the test down when the test writes to its input.
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    // The peer must hold no copy of the test's own sockets, or a connection the client
    // closes would stay open.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // Built without allocating: after a fork in a threaded process, only async-signal-safe calls
    // are allowed until exec.
    const char* argv[] = {kPython, kScript, scenario_path.c_str(), nullptr};
    ::execv(kPython, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  // The parent has closed its copies of the child's ends, so read returns 0 once the peer exits.
  // Non-blocking mode, set below, lets pump drain the pipe without getting stuck.
  out_fd_ = out_pipe[0];
  in_fd_ = in_pipe[1];
  ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + startup;
  // While port_ is 0, pump leaves lines in partial_, and this loop takes them out itself,
  // discarding those before the port line.
  while (port_ == 0) {
    const auto nl = partial_.find('\n');
    if (nl != std::string::npos) {
      const auto line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      // "listening " is 10 characters long, so "listening 40123" yields 40123.
      if (line.rfind("listening ", 0) == 0) port_ = std::stoi(line.substr(10));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the WebSocket peer did not start in time");
    if (!pump(std::min(left, std::chrono::milliseconds(200))) &&
        partial_.find('\n') == std::string::npos) {
      throw std::runtime_error("the WebSocket peer exited before listening");
    }
  }
}

WsPeer::~WsPeer() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child, which would otherwise remain as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string WsPeer::url(std::string_view path_and_query) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

bool WsPeer::pump(std::chrono::milliseconds wait) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
  for (;;) {
    char buf[4096];
    // Zero means the peer's output has ended. A negative result, usually an empty pipe, just
    // leaves the loop.
    const auto n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      partial_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    break;
  }
  if (port_ != 0) {
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      // With exceptions off, a line that is not JSON gives a discarded value and is dropped. An
      // unfinished last line stays in partial_ until the rest arrives.
      auto event = Json::parse(partial_.substr(0, nl), nullptr, false);
      partial_.erase(0, nl + 1);
      if (!event.is_discarded()) events_.push_back(std::move(event));
    }
  }
  return out_fd_ >= 0;
}

std::optional<WsPeer::Json> WsPeer::wait_for(const Match& match,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An index stays valid when pump makes the vector grow, and it saves matching old events again
  // after each read.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked])) return events_[checked];
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Tested after the events at hand, so even a zero time-out finds one that has already been
    // read.
    if (left.count() <= 0) return std::nullopt;
    // Once the peer's output has ended and everything read is checked, nothing more comes.
    if (!pump(std::min(left, std::chrono::milliseconds(100))) && checked == events_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<WsPeer::Json> WsPeer::wait_for(std::string_view event, int conn,
                                             std::chrono::milliseconds timeout) {
  const std::string kind(event);
  // The defaults make an event that lacks either key compare as "" or -1 instead of throwing.
  return wait_for(
      [&](const Json& e) { return e.value("event", "") == kind && e.value("conn", -1) == conn; },
      timeout);
}

const std::vector<WsPeer::Json>& WsPeer::events() {
  // A zero wait takes only what is already in the pipe. Later reads can add to the returned vector
  // and move its elements.
  pump(std::chrono::milliseconds(0));
  return events_;
}

std::vector<std::string> WsPeer::texts(int conn) {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.value("event", "") == "text" && e.value("conn", -1) == conn) {
      out.push_back(e.value("data", ""));
    }
  }
  return out;
}

void WsPeer::go() {
  static constexpr char kLine[] = "go\n";
  // The size leaves out the string's closing NUL. With SIGPIPE ignored, writing to a dead peer
  // merely returns an error, which is dropped here.
  [[maybe_unused]] const auto n = ::write(in_fd_, kLine, sizeof kLine - 1);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so the condition is tried at least once, even with a zero
    // time-out.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json action(const char* name, nlohmann::json value) {
  nlohmann::json a = nlohmann::json::object();
  a[name] = std::move(value);
  return a;
}

nlohmann::json scenario(std::vector<std::vector<nlohmann::json>> connections) {
  nlohmann::json lists = nlohmann::json::array();
  // Each connection becomes one inner array, giving {"connections": [[...], [...]]} for two of
  // them.
  for (auto& c : connections) lists.push_back(nlohmann::json(std::move(c)));
  nlohmann::json s = nlohmann::json::object();
  s["connections"] = std::move(lists);
  return s;
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one, which getsockname then reads back. The socket
  // never listens, and nothing reserves the port after the close.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quillmere::test
