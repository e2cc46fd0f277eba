// End-to-end throughput of the QUIC relay client: messages sent by the test relay on loopback,
// received, decoded, sequence-checked and dispatched into the trades channel, and taken out of
// it by a consumer. Everything runs in this process on a two-thread runtime plus the relay's
// thread, so the figures are a floor for what the client can apply, not a network measurement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "relay/quic_client.hpp"
#include "support/quic_test_server.hpp"
#include "support/relay_messages.hpp"

using namespace quillmere;
using namespace std::chrono_literals;

namespace {

struct Setup {
  test::TestPki pki;
  std::optional<test::QuicTestServer> server;
  Runtime rt{2};
  ShutdownSender shutdown;
  RelayChannels channels;

  Setup() {
    ::setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
    test::QuicServerOptions options;
    options.cert_file = pki.localhost().cert;
    options.key_file = pki.localhost().key;
    server.emplace(options);
    auto [tx, rx] = watch(false);
    shutdown = std::move(tx);
    channels = quic_client::subscribe(rt.executor(), server->url(), "ABAT", "key", std::move(rx));
    if (!server->wait_subscriptions(1, std::chrono::milliseconds(60'000))) {
      throw std::runtime_error("the client did not subscribe");
    }
  }
  ~Setup() {
    shutdown.set(true);
    shutdown.close();
    rt.shutdown(2000ms);
  }
};

// Takes trades until the batch's marker (a stream message with price 0, which the relay sends
// after the batch), the way a forwarder takes them. Returns how many came before it.
Task<std::size_t> drain_batch(Receiver<TradeUpdate>& rx) {
  std::size_t got = 0;
  for (;;) {
    auto trade = co_await rx.recv();
    if (!trade) throw std::runtime_error("the client went away");
    if (trade->price == 0.0) co_return got;
    ++got;
  }
}

std::vector<std::vector<std::uint8_t>> batch_of(std::size_t n, std::uint64_t& seq, bool framed) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto message = test::trade_envelope(++seq, 10.0 + static_cast<double>(i));
    out.push_back(framed ? test::frame(message) : std::move(message));
  }
  return out;
}

void BM_QuicDatagramsApplied(benchmark::State& state) {
  Setup setup;
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::uint64_t seq = 0;
  std::size_t sent = 0, applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto datagrams = batch_of(batch, seq, false);
    state.ResumeTiming();
    setup.server->send_datagrams(std::move(datagrams));
    setup.server->send_stream(test::frame(test::trade_envelope(++seq, 0.0)));
    applied += block_on(setup.rt.executor(), drain_batch(setup.channels.trades));
    sent += batch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
  state.counters["lost"] = static_cast<double>(sent - applied);
}
BENCHMARK(BM_QuicDatagramsApplied)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QuicStreamMessagesApplied(benchmark::State& state) {
  Setup setup;
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::uint64_t seq = 0;
  std::size_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto streams = batch_of(batch, seq, true);
    state.ResumeTiming();
    streams.push_back(test::frame(test::trade_envelope(++seq, 0.0)));
    setup.server->send_streams(std::move(streams));
    applied += block_on(setup.rt.executor(), drain_batch(setup.channels.trades));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
}
BENCHMARK(BM_QuicStreamMessagesApplied)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
