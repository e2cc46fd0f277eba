// The server side of QUIC for the simulator's relay and for the tests' scripted relay: one UDP
// socket, ngtcp2 connections with GnuTLS, and the write loop that packs datagrams and
// unidirectional streams into packets. What a connection says is up to a QuicHandler; the
// listener only moves bytes.
//
// Everything, the handler's calls included, runs on the executor the listener is given (a
// strand or a one-thread io_context), so neither side takes a lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere::sim {

struct QuicListenerOptions {
  std::filesystem::path cert_file;  // PEM chain
  std::filesystem::path key_file;   // PEM key
  // The one ALPN protocol accepted; empty: none is negotiated (lets tests show a mismatch).
  std::string alpn = "corvane-l2";
  boost::asio::ip::udp::endpoint bind;
};

// How a client ended a connection, as the server saw it.
struct QuicPeerClose {
  bool application = false;  // application CONNECTION_CLOSE (else a transport one)
  std::uint64_t code = 0;
  std::string reason;
};

class QuicListener;

// One accepted connection. The listener owns it; handlers may keep weak pointers.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  // Bytes for the client's bidirectional (control) stream; `finish` ends our side after them.
  virtual void reply(std::string_view bytes, bool finish) = 0;
  // One DATAGRAM frame; dropped when the client does not accept one this large.
  virtual void send_datagram(std::string bytes) = 0;
  // A new unidirectional stream that carries exactly `bytes` and ends.
  virtual void send_stream(std::string bytes) = 0;
  // A new unidirectional stream that carries `bytes` and stays open: a sender that stalls.
  virtual void send_open_stream(std::string bytes) = 0;
  // Closes with an application error; the handler's on_closed follows.
  virtual void close(std::uint64_t app_error_code, std::string_view reason) = 0;
  // Writes what was queued outside a handler call (handler calls are followed by a write).
  virtual void flush() = 0;

  // Datagrams and streams queued but not yet handed to QUIC.
  virtual std::size_t queued() const = 0;
  // Asks for an on_writable call at `when` even if nothing arrives before.
  virtual void wake_at(std::chrono::steady_clock::time_point when) = 0;

  virtual const boost::asio::ip::udp::endpoint& remote() const = 0;
  virtual bool handshake_completed() const = 0;
  virtual bool closed() const = 0;
};

class QuicHandler {
 public:
  virtual ~QuicHandler() = default;
  virtual void on_handshake(const std::shared_ptr<QuicConnection>& /*connection*/) {}
  // The TLS handshake failed (certificate refused by the client, no common ALPN, ...).
  virtual void on_handshake_failed(QuicConnection& /*connection*/) {}
  // Bytes the client wrote on its bidirectional stream, in order.
  virtual void on_control(QuicConnection& /*connection*/, std::string_view /*bytes*/) {}
  // One of our unidirectional streams is done: every byte acknowledged, or refused early.
  virtual void on_stream_done(QuicConnection& /*connection*/, bool /*complete*/) {}
  // The connection is gone; `peer` is the client's close when it sent one.
  virtual void on_closed(QuicConnection& /*connection*/, const QuicPeerClose* /*peer*/) {}
  // Before every write: the place to queue what is due. Called again after the queue drained
  // as long as QUIC can take more, so a handler with an endless supply should keep `queued()`
  // at a few hundred rather than fill it at once.
  virtual void on_writable(QuicConnection& /*connection*/) {}
};

class QuicListener {
 public:
  // Loads the certificate and binds the socket; throws std::runtime_error with a readable text.
  QuicListener(boost::asio::any_io_executor executor, QuicListenerOptions options,
               QuicHandler& handler);
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  boost::asio::ip::udp::endpoint local_endpoint() const;

  // Both must run on the executor. stop() forgets every connection without a word to the
  // clients (callers close the ones they want closed politely first) and closes the socket.
  void start();
  void stop();
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::sim
