// What every ngtcp2 endpoint of ours sets up the same way, client or server: the clock, the
// randomness, the library's path type and the callbacks that ngtcp2's GnuTLS helper supplies.
#pragma once

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillmere::quic {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
inline constexpr const char* kGnutlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

inline ngtcp2_tstamp to_ts(std::chrono::steady_clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

inline ngtcp2_tstamp now_ts() {
  return to_ts(std::chrono::steady_clock::now());
}

inline std::chrono::steady_clock::time_point from_ts(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

inline void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The endpoints point into the caller's objects, which must outlive the path's use.
inline ngtcp2_path path_of(boost::asio::ip::udp::endpoint& local,
                           boost::asio::ip::udp::endpoint& remote) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

// Writes a CONNECTION_CLOSE packet into `buf`; returns its size, or 0 when there is none to
// send.
template <std::size_t N>
std::size_t write_close(ngtcp2_conn* conn, const ngtcp2_connection_close_error& ccerr,
                        std::array<std::uint8_t, N>& buf) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                            buf.size(), &ccerr, now_ts());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

enum class Role { Client, Server };

// Fills the callbacks both roles take from the crypto helper, the random source and new
// connection ids; the caller adds its stream, datagram and handshake callbacks.
inline void set_common_callbacks(ngtcp2_callbacks& cb, Role role) {
  if (role == Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
}

}  // namespace quillmere::quic
