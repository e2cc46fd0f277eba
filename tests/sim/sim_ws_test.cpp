// The simulator's WebSocket side: the server's frame parser on its own, then the real
// quillmere-sim binary on a free loopback port, driven by a client built on python3-websockets
// and python3-msgpack (tests/data/sim_ws_client.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "market.hpp"
#include "record/format.hpp"
#include "record/msgpack_writer.hpp"
#include "support/recording_files.hpp"
#include "support/temp_home.hpp"
#include "ws_framing.hpp"

// POSIX leaves this variable for the program to declare. SimProcess hands it to posix_spawn so
// that the simulator runs in the test's own environment.
extern char** environ;

using namespace quillmere::sim;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Lays out one client frame by hand, apart from the code under test. The first byte goes in raw,
// so a caller can combine the final bit, the reserved bits and the opcode freely, including
// combinations the parser must refuse: 0x81 is a final text frame, 0x01 a text frame with more to
// come.
std::string masked_frame(std::uint8_t first_byte, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(first_byte));
  // Four different bytes, so a mask applied at the wrong offset garbles the payload instead of
  // passing unnoticed.
  const std::array<std::uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
  const auto n = payload.size();
  // The length takes 7 bits up to 125; above that, 126 announces two big-endian bytes and 127
  // announces eight. A payload of 200 gives 0xfe 0x00 0xc8, where 0xfe is the mask bit plus 126.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    // Most significant byte first: 70000 is 0x11170, so the eight bytes end in 01 11 70. Widening
    // to 64 bits keeps the shift by 56 defined where size_t is narrower.
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> shift));
  }
  for (auto b : mask) out.push_back(static_cast<char>(b));
  // The mask index starts at 0 in each frame, so the fragments of one message are masked
  // independently.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// Feeds `bytes` in pieces of `chunk` and collects every message.
std::vector<ClientMessage> parse_all(const std::string& bytes, std::size_t chunk) {
  // One parser lives across the pieces, so a header or payload cut by a piece boundary has to be
  // carried over to the next feed.
  FrameParser parser;
  std::vector<ClientMessage> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    parser.feed(std::string_view(bytes).substr(i, chunk));
    // One feed can complete several messages, so the parser is drained before more bytes go in.
    // next() has three outcomes: an error, an empty optional when it needs more bytes, or a
    // message.
    while (true) {
      auto m = parser.next();
      EXPECT_TRUE(m) << m.error();
      if (!m || !*m) break;
      out.push_back(std::move(**m));
    }
  }
  return out;
}

}  // namespace

TEST(SimFraming, ReassemblesMaskedMessagesWhateverTheReadSizes) {
  // The 200 and 70000 byte payloads need the two-byte and eight-byte length forms; the JSON text
  // before them fits the short one.
  const std::string medium(200, 'm');
  std::string large(70000, 'l');
  // A different last byte exposes a payload that lost its end or was shifted.
  large[69999] = '!';
  std::string stream = masked_frame(0x81, R"({"action":"subscribe","symbol":"ABAT"})");
  stream += masked_frame(0x82, medium);
  stream += masked_frame(0x01, "frag");       // text, not final
  stream += masked_frame(0x89, "keepalive");  // a ping between the fragments
  stream += masked_frame(0x00, "men");        // continuation
  stream += masked_frame(0x80, "ted");        // final continuation
  stream += masked_frame(0x82, large);
  // The close payload is the status code 1000, 0x03e8 in network order.
  stream += masked_frame(0x88, std::string("\x03\xe8", 2));
  // Pieces of one byte split every header and length field, while the last size delivers the whole
  // stream in a single feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    const auto messages = parse_all(stream, chunk);
    // Eight frames make six messages, because the three text fragments are joined into one.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0].opcode, Opcode::Text);
    EXPECT_EQ(messages[0].payload, R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(messages[1].payload, medium);
    // The ping comes out ahead of the text whose fragments surround it, since it is complete
    // first. The joined text then keeps the opcode of its first fragment; continuation frames
    // carry opcode 0.
    EXPECT_EQ(messages[2].opcode, Opcode::Ping);
    EXPECT_EQ(messages[2].payload, "keepalive");
    EXPECT_EQ(messages[3].opcode, Opcode::Text);
    EXPECT_EQ(messages[3].payload, "fragmented");
    EXPECT_EQ(messages[4].payload, large);
    EXPECT_EQ(messages[5].opcode, Opcode::Close);
  }
}

