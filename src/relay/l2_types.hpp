// The relay's binary message: one MessagePack map holding a sequence number and the fields of
// one of six message kinds, chosen by its "type" tag. Decoding is strict about wire encodings
// (a key sent as uint 16 is refused where uint 8 is accepted), so it is done by a small pull
// reader of our own rather than a generic MessagePack library.
//
// This header stays free of the async runtime so that light users (the fuzz target, tools)
// can decode without pulling it in; the dispatch into channels lives in l2_dispatch.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace quillmere {

// One row of a snapshot. Its own `side` decides its side, not the array it came in.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct L2Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct L2Trade {
  std::string symbol, time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct L2RtVolume {
  std::string symbol;
  double total_volume = 0.0, vwap = 0.0;
};

struct L2ContractInfo {
  std::string symbol, long_name, industry, category;
};

struct L2Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids, asks;
};

struct L2DepthStatus {
  std::string symbol, message;
};

// The alternatives are in the order of the kinds' numbers, which a tag may be sent as.
using L2Message =
    std::variant<L2Depth, L2Trade, L2RtVolume, L2ContractInfo, L2Snapshot, L2DepthStatus>;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;
};

// Decodes one whole payload (a WebSocket binary message, a QUIC datagram or the body of one
// QUIC stream message). Bytes after the envelope's map are ignored. The error is one line of
// text meant for the log; it never throws and never reads outside `payload`.
tl::expected<L2Envelope, std::string> decode_l2_envelope(std::span<const std::uint8_t> payload);

// Which client saw the number: it picks the wording of the gap line and its log target.
enum class SequenceSource { WebSocket, Quic };

// Logs one WARN line when numbers were skipped between `last` and `seq`, then stores `seq` in
// `last`. A `last` of 0 means "nothing seen yet on this connection", so the first message and
// the one after a seq of 0 never count as a gap; neither do repeats or numbers going back.
// Over QUIC, where datagrams and stream messages overtake each other, a number at or below
// `last` (other than 0) is a late or repeated message and leaves `last` as it is.
// True when there was a gap.
bool track_sequence(std::uint64_t seq, std::uint64_t& last, SequenceSource source);

}  // namespace quillmere
