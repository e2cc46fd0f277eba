/*
 * Runs the QUIC relay client against a local test server and checks its URL parsing, login,
 * message delivery, reconnecting and shutdown. A Client owns a runtime on which the client task
 * lives; messages go from the server over datagrams or streams through that task into the
 * channels, where the test reads them. Much of the task's behaviour shows just in its log, so
 * LogCapture reads the log file back while the task is still writing to it. The tests wait by
 * polling with long limits. The fixture points SSL_CERT_FILE at the test CA, which has to happen
 * before a client connects.
 */
#include "relay/quic_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "net/quic_conn.hpp"
#include "support/quic_test_server.hpp"
#include "support/relay_messages.hpp"
#include "support/temp_home.hpp"

using namespace quillmere;
using namespace std::chrono_literals;
using test::QuicServerOptions;
using test::QuicTestServer;

namespace {

// Generous bounds: the machine running these may be heavily loaded.
constexpr auto kWait = 30s;

// The log file of one test, read back while the client runs.
class LogCapture {
 public:
  // The path is built from the temporary directory, so dir_ has to be declared before path_:
  // members are initialised in the order of their declaration.
  LogCapture() : path_(dir_.path() / "quic.log") {
    const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0600);
    logging::Filter filter;
    // Decoding failures are logged at debug level, and some tests count them.
    filter.add_list("debug");
    logging::install(fd, filter);
  }
  ~LogCapture() { logging::uninstall(); }

  // The message parts (after "target: ") of the client's lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = test::read_file(path_);
    // Lines of other log targets, which share the file, lack this marker and are skipped.
    const std::string marker = " quillmere::quic_client: ";
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      // The task may be writing while the file is read, so the last line can lack its line feed;
      // it is taken as it stands.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (auto at = line.find(marker); at != std::string::npos) {
        // Drops the 27-character prefix and joins what is left before the marker, the padded
        // level, to the message with a bar.
        out.push_back(line.substr(0, at).substr(27) + "|" + line.substr(at + marker.size()));
      }
      start = end + 1;
    }
    return out;
  }

  // Lines as "LEVEL|message" (level without padding).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      auto bar = l.find('|');
      std::string level = l.substr(0, bar);
      // Removing the padding lets tests write "INFO|" and "ERROR|" alike, without knowing the
      // width of the level column.
      level.erase(0, level.find_first_not_of(' '));
      out.push_back(level + "|" + l.substr(bar + 1));
    }
    return out;
  }

  // Counts entries, not occurrences, so a text found twice in one line counts once. The needle may
  // begin with a level, as in "WARN|L2 QUIC", because the entries carry it.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& e : entries()) n += e.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  // The count covers the whole log so far, so times = 2 waits for the second entry overall, not
  // for two new ones. Lines logged before the call are found at once.
  bool wait_for(std::string_view needle, std::size_t times = 1,
                std::chrono::steady_clock::duration timeout = kWait) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(needle) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, for an entry written during the final sleep.
    return count(needle) >= times;
  }

  std::string dump() const {
    std::string s;
    for (auto& e : entries()) s += e + "\n";
    return s;
  }

 private:
  test::TempDir dir_;
  std::filesystem::path path_;
};

// The certificates are made once for all tests; openssl is slow on a busy machine.
test::TestPki& pki() {
  // Built at the first call and kept until the program ends, so the files it made stay available
  // to the later tests.
  static test::TestPki instance;
  return instance;
}

// The default server presents the certificate for localhost, which tests reach both by address and
// by name. Tests change single options on the returned copy.
QuicServerOptions server_options() {
  QuicServerOptions o;
  o.cert_file = pki().localhost().cert;
  o.key_file = pki().localhost().key;
  return o;
}

// One running client: the runtime it lives on, its channels and its shutdown signal.
struct Client {
  // Declared first and therefore destroyed last, so the shutdown sender and the channels go while
  // the runtime still exists.
  Runtime rt{2};
  ShutdownSender shutdown_tx;
  RelayChannels channels;

  explicit Client(const std::string& url, std::optional<std::string> key = "secret-key",
                  bool shutdown_at_start = false) {
    // The signal can already be set when the task starts, which is how a shutdown before the first
    // connection is tested.
    auto [tx, rx] = watch(shutdown_at_start);
    shutdown_tx = std::move(tx);
    channels = quic_client::subscribe(rt.executor(), url, "ABAT", std::move(key), std::move(rx));
  }
  // The task is told to end before the runtime is shut down, which gives it up to two seconds to
  // close its connection in order.
  ~Client() {
    stop();
    rt.shutdown(2000ms);
  }
  // Tests call this themselves and the destructor calls it again, so the second call must do
  // nothing.
  void stop() {
    if (stopped) return;
    stopped = true;
    // The value is set before the sender is closed, so the signal has been given by the time the
    // sending end goes away.
    shutdown_tx.set(true);
    shutdown_tx.close();
  }
  bool stopped = false;