TEST(SimFraming, ServerFramesUseTheShortestLengthAndReadBack) {
  // Zero, then the sizes on both sides of each change of length form: 125 and 126, 65535 and
  // 65536.
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    std::string out;
    append_frame(out, Opcode::Binary, std::string(n, 'x'));
    // Two fixed bytes, plus none, two or eight bytes of extended length. A mask key would add four
    // more and fail the size check.
    const std::size_t header = n < 126 ? 2 : n <= 65535 ? 4 : 10;
    ASSERT_EQ(out.size(), header + n);
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x82);  // final, binary, never masked
    EXPECT_EQ(static_cast<std::uint8_t>(out[1]) & 0x80, 0);
    // A piece larger than the frame feeds it in one go. Reading it back relies on the parser
    // taking unmasked frames too.
    const auto messages = parse_all(out, out.size() + 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload.size(), n);
  }
  std::string close;
  append_close_frame(close, 1001, std::string(200, 'r'));
  // A control frame holds at most 125 payload bytes; the status code takes two, so 123 of the 200
  // reason bytes remain.
  EXPECT_EQ(close.size(), 2u + 125u);  // the reason is cut to fit a control frame
  // 0x88 is a final close frame, 0x7d the length 125 without a mask bit, and 0x03e9 the code 1001.
  EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7d\x03\xe9", 4));
}

