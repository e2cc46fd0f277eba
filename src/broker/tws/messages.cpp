/*
 * Turns requests into unframed payloads and received payloads into typed messages, keeping no
 * state between calls. The connection core first gives the server's hello to decode_server_hello,
 * then passes the version found there to decode_message with each later payload, because some
 * layouts depend on it. decode_message chooses a layout by the leading id and reads the fields in
 * wire order, except for contract details, which are picked out by position. request_id_of then
 * tells the dispatcher which request's queue a decoded message belongs to.
 */
#include "broker/tws/messages.hpp"

#include <fmt/format.h>

#include <vector>

#include "broker/tws/wire.hpp"

namespace quillmere::tws {

namespace {

// The first server version whose CONTRACT_DATA carries no version field and no longer sends
// the market-data size multiplier after minTick.
constexpr int kSizeRulesVersion = 164;
// The first server version whose ERR_MSG carries the advanced order-reject JSON.
constexpr int kAdvancedOrderRejectVersion = 166;

// The order of the calls is the wire layout, shared by the four requests that name an instrument.
// Unset members are written too, as zero or empty text, because a field left out would shift every
// one after it.
void write_contract(FieldWriter& w, const Contract& c) {
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .decimal(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class);
}

// Decoders read all their fields first and ask the reader only once, here, so this relies on a
// failure staying recorded through later reads. The half-filled message is then discarded, and the
// error names the message kind.
template <class T>
tl::expected<Message, std::string> finish(const FieldReader& r, T message, std::string_view name) {
  if (!r.ok()) return tl::unexpected(fmt::format("{}: {}", name, r.failure()));
  return Message(std::move(message));
}

// Splits the whole payload first, message id included, so index 0 is the id and every position
// below counts from there.
tl::expected<Message, std::string> decode_contract_details(std::string_view payload,
                                                           int server_version) {
  // Read by position: the entry is long and grows with every server version, and only a few
  // early fields matter here.
  std::vector<std::string_view> fields;
  fields.reserve(48);
  FieldReader all(payload);
  while (!all.at_end()) fields.push_back(all.raw());
  // An index past the end gives an empty view, just like a field sent empty, so a short entry
  // loses its late texts without an error.
  auto field = [&](std::size_t index) -> std::string_view {
    return index < fields.size() ? fields[index] : std::string_view{};
  };
  // A field read alone, so that the reader's empty-is-zero rule applies to it too.
  auto number = [&](std::size_t index) { return FieldReader(field(index)); };

  // Before 164 a version field follows the id, and the size multiplier follows minTick.
  const std::size_t head = server_version < kSizeRulesVersion ? 1 : 0;
  // Both extra fields come before the long name, so from there on the shift is 2. At version 163
  // the request id, contract id and long name are fields 2, 13 and 21; at 164 they are 1, 12 and
  // 19.
  const std::size_t tail = server_version < kSizeRulesVersion ? 2 : 0;

  ContractDetails d;
  auto req = number(1 + head);
  d.req_id = req.int32();
  if (!req.ok()) return tl::unexpected(fmt::format("CONTRACT_DATA: {}", req.failure()));
  // The fields are views, so each text is copied into the message, which goes on to a
  // subscription's queue after the payload is gone.
  d.symbol = std::string(field(2 + head));
  d.sec_type = std::string(field(3 + head));
  d.exchange = std::string(field(7 + head));
  d.currency = std::string(field(8 + head));
  // Each number has its own reader and therefore needs its own check; finish would not see a
  // failure here.
  auto con = number(12 + head);
  d.con_id = con.int32();
  if (!con.ok()) return tl::unexpected(fmt::format("CONTRACT_DATA: {}", con.failure()));
  d.long_name = unescape_text(field(19 + tail));
  d.primary_exchange = std::string(field(20 + tail));
  d.industry = unescape_text(field(22 + tail));
  d.category = unescape_text(field(23 + tail));
  d.subcategory = unescape_text(field(24 + tail));
  return Message(std::move(d));
}

}  // namespace

// Everything not set here keeps its default, so contract id 0 and empty texts go out and the stock
// is identified by symbol, type, exchange and currency alone.
Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

std::string encode_start_api(int client_id, std::string_view optional_capabilities) {
  FieldWriter w;
  w.integer(out::kStartApi).integer(2).integer(client_id).text(optional_capabilities);
  return w.take();
}

std::string encode_req_mkt_depth(int req_id, const Contract& contract, int rows, bool smart_depth) {
  FieldWriter w;
  w.integer(out::kReqMktDepth).integer(5).integer(req_id);
  write_contract(w, contract);
  // The empty text still takes up a field; dropping the call would leave the request one field
  // short.
  w.integer(rows).boolean(smart_depth).text("");  // no depth options
  return w.take();
}

// Carries the depth flag as well as the request id, so whoever builds the cancel must still know
// both.
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth) {
  FieldWriter w;
  w.integer(out::kCancelMktDepth).integer(1).integer(req_id).boolean(smart_depth);
  return w.take();
}

