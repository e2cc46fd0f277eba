// How fast a stream of broker depth rows is cut into frames and decoded: the work the TWS
// reader does per message before routing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "broker/tws/wire.hpp"
#include "broker/tws/messages.hpp"

namespace {

// Row 5 becomes 13|1|1|5|ARCA|1|1|105.5|500|1| before framing. The fraction is not padded, so 5
// and 50 both give a price ending in one half.
std::string depth_stream(int rows) {
  std::string stream;
  for (int i = 0; i < rows; ++i) {
    std::string payload = fmt::format("13|1|1|{}|ARCA|1|{}|{}.{}|{}|1|", i % 10, i % 2, 100 + i % 7,
                                      i % 100, 100 * (i % 13));
    // Each bar turns into the NUL that ends a field, and this must precede framing so that the
    // frame wraps the final bytes.
    for (auto& c : payload) {
      if (c == '|') c = '\0';
    }
    stream += quillmere::tws::frame(payload);
  }
  return stream;
}

void BM_DecodeDepthRows(benchmark::State& state) {
  const int rows = 1000;
  const auto stream = depth_stream(rows);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    quillmere::tws::FrameDecoder decoder;
    double sum = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk));
      // A chunk may complete several frames or none, since a 64-byte chunk can end inside one. All
      // complete frames are taken before more bytes are fed.
      for (;;) {
        auto frame = decoder.next();
        if (!frame || !*frame) break;
        auto message = quillmere::tws::decode_message(**frame, 176);
        if (message) {
          // Summing prices keeps the decoded rows in use.
          if (auto* row = std::get_if<quillmere::tws::DepthRowL2>(&*message)) sum += row->price;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeDepthRows)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