TEST(SimFraming, RejectsBrokenStreams) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks one framing rule: 0xc1 is 0x81 with a reserved bit added, 0x09 a ping without
  // the final bit. The last one announces 0x200000 bytes and stops before the mask key, so the
  // error has to come from the length alone. Its explicit size of 10 keeps the zero bytes in the
  // string.
  const Case cases[] = {
      {"reserved bit", masked_frame(0xc1, "x")},
      {"fragmented ping", masked_frame(0x09, "x")},
      {"ping over 125 bytes", masked_frame(0x89, std::string(126, 'p'))},
      {"continuation without a message", masked_frame(0x80, "x")},
      {"new message inside a fragmented one", masked_frame(0x01, "a") + masked_frame(0x81, "b")},
      {"unknown data opcode", masked_frame(0x83, "x")},
      {"length beyond the limit", std::string("\x82\xff\x00\x00\x00\x00\x00\x20\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParser parser;
    parser.feed(c.bytes);
    bool failed = false;
    // An error may surface only after a valid first frame, so next() gets up to three tries. An
    // empty result ends the loop: a parser that merely waits for more bytes counts as not having
    // failed.
    for (int i = 0; i < 3 && !failed; ++i) {
      auto m = parser.next();
      failed = !m;
      if (m && !*m) break;
    }
    EXPECT_TRUE(failed);
  }
}

namespace {

// The simulator binary on a free port; stopped (and reaped) when the object goes.
class SimProcess {
 public:
  // Starts the simulator and blocks until it prints its listening line, the output closes or a
  // minute passes. Port 0 lets the system choose, so the real port is known from that line alone.
  // If the line does not match, port_ stays 0 and no exception is thrown, which is why tests check
  // ready() before using url().
  explicit SimProcess(std::vector<std::string> extra) {
    // The process id separates test programs running side by side, and the counter separates the
    // simulators within one of them.
    log_path_ =
        std::filesystem::temp_directory_path() /
        ("sim_ws_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".log");
    std::vector<std::string> args = {QUILLMERE_SIM_BIN, "--port", "0",
                                     "--no-tws",        "--log",  "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer into the strings of args, which must stay unchanged until the spawn; the
    // list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe that is read for the listening line, while stderr goes
    // to the log file that log() reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = ::posix_spawn(&pid_, QUILLMERE_SIM_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so the pipe reports its end once the simulator
    // exits. A simulator that refuses to start therefore ends the wait below early.
    stdout_ = out[0];
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " QUILLMERE_SIM_BIN);
    }
    listening_ = read_listening_line(60s);
    static const std::regex line(
        R"(^listening on (wss?)://127\.0\.0\.1:(\d+) \(/api/ws/l2, /api/ws/luld\)$)");
    std::smatch m;
    // The whole line must match, so a changed path or address in it also leaves the object not
    // ready.
    if (std::regex_match(listening_, m, line)) {
      scheme_ = m[1];
      port_ = std::stoi(m[2]);
    }
  }

  // A copy would signal the same process and close the same descriptor a second time.
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    // The process is stopped before its pipe is closed and its log removed, so it does not lose
    // either while still running.
    terminate();
    if (stdout_ >= 0) ::close(stdout_);
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }

  bool ready() const { return port_ > 0; }
  const std::string& listening() const { return listening_; }
  std::string url(std::string_view path_and_query) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }

  // Reads the file afresh on each call, because another process is still writing to it.
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits (bounded) for a text to show up in the log.
  bool log_shows(std::string_view text, std::chrono::seconds within = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // SIGTERM, then the exit status; SIGKILL (status -1) when it does not go within 20 s.
  int terminate() {
    // A second call, such as the destructor's after a test has stopped the simulator itself,
    // returns the remembered status and sends no signal.
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    // waitpid gives 0 while the child still runs; any other result ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return exit_status_ = -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Once reaped, the process id may be given to another process, so it must not be signalled
    // again.
    pid_ = -1;
    // Death by a signal counts as -1. An expected status of 0 therefore proves that the simulator
    // handled SIGTERM and exited by itself.
    return exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string read_listening_line(std::chrono::seconds within) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at its deadline again even when nothing
      // arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // The end of the output returns whatever came so far, as the deadline does; the tests print
      // it through listening() when the simulator is not ready.
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return text;
      text.push_back(c);
    }
    return text;
  }

  static inline int counter_ = 0;
  // -1 means there is no child to signal or reap.
  pid_t pid_ = -1;
  int stdout_ = -1;
  int exit_status_ = -1;
  std::filesystem::path log_path_;
  std::string listening_;
  std::string scheme_ = "ws";
  int port_ = 0;
};

// Runs the Python client to completion (it gives up by itself after its time-out) and returns
// what it printed.
Json run_client(const std::vector<std::string>& args) {
  // The outer limit of 120 s stops a client that hangs despite its own time-out of 60 s.
  std::string command =
      "timeout 120 /usr/bin/python3 " QUILLMERE_TEST_DATA "/sim_ws_client.py --timeout 60";
  // Single quotes keep the shell from acting on the & and ? in the URLs. An argument must not
  // contain a single quote itself.
  for (const auto& a : args) command += " '" + a + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 65536> chunk;
    while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe))
      output.append(chunk.data(), n);
    ::pclose(pipe);
  }
  // With exceptions turned off, bad output gives a discarded value. It becomes an "error" entry,
  // so the callers' check for that key also covers a client that crashed or printed nothing.
  auto parsed = Json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return Json{{"error", "client printed no JSON: " + output}};
  return parsed;
}

// An empty list passes, so a test that depends on the number of frames has to check the count
// separately.
bool consecutive_from_one(const Json& seqs) {
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] != i + 1) return false;
  }
  return true;
}

}  // namespace

