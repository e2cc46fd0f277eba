/*
 * Turns a client's socket bytes into typed values and appends reply frames to a string. A
 * connection is read with `parse_hello` and `negotiate` first, then with `next_frame` and
 * `decode_request`, which splits the payload and reads its fields in wire order through a
 * `FieldReader`. Replies take the reverse path: an `append_*` call chains fields onto a
 * `FrameBuilder`, which fills in the length when it is destroyed. No state is kept between calls,
 * so the caller drops the `consumed` bytes itself and passes the negotiated version to the calls
 * that take one.
 */
#include "tws_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>

namespace quillmere::sim::tws {

namespace {

// The explicit length keeps the NUL as a fourth character; built from the literal alone, the view
// would stop after "API".
constexpr std::string_view kApiPrefix{"API\0", 4};
// A version text is a dozen bytes; anything near this is not a client.
constexpr std::uint32_t kMaxHelloText = 1024;

// Callers make sure of four bytes first. The cast matters where char is signed: a byte 0xC8 would
// otherwise widen to 0xFFFFFFC8 and overwrite the higher bytes already shifted in. Bytes 00 00 01
// 02 give 258.
std::uint32_t read_be32(std::string_view bytes) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// The pointer test refuses trailing text, so "12x" fails, though `value` then already holds 12.
// `from_chars` itself refuses a leading space or plus sign and reports numbers out of range.
template <class T>
bool parse_whole(std::string_view text, T& value) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Reads fields in order. The first failure is kept and every later read gives a default, so a
// decoder reads straight through and looks at `error()` once at the end.
class FieldReader {
 public:
  explicit FieldReader(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

  // An empty field is a value and takes up its slot; only running out of fields is an error. The
  // view points into the payload, so it must be copied to outlive that buffer.
  std::string_view str(std::string_view name) {
    if (failed()) return {};
    if (next_ >= fields_.size()) {
      error_ = fmt::format("'{}' missing", name);
      return {};
    }
    return fields_[next_++];
  }

  // Empty text reads as 0 without an error. After a failed parse the result can be a leftover
  // prefix (12 for "12x"), so it means nothing until the error has been checked.
  int integer(std::string_view name) {
    const auto text = str(name);
    if (failed() || text.empty()) return 0;
    int value = 0;
    if (!parse_whole(text, value)) fail(name, text);
    return value;
  }

  // `from_chars` reads "nan" and "inf" as numbers; NaN is refused here, infinity goes through.
  double number(std::string_view name) {
    const auto text = str(name);
    if (failed() || text.empty()) return 0.0;
    double value = 0.0;
    if (!parse_whole(text, value) || std::isnan(value)) fail(name, text);
    return value;
  }

  // Empty, zero and negative are false; a word such as "true" is an error, not a yes.
  bool boolean(std::string_view name) { return integer(name) > 0; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Called only after `str` has succeeded, so it cannot overwrite an earlier error. The text is
  // never empty, which `failed()` relies on.
  void fail(std::string_view name, std::string_view text) {
    error_ = fmt::format("'{}' = '{}'", name, text);
  }

  std::vector<std::string_view> fields_;
  std::size_t next_ = 0;
  std::string error_;
};

// Statement order is wire order: each read takes the next field, and the name serves only the
// error text. Moving or dropping a line shifts the fields after it in all four requests that embed
// a contract.
Contract read_contract(FieldReader& r) {
  Contract c;
  c.con_id = r.integer("conId");
  c.symbol = r.str("symbol");
  c.sec_type = r.str("secType");
  c.last_trade_date_or_contract_month = r.str("lastTradeDateOrContractMonth");
  c.strike = r.number("strike");
  c.right = r.str("right");
  c.multiplier = r.str("multiplier");
  c.exchange = r.str("exchange");
  c.primary_exchange = r.str("primaryExchange");
  c.currency = r.str("currency");
  c.local_symbol = r.str("localSymbol");
  c.trading_class = r.str("tradingClass");
  return c;
}

Request read_market_data(FieldReader& r) {
  // Read only to step over it; text that is not a number still fails the request.
  r.integer("version");
  MarketDataRequest m;
  m.req_id = r.integer("tickerId");
  m.contract = read_contract(r);
  if (m.contract.sec_type == "BAG") {
    const int legs = r.integer("comboLegsCount");
    // The legs are dropped but must be consumed for the next fields to line up. The count comes
    // from the client, so the loop also stops at the first failure: a count of 2000000000 with
    // nothing behind it ends after one round.
    for (int i = 0; i < legs && !r.failed(); ++i) {
      r.integer("comboLeg.conId");
      r.integer("comboLeg.ratio");
      r.str("comboLeg.action");
      r.str("comboLeg.exchange");
    }
  }
  // The three fields below are read only when this flag is positive.
  if (r.boolean("deltaNeutralContract")) {
    r.integer("deltaNeutralContract.conId");
    r.number("deltaNeutralContract.delta");
    r.number("deltaNeutralContract.price");
  }
  m.generic_ticks = r.str("genericTickList");
  m.snapshot = r.boolean("snapshot");
  m.regulatory_snapshot = r.boolean("regulatorySnapshot");
  // Unused, yet required: a payload that ends before it is refused.
  r.str("mktDataOptions");
  return m;
}

Request read_depth(FieldReader& r) {
  r.integer("version");
  DepthRequest d;
  d.req_id = r.integer("tickerId");
  d.contract = read_contract(r);
  d.rows = r.integer("numRows");
  d.smart_depth = r.boolean("isSmartDepth");
  r.str("mktDepthOptions");
  return d;
}

// Unlike the other contract requests this one has no version field, so its id comes straight after
// the message id.
Request read_tick_by_tick(FieldReader& r) {
  TickByTickRequest t;
  t.req_id = r.integer("reqId");
  t.contract = read_contract(r);
  t.tick_type = r.str("tickType");
  t.number_of_ticks = r.integer("numberOfTicks");
  t.ignore_size = r.boolean("ignoreSize");
  return t;
}

Request read_contract_details(FieldReader& r, int server_version) {
  r.integer("version");
  ContractDetailsRequest d;
  d.req_id = r.integer("reqId");
  d.contract = read_contract(r);
  d.include_expired = r.boolean("includeExpired");
  d.sec_id_type = r.str("secIdType");
  d.sec_id = r.str("secId");
  // Asking for this field at 175 would fail a client that ends its message at `secId`.
  if (server_version >= kIssuerId) d.issuer_id = r.str("issuerId");
  return d;
}

// Builds one frame in place: a length placeholder, the fields, then the length.
class FrameBuilder {
 public:
  // `start_` is an offset, not a pointer, because appending can reallocate the string. The frame
  // is finished only when the builder dies: at the end of the statement for a temporary, at the
  // end of the scope for a named one. Nothing else may append to `out` until then, or it would be
  // counted into this frame.
  explicit FrameBuilder(std::string& out) : out_(out), start_(out.size()) { out_.append(4, '\0'); }
  FrameBuilder(const FrameBuilder&) = delete;
  FrameBuilder& operator=(const FrameBuilder&) = delete;
  ~FrameBuilder() {
    // Leaves out the four placeholder bytes: start 10 and final size 26 give 12, written highest
    // byte first as 00 00 00 0c.
    const auto n = static_cast<std::uint32_t>(out_.size() - start_ - 4);
    for (int i = 0; i < 4; ++i)
      out_[start_ + static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
  }

  // A NUL inside a value would end the field early and shift the ones after it, so such text is
  // escaped like anything outside ASCII. An empty value leaves a lone NUL, which is an empty
  // field.
  FrameBuilder& text(std::string_view value) {
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; })) {
      out_.append(value);
    } else {
      out_.append(escape_text(value));
    }
    out_.push_back('\0');
    return *this;
  }
  FrameBuilder& integer(std::int64_t value) {
    fmt::format_to(std::back_inserter(out_), "{}", value);
    out_.push_back('\0');
    return *this;
  }
  FrameBuilder& number(double value) { return raw(format_double(value)); }
  FrameBuilder& size(double value) { return raw(format_size(value)); }

