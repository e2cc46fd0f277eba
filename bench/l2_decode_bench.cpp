// The relay decoder against msgpack-cxx's generic unpack plus field extraction, on the same
// bytes (fixtures written by python3-msgpack): decoding alone, decoding into the feed records,
// and decoding plus dispatch into real channels drained by a consumer on another thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "model/feed_records.hpp"
#include "relay/l2_dispatch.hpp"
#include "relay/l2_types.hpp"

#ifdef QUILLMERE_HAVE_MSGPACK_CXX
#include <msgpack.hpp>
#endif

using namespace quillmere;
using namespace std::chrono_literals;

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened raises no error here: the
// stream yields nothing and the vector comes back empty.
std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(QUILLMERE_L2_FIXTURES) + "/" + name + ".bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// All three fixtures are read on the first call and kept until the process exits, so callers may
// hold the reference, and a benchmark that fetches it before its loop does not time file reading.
// Every index other than 0 and 1 gives the snapshot, in step with payload_name.
const std::vector<std::uint8_t>& payload(int which) {
  static const std::vector<std::uint8_t> depth = fixture("realistic_depth");
  static const std::vector<std::uint8_t> trade = fixture("realistic_trade");
  static const std::vector<std::uint8_t> snapshot = fixture("realistic_snapshot");
  switch (which) {
    case 0:
      return depth;
    case 1:
      return trade;
    default:
      return snapshot;
  }
}

const char* payload_name(int which) {
  return which == 0 ? "depth" : which == 1 ? "trade" : "snapshot(10+10)";
}

// Has the same one-vector parameter as decode_generic, so either function can be the template
// argument of the benchmark bodies below.
auto decode_ours(const std::vector<std::uint8_t>& bytes) {
  return decode_l2_envelope(bytes);
}

#ifdef QUILLMERE_HAVE_MSGPACK_CXX

// What a generic decoder leaves to its caller: a tree of objects, then a walk over the map
// matching keys by name and converting each value. Laxer than ours (no encoding checks), so
// the comparison flatters it.
bool key_is(const msgpack::object& key, std::string_view name) {
  // The type test has to come first: via is a union, and its str member is meaningful only when
  // the object is a string.
  return key.type == msgpack::type::STR &&
         std::string_view(key.via.str.ptr, key.via.str.size) == name;
}

// Unknown keys are passed over, and a missing key leaves its field as SnapshotEntry initialised
// it. A value that cannot be converted throws, which ends the whole decode in decode_generic's
// catch.
SnapshotEntry generic_entry(const msgpack::object& o) {
  SnapshotEntry e;
  for (const auto& kv : o.via.map) {
    if (key_is(kv.key, "position"))
      e.position = kv.val.as<std::int32_t>();
    else if (key_is(kv.key, "side"))
      e.side = kv.val.as<std::string>();
    else if (key_is(kv.key, "price"))
      e.price = kv.val.as<double>();
    else if (key_is(kv.key, "size"))
      e.size = kv.val.as<std::int64_t>();
    else if (key_is(kv.key, "exchange"))
      e.exchange = kv.val.as<std::string>();
  }
  return e;
}

