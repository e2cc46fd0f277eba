/*
 * Turns market data into the messages the simulator sends and reads back the short texts its
 * clients send. Binary envelopes are written field by field through a MsgpackWriter on the
 * caller's buffer: header opens the map with the shared fields, then the encoder adds those of its
 * own kind. The map size goes out first, so the count given to header must match the keys that
 * follow. The JSON texts are built and parsed with nlohmann::json, and the parsers answer
 * malformed input with an empty string or false.
 */
#include "envelopes.hpp"

#include <nlohmann/json.hpp>

#include "msgpack_writer.hpp"

namespace quillmere::sim {

namespace {

std::string_view side_text(Side side) {
  return side == Side::Bid ? "bid" : "ask";
}

// Writes the first three fields itself, so entries is three plus the keys the caller adds: a trade
// adds time, price, size and exchange and passes 7. With a wrong count a decoder would misjudge
// where the map ends.
void header(MsgpackWriter& w, std::uint32_t entries, std::uint64_t seq, std::string_view type,
            std::string_view symbol) {
  w.map_header(entries);
  w.key("seq");
  w.unsigned_integer(seq);
  w.key("type");
  w.str(type);
  w.key("symbol");
  w.str(symbol);
}

void snapshot_rows(MsgpackWriter& w, std::span<const SnapshotRow> rows) {
  w.array_header(static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    // Settled before the map is opened because its size precedes its keys; a row without a maker
    // leaves the exchange key out.
    const bool has_maker = !row.maker.empty();
    w.map_header(has_maker ? 5 : 4);
    w.key("position");
    w.integer(row.position);
    w.key("side");
    w.str(side_text(row.side));
    w.key("price");
    w.float64(row.price);
    w.key("size");
    w.integer(row.size);
    if (has_maker) {
      w.key("exchange");
      w.str(row.maker);
    }
  }
}

}  // namespace

void encode_snapshot(std::string& out, std::uint64_t seq, std::string_view symbol,
                     std::span<const SnapshotRow> bids, std::span<const SnapshotRow> asks) {
  MsgpackWriter w(out);
  header(w, 5, seq, "snapshot", symbol);
  w.key("bids");
  snapshot_rows(w, bids);
  w.key("asks");
  snapshot_rows(w, asks);
}

void encode_contract_info(std::string& out, std::uint64_t seq, std::string_view symbol,
                          const ContractDetails& details) {
  MsgpackWriter w(out);
  header(w, 6, seq, "contract_info", symbol);
  w.key("long_name");
  w.str(details.long_name);
  w.key("industry");
  w.str(details.industry);
  w.key("category");
  w.str(details.category);
}

void encode_event(std::string& out, std::uint64_t seq, std::string_view symbol,
                  const MarketEvent& event) {
  MsgpackWriter w(out);
  struct Visitor {
    MsgpackWriter& w;
    std::uint64_t seq;
    std::string_view symbol;

    void operator()(const DepthChange& d) const {
      header(w, 9, seq, "depth", symbol);
      w.key("position");
      w.integer(d.position);
      w.key("operation");
      // The enumerator's numeric value goes on the wire, so renumbering the enum changes the
      // message.
      w.integer(static_cast<std::int64_t>(d.op));
      w.key("side");
      w.str(side_text(d.side));
      w.key("price");
      w.float64(d.price);
      w.key("size");
      w.integer(d.size);
      // Unlike in a snapshot row, the exchange key is written even for an empty maker, which keeps
      // the count at 9.
      w.key("exchange");
      w.str(d.maker);
    }
    void operator()(const TradePrint& t) const {
      header(w, 7, seq, "trade", symbol);
      w.key("time");
      w.str(t.time_text());
      w.key("price");
      w.float64(t.price);
      w.key("size");
      w.integer(t.size);
      w.key("exchange");
      w.str(t.exchange);
    }
    void operator()(const VolumeStats& v) const {
      header(w, 5, seq, "rt_volume", symbol);
      w.key("total_volume");
      w.float64(v.total_volume);
      w.key("vwap");
      w.float64(v.vwap);
    }
    void operator()(const DepthStatusText& s) const {
      header(w, 4, seq, "depth_status", symbol);
      w.key("message");
      w.str(s.text);
    }
  };
  // The overload is chosen by the alternative the event holds; an alternative that no overload
  // accepts stops the build.
  std::visit(Visitor{w, seq, symbol}, event);
}

std::string luld_text(const LuldBands& bands) {
  nlohmann::ordered_json j = {
      {"type", "Luld"}, {"data", {{"limit_up", bands.limit_up}, {"limit_down", bands.limit_down}}}};
  return j.dump();
}

std::string status_text(std::string_view symbol) {
  nlohmann::ordered_json j = {{"type", "Status"}, {"status", "subscribed"}, {"symbol", symbol}};
  // The symbol is the client's own text and need not be valid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string parse_subscribe(std::string_view text) {
  // With exceptions switched off, a syntax error yields a discarded value, which is not an object
  // and ends at the next check.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  const auto action = j.find("action");
  const auto symbol = j.find("symbol");
  // An action of another type merely compares unequal, but the symbol's type has to be checked
  // because get would throw on a number.
  if (action == j.end() || symbol == j.end() || *action != "subscribe" || !symbol->is_string()) {
    return {};
  }
  return symbol->get<std::string>();
}

bool is_pong(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  const auto action = j.find("action");
  return action != j.end() && *action == "pong";
}

}  // namespace quillmere::sim
