/*
 * Each encoder appends one MessagePack map to `out`. They share `begin`, which writes the map
 * header and the sequence number, type and symbol, and then add their own pairs through the writer
 * it returns. The map header states the number of pairs up front, so the count given to `begin`
 * must match the pairs that follow, or a reader would lose its place.
 */
#include "record/envelopes.hpp"

#include "record/msgpack_writer.hpp"

namespace quillmere::record {

namespace {

// `fields` counts just the caller's own pairs: a trade passes 4 and its map header says 7.
MsgpackWriter begin(std::string& out, std::uint32_t fields, std::uint64_t seq,
                    std::string_view type, const std::string& symbol) {
  MsgpackWriter w(out);
  w.map_header(fields + 3);
  w.key("seq");
  w.unsigned_integer(seq);
  w.key("type");
  w.str(type);
  w.key("symbol");
  w.str(symbol);
  return w;
}

}  // namespace

void encode_depth(std::string& out, std::uint64_t seq, const std::string& symbol,
                  const DepthUpdate& update) {
  auto w = begin(out, 6, seq, "depth", symbol);
  w.key("position");
  w.integer(update.position);
  // Every byte from 2 up deletes in the book; the relay's 2 is the delete that replays as one.
  const auto op = static_cast<std::uint8_t>(update.operation);
  w.key("operation");
  // 0 and 1 pass through unchanged; an operation byte of 5 is written as 2.
  w.integer(op >= 2 ? 2 : op);
  w.key("side");
  w.str(update.side == DepthSide::Bid ? "bid" : "ask");
  w.key("price");
  w.float64(update.price);
  w.key("size");
  w.integer(update.size);
  // The market maker goes under the same key that a trade uses for its exchange.
  w.key("exchange");
  w.str(update.market_maker);
}

void encode_trade(std::string& out, std::uint64_t seq, const std::string& symbol,
                  const TradeUpdate& trade) {
  auto w = begin(out, 4, seq, "trade", symbol);
  w.key("time");
  w.str(trade.time);
  w.key("price");
  w.float64(trade.price);
  w.key("size");
  w.integer(trade.size);
  w.key("exchange");
  w.str(trade.exchange);
}

void encode_rt_volume(std::string& out, std::uint64_t seq, const std::string& symbol,
                      const RtVolumeUpdate& update) {
  auto w = begin(out, 2, seq, "rt_volume", symbol);
  w.key("total_volume");
  w.float64(update.total_volume);
  w.key("vwap");
  w.float64(update.vwap);
}

void encode_contract_info(std::string& out, std::uint64_t seq, const std::string& symbol,
                          const CompanyInfo& info) {
  auto w = begin(out, 3, seq, "contract_info", symbol);
  w.key("long_name");
  w.str(info.long_name);
  w.key("industry");
  w.str(info.industry);
  w.key("category");
  w.str(info.category);
}

void encode_depth_status(std::string& out, std::uint64_t seq, const std::string& symbol,
                         const std::string& message) {
  auto w = begin(out, 1, seq, "depth_status", symbol);
  w.key("message");
  w.str(message);
}

}  // namespace quillmere::record