// Walks the root map twice: the first pass finds seq and type, the second fills the one struct
// that type selects. Map keys can come in any order, so the fields have no destination until type
// is known. The result is empty when the root is not a map, type is missing or unknown, or
// unpacking or a conversion throws.
std::optional<L2Envelope> decode_generic(const std::vector<std::uint8_t>& bytes) {
  try {
    // The handle owns the memory of the object tree, so it must outlive root and the type view,
    // which only refer to data held elsewhere. Text fields are converted to std::string, so the
    // returned envelope does not depend on the handle.
    const msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const msgpack::object& root = handle.get();
    if (root.type != msgpack::type::MAP) return std::nullopt;
    L2Envelope env;
    std::string_view type;
    for (const auto& kv : root.via.map) {
      if (key_is(kv.key, "seq")) env.seq = kv.val.as<std::uint64_t>();
      if (key_is(kv.key, "type") && kv.val.type == msgpack::type::STR) {
        type = std::string_view(kv.val.via.str.ptr, kv.val.via.str.size);
      }
    }
    if (type == "depth") {
      L2Depth d;
      for (const auto& kv : root.via.map) {
        if (key_is(kv.key, "symbol"))
          d.symbol = kv.val.as<std::string>();
        else if (key_is(kv.key, "position"))
          d.position = kv.val.as<std::int32_t>();
        else if (key_is(kv.key, "operation"))
          d.operation = kv.val.as<std::int32_t>();
        else if (key_is(kv.key, "side"))
          d.side = kv.val.as<std::string>();
        else if (key_is(kv.key, "price"))
          d.price = kv.val.as<double>();
        else if (key_is(kv.key, "size"))
          d.size = kv.val.as<std::int64_t>();
        else if (key_is(kv.key, "exchange"))
          d.exchange = kv.val.as<std::string>();
      }
      env.message = std::move(d);
    } else if (type == "trade") {
      L2Trade t;
      for (const auto& kv : root.via.map) {
        if (key_is(kv.key, "symbol"))
          t.symbol = kv.val.as<std::string>();
        else if (key_is(kv.key, "time"))
          t.time = kv.val.as<std::string>();
        else if (key_is(kv.key, "price"))
          t.price = kv.val.as<double>();
        else if (key_is(kv.key, "size"))
          t.size = kv.val.as<std::int64_t>();
        else if (key_is(kv.key, "exchange"))
          t.exchange = kv.val.as<std::string>();
      }
      env.message = std::move(t);
    } else if (type == "snapshot") {
      L2Snapshot s;
      for (const auto& kv : root.via.map) {
        if (key_is(kv.key, "symbol")) {
          s.symbol = kv.val.as<std::string>();
        } else if (key_is(kv.key, "bids") || key_is(kv.key, "asks")) {
          // The reference picks the side once, so the same loop fills bids or asks. Reserving the
          // array's own count avoids regrowing the vector while rows are added.
          auto& rows = key_is(kv.key, "bids") ? s.bids : s.asks;
          rows.reserve(kv.val.via.array.size);
          for (const auto& e : kv.val.via.array) rows.push_back(generic_entry(e));
        }
      }
      env.message = std::move(s);
    } else {
      return std::nullopt;
    }
    return env;
  } catch (const std::exception&) {
    // Truncated bytes and mismatched value types arrive as exceptions; they become the same empty
    // result that the benchmark bodies test for.
    return std::nullopt;
  }
}

#endif

// The records the dispatch would send, built without a channel, to see the decoder's share.
std::size_t build_records(L2Envelope& env) {
  // Counts records, not messages: a depth or trade message gives 1, a snapshot one per row, so 10
  // bids and 10 asks give 20, and any other message 0. Exchange and time strings are moved out of
  // env, so an envelope is good for one call.
  std::size_t built = 0;
  if (auto* d = std::get_if<L2Depth>(&env.message)) {
    // Any side other than "bid" becomes Ask. Operation 0 maps to Insert and 2 to Delete; every
    // other value, 1 or 7 alike, falls through to Update.
    DepthUpdate u{.market_maker = std::move(d->exchange),
                  .price = d->price,
                  .size = d->size,
                  .position = d->position,
                  .side = d->side == "bid" ? DepthSide::Bid : DepthSide::Ask,
                  .operation = d->operation == 0   ? DepthOperation::Insert
                               : d->operation == 2 ? DepthOperation::Delete
                                                   : DepthOperation::Update};
    // Nothing else reads the record, so without this the compiler could drop the construction
    // being measured.
    benchmark::DoNotOptimize(u);
    built = 1;
  } else if (auto* t = std::get_if<L2Trade>(&env.message)) {
    TradeUpdate u{.time = std::move(t->time),
                  .exchange = std::move(t->exchange),
                  .price = t->price,
                  .size = t->size};
    benchmark::DoNotOptimize(u);
    built = 1;
  } else if (auto* s = std::get_if<L2Snapshot>(&env.message)) {
    // Bids and asks share one row type, so one loop serves both. A row carries no operation, and
    // each becomes an Insert.
    for (auto* rows : {&s->bids, &s->asks}) {
      for (auto& e : *rows) {
        DepthUpdate u{.market_maker = std::move(e.exchange),
                      .price = e.price,
                      .size = e.size,
                      .position = e.position,
                      .side = e.side == "bid" ? DepthSide::Bid : DepthSide::Ask,
                      .operation = DepthOperation::Insert};
        benchmark::DoNotOptimize(u);
        ++built;
      }
    }
  }
  return built;
}

