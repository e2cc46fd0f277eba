// The broker's API socket protocol as the gateway side speaks it: the client's hello, the
// length-prefixed frames of NUL-terminated fields, the requests a market-data client sends and
// the messages a gateway answers with, laid out for server versions 163 to 176.
//
// Pure: bytes in, values out (or a precise error text); values in, bytes appended. The gateway
// owns the sockets (tws_gateway.cpp) and decides what to say (tws_requests.cpp, tws_fanout.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace quillmere::sim::tws {

// The newest layout spoken here. Above it the message id turns binary and whole message
// families move to another encoding, so a client offering more is answered with this.
inline constexpr int kServerVersion = 176;
// Clients that cannot go this high have no fractional sizes; the broker refuses them too.
inline constexpr int kOldestServerVersion = 163;
// Layout thresholds inside the range above.
inline constexpr int kSizeRules = 164;            // CONTRACT_DATA loses its version field
inline constexpr int kAdvancedOrderReject = 166;  // ERR_MSG gains a trailing JSON field
inline constexpr int kIssuerId = 176;             // reqContractDetails gains issuerId

// Frame payloads above this are refused by every client, so none is accepted either.
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;

// ---------------------------------------------------------------------------------------------
// Reading what the client sends.

struct Hello {
  int min_version = 0;
  int max_version = 0;
  std::string options;       // whatever followed the range after a space (connect options)
  std::size_t consumed = 0;  // bytes of the buffer the hello took
};

// The opening bytes: "API\0", a 4-byte big-endian length, the text "vMIN..MAX" (or "vN"),
// optionally followed by a space and connect options. Nothing when more bytes are needed; an
// error text when the bytes cannot be a client hello.
tl::expected<std::optional<Hello>, std::string> parse_hello(std::string_view bytes);

// The version to answer a client offering `min`..`max` with, or nothing when that range holds
// no version spoken here.
std::optional<int> negotiate(int min_version, int max_version);

struct Frame {
  std::string_view payload;
  std::size_t consumed = 0;
};

// The next length-prefixed frame at the start of `bytes`. Nothing when it is not complete yet;
// an error text when its length is beyond the limit.
tl::expected<std::optional<Frame>, std::string> next_frame(std::string_view bytes);

// The NUL-terminated fields of a payload. A last field without its terminator still counts.
std::vector<std::string_view> split_fields(std::string_view payload);

enum class MessageId : int {
  ReqMktData = 1,
  CancelMktData = 2,
  ReqIds = 8,
  ReqContractData = 9,
  ReqMktDepth = 10,
  CancelMktDepth = 11,
  ReqCurrentTime = 49,
  StartApi = 71,
  ReqTickByTickData = 97,
  CancelTickByTickData = 98,
};