  // The result has two layers, one for the time limit and one for the channel. If either is empty
  // the caller gets nullopt, so a time-out and a closed channel look the same to a test.
  std::optional<TradeUpdate> next_trade(std::chrono::steady_clock::duration timeout = kWait) {
    auto got = block_on(rt.executor(), recv_for(channels.trades, timeout));
    if (!got || !*got) return std::nullopt;
    return **got;
  }

  bool wait_connected(bool want, std::chrono::steady_clock::duration timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (channels.connected->load() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    // Checks once more after the deadline, so a change during the last sleep still counts.
    return channels.connected->load() == want;
  }

  // True once the task has ended and dropped its channel ends.
  bool wait_ended(std::chrono::steady_clock::duration timeout = kWait) {
    // The depth channel serves as the probe because no test here sends depth messages or resets
    // that receiver, so its end comes from the task alone.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (channels.depth.finished()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return channels.depth.finished();
  }
};

class QuicClientTest : public ::testing::Test {
 protected:
  // Clients started by a test then trust the certificates made by pki(). The variable belongs to
  // the whole process, so TearDown removes it again even when a test has failed early.
  void SetUp() override { ::setenv("SSL_CERT_FILE", pki().ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

// The parser is a coroutine because it may have to resolve a name, so each call gets a small
// runtime of its own to wait on.
tl::expected<quic_client::QuicTarget, std::string> parse(const std::string& url) {
  Runtime rt(1);
  auto result = block_on(rt.executor(), quic_client::parse_quic_url(url));
  rt.shutdown(1000ms);
  return result;
}

// Tries a real bind to ::1, since a machine may support IPv6 sockets and still have no loopback
// address. Port 0 lets the system choose a free one.
bool ipv6_loopback() {
  boost::asio::io_context ioc;
  boost::asio::ip::udp::socket socket(ioc);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v6(), ec);
  if (!ec) socket.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

// The exact bytes the client must send on the control stream, one JSON object per line. They match
// the default key and the symbol that Client passes to subscribe, so these have to change
// together.
const std::string kAuthLine = "{\"action\":\"auth\",\"api_key\":\"secret-key\"}\n";
const std::string kSubscribeLine = "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n";

}  // namespace

TEST(QuicUrl, ParsesAddressesAndNamesOrSaysWhatIsWrong) {
  struct Case {
    std::string url;
    std::string address;  // expected remote address and port, or empty for an error
    std::string host;
    std::string error;
  };
  // Accepted hosts come back without their brackets, and IPv6 addresses in short form. A port may
  // have a leading plus sign, but a plus alone is refused, as is a number above 65535 such as
  // 70000. The scheme must be in lower case.
  const std::vector<Case> cases{
      {"quic://1.2.3.4:4433", "1.2.3.4:4433", "1.2.3.4", ""},
      {"quic://[::1]:4433", "[::1]:4433", "::1", ""},
      {"quic://[0:0:0:0:0:0:0:1]:443", "[::1]:443", "::1", ""},
      {"quic://1.2.3.4:+4433", "1.2.3.4:4433", "1.2.3.4", ""},
      {"quic://localhost:4433", "loopback", "localhost", ""},
      {"ws://relay:4433", "", "", "QUIC URL must start with quic://"},
      {"QUIC://relay:4433", "", "", "QUIC URL must start with quic://"},
      {"quic://relay", "", "", "QUIC URL must include port: relay"},
      {"quic://relay:4433/l2", "", "", "Invalid port '4433/l2': invalid digit found in string"},
      {"quic://relay:70000", "", "",
       "Invalid port '70000': number too large to fit in target type"},
      {"quic://relay:", "", "", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay:-1", "", "", "Invalid port '-1': invalid digit found in string"},
      {"quic://user@relay:+", "", "", "Invalid port '+': invalid digit found in string"},
      // These texts are logged: a key pasted into the URL does not travel with them.
      {"quic://relay:4433?api_key=s3cr3t", "", "",
       "Invalid port '4433?api_key=***': invalid digit found in string"},
      {"quic://relay?api_key=s3cr3t", "", "", "QUIC URL must include port: relay?api_key=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse(c.url);
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (c.address == "loopback") {
        EXPECT_TRUE(got->remote.address().is_loopback());
        EXPECT_EQ(got->remote.port(), 4433);
      } else {
        EXPECT_EQ(endpoint_text(got->remote), c.address);
      }
      EXPECT_EQ(got->host, c.host);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(QuicUrl, UnknownHostIsAResolutionError) {
  // The top-level name "invalid" is reserved and never resolves, so this fails on any network that
  // follows the standard.
  const auto got = parse("quic://no-such-host.invalid:4433");
  ASSERT_FALSE(got);
  // Searching backwards from position 0 can match just at the start, so this tests the prefix and
  // leaves the resolver's own wording open.
  EXPECT_EQ(got.error().rfind("DNS resolution failed for 'no-such-host.invalid': ", 0), 0u)
      << got.error();
  // The port is what follows the last colon, so the query with the key becomes part of the host
  // name. The key must be masked in this message too.
  const auto keyed = parse("quic://relay.invalid?api_key=s3cr3t:4433");
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().rfind("DNS resolution failed for 'relay.invalid?api_key=***': ", 0), 0u)
      << keyed.error();
}

TEST(QuicControlLines, AreCompactJsonEndingInLineFeed) {
  EXPECT_EQ(quic_client::auth_line("K"), "{\"action\":\"auth\",\"api_key\":\"K\"}\n");
  // Without a key the field is still sent, with an empty value.
  EXPECT_EQ(quic_client::auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(quic_client::subscribe_line("BRK.B"),
            "{\"action\":\"subscribe\",\"symbol\":\"BRK.B\"}\n");
  // A quote or backslash in a value cannot break the line.
  EXPECT_EQ(quic_client::auth_line("a\"b\\c"),
            "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n");
}

TEST_F(QuicClientTest, SubscribesThenDeliversDatagramsAndStreams) {
  // Objects are destroyed in reverse order, so the client ends first, then the server, and the
  // logger is taken down last, after everything that may write to it.
  LogCapture log;
  QuicTestServer server(server_options());
  Client client(server.url());

  // The server seeing the subscription and the client having noted its success are two separate
  // events, so both are awaited before the connected flag is read without polling.
  ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();
  ASSERT_TRUE(log.wait_for("L2 QUIC: authenticated and subscribed to ABAT")) << log.dump();
  EXPECT_TRUE(client.channels.connected->load());
  EXPECT_EQ(server.control_bytes(), kAuthLine + kSubscribeLine);
  EXPECT_EQ(log.count(fmt::format("INFO|L2 QUIC: connected to 127.0.0.1:{}", server.port())), 1u)
      << log.dump();

  // Each message is received before the next is sent. Datagrams and streams can overtake each
  // other, so sending them together would leave the order to chance.
  server.send_datagram(test::trade_envelope(1, 10.5));
  auto first = client.next_trade();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->price, 10.5);
  EXPECT_EQ(first->size, 100);
  EXPECT_EQ(first->time, "09:30:00");
  EXPECT_EQ(first->exchange, "");

  server.send_stream(test::frame(test::trade_envelope(2, 11.0)));
  auto second = client.next_trade();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->price, 11.0);

  // The same message both ways dispatches twice; the repeat is not a gap.
  server.send_datagram(test::trade_envelope(3, 12.0));
  ASSERT_TRUE(client.next_trade());
  // Sequence number 3 again, now on a stream: the trade is delivered a second time, since
  // duplicates are not filtered out.
  server.send_stream(test::frame(test::trade_envelope(3, 12.0)));
  auto repeat = client.next_trade();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->price, 12.0);
  EXPECT_EQ(log.count("seq gap"), 0u) << log.dump();

  // After 3 comes 10, so 10 - 3 - 1 = 6 messages are reported missing. The trade itself is
  // delivered all the same.
  server.send_datagram(test::trade_envelope(10, 13.0));
  ASSERT_TRUE(client.next_trade());
  EXPECT_TRUE(log.wait_for("WARN|L2 QUIC seq gap: 6 messages missed (last=3, got=10)"));
  EXPECT_EQ(log.count("connection error"), 0u) << log.dump();
}

TEST_F(QuicClientTest, WithoutKeyTheAuthLineCarriesAnEmptyOne) {
  QuicTestServer server(server_options());
  Client client(server.url(), std::nullopt);
  ASSERT_TRUE(server.wait_subscriptions(1, kWait));
  EXPECT_EQ(server.control_bytes(), "{\"action\":\"auth\",\"api_key\":\"\"}\n" + kSubscribeLine);
}

TEST_F(QuicClientTest, StreamMessagesAtTheSizeLimitAndMalformedOnes) {
  LogCapture log;
  QuicTestServer server(server_options());
  Client client(server.url());
  ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();

  // Announces one byte too many, with more body than the client's stream window: the client
  // must refuse the rest rather than read it.
  auto oversized = test::length_prefix(1'000'001);
  // The stream carries 300,000 bytes of its announced 1,000,001, enough to leave the server with
  // data it cannot send unless the client refuses the stream.
  oversized.resize(oversized.size() + 300'000, 0x55);
  server.send_stream(oversized);
  ASSERT_TRUE(log.wait_for("WARN|QUIC reliable stream payload too large: 1000001 bytes"))
      << log.dump();
  // The server must be finished with the stream although the client did not read it to the end; a
  // client that just stopped reading would leave it hanging.
  ASSERT_TRUE(server.wait_streams_done(1, kWait));
  EXPECT_EQ(server.streams_refused(), 1u);

  // A stream that ends inside its length, and one with an empty body.
  server.send_stream({0x00, 0x00});
  // The length of this one is complete and says 0, so the empty body goes to the decoder and fails
  // there.
  server.send_stream(test::frame({}));
  ASSERT_TRUE(log.wait_for("DEBUG|Failed to decode QUIC stream payload: ")) << log.dump();

  // Padded to exactly 1,000,000 bytes, the largest size accepted, while one byte more was refused
  // above. The size is asserted so that the boundary is really the one being tested.
  const auto largest = test::trade_envelope(5, 42.25, 1'000'000);
  ASSERT_EQ(largest.size(), 1'000'000u);
  server.send_stream(test::frame(largest));
  auto trade = client.next_trade();
  ASSERT_TRUE(trade) << log.dump();
  EXPECT_EQ(trade->price, 42.25);

  // An undecodable datagram is one debug line; the next one still arrives.
  server.send_datagram({0x90});
  // Receiving this trade also shows that the bad datagram before it has been dealt with, so the
  // log can be counted now.
  server.send_datagram(test::trade_envelope(6, 43.0));
  ASSERT_TRUE(client.next_trade());
  EXPECT_EQ(log.count("too large"), 1u) << log.dump();
  // One entry for two bad streams: the empty body is reported, while the stream that ended inside
  // its length leaves no such line.
  EXPECT_EQ(log.count("Failed to decode QUIC stream payload"), 1u) << log.dump();
  EXPECT_EQ(log.count("DEBUG|Failed to decode QUIC datagram: "), 1u) << log.dump();
  EXPECT_EQ(log.count("connection error"), 0u) << log.dump();
}

TEST_F(QuicClientTest, AcceptsOnlyAReplyHoldingTheJsonStringOk) {
  // The server answers the auth line with reply and, if finish is set, ends the stream after it.
  // An error text stands for a refusal with that reason in the log.
  struct Case {
    std::string name;
    std::string reply;
    bool finish = false;
    std::string error;  // empty: accepted
  };
  // The text around the padding is 24 characters long, 22 before it and 2 after, so the whole
  // reply has exactly 4096.
  const std::string long_ok = "{\"status\":\"ok\",\"pad\":\"" + std::string(4096 - 24, 'x') + "\"}";
  ASSERT_EQ(long_ok.size(), 4096u);
  // What decides is the quoted text "ok" in lower case, at any depth; ok without quotes is
  // refused. The limit of 4096 bytes leaves out the line feed, so 4096 and a line feed pass while
  // 4097 are too many. A reply without its line feed is refused even when its content is right.
  const std::vector<Case> cases{
      {"ok as a member value", "{\"result\":{\"status\":\"ok\"}}\n", false, ""},
      {"line of exactly 4096 bytes", long_ok + "\n", false, ""},
      {"OK in capitals", "{\"status\":\"OK\"}\n", false, "QUIC auth failed: {\"status\":\"OK\"}"},
      {"ok without quotes", "{\"status\":ok}\n", false, "QUIC auth failed: {\"status\":ok}"},
      {"stream ends before the line feed", "{\"status\":\"ok\"}", true,
       "read_line failed: stream finished early"},
      {"line too long", std::string(4097, 'a') + "\n", false, "Response too large"},
      {"not UTF-8", "\"ok\" \xff\n", false, "Response is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto options = server_options();
    options.auth_reply = c.reply;
    options.finish_after_reply = c.finish;
    QuicTestServer server(options);
    Client client(server.url());
    if (c.error.empty()) {
      ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();
      // Polled, because the server can see the subscription before the client has set its flag.
      EXPECT_TRUE(client.wait_connected(true));
      continue;
    }
    ASSERT_TRUE(log.wait_for("WARN|L2 QUIC connection error for ABAT: " + c.error)) << log.dump();
    ASSERT_TRUE(log.wait_for("INFO|L2 QUIC disconnected for ABAT, reconnecting in 3s..."));
    // Refused: no subscription was sent, and the client comes back.
    EXPECT_EQ(server.control_bytes(), kAuthLine);
    // A second handshake proves the retry, and the subscription count must still be 0 after it.
    ASSERT_TRUE(server.wait_handshakes(2, kWait)) << log.dump();
    EXPECT_EQ(server.subscriptions(), 0u);
    EXPECT_FALSE(client.channels.connected->load());
  }
}

TEST_F(QuicClientTest, HandshakeFailuresAreRetriedAndNeverConnect) {
  struct Case {
    std::string name;
    bool untrusted_ca = false;
    bool wrong_name = false;
    std::string alpn = "corvane-l2";
    bool listening = true;
    std::string says;  // a part of the error text
  };
  // Each error text is matched by a part only. TLS alert 120 is no_application_protocol, the
  // standard answer when the two sides share no ALPN name; it must be an error both when the
  // server wants another protocol and when it names none.
  const std::vector<Case> cases{
      {"untrusted CA", true, false, "corvane-l2", true,
       "certificate verification failed: The certificate is NOT trusted. The certificate issuer "
       "is unknown."},
      {"certificate for another name", false, true, "corvane-l2", true,
       "The name in the certificate does not match"},
      {"server wants another protocol", false, false, "other-proto", true,
       "closed by peer: TLS alert 120"},
      {"server names no protocol", false, false, "", true, "TLS handshake failed: TLS alert 120"},
      {"nothing listening", false, false, "corvane-l2", false, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Has to be set before the client starts. It is put back at the end of the round, and TearDown
    // clears it if an assertion leaves the test early.
    if (c.untrusted_ca) ::setenv("SSL_CERT_FILE", pki().other_ca_file().c_str(), 1);
    auto options = server_options();
    if (c.wrong_name) {
      options.cert_file = pki().wrong_name().cert;
      options.key_file = pki().wrong_name().key;
    }
    options.alpn = c.alpn;
    // Held in an optional so that it can be destroyed while its URL is kept. The client then sends
    // to a port that was just given up, and the system answers that nobody is listening.
    std::optional<QuicTestServer> server(std::in_place, options);
    const std::string url = server->url();
    if (!c.listening) server.reset();
    Client client(url);

    // Waiting for the second error shows that the client tries again after a failed handshake
    // instead of giving up.
    ASSERT_TRUE(log.wait_for("WARN|L2 QUIC connection error for ABAT: ", 2)) << log.dump();
    EXPECT_TRUE(log.wait_for("INFO|L2 QUIC disconnected for ABAT, reconnecting in 3s...", 2))
        << log.dump();
    // Exactly two, since the third attempt is still three seconds away when the second back-off
    // line appears. Both attempts must have failed for the expected reason.
    EXPECT_EQ(log.count(c.says), 2u) << log.dump();
    EXPECT_EQ(log.count("L2 QUIC: connected to"), 0u);
    EXPECT_FALSE(client.channels.connected->load());
    if (server) {
      EXPECT_EQ(server->subscriptions(), 0u);
    }
    ::setenv("SSL_CERT_FILE", pki().ca_file().c_str(), 1);
  }
}

TEST_F(QuicClientTest, ConnectsOverIpv6AndByHostName) {
  struct Case {
    std::string bind;
    std::string url_host;
  };
  // The server listens where the resolver sends "localhost" first.
  const auto localhost = parse("quic://localhost:1");
  // Only the address is used from this result, so the port 1 in the URL has no meaning.
  ASSERT_TRUE(localhost) << localhost.error();
  const std::vector<Case> cases{{"::1", ""},
                                {localhost->remote.address().to_string(), "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind + " " + c.url_host);
    // A machine without IPv6 skips this one case and still runs the one by host name.
    if (c.bind == "::1" && !ipv6_loopback()) {
      std::cout << "[ SKIPPED  ] no IPv6 loopback on this machine\n";
      continue;
    }
    LogCapture log;
    auto options = server_options();
    options.bind_address = c.bind;
    QuicTestServer server(options);
    const std::string url =
        c.url_host.empty() ? server.url() : fmt::format("quic://{}:{}", c.url_host, server.port());
    Client client(url);
    // The subscription shows that the handshake and login work over this address, and the trade
    // that follows shows that data arrives as well.
    ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();
    server.send_datagram(test::trade_envelope(1, 1.0));
    EXPECT_TRUE(client.next_trade()) << log.dump();
  }
}

// Idle, or waiting for the body of a stream whose relay announced a length and stalled: the
// signal is seen at once either way, not after the connection's idle time-out.
TEST_F(QuicClientTest, ShutdownWhileConnectedClosesWithReasonAndEndsTheTask) {
  struct Case {
    const char* name;
    // Bytes sent on a stream that is then left open. With nullopt no stream is sent; the other two
    // cases stop after the length and in the middle of it.
    std::optional<std::vector<std::uint8_t>> stalled_stream;
  } cases[] = {
      {"idle", std::nullopt},
      {"length announced, body never sent", test::length_prefix(100)},
      {"length cut short", std::vector<std::uint8_t>{0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    QuicTestServer server(server_options());
    Client client(server.url());
    ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();
    ASSERT_TRUE(client.wait_connected(true));
    if (c.stalled_stream) {
      server.send_stalled_stream(*c.stalled_stream);
      // Time for the stream to arrive, so that the signal finds the client waiting inside it.
      std::this_thread::sleep_for(200ms);
    }

    const auto started = std::chrono::steady_clock::now();
    client.stop();
    ASSERT_TRUE(client.wait_ended()) << log.dump();
    // Well below the 30 seconds that the waits allow, so a client that noticed the signal only
    // after a long time-out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto close = server.wait_peer_close(1, kWait);
    ASSERT_TRUE(close);
    // The server must see a close made by the application, with code 0 and a reason, as opposed to
    // a transport error or plain silence.
    EXPECT_TRUE(close->application);
    EXPECT_EQ(close->code, 0u);
    EXPECT_EQ(close->reason, "shutdown");
    EXPECT_FALSE(client.channels.connected->load());

    const std::vector<std::string> tail{"INFO|L2 QUIC: shutdown signal for ABAT",
                                        "INFO|L2 QUIC: clean disconnect for ABAT"};
    auto entries = log.entries();
    // Guards the iterator arithmetic below, which would go past the beginning with fewer than two
    // entries.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()), tail) << log.dump();
    EXPECT_EQ(log.count("reconnecting"), 0u);
    // Breaking off a half-read stream because of the shutdown must not be reported as a bad
    // payload.
    EXPECT_EQ(log.count("QUIC stream payload"), 0u) << log.dump();
  }
}

TEST_F(QuicClientTest, ShutdownDuringTheHandshakeEndsWithOneCleanDisconnect) {
  LogCapture log;
  // A peer that takes packets and never answers keeps the client in its handshake.
  boost::asio::io_context ioc;
  // The socket is bound, so the system accepts the packets and sends no refusal; they simply stay
  // unread.
  boost::asio::ip::udp::socket silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Client client(fmt::format("quic://127.0.0.1:{}", silent.local_endpoint().port()));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // A waiting packet means that the client has begun its handshake. Stopping it earlier could test
  // the shutdown before connecting instead.
  while (silent.available() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(silent.available(), 0u);

  client.stop();
  ASSERT_TRUE(client.wait_ended()) << log.dump();
  // The whole log is compared: no error, no back-off, and not the "shutdown signal" line either,
  // which belongs to a client that was already connected.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"INFO|L2 QUIC: clean disconnect for ABAT"});
}

TEST_F(QuicClientTest, LostConnectionIsAnErrorAndReconnects) {
  LogCapture log;
  QuicTestServer server(server_options());
  Client client(server.url());
  ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();
  ASSERT_TRUE(client.wait_connected(true));

  server.close(7, "bye");
  // The same text is expected twice, once as an error where the read failed and once inside the
  // warning about the ended connection.
  const std::string why = "QUIC datagram read error: closed by peer: application error 7 (bye)";
  ASSERT_TRUE(log.wait_for("ERROR|" + why)) << log.dump();
  ASSERT_TRUE(log.wait_for("WARN|L2 QUIC connection error for ABAT: " + why)) << log.dump();
  // The flag stays down during the three-second back-off, which gives the ten-millisecond polling
  // ample time to see it.
  EXPECT_TRUE(client.wait_connected(false));
  // The server counts subscriptions over all connections, so 2 means that the client has come back
  // and logged in again.
  ASSERT_TRUE(server.wait_subscriptions(2, kWait)) << log.dump();
  EXPECT_TRUE(client.wait_connected(true));
}

TEST_F(QuicClientTest, GoneConsumerEndsTheConnectionCleanlyAndRetries) {
  LogCapture log;
  QuicTestServer server(server_options());
  Client client(server.url());
  ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();

  // Resetting the receiver alone is not noticed at once; the trade sent next is what makes the
  // client find its consumer gone.
  client.channels.trades.reset();
  server.send_datagram(test::trade_envelope(1, 1.0));
  ASSERT_TRUE(log.wait_for("INFO|L2 QUIC: clean disconnect for ABAT")) << log.dump();
  // Ending cleanly does not mean ending for good. Without a shutdown signal the client reconnects,
  // though the trades consumer is still missing.
  ASSERT_TRUE(log.wait_for("INFO|L2 QUIC disconnected for ABAT, reconnecting in 3s..."));
  EXPECT_TRUE(server.wait_subscriptions(2, kWait)) << log.dump();
}

TEST_F(QuicClientTest, FullChannelHoldsStreamsBackWithoutLosingAny) {
  LogCapture log;
  QuicTestServer server(server_options());
  Client client(server.url());
  ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();

  // More messages than the trades channel holds; nobody reads until all are sent.
  constexpr std::uint64_t kCount = 1300;
  // The price equals the sequence number, so each received trade can be identified by its price
  // alone.
  for (std::uint64_t seq = 1; seq <= kCount; ++seq) {
    server.send_stream(test::frame(test::trade_envelope(seq, static_cast<double>(seq))));
  }
  // The client takes what fits in the channel plus what its stream credit allows, and the
  // relay has to keep the rest.
  ASSERT_TRUE(server.wait_streams_done(1200, kWait)) << log.dump();
  // Gives the client time to take further streams. If it kept reading with a full channel, all
  // 1300 would be complete by the next check.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(server.streams_completed(), kCount);
  for (std::uint64_t seq = 1; seq <= kCount; ++seq) {
    auto trade = client.next_trade();
    ASSERT_TRUE(trade) << "message " << seq << "\n" << log.dump();
    // Both the order and the completeness are checked here: a lost or swapped message would show
    // as a wrong price.
    ASSERT_EQ(trade->price, static_cast<double>(seq));
  }
  EXPECT_EQ(log.count("seq gap"), 0u);
  EXPECT_EQ(log.count("connection error"), 0u) << log.dump();
}

// Reads `count` stream messages on a connection of its own and says how many of the peer's
// streams the QUIC library still holds once every one was dropped.
Task<tl::expected<std::size_t, std::string>> read_and_drop_streams(QuicTestServer& server,
                                                                   std::size_t count) {
  // The connection is made on the executor that runs this coroutine, so nothing in here may block
  // the thread.
  const auto ex = co_await boost::asio::this_coro::executor;
  const boost::asio::ip::udp::endpoint remote(boost::asio::ip::make_address("127.0.0.1"),
                                              server.port());
  auto conn = QuicConn::start(ex, remote, "localhost");
  if (!conn) co_return tl::unexpected(conn.error());
  auto failed = co_await conn->handshake();
  // A finished handshake on this side does not yet mean that the server has recorded it, so the
  // loop below waits for that, for at most 1500 times 20 ms, or 30 seconds.
  if (failed) co_return tl::unexpected(*failed);
  // The connection runs on this coroutine's executor: wait without blocking it.
  for (int i = 0; i < 1500 && server.handshakes() == 0; ++i) co_await sleep_for(20ms);
  // One stream announces more than may be read: the client refuses the rest of it.
  auto oversized = test::length_prefix(1'000'001);
  // A thousand bytes follow the length, so there is something unread when the stream is refused.
  oversized.resize(oversized.size() + 1000, 0x55);
  std::vector<std::vector<std::uint8_t>> streams{oversized};
  // Starts at 2 because the oversized stream is the first, so the number of streams comes to
  // count.
  for (std::uint64_t seq = 2; seq <= count; ++seq) {
    streams.push_back(test::frame(test::trade_envelope(seq, 1.0)));
  }
  server.send_streams(std::move(streams));
  // Goes up only when a stream's length has been read. Other events lead to another wait without
  // being counted.
  for (std::size_t read = 0; read < count;) {
    co_await conn->wait_incoming();
    auto in = conn->take_incoming();
    // A close before all streams were read is returned as an error; waiting on would never reach
    // the count.
    if (in.kind == QuicConn::Incoming::Kind::Closed) co_return tl::unexpected(in.error);
    if (in.kind != QuicConn::Incoming::Kind::UniStream) continue;
    std::array<std::uint8_t, 4> prefix{};
    auto error = co_await conn->read_exact(in.stream_id, prefix);
    if (error) co_return tl::unexpected(*error);
    ++read;
    // The length is in big-endian order. 1,000,001 is 0x0F4241, so its second byte is 0x0F, while
    // the small trade messages need just the last two bytes.
    if (prefix[1] != 0) {  // the oversized one
      // False marks a stream given up before its end; the normal path passes true after the whole
      // body was read.
      conn->drop_stream(in.stream_id, false);
      continue;
    }
    std::vector<std::uint8_t> body((std::size_t{prefix[2]} << 8) | prefix[3]);
    error = co_await conn->read_exact(in.stream_id, body);
    if (error) co_return tl::unexpected(*error);
    // Without this call a stream would stay held after its last byte was read, and the final count
    // would show it.
    conn->drop_stream(in.stream_id, true);
  }
  // The refused stream goes once the relay has answered with RESET_STREAM.
  for (int i = 0; i < 500 && conn->peer_streams_held() > 0; ++i) co_await sleep_for(10ms);
  co_return conn->peer_streams_held();
}

TEST_F(QuicClientTest, FinishedPeerStreamsAreReleased) {
  // A relay opens one stream per message for as long as the connection lives; a stream kept
  // after it was read would make memory grow with every message.
  QuicTestServer server(server_options());
  Runtime rt(2);
  // The count is taken inside the coroutine while the connection still exists, so it reflects the
  // dropped streams and not the connection being torn down. One of the 700 streams is the refused
  // one.
  const auto held = block_on(rt.executor(), read_and_drop_streams(server, 700));
  rt.shutdown(2000ms);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, 0u);
}

TEST_F(QuicClientTest, FullChannelDropsOnlyTheOldestWaitingDatagrams) {
  LogCapture log;
  QuicTestServer server(server_options());
  Client client(server.url());
  ASSERT_TRUE(server.wait_subscriptions(1, kWait)) << log.dump();

  // Far more than the channel and the client's datagram queue hold together.
  constexpr std::uint64_t kCount = 8000;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint64_t seq = 1; seq <= kCount; ++seq) {
    datagrams.push_back(test::trade_envelope(seq, static_cast<double>(seq)));
  }
  server.send_datagrams(std::move(datagrams));
  // Price 0.0 marks the end, which is unambiguous because the datagram prices start at 1. It goes
  // on a stream, since a datagram could itself be dropped and leave the loop below without an end.
  server.send_stream(test::frame(test::trade_envelope(kCount + 1, 0.0)));

  // The stream message comes after every datagram that was kept; nothing is lost on the
  // reliable path, and what was dropped shows as a gap.
  std::uint64_t received = 0;
  // Starts below the first datagram's price of 1, so the comparison in the loop also holds for the
  // first trade.
  double last_price = 0.0;
  for (;;) {
    auto trade = client.next_trade();
    ASSERT_TRUE(trade) << "after " << received << " messages\n" << log.dump();
    ++received;
    if (trade->price == 0.0) break;
    // Strictly rising prices rule out duplicates and reordering among the datagrams that were
    // kept, while allowing holes where some were dropped.
    ASSERT_GT(trade->price, last_price);
    last_price = trade->price;
  }
  // Out of 8001 messages sent, some must have been dropped, yet at least 1000 must have arrived,
  // so the test also fails for a client that throws away too much.
  EXPECT_LT(received, kCount);
  EXPECT_GE(received, 1000u);
  EXPECT_GE(log.count("WARN|L2 QUIC seq gap: "), 1u);
  EXPECT_EQ(log.count("connection error"), 0u) << log.dump();
}

TEST_F(QuicClientTest, ShutdownBeforeConnectOrDuringTheBackOffEndsWithoutRetrying) {
  {
    LogCapture log;
    QuicTestServer server(server_options());
    Client client(server.url(), "secret-key", true);
    ASSERT_TRUE(client.wait_ended()) << log.dump();
    // The whole log is this single line, so no connection was tried, and the server's handshake
    // count below confirms it.
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"INFO|L2 QUIC task: shutdown before connect for ABAT"});
    EXPECT_EQ(server.handshakes(), 0u);
  }
  {
    LogCapture log;
    std::string url;
    {
      // Started just to get a port on which nobody listens any more once this scope ends.
      QuicTestServer gone(server_options());
      url = gone.url();
    }
    Client client(url);
    ASSERT_TRUE(log.wait_for("INFO|L2 QUIC disconnected for ABAT, reconnecting in 3s..."))
        << log.dump();
    // The back-off line has just been logged, so the signal falls into the wait before the second
    // attempt and has to end that wait.
    client.stop();
    ASSERT_TRUE(client.wait_ended()) << log.dump();
    // No further attempt: only the first failure and its back-off line.
    EXPECT_EQ(log.count("L2 QUIC"), 2u) << log.dump();
  }
}