// The decoder is a template argument, so both decoders run through an identical loop and are
// called directly. The envelope is local to the iteration, so its destruction is timed along with
// the decoding.
template <auto decode>
void decode_only(benchmark::State& state) {
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto env = decode(bytes);
    if (!env) state.SkipWithError("payload did not decode");
    benchmark::DoNotOptimize(env);
  }
  state.SetLabel(payload_name(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

template <auto decode>
void decode_to_records(benchmark::State& state) {
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto env = decode(bytes);
    if (!env) state.SkipWithError("payload did not decode");
    // The difference from decode_only on the same payload is the cost of building the records.
    benchmark::DoNotOptimize(build_records(*env));
  }
  state.SetLabel(payload_name(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations());
}

// Depth and trade channels drained on the pool while the measured task decodes and
// dispatches a batch of messages per iteration.
template <auto decode>
void decode_and_dispatch(benchmark::State& state) {
  constexpr int kBatch = 1000;
  const auto& bytes = payload(static_cast<int>(state.range(0)));
  Runtime rt(2);
  auto [depth_tx, depth_rx] = channel<DepthUpdate>(1000);
  auto [trades_tx, trades_rx] = channel<TradeUpdate>(1000);
  auto [rt_tx, rt_rx] = channel<RtVolumeUpdate>(200);
  auto [company_tx, company_rx] = channel<CompanyItem>(4);
  auto [status_tx, status_rx] = channel<std::string>(16);
  L2Senders senders{std::move(depth_tx), std::move(trades_tx), std::move(rt_tx),
                    std::move(company_tx), std::move(status_tx)};
  // The receiver is passed as a parameter, not captured: parameters are moved into the coroutine's
  // frame, while captures would stay in the temporary lambda and die before the drain finishes.
  spawn(
      rt.executor(),
      [](Receiver<DepthUpdate> rx) -> Task<void> {
        while (co_await rx.recv()) {
        }
      }(std::move(depth_rx)),
      "depth drain");
  spawn(
      rt.executor(),
      [](Receiver<TradeUpdate> rx) -> Task<void> {
        while (co_await rx.recv()) {
        }
      }(std::move(trades_rx)),
      "trades drain");

  for (auto _ : state) {
    // Each iteration waits for a whole batch, which spreads the cost of starting the task over
    // 1000 messages. bytes and senders go in by reference, which holds because block_on returns
    // only after the task is done. An empty decode or a stop request from the dispatch ends the
    // batch early as a failure.
    const bool ok =
        block_on(rt.executor(), [](const std::vector<std::uint8_t>& b, L2Senders& s) -> Task<bool> {
          for (int i = 0; i < kBatch; ++i) {
            auto env = decode(b);
            if (!env) co_return false;
            const bool stop = co_await dispatch_l2_message(std::move(env->message), s);
            if (stop) co_return false;
          }
          co_return true;
        }(bytes, senders));
    if (!ok) state.SkipWithError("decode or dispatch failed");
  }
  // The drain loops end only when recv gives an empty result, so the senders are let go before the
  // runtime is told to shut down.
  senders = L2Senders{};
  rt.shutdown(1s);
  state.SetLabel(payload_name(static_cast<int>(state.range(0))));
  // An iteration is a batch, so 50 iterations count as 50,000 messages.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Decode_Ours(benchmark::State& s) {
  decode_only<decode_ours>(s);
}
void BM_DecodeToRecords_Ours(benchmark::State& s) {
  decode_to_records<decode_ours>(s);
}
void BM_DecodeDispatch_Ours(benchmark::State& s) {
  decode_and_dispatch<decode_ours>(s);
}
BENCHMARK(BM_Decode_Ours)->DenseRange(0, 2);
BENCHMARK(BM_DecodeToRecords_Ours)->DenseRange(0, 2);
// Only depth and trade run here, the two kinds with a drain task. Wall time is used because the
// work happens on the runtime's threads, which the calling thread's CPU time would miss.
BENCHMARK(BM_DecodeDispatch_Ours)->DenseRange(0, 1)->UseRealTime();

#ifdef QUILLMERE_HAVE_MSGPACK_CXX
void BM_Decode_MsgpackCxx(benchmark::State& s) {
  decode_only<decode_generic>(s);
}
void BM_DecodeToRecords_MsgpackCxx(benchmark::State& s) {
  decode_to_records<decode_generic>(s);
}
void BM_DecodeDispatch_MsgpackCxx(benchmark::State& s) {
  decode_and_dispatch<decode_generic>(s);
}
BENCHMARK(BM_Decode_MsgpackCxx)->DenseRange(0, 2);
BENCHMARK(BM_DecodeToRecords_MsgpackCxx)->DenseRange(0, 2);
BENCHMARK(BM_DecodeDispatch_MsgpackCxx)->DenseRange(0, 1)->UseRealTime();
#endif

}  // namespace