struct Contract {
  int con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

struct StartApi {
  int client_id = 0;
  std::string optional_capabilities;
};
struct MarketDataRequest {
  int req_id = 0;
  Contract contract;
  std::string generic_ticks;
  bool snapshot = false;
  bool regulatory_snapshot = false;
};
struct CancelMarketData {
  int req_id = 0;
};
struct DepthRequest {
  int req_id = 0;
  Contract contract;
  int rows = 0;
  bool smart_depth = false;
};
struct CancelDepth {
  int req_id = 0;
  bool smart_depth = false;
};
struct TickByTickRequest {
  int req_id = 0;
  Contract contract;
  std::string tick_type;
  int number_of_ticks = 0;
  bool ignore_size = false;
};
struct CancelTickByTick {
  int req_id = 0;
};
struct ContractDetailsRequest {
  int req_id = 0;
  Contract contract;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string issuer_id;
};
struct CurrentTimeRequest {};
struct IdsRequest {
  int count = 0;
};
// A message id the gateway has no use for; skipped.
struct OtherMessage {
  int id = 0;
};

using Request = std::variant<StartApi, MarketDataRequest, CancelMarketData, DepthRequest,
                             CancelDepth, TickByTickRequest, CancelTickByTick,
                             ContractDetailsRequest, CurrentTimeRequest, IdsRequest, OtherMessage>;

// One request frame's payload, read with the layouts of `server_version`. The error text
// names the field that could not be read (the gateway answers it with error 320).
tl::expected<Request, std::string> decode_request(std::string_view payload, int server_version);

// ---------------------------------------------------------------------------------------------
// Writing what the gateway sends. Every append_* adds one complete frame to `out`.

// The server's hello: its version and the connection time ("20261217 09:17:19 UTC").
void append_server_hello(std::string& out, int server_version,
                         std::chrono::system_clock::time_point now);

void append_error(std::string& out, int server_version, int id, int code, std::string_view text);
void append_managed_accounts(std::string& out, std::string_view accounts);
void append_next_valid_id(std::string& out, int order_id);
void append_current_time(std::string& out, std::int64_t epoch_seconds);

// Wire codes of a depth row.
enum class DepthOperation : int { Insert = 0, Update = 1, Delete = 2 };
enum class DepthSide : int { Ask = 0, Bid = 1 };

struct DepthRow {
  int req_id = 0;
  int position = 0;
  std::string_view market_maker;
  DepthOperation operation = DepthOperation::Insert;
  DepthSide side = DepthSide::Bid;
  double price = 0.0;
  double size = 0.0;
  bool smart_depth = true;
};
void append_depth_row(std::string& out, const DepthRow& row);

// Tick-by-tick types with the trade layout.
inline constexpr int kTickByTickLast = 1;
inline constexpr int kTickByTickAllLast = 2;

struct TradeTick {
  int req_id = 0;
  int tick_type = kTickByTickAllLast;
  std::int64_t time = 0;  // seconds since the epoch
  double price = 0.0;
  double size = 0.0;
  int attributes = 0;  // bit 0 past limit, bit 1 unreported
  std::string_view exchange;
  std::string_view special_conditions;
};
void append_tick_by_tick_trade(std::string& out, const TradeTick& tick);

// Streaming market data (tick types of the broker's numbering).
inline constexpr int kTickBidSize = 0;
inline constexpr int kTickBid = 1;
inline constexpr int kTickAsk = 2;
inline constexpr int kTickAskSize = 3;
inline constexpr int kTickLast = 4;
inline constexpr int kTickLastSize = 5;
inline constexpr int kTickVolume = 8;
inline constexpr int kTickRtVolume = 48;

void append_tick_price(std::string& out, int req_id, int tick_type, double price, double size,
                       int attributes);
void append_tick_size(std::string& out, int req_id, int tick_type, double size);
void append_tick_string(std::string& out, int req_id, int tick_type, std::string_view value);
void append_tick_req_params(std::string& out, int req_id, double min_tick,
                            std::string_view bbo_exchange, int snapshot_permissions);
void append_market_data_type(std::string& out, int req_id, int type);
void append_tick_snapshot_end(std::string& out, int req_id);

// The RT Volume text: "price;size;epochMs;dayVolume;VWAP;singleTrade".
std::string rt_volume_text(double price, double size, std::int64_t epoch_ms, double day_volume,
                           double vwap, bool single_trade);

// What CONTRACT_DATA says about a stock; the defaults are those of a plain US share.
struct StockDetails {
  std::string symbol;
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::string market_name = "NMS";
  std::string trading_class = "NMS";
  int con_id = 0;
  double min_tick = 0.01;
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 1;
  std::string long_name;
  std::string primary_exchange = "NASDAQ";
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id = "US/Eastern";
  std::string trading_hours;
  std::string liquid_hours;
  std::vector<std::pair<std::string, std::string>> sec_ids;  // e.g. ("ISIN", "US...")
  int agg_group = 1;
  std::string market_rule_ids;
  std::string stock_type = "COMMON";
  double min_size = 0.0001;
  double size_increment = 0.0001;
  double suggested_size_increment = 100;
};
void append_contract_data(std::string& out, int server_version, int req_id,
                          const StockDetails& details);
void append_contract_data_end(std::string& out, int req_id);

// ---------------------------------------------------------------------------------------------
// Field texts.

// A double as the server writes one: up to ten significant digits, "Infinity" for infinity.
std::string format_double(double value);
// A size as decimal text: whole numbers without a fraction ("100"), others as needed ("0.25").
std::string format_size(double value);
// UTF-8 text with every character outside ASCII (and NUL) written as \uXXXX, characters
// beyond the basic plane as two escaped UTF-16 halves; bytes that are not UTF-8 are taken as
// Latin-1.
std::string escape_text(std::string_view utf8);

}  // namespace quillmere::sim::tws