TEST(SimWs, DepthStreamStartsWithSnapshotAndCompanyAndCountsUp) {
  SimProcess sim(
      {"--rate", "1000", "--ping-interval", "0.3", "--api-key", "s3cret", "--seed", "5"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  const auto seen = run_client(
      {"--url", sim.url("/api/ws/l2?api_key=s3cret"), "--frames", "300", "--pings", "2"});
  ASSERT_FALSE(seen.contains("error")) << seen.dump();

  // The snapshot takes sequence number 1 and the company message 2, so both belong to the same
  // count as the depth messages after them.
  const auto& snapshot = seen["first"][0];
  EXPECT_EQ(snapshot["seq"], 1);
  EXPECT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["symbol"], "ABAT");
  EXPECT_GE(snapshot["bids"].size(), 10u * 5u);
  EXPECT_EQ(snapshot["bids"].size(), snapshot["asks"].size());
  for (const auto& side : {"bids", "asks"}) {
    for (const auto& entry : snapshot[side]) {
      EXPECT_EQ(entry["side"], side == std::string("bids") ? "bid" : "ask");
      // Checks the encoded type rather than the value: a whole price such as 10 still has to
      // travel as a float.
      EXPECT_TRUE(entry["price"].is_number_float());
      EXPECT_TRUE(entry["position"].is_number_integer());
    }
  }
  const auto& company = seen["first"][1];
  EXPECT_EQ(company["seq"], 2);
  EXPECT_EQ(company["type"], "contract_info");
  EXPECT_EQ(company["long_name"], contract_details("ABAT").long_name);

  EXPECT_GE(seen["seqs"].size(), 300u);
  EXPECT_TRUE(consecutive_from_one(seen["seqs"])) << seen["seqs"].dump();
  EXPECT_EQ(seen["undecodable"], 0);
  EXPECT_EQ(seen["unknown_types"], Json::array());
  // The quotes in the search text make it match the whole name, not a longer one that contains it.
  EXPECT_TRUE(seen["types"].dump().find("\"depth\"") != std::string::npos) << seen["types"];
  for (const auto& depth : seen["depth_sample"]) {
    EXPECT_TRUE(depth["position"].is_number_integer());
    EXPECT_TRUE(depth["operation"] == 0 || depth["operation"] == 1 || depth["operation"] == 2);
    EXPECT_TRUE(depth["side"] == "bid" || depth["side"] == "ask");
    EXPECT_TRUE(depth["price"].is_number_float());
    EXPECT_TRUE(depth["size"].is_number_integer());
    EXPECT_TRUE(depth["exchange"].is_string());
  }
  EXPECT_GE(seen["pings"], 2);
  EXPECT_EQ(seen["status"][0]["symbol"], "ABAT");
  // The simulator may log the pong a little after the client has finished, hence the bounded wait.
  // The entry shows that the client's answer came back.
  EXPECT_TRUE(sim.log_shows("pong from")) << sim.log();
}

TEST(SimWs, BandServiceSendsLuldMessagesAndPings) {
  SimProcess sim({"--ping-interval", "0.3", "--luld-interval", "0.2", "--api-key", "k"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  // Another parameter stands before the key, so the key must be found wherever it is in the query.
  const auto seen = run_client({"--url", sim.url("/api/ws/luld?x=1&api_key=k"), "--mode", "luld",
                                "--symbol", "NVDA", "--frames", "2", "--pings", "1"});
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  ASSERT_GE(seen["bands"].size(), 2u);
  const auto bands = luld_bands("NVDA");
  // The comparison is exact, so the limits must survive being written as decimal text and read
  // back.
  EXPECT_EQ(seen["bands"][0]["data"]["limit_up"].get<double>(), bands.limit_up);
  EXPECT_EQ(seen["bands"][0]["data"]["limit_down"].get<double>(), bands.limit_down);
  // Matched against the raw text, because parsed JSON would hide the order of the keys, added
  // spaces or a number written with an exponent.
  const std::regex shape(
      R"(^\{"type":"Luld","data":\{"limit_up":[0-9.]+,"limit_down":[0-9.]+\}\}$)");
  EXPECT_TRUE(std::regex_match(seen["bands"][0]["text"].get<std::string>(), shape))
      << seen["bands"][0]["text"];
  EXPECT_GE(seen["pings"], 1);
  EXPECT_TRUE(sim.log_shows("pong from")) << sim.log();
}

TEST(SimWs, RefusesUpgradesWithoutTheKeyAndUnknownPaths) {
  SimProcess sim({"--api-key", "right"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  struct Case {
    const char* target;
    int status;
  };
  // The key is missing, wrong, empty or under another name in the first four. The last has the
  // right key, so its 404 is due to the path alone.
  const Case cases[] = {
      {"/api/ws/l2", 401},
      {"/api/ws/l2?api_key=wrong", 401},
      {"/api/ws/luld?api_key=", 401},
      {"/api/ws/luld?key=right", 401},
      {"/api/ws/other?api_key=right", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto seen = run_client({"--url", sim.url(c.target), "--mode", "silent"});
    EXPECT_EQ(seen["refused"], c.status) << seen.dump();
  }
}

// The key is compared with the query value it encodes, as a client percent-encodes it.
TEST(SimWs, TheKeyInTheQueryIsDecodedBeforeItIsCompared) {
  // A space, an ampersand, a plus and a percent sign each have a meaning of their own in a query
  // string.
  SimProcess sim({"--api-key", "k y&+%"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  struct Case {
    const char* query;
    bool accepted;
  };
  // The accepted forms write the space as %20 or +, and the hex digits in either case. The third
  // query decodes to just the start of the key. In the fourth the bare + decodes to a space,
  // giving "k y& %" instead of "k y&+%".
  const Case cases[] = {
      {"?api_key=k%20y%26%2B%25", true},
      {"?x=1&api_key=k+y%26%2b%25", true},
      {"?api_key=k%20y", false},
      {"?api_key=k%20y%26+%25", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto seen =
        run_client({"--url", sim.url(std::string("/api/ws/l2") + c.query), "--frames", "1"});
    if (c.accepted) {
      EXPECT_FALSE(seen.contains("refused")) << seen.dump();
      EXPECT_EQ(seen["seqs"].size(), 1u) << seen.dump();
    } else {
      EXPECT_EQ(seen["refused"], 401) << seen.dump();
    }
  }
}

TEST(SimWs, FaultsShowAsUndecodableFramesAndSequenceGaps) {
  SimProcess sim({"--rate", "3000", "--corrupt", "0.2", "--skip-seq", "0.2", "--stall", "0.3:0.1"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  const auto seen = run_client({"--url", sim.url("/api/ws/l2"), "--frames", "2000"});
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_GT(seen["undecodable"], 0);
  EXPECT_GT(seen["gaps"], 0);
  const auto& seqs = seen["seqs"];
  // Skipped numbers leave holes, but the order must hold: no number may repeat or go back.
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_GT(seqs[i], seqs[i - 1]);
  EXPECT_EQ(seen["unknown_types"], Json::array());
  EXPECT_TRUE(sim.log_shows("stalling")) << sim.log();
}

TEST(SimWs, DropsEachConnectionOnSchedule) {
  SimProcess sim({"--drop-every", "0.5"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  const auto seen = run_client({"--url", sim.url("/api/ws/l2"), "--mode", "until-closed"});
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  // 1001 is the WebSocket status for an endpoint that is going away.
  EXPECT_EQ(seen["code"], 1001);
  EXPECT_EQ(seen["reason"], "simulated drop");
  EXPECT_GE(seen["frames"], 2);  // at least the snapshot and the company came first
}

TEST(SimWs, UnthrottledStreamKeepsEveryFrameInOrder) {
  SimProcess sim({"--rate", "max"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  const auto seen = run_client({"--url", sim.url("/api/ws/l2"), "--frames", "20000"});
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  // The exact count together with the unbroken numbering rules out lost, repeated and reordered
  // frames.
  EXPECT_EQ(seen["seqs"].size(), 20000u);
  EXPECT_TRUE(consecutive_from_one(seen["seqs"]));
  EXPECT_EQ(seen["undecodable"], 0);
}

TEST(SimWs, ServesWssWithTheGivenCertificate) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sim_ws_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  {
    // The inner block stops the simulator before its certificate and key are deleted.
    SimProcess sim({"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
    EXPECT_EQ(sim.url("/").substr(0, 6), "wss://");
    // The certificate is self-signed, so it also serves as the authority the client checks it
    // against.
    const auto seen = run_client({"--url", sim.url("/api/ws/l2"), "--ca", cert, "--frames", "20"});
    ASSERT_FALSE(seen.contains("error")) << seen.dump();
    EXPECT_TRUE(consecutive_from_one(seen["seqs"]));
  }
  std::filesystem::remove_all(dir);
}

TEST(SimWs, SigtermClosesOpenConnectionsAndExitsCleanly) {
  SimProcess sim({});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  // run_client blocks until the connection closes, which terminate() below brings about, so it
  // needs a thread of its own. If the next assertion fails, the future's destructor waits for the
  // client to end before the simulator is destroyed.
  auto client = std::async(std::launch::async, [&] {
    return run_client({"--url", sim.url("/api/ws/l2"), "--mode", "until-closed"});
  });
  // Without this wait the signal could arrive before the client has connected, and there would be
  // no connection to close.
  ASSERT_TRUE(sim.log_shows("subscribed to ABAT", 60s)) << sim.log();
  EXPECT_EQ(sim.terminate(), 0);
  const auto seen = client.get();
  EXPECT_EQ(seen["code"], 1001) << seen.dump();
  EXPECT_EQ(seen["reason"], "server shutting down");
}

// A recording served instead of the market: each connection hears the recorded messages in
// order, renumbered from 1 and otherwise as recorded, gap marks left out; --loop starts again.
TEST(SimWs, ServesARecordingRenumberedAndLoopsIt) {
  namespace record = quillmere::record;
  const auto path = std::filesystem::temp_directory_path() /
                    ("sim_replay_" + std::to_string(::getpid()) + ".qmrec");
  constexpr int kRecorded = 30;
  {
    auto writer = record::Writer::create(path.string());
    ASSERT_TRUE(writer) << writer.error().message();
    // The span only views the string's bytes. A temporary passed in lives until the end of the
    // full append statement, which is long enough.
    const auto bytes = [](const std::string& s) {
      return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    record::Header header;
    header.symbol = "ABAT";
    header.source = "ws";
    const std::int64_t start = 1'700'000'000'000'000'000;
    // append reports failure as a true value, so false is the success here.
    ASSERT_FALSE(
        writer->append(record::FrameKind::Header, start, bytes(record::encode_header(header))));
    for (int i = 0; i < kRecorded; ++i) {
      std::string payload;
      record::MsgpackWriter w(payload);
      w.map_header(4);
      w.key("type");
      w.str("depth");
      w.key("seq");
      // Recorded as 500, 507, 514 and so on, so numbers passed through unchanged could not satisfy
      // the check for 1, 2, 3.
      w.integer(500 + 7 * i);
      w.key("price");
      w.float64(10.0 + i);
      w.key("size");
      w.integer(100 + i);
      ASSERT_FALSE(writer->append(record::FrameKind::Message, start + i * 1000, bytes(payload)));
      // The mark follows the eleventh message, so the replay has to pass over it in mid-file and
      // carry on.
      if (i == 10) {
        ASSERT_FALSE(
            writer->append(record::FrameKind::Gap, start + i * 1000, bytes(record::encode_gap(3))));
      }
    }
    ASSERT_FALSE(writer->close());
  }
  struct Case {
    bool loop;
    int frames;
  };
  // With --loop, 65 frames are two full passes of 30 and five more, so the numbering has to run on
  // across two restarts.
  for (const Case c : {Case{false, kRecorded}, Case{true, 2 * kRecorded + 5}}) {
    SCOPED_TRACE(c.loop);
    std::vector<std::string> args = {"--replay", path.string(), "--replay-speed", "0"};
    if (c.loop) args.push_back("--loop");
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
    const auto seen =
        run_client({"--url", sim.url("/api/ws/l2"), "--frames", std::to_string(c.frames)});
    ASSERT_FALSE(seen.contains("error")) << seen.dump();
    EXPECT_EQ(seen["seqs"].size(), static_cast<std::size_t>(c.frames));
    EXPECT_TRUE(consecutive_from_one(seen["seqs"]));
    EXPECT_EQ(seen["undecodable"], 0);
    ASSERT_EQ(seen["depth_sample"].size(), 5u);
    // The first five prices are 10 to 14 and the sizes 100 to 104: apart from the number, the
    // content is as recorded.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(seen["depth_sample"][i]["price"], 10.0 + i);
      EXPECT_EQ(seen["depth_sample"][i]["size"], 100 + i);
    }
  }
  std::filesystem::remove(path);
}

// A recording without a message would leave a connection with nothing to send, and with --loop
// spin through the file for ever: the simulator refuses it before it listens.
TEST(SimWs, RefusesARecordingThatHoldsNoMessage) {
  namespace record = quillmere::record;
  using quillmere::test::RecordingFrame;
  const auto gap = record::encode_gap(3);
  const std::vector<std::uint8_t> gap_payload(gap.begin(), gap.end());
  struct Case {
    const char* name;
    std::vector<RecordingFrame> frames;
  };
  const Case cases[] = {
      {"header only", {}},
      {"gap marks only",
       {{record::FrameKind::Gap, 0ms, gap_payload}, {record::FrameKind::Gap, 5ms, gap_payload}}},
  };
  quillmere::test::TempDir dir;
  for (const auto& c : cases) {
    // The refusal must not depend on --loop, so both ways are tried, each with a recording of its
    // own.
    for (const bool loop : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (loop ? ", --loop" : ""));
      const auto path = dir.path() / (std::string(c.name) + (loop ? " loop" : "") + ".qmrec");
      quillmere::test::write_recording(path, c.frames);
      std::vector<std::string> args = {"--replay", path.string()};
      if (loop) args.push_back("--loop");
      SimProcess sim(args);
      EXPECT_FALSE(sim.ready()) << sim.listening();
      // The simulator has ended by itself; the signal terminate() sends does not alter the status
      // of a process that has already exited, so 1 is its own.
      EXPECT_EQ(sim.terminate(), 1);
      EXPECT_NE(sim.log().find("Error: " + path.string() + ": holds no message"), std::string::npos)
          << sim.log();
    }
  }
}

// After a stall the recording goes on from where it stood, at its recorded pace, rather than
// waiting as long again as it has already played.
TEST(SimWs, AReplayGoesOnWhereItStoodAfterAStall) {
  quillmere::test::TempDir dir;
  const auto path = dir.path() / "trades.qmrec";
  // Twice as many trades as the client asks for, so the recording cannot run out first.
  quillmere::test::write_recording(path, quillmere::test::recorded_trades(2000, 10ms));
  SimProcess sim({"--replay", path.string(), "--replay-speed", "5", "--stall", "0.5:0.2"});
  ASSERT_TRUE(sim.ready()) << sim.listening() << sim.log();
  // A replay that waited again for the time already played would fall further behind with each
  // stall and run into the 30 s limit.
  const auto seen =
      run_client({"--url", sim.url("/api/ws/l2"), "--frames", "1000", "--timeout", "30"});
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["seqs"].size(), 1000u);
  EXPECT_TRUE(consecutive_from_one(seen["seqs"]));
  EXPECT_TRUE(sim.log_shows("stalling")) << sim.log();
}