 private:
  // Does not check its text, so it is only for formatted numbers, which are plain ASCII.
  FrameBuilder& raw(std::string_view value) {
    out_.append(value);
    out_.push_back('\0');
    return *this;
  }

  std::string& out_;
  std::size_t start_;
};

}  // namespace

tl::expected<std::optional<Hello>, std::string> parse_hello(std::string_view bytes) {
  // Compares only what has arrived: "AP" waits for more, "GE" is refused at once.
  const auto prefix = std::min(bytes.size(), kApiPrefix.size());
  if (bytes.substr(0, prefix) != kApiPrefix.substr(0, prefix)) {
    return tl::make_unexpected(
        std::string("not an API client: the hello does not start with API\\0"));
  }
  if (bytes.size() < 8) return std::nullopt;
  const auto length = read_be32(bytes.substr(4));
  // Tested before the text has arrived, so an absurd length is an error at once and not a wait for
  // bytes that may never come.
  if (length == 0 || length > kMaxHelloText) {
    return tl::make_unexpected(fmt::format("hello text of {} bytes", length));
  }
  if (bytes.size() < 8 + length) return std::nullopt;
  const auto text = bytes.substr(8, length);
  const auto space = text.find(' ');
  // Without a space `find` gives npos and the range is the whole text. "v100..178 x" gives 100,
  // 178, the options "x" and 19 bytes consumed (8 + 11).
  const auto range = text.substr(0, space);
  Hello hello;
  hello.consumed = 8 + length;
  if (space != std::string_view::npos) hello.options = std::string(text.substr(space + 1));
  const auto bad = [&] {
    return tl::make_unexpected(fmt::format("unreadable version range '{}'", range));
  };
  if (range.size() < 2 || range[0] != 'v') return bad();
  const auto versions = range.substr(1);
  const auto dots = versions.find("..");
  // A single version stands for both ends: "v170" becomes 170..170.
  if (dots == std::string_view::npos) {
    if (!parse_whole(versions, hello.min_version)) return bad();
    hello.max_version = hello.min_version;
  } else if (!parse_whole(versions.substr(0, dots), hello.min_version) ||
             !parse_whole(versions.substr(dots + 2), hello.max_version)) {
    return bad();
  }
  // `parse_whole` accepts a minus sign, so negative versions are caught here.
  if (hello.min_version <= 0 || hello.min_version > hello.max_version) return bad();
  return hello;
}

// Picks the highest version both sides can speak. A client at 100..200 gets 176 and one at
// 100..170 gets 170; 100..150 is too old, and 180..200 fails because 176 is below its minimum.
std::optional<int> negotiate(int min_version, int max_version) {
  const int version = std::min(max_version, kServerVersion);
  if (version < kOldestServerVersion || version < min_version) return std::nullopt;
  return version;
}

// The payload is a view into `bytes`, so it must be used before the consumed bytes are dropped. A
// length of zero is a complete frame: empty payload, 4 bytes consumed.
tl::expected<std::optional<Frame>, std::string> next_frame(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto length = read_be32(bytes);
  if (length > kMaxPayload) {
    return tl::make_unexpected(fmt::format("frame of {} bytes is beyond the limit", length));
  }
  if (bytes.size() < 4 + static_cast<std::size_t>(length)) return std::nullopt;
  return Frame{bytes.substr(4, length), 4 + static_cast<std::size_t>(length)};
}

// "a\0\0b\0" gives "a", "" and "b": empty fields inside are kept, and the closing NUL adds none.
std::vector<std::string_view> split_fields(std::string_view payload) {
  std::vector<std::string_view> fields;
  while (!payload.empty()) {
    const auto nul = payload.find('\0');
    fields.push_back(payload.substr(0, nul));
    if (nul == std::string_view::npos) break;
    payload.remove_prefix(nul + 1);
  }
  return fields;
}

// Fields beyond the last one a layout reads are ignored. An empty payload fails with the message
// id missing.
tl::expected<Request, std::string> decode_request(std::string_view payload, int server_version) {
  FieldReader r(split_fields(payload));
  const int id = r.integer("msgId");
  if (r.failed()) return tl::make_unexpected(r.error());
  // Stays the result for ids the switch does not handle; their other fields are not looked at.
  Request request = OtherMessage{id};
  switch (static_cast<MessageId>(id)) {
    case MessageId::StartApi: {
      r.integer("version");
      StartApi s;
      s.client_id = r.integer("clientId");
      // Older clients end the message after the id.
      if (!r.failed()) {
        // Reads from a copy, so a missing field sets the error in `rest` only and `r` still passes
        // the check at the end.
        FieldReader rest = r;
        const auto capabilities = rest.str("optionalCapabilities");
        if (!rest.failed()) s.optional_capabilities = capabilities;
      }
      request = s;
      break;
    }
    case MessageId::ReqMktData:
      request = read_market_data(r);
      break;
    case MessageId::CancelMktData: {
      r.integer("version");
      request = CancelMarketData{r.integer("tickerId")};
      break;
    }
    case MessageId::ReqMktDepth:
      request = read_depth(r);
      break;
    case MessageId::CancelMktDepth: {
      r.integer("version");
      CancelDepth c;
      c.req_id = r.integer("tickerId");
      c.smart_depth = r.boolean("isSmartDepth");
      request = c;
      break;
    }
    case MessageId::ReqTickByTickData:
      request = read_tick_by_tick(r);
      break;
    case MessageId::CancelTickByTickData:
      request = CancelTickByTick{r.integer("reqId")};
      break;
    case MessageId::ReqContractData:
      request = read_contract_details(r, server_version);
      break;
    case MessageId::ReqCurrentTime:
      r.integer("version");
      request = CurrentTimeRequest{};
      break;
    case MessageId::ReqIds: {
      r.integer("version");
      request = IdsRequest{r.integer("numIds")};
      break;
    }
    default:
      break;
  }
  // One check serves all the cases above: a request filled by a failed reader is discarded here.
  if (r.failed()) return tl::make_unexpected(r.error());
  return request;
}

void append_server_hello(std::string& out, int server_version,
                         std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d %H:%M:%S UTC", &utc);
  // This frame carries no message id; the version is its first field.
  FrameBuilder(out).integer(server_version).text(when);
}

void append_error(std::string& out, int server_version, int id, int code, std::string_view text) {
  FrameBuilder f(out);
  f.integer(4).integer(2).integer(id).integer(code).text(text);
  // From 166 on the field has to be present even with nothing to say.
  if (server_version >= kAdvancedOrderReject) f.text("");
}

void append_managed_accounts(std::string& out, std::string_view accounts) {
  FrameBuilder(out).integer(15).integer(1).text(accounts);
}

void append_next_valid_id(std::string& out, int order_id) {
  FrameBuilder(out).integer(9).integer(1).integer(order_id);
}

void append_current_time(std::string& out, std::int64_t epoch_seconds) {
  FrameBuilder(out).integer(49).integer(1).integer(epoch_seconds);
}

void append_depth_row(std::string& out, const DepthRow& row) {
  FrameBuilder(out)
      .integer(13)
      .integer(1)
      .integer(row.req_id)
      .integer(row.position)
      .text(row.market_maker)
      .integer(static_cast<int>(row.operation))
      .integer(static_cast<int>(row.side))
      .number(row.price)
      .size(row.size)
      .integer(row.smart_depth ? 1 : 0);
}

void append_tick_by_tick_trade(std::string& out, const TradeTick& tick) {
  FrameBuilder(out)
      .integer(99)
      .integer(tick.req_id)
      .integer(tick.tick_type)
      .integer(tick.time)
      .number(tick.price)
      .size(tick.size)
      .integer(tick.attributes)
      .text(tick.exchange)
      .text(tick.special_conditions);
}

void append_tick_price(std::string& out, int req_id, int tick_type, double price, double size,
                       int attributes) {
  FrameBuilder(out)
      .integer(1)
      .integer(6)
      .integer(req_id)
      .integer(tick_type)
      .number(price)
      .size(size)
      .integer(attributes);
}

void append_tick_size(std::string& out, int req_id, int tick_type, double size) {
  FrameBuilder(out).integer(2).integer(6).integer(req_id).integer(tick_type).size(size);
}

void append_tick_string(std::string& out, int req_id, int tick_type, std::string_view value) {
  FrameBuilder(out).integer(46).integer(6).integer(req_id).integer(tick_type).text(value);
}

void append_tick_req_params(std::string& out, int req_id, double min_tick,
                            std::string_view bbo_exchange, int snapshot_permissions) {
  FrameBuilder(out)
      .integer(81)
      .integer(req_id)
      .number(min_tick)
      .text(bbo_exchange)
      .integer(snapshot_permissions);
}

void append_market_data_type(std::string& out, int req_id, int type) {
  FrameBuilder(out).integer(58).integer(1).integer(req_id).integer(type);
}

void append_tick_snapshot_end(std::string& out, int req_id) {
  FrameBuilder(out).integer(57).integer(1).integer(req_id);
}

// A trade of 100 at 101.5 can read "101.5;100;1700000000000;12345;101.25;true". A DBL_MAX value
// leaves its place empty but keeps the semicolon.
std::string rt_volume_text(double price, double size, std::int64_t epoch_ms, double day_volume,
                           double vwap, bool single_trade) {
  return fmt::format("{};{};{};{};{};{}", format_double(price), format_size(size), epoch_ms,
                     format_size(day_volume), format_double(vwap), single_trade ? "true" : "false");
}

// Field order is the layout, and the placeholders keep later fields in position. Below 164 there
// are two extra fields early on and two fewer sizes at the end, so both layouts have the same
// number of fields and a count will not reveal a mix-up.
void append_contract_data(std::string& out, int server_version, int req_id, const StockDetails& d) {
  FrameBuilder f(out);
  f.integer(10);
  if (server_version < kSizeRules) f.integer(8);
  f.integer(req_id)
      .text(d.symbol)
      .text("STK")
      .text("")  // lastTradeDateOrContractMonth
      .number(0.0)
      .text("")  // right
      .text(d.exchange)
      .text(d.currency)
      .text(d.symbol)  // localSymbol
      .text(d.market_name)
      .text(d.trading_class)
      .integer(d.con_id)
      .number(d.min_tick);
  if (server_version < kSizeRules) f.integer(1);  // mdSizeMultiplier
  f.text("")                                      // multiplier
      .text(d.order_types)
      .text(d.valid_exchanges)
      .integer(d.price_magnifier)
      .integer(0)  // underConId
      .text(d.long_name)
      .text(d.primary_exchange)
      .text("")  // contractMonth
      .text(d.industry)
      .text(d.category)
      .text(d.subcategory)
      .text(d.time_zone_id)
      .text(d.trading_hours)
      .text(d.liquid_hours)
      .text("")   // evRule
      .text("");  // evMultiplier
  // The count goes first so that the reader knows how many pairs follow; an empty list is just
  // "0".
  f.integer(static_cast<std::int64_t>(d.sec_ids.size()));
  for (const auto& [tag, value] : d.sec_ids) f.text(tag).text(value);
  f.integer(d.agg_group)
      .text("")  // underSymbol
      .text("")  // underSecType
      .text(d.market_rule_ids)
      .text("")  // realExpirationDate
      .text(d.stock_type);
  if (server_version < kSizeRules) {
    f.size(d.min_size);  // sizeMinTick
  } else {
    f.size(d.min_size).size(d.size_increment).size(d.suggested_size_increment);
  }
}

void append_contract_data_end(std::string& out, int req_id) {
  FrameBuilder(out).integer(52).integer(1).integer(req_id);
}

// DBL_MAX becomes an empty field and is tested first, since it would otherwise print as a huge
// number. Ten digits turn 0.1 + 0.2 into "0.3", and 1e10 into "1e+10".
std::string format_double(double value) {
  if (value == DBL_MAX) return {};
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{:.10g}", value);
}

// Whole numbers skip the ten-digit form, which would write 12345678901 as "1.23456789e+10". The
// 1e15 bound keeps the cast within 64 bits.
std::string format_size(double value) {
  if (value == DBL_MAX) return {};
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return format_double(value);
}

std::string escape_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto escape = [&out](unsigned unit) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 != 0 && b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Length and first bits of a UTF-8 sequence, checked strictly (no overlong forms, no
    // surrogates, nothing above U+10FFFF); anything else is one Latin-1 byte.
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // Smallest code point that needs this length; e0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    std::uint32_t least = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      length = 2;
      cp = b0 & 0x1fu;
      least = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      length = 3;
      cp = b0 & 0x0fu;
      least = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      length = 4;
      cp = b0 & 0x07u;
      least = 0x10000;
    }
    // The size test comes before the loop reads ahead, so a sequence cut off at the end of the
    // text is invalid, not read past.
    bool valid = length > 0 && i + length <= utf8.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      valid = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3fu);
    }
    valid = valid && cp >= least && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (!valid) {
      escape(b0);
      ++i;
      continue;
    }
    // U+1F600 leaves 0xf600, whose upper bits give d83d and lower ten bits de00.
    if (cp >= 0x10000) {
      const auto v = cp - 0x10000;
      escape(0xd800 + (v >> 10));
      escape(0xdc00 + (v & 0x3ff));
    } else {
      escape(cp);
    }
    i += length;
  }
  return out;
}

}  // namespace quillmere::sim::tws
