// A scriptable QUIC relay for tests (ngtcp2 server + GnuTLS) on a loopback address, running on
// its own thread, and the certificates it needs.
//
// It speaks the relay's side of the protocol as far as a test asks: it accepts connections,
// records what the client writes on its control stream, answers the first line with a chosen
// reply, counts subscriptions, and sends datagrams and unidirectional streams with any bytes
// the test chooses. It also records how each client closed its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::test {

// A test certificate authority and certificates it signed, made with the openssl command line
// in a private temporary folder that goes with the object.
class TestPki {
 public:
  struct Pair {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA clients are told to trust.
  const std::filesystem::path& ca_file() const { return ca_.cert; }
  // A CA that signed nothing the servers use.
  const std::filesystem::path& other_ca_file() const { return other_ca_.cert; }
  // Signed by ca_file() for localhost, 127.0.0.1 and ::1.
  const Pair& localhost() const { return localhost_; }
  // Signed by ca_file() for wrong.example only.
  const Pair& wrong_name() const { return wrong_name_; }

 private:
  std::filesystem::path dir_;
  Pair ca_, other_ca_, localhost_, wrong_name_;
};

struct QuicServerOptions {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  // The one ALPN protocol the server accepts; empty: the server negotiates none.
  std::string alpn = "corvane-l2";
  std::string bind_address = "127.0.0.1";
  // Written on the control stream once the client's first line (the auth line) is complete.
  std::string auth_reply = "{\"status\":\"ok\"}\n";
  // Ends the server's side of the control stream right after the reply.
  bool finish_after_reply = false;
};

// How a client closed a connection, as the server saw it.
struct PeerClose {
  bool application = false;  // application CONNECTION_CLOSE (else a transport one)
  std::uint64_t code = 0;
  std::string reason;
};

class QuicTestServer {
 public:
  explicit QuicTestServer(QuicServerOptions options);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  std::uint16_t port() const;
  // quic://<bind address>:<port>, with brackets for IPv6.
  std::string url() const;

  // Counters over the server's life; the wait_ forms poll until `n` is reached.
  std::size_t handshakes() const;
  std::size_t subscriptions() const;
  bool wait_handshakes(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_subscriptions(std::size_t n, std::chrono::milliseconds timeout) const;

  // Everything the client of the latest connection wrote on its control stream.
  std::string control_bytes() const;

  // On the latest connection that completed its handshake. A stream carries exactly `bytes`
  // (use frame() for a well-formed message) and then ends.
  void send_datagram(std::vector<std::uint8_t> bytes);
  void send_datagrams(std::vector<std::vector<std::uint8_t>> datagrams);
  void send_stream(std::vector<std::uint8_t> bytes);
  void send_streams(std::vector<std::vector<std::uint8_t>> streams);
  // A stream that carries `bytes` and then neither sends more nor ends.
  void send_stalled_stream(std::vector<std::uint8_t> bytes);
  // Closes the latest connection with an application error.
  void close(std::uint64_t app_error_code, std::string reason);

  // Streams whose bytes the client acknowledged in full, and streams that ended early because
  // the client refused the rest.
  std::size_t streams_completed() const;
  std::size_t streams_refused() const;
  bool wait_streams_done(std::size_t n, std::chrono::milliseconds timeout) const;

  // The closes received from clients, oldest first.
  std::vector<PeerClose> peer_closes() const;
  std::optional<PeerClose> wait_peer_close(std::size_t n, std::chrono::milliseconds timeout) const;

  // Connections whose handshake failed at the server (TLS alert sent or received).
  std::size_t handshake_failures() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A relay stream message: the 4-byte big-endian length, then the body.
std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body);
// Only the 4-byte length prefix, whatever the body that follows.
std::vector<std::uint8_t> length_prefix(std::uint32_t length);

}  // namespace quillmere::test
