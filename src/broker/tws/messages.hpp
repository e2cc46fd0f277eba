// The messages of the TWS API that quillmere uses, at the server versions we accept: encoders
// for the requests we send and plain decoded forms of the messages we read. Pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

namespace quillmere::tws {

// The instrument block every request carries, in wire order.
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

// A stock routed through the broker's smart router and quoted in dollars.
Contract stock_contract(std::string symbol);

// Message ids the client sends.
namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kStartApi = 71;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
}  // namespace out

// Message ids the server sends.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kErrMsg = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kMarketDataType = 58;
inline constexpr int kTickReqParams = 81;
inline constexpr int kRerouteMktDepthReq = 92;
inline constexpr int kTickByTick = 99;
}  // namespace in

// Payloads (unframed) of the requests. Texts must be printable ASCII; the client checks the
// contract before encoding.
std::string encode_start_api(int client_id, std::string_view optional_capabilities = {});
std::string encode_req_mkt_depth(int req_id, const Contract& contract, int rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth);
std::string encode_req_tick_by_tick(int req_id, const Contract& contract,
                                    std::string_view tick_type, int number_of_ticks,
                                    bool ignore_size);
std::string encode_cancel_tick_by_tick(int req_id);
std::string encode_req_mkt_data(int req_id, const Contract& contract,
                                std::string_view generic_ticks, bool snapshot,
                                bool regulatory_snapshot);
std::string encode_cancel_mkt_data(int req_id);
std::string encode_req_contract_details(int req_id, const Contract& contract);

// The server's answer to the hello.
struct ServerHello {
  int version = 0;
  std::string connection_time;
  // Set when the version is negative: the host:port the server sends us to.
  std::string redirect;
};
tl::expected<ServerHello, std::string> decode_server_hello(std::string_view payload);

// Sizes below are NaN when the server sent no size (see is_unset_size); prices are as sent
// (-1 means no data, DBL_MAX unset).

struct ErrorMessage {
  int id = -1;  // the request id, or -1 for the whole connection
  int code = 0;
  std::string message;
  std::string advanced_order_reject_json;
};

struct NextValidId {
  std::int64_t order_id = 0;
};

struct ManagedAccounts {
  std::string accounts;  // comma-separated
};

// A row of the exchange's own book (MARKET_DEPTH).
struct DepthRow {
  int req_id = 0;
  int position = 0;
  int operation = 0;  // 0 insert, 1 update, 2 delete
  int side = 0;       // 0 ask, 1 bid
  double price = 0.0;
  double size = 0.0;
};

// A row of the aggregated book, naming its market maker or exchange (MARKET_DEPTH_L2).
struct DepthRowL2 {
  int req_id = 0;
  int position = 0;
  std::string market_maker;
  int operation = 0;
  int side = 0;
  double price = 0.0;
  double size = 0.0;
  bool smart_depth = false;
};

struct TickPrice {
  int req_id = 0;
  int tick_type = 0;
  double price = 0.0;
  double size = 0.0;
  int attr_mask = 0;
};

struct TickSize {
  int req_id = 0;
  int tick_type = 0;  // 8 is the day's volume
  double size = 0.0;
};

struct TickGeneric {
  int req_id = 0;
  int tick_type = 0;
  double value = 0.0;
};

struct TickString {
  int req_id = 0;
  int tick_type = 0;  // 48 is RT Volume
  std::string value;
};

// One trade of a tick-by-tick "Last" or "AllLast" subscription.
struct TickByTickLast {
  int req_id = 0;
  int tick_type = 0;      // 1 Last, 2 AllLast
  std::int64_t time = 0;  // seconds since the Unix epoch
  double price = 0.0;
  double size = 0.0;
  int attr_mask = 0;
  std::string exchange;
  std::string special_conditions;
};

// The parts of one contract-details entry that quillmere reads.
struct ContractDetails {
  int req_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string exchange;
  std::string currency;
  int con_id = 0;
  std::string long_name;
  std::string primary_exchange;
  std::string industry;
  std::string category;
  std::string subcategory;
};

struct ContractDetailsEnd {
  int req_id = 0;
};

struct TickReqParams {
  int req_id = 0;
  double min_tick = 0.0;
  std::string bbo_exchange;
  int snapshot_permissions = 0;
};

struct MarketDataType {
  int req_id = 0;
  int type = 0;  // 1 real time, 2 frozen, 3 delayed, 4 delayed frozen
};

// The server has ended a depth request and names where the instrument's depth lives instead.
struct RerouteMktDepth {
  int req_id = 0;
  int con_id = 0;
  std::string exchange;
};

// A message of a kind quillmere does not use (or a tick-by-tick kind it never asks for).
struct OtherMessage {
  int message_id = 0;
};

using Message =
    std::variant<OtherMessage, ErrorMessage, NextValidId, ManagedAccounts, DepthRow, DepthRowL2,
                 TickPrice, TickSize, TickGeneric, TickString, TickByTickLast, ContractDetails,
                 ContractDetailsEnd, TickReqParams, MarketDataType, RerouteMktDepth>;

// Decodes one frame payload read after the hello. Unknown ids give OtherMessage; an error
// means a field of a known message did not parse, and the message should be dropped.
tl::expected<Message, std::string> decode_message(std::string_view payload, int server_version);

// The request id a message belongs to; nothing for messages of the whole connection (and for
// errors, the id they carry, which is -1 for the connection).
std::optional<int> request_id_of(const Message& message);

}  // namespace quillmere::tws