// The request id directly follows the message id here, with no number between them as in the depth
// and market data requests.
std::string encode_req_tick_by_tick(int req_id, const Contract& contract,
                                    std::string_view tick_type, int number_of_ticks,
                                    bool ignore_size) {
  FieldWriter w;
  w.integer(out::kReqTickByTickData).integer(req_id);
  write_contract(w, contract);
  w.text(tick_type).integer(number_of_ticks).boolean(ignore_size);
  return w.take();
}

std::string encode_cancel_tick_by_tick(int req_id) {
  FieldWriter w;
  w.integer(out::kCancelTickByTickData).integer(req_id);
  return w.take();
}

std::string encode_req_mkt_data(int req_id, const Contract& contract,
                                std::string_view generic_ticks, bool snapshot,
                                bool regulatory_snapshot) {
  FieldWriter w;
  w.integer(out::kReqMktData).integer(11).integer(req_id);
  write_contract(w, contract);
  w.boolean(false)  // no delta-neutral combo
      .text(generic_ticks)
      .boolean(snapshot)
      .boolean(regulatory_snapshot)
      .text("");  // no market data options
  return w.take();
}

std::string encode_cancel_mkt_data(int req_id) {
  FieldWriter w;
  w.integer(out::kCancelMktData).integer(2).integer(req_id);
  return w.take();
}

// Matches come back as separate ContractDetails messages. The ContractDetailsEnd after them makes
// the dispatcher end the route as completed.
std::string encode_req_contract_details(int req_id, const Contract& contract) {
  FieldWriter w;
  w.integer(out::kReqContractData).integer(8).integer(req_id);
  write_contract(w, contract);
  w.boolean(false)  // include expired
      .text("")     // secIdType
      .text("")     // secId
      .text("");    // issuerId
  return w.take();
}

tl::expected<ServerHello, std::string> decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  ServerHello hello;
  const auto version_field = r.raw();
  FieldReader version_reader(version_field);
  hello.version = version_reader.int32();
  // An empty field parses as zero, so without the second test a blank version would pass as
  // version 0.
  if (!version_reader.ok() || version_field.empty()) {
    return tl::unexpected(fmt::format("unreadable server version \"{}\"", version_field));
  }
  // The sign of the version decides what the second field means: a redirect address when negative,
  // otherwise the connection time. The handshake refuses a negative version before it checks the
  // supported range.
  if (hello.version < 0) {
    hello.redirect = r.string();
  } else {
    hello.connection_time = r.string();
  }
  return hello;
}

// The id gets a reader of its own, so a bad one is reported with its text while r already stands
// at the next field. In each case below the order of the reads is the wire order and must not
// change.
tl::expected<Message, std::string> decode_message(std::string_view payload, int server_version) {
  FieldReader r(payload);
  const auto id_field = r.raw();
  FieldReader id_reader(id_field);
  const int id = id_reader.int32();
  if (!id_reader.ok() || id_field.empty()) {
    return tl::unexpected(fmt::format("unreadable message id \"{}\"", id_field));
  }

  switch (id) {
    case in::kTickPrice: {
      r.skip();  // version
      TickPrice m;
      m.req_id = r.int32();
      m.tick_type = r.int32();
      m.price = r.real();
      m.size = r.size();
      m.attr_mask = r.int32();
      return finish(r, std::move(m), "TICK_PRICE");
    }
    case in::kTickSize: {
      r.skip();
      TickSize m;
      m.req_id = r.int32();
      m.tick_type = r.int32();
      m.size = r.size();
      return finish(r, std::move(m), "TICK_SIZE");
    }
    case in::kErrMsg: {
      r.skip();
      ErrorMessage m;
      m.id = r.int32();
      m.code = r.int32();
      m.message = r.text();
      // A server at 165 sends no such field, so it is not read and the string stays empty.
      if (server_version >= kAdvancedOrderRejectVersion) m.advanced_order_reject_json = r.text();
      return finish(r, std::move(m), "ERR_MSG");
    }
    case in::kNextValidId: {
      r.skip();
      NextValidId m;
      m.order_id = r.int64();
      return finish(r, m, "NEXT_VALID_ID");
    }
    case in::kContractData:
      // Passes the payload rather than r, which has already consumed the id that the positions
      // there count from.
      return decode_contract_details(payload, server_version);
    case in::kMarketDepth: {
      r.skip();
      DepthRow m;
      m.req_id = r.int32();
      m.position = r.int32();
      m.operation = r.int32();
      m.side = r.int32();
      m.price = r.real();
      m.size = r.size();
      return finish(r, m, "MARKET_DEPTH");
    }
    // The market maker sits between position and operation, so this layout cannot share the reads
    // of the plain depth row.
    case in::kMarketDepthL2: {
      r.skip();
      DepthRowL2 m;
      m.req_id = r.int32();
      m.position = r.int32();
      m.market_maker = r.string();
      m.operation = r.int32();
      m.side = r.int32();
      m.price = r.real();
      m.size = r.size();
      m.smart_depth = r.boolean();
      return finish(r, std::move(m), "MARKET_DEPTH_L2");
    }
    case in::kManagedAccts: {
      r.skip();
      ManagedAccounts m;
      m.accounts = r.string();
      return finish(r, std::move(m), "MANAGED_ACCTS");
    }
    case in::kTickGeneric: {
      r.skip();
      TickGeneric m;
      m.req_id = r.int32();
      m.tick_type = r.int32();
      m.value = r.real();
      return finish(r, m, "TICK_GENERIC");
    }
    case in::kTickString: {
      r.skip();
      TickString m;
      m.req_id = r.int32();
      m.tick_type = r.int32();
      m.value = r.string();
      return finish(r, std::move(m), "TICK_STRING");
    }
    case in::kContractDataEnd: {
      r.skip();
      ContractDetailsEnd m;
      m.req_id = r.int32();
      return finish(r, m, "CONTRACT_DATA_END");
    }
    case in::kMarketDataType: {
      r.skip();
      MarketDataType m;
      m.req_id = r.int32();
      m.type = r.int32();
      return finish(r, m, "MARKET_DATA_TYPE");
    }
    // This message, the reroute and the tick-by-tick one have no version field; a skip here would
    // swallow the request id.
    case in::kTickReqParams: {
      TickReqParams m;
      m.req_id = r.int32();
      m.min_tick = r.real();
      m.bbo_exchange = r.string();
      m.snapshot_permissions = r.int32();
      return finish(r, std::move(m), "TICK_REQ_PARAMS");
    }
    case in::kRerouteMktDepthReq: {
      RerouteMktDepth m;
      m.req_id = r.int32();
      m.con_id = r.int32();
      m.exchange = r.string();
      return finish(r, std::move(m), "REROUTE_MKT_DEPTH_REQ");
    }
    case in::kTickByTick: {
      const int req_id = r.int32();
      const int tick_type = r.int32();
      const auto time = r.int64();
      // The three fields read so far are common to all tick kinds. For other kinds the rest stays
      // unread, and the result carries no request id, so the dispatcher drops it.
      if (tick_type != 1 && tick_type != 2) {
        // Bid/ask and midpoint ticks are never requested here.
        return finish(r, OtherMessage{id}, "TICK_BY_TICK");
      }
      TickByTickLast m;
      m.req_id = req_id;
      m.tick_type = tick_type;
      m.time = time;
      m.price = r.real();
      m.size = r.size();
      m.attr_mask = r.int32();
      m.exchange = r.string();
      m.special_conditions = r.string();
      return finish(r, std::move(m), "TICK_BY_TICK");
    }
    // Unknown ids succeed, so the dispatcher ignores them quietly instead of the reader logging
    // them as undecodable.
    default:
      return Message(OtherMessage{id});
  }
}

std::optional<int> request_id_of(const Message& message) {
  return std::visit(
      [](const auto& m) -> std::optional<int> {
        using T = std::decay_t<decltype(m)>;
        // Kinds without a req_id member must be listed here or in the next branch; a new one that
        // is not will fail to compile at the last return.
        if constexpr (std::is_same_v<T, OtherMessage> || std::is_same_v<T, NextValidId> ||
                      std::is_same_v<T, ManagedAccounts>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, ErrorMessage>) {
          // Returns a value even for -1, so a caller must test the sign as well as presence; the
          // dispatcher handles errors before it gets here.
          return m.id;
        } else {
          return m.req_id;
        }
      },
      message);
}

}  // namespace quillmere::tws
