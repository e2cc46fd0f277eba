/*
 * Checks the TWS message encoders and decoders directly on payload strings, without a socket or a
 * runtime. Expected and sample payloads are written with '|' and turned into NUL-separated bytes
 * by `nul`. Decoding tests pass such a payload and a server version to decode_message, then look
 * at which alternative of the resulting variant came out and at its fields. The remaining tests
 * cover the request id used for routing and the split of server codes into notices and
 * stream-ending errors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "broker/tws/codes.hpp"
#include "broker/tws/messages.hpp"

using namespace quillmere::tws;

namespace {

// Turns each '|' into the NUL that ends a field on the wire. A sample field can therefore not
// contain a pipe itself.
std::string nul(std::string_view pipes) {
  std::string out(pipes);
  for (auto& c : out) {
    if (c == '|') c = '\0';
  }
  return out;
}

// Compares whole payloads, so a missing empty field at the end fails just like a wrong value.
TEST(TwsRequests, EncodeExactlyTheFieldsTheServerExpects) {
  // The contract always encodes to the same run, "0|AAPL|STK||0|||SMART||USD|||", inside the four
  // kinds of request below. What differs is the head before it and the options after it.
  const auto aapl = stock_contract("AAPL");
  struct Case {
    const char* name;
    std::string payload;
    const char* expected;
  };
  // Most messages carry a version after the message id, as in "10|5|1001|" with version 5. The
  // tick-by-tick pair has none, so its request id comes directly: "97|3|".
  const Case cases[] = {
      {"start api", encode_start_api(1100), "71|2|1100||"},
      {"start api, negative id", encode_start_api(-3), "71|2|-3||"},
      {"smart depth", encode_req_mkt_depth(1001, aapl, 10, true),
       "10|5|1001|0|AAPL|STK||0|||SMART||USD|||10|1||"},
      {"exchange depth", encode_req_mkt_depth(2, aapl, -1, false),
       "10|5|2|0|AAPL|STK||0|||SMART||USD|||-1|0||"},
      {"cancel smart depth", encode_cancel_mkt_depth(1001, true), "11|1|1001|1|"},
      {"cancel exchange depth", encode_cancel_mkt_depth(2, false), "11|1|2|0|"},
      {"tick-by-tick", encode_req_tick_by_tick(3, aapl, "AllLast", 0, false),
       "97|3|0|AAPL|STK||0|||SMART||USD|||AllLast|0|0|"},
      {"cancel tick-by-tick", encode_cancel_tick_by_tick(3), "98|3|"},
      {"market data", encode_req_mkt_data(4, aapl, "233", false, false),
       "1|11|4|0|AAPL|STK||0|||SMART||USD|||0|233|0|0||"},
      {"cancel market data", encode_cancel_mkt_data(4), "2|2|4|"},
      {"contract details", encode_req_contract_details(5, aapl),
       "9|8|5|0|AAPL|STK||0|||SMART||USD|||0||||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload, nul(c.expected));
  }
}

TEST(TwsRequests, ServerHelloGivesVersionTimeOrRedirect) {
  const auto normal = nul("176|20230712 09:17:19 EET|");
  auto hello = decode_server_hello(normal);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->version, 176);
  EXPECT_EQ(hello->connection_time, "20230712 09:17:19 EET");
  // Version -1 marks a redirect: the second field is then an address and not a connection time.
  const auto redirect = nul("-1|gw2.example.com:4001|");
  hello = decode_server_hello(redirect);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->redirect, "gw2.example.com:4001");
  // An empty payload, an empty version and a version with a letter in front must be refused, not
  // read as version 0.
  for (const char* bad : {"", "|x|", "v176|"}) {
    SCOPED_TRACE(bad);
    const auto payload = nul(bad);
    EXPECT_FALSE(decode_server_hello(payload));
  }
}

// Decodes one payload and insists on the kind T. Failures are recorded without stopping the test
// and yield a default T; the index in the message tells which alternative came out instead.
template <class T>
T decoded(std::string_view pipes, int version = 176) {
  const auto payload = nul(pipes);
  auto message = decode_message(payload, version);
  if (!message) {
    ADD_FAILURE() << message.error();
    return T{};
  }
  if (auto* value = std::get_if<T>(&*message)) return *value;
  ADD_FAILURE() << "decoded as kind " << message->index();
  return T{};
}

TEST(TwsMessages, DepthRowsOfBothKinds) {
  const auto l1 = decoded<DepthRow>("12|1|7|3|1|0|99.5|0.25|");
  EXPECT_EQ(l1.req_id, 7);
  EXPECT_EQ(l1.position, 3);
  EXPECT_EQ(l1.operation, 1);
  EXPECT_EQ(l1.side, 0);
  EXPECT_DOUBLE_EQ(l1.price, 99.5);
  EXPECT_DOUBLE_EQ(l1.size, 0.25);

  // Message 13 has the market maker between position and operation, so the fields after it sit one
  // place further along than in message 12, and a smart depth flag closes the row.
  const auto l2 = decoded<DepthRowL2>("13|1|7|3|ARCA|0|1|12.34|250|1|");
  EXPECT_EQ(l2.req_id, 7);
  EXPECT_EQ(l2.position, 3);
  EXPECT_EQ(l2.market_maker, "ARCA");
  EXPECT_EQ(l2.operation, 0);
  EXPECT_EQ(l2.side, 1);
  EXPECT_DOUBLE_EQ(l2.price, 12.34);
  EXPECT_DOUBLE_EQ(l2.size, 250.0);
  EXPECT_TRUE(l2.smart_depth);

  // A server that stops early leaves the rest empty; one that sends more is read as far as we
  // know.
  const auto short_l2 = decoded<DepthRowL2>("13|1|7|3|ARCA|2|1|");
  // The last field present is the side. Price falls back to 0 and the flag to false, but size
  // becomes NaN so that it cannot be mistaken for a size of zero.
  EXPECT_EQ(short_l2.operation, 2);
  EXPECT_DOUBLE_EQ(short_l2.price, 0.0);
  EXPECT_TRUE(std::isnan(short_l2.size));
  EXPECT_FALSE(short_l2.smart_depth);
  EXPECT_EQ(decoded<DepthRow>("12|1|7|3|1|0|99.5|10|future|field|").size, 10.0);
}

TEST(TwsMessages, TradesAndTicks) {
  // There is no version field, so the 5 is the request id and the 2 after it the tick type.
  const auto trade = decoded<TickByTickLast>("99|5|2|1700000000|12.5|300|2|NASDAQ|@ T|");
  EXPECT_EQ(trade.req_id, 5);
  EXPECT_EQ(trade.tick_type, 2);
  EXPECT_EQ(trade.time, 1700000000);
  EXPECT_DOUBLE_EQ(trade.price, 12.5);
  EXPECT_DOUBLE_EQ(trade.size, 300.0);
  EXPECT_EQ(trade.attr_mask, 2);
  EXPECT_EQ(trade.exchange, "NASDAQ");
  EXPECT_EQ(trade.special_conditions, "@ T");
  // Bid/ask and midpoint ticks are never asked for and are skipped.
  EXPECT_EQ(decoded<OtherMessage>("99|5|3|1700000000|12.4|12.5|100|200|0|").message_id, 99);

  const auto price = decoded<TickPrice>("1|6|4|1|12.5|100|3|");
  EXPECT_EQ(price.req_id, 4);
  EXPECT_EQ(price.tick_type, 1);
  EXPECT_DOUBLE_EQ(price.price, 12.5);
  EXPECT_DOUBLE_EQ(price.size, 100.0);
  EXPECT_EQ(price.attr_mask, 3);
  const auto volume = decoded<TickSize>("2|6|4|8|1234567|");
  EXPECT_EQ(volume.tick_type, 8);
  EXPECT_DOUBLE_EQ(volume.size, 1234567.0);
  // The largest signed 64-bit value stands for "no size" and must not come through as a volume of
  // about 9.2e18.
  EXPECT_TRUE(std::isnan(decoded<TickSize>("2|6|4|8|9223372036854775807|").size));
  // The semicolons belong to the value, which is passed on whole, including the empty parts at its
  // start.
  const auto rt = decoded<TickString>("46|6|4|48|;;1700000000000;123456;12.4871;false|");
  EXPECT_EQ(rt.tick_type, 48);
  EXPECT_EQ(rt.value, ";;1700000000000;123456;12.4871;false");
  EXPECT_DOUBLE_EQ(decoded<TickGeneric>("45|6|4|49|1|").value, 1.0);
  const auto params = decoded<TickReqParams>("81|4|0.01|9c0001|3|");
  EXPECT_EQ(params.req_id, 4);
  EXPECT_DOUBLE_EQ(params.min_tick, 0.01);
  EXPECT_EQ(params.bbo_exchange, "9c0001");
  EXPECT_EQ(params.snapshot_permissions, 3);
  const auto type = decoded<MarketDataType>("58|1|4|3|");
  EXPECT_EQ(type.req_id, 4);
  EXPECT_EQ(type.type, 3);
}

TEST(TwsMessages, ConnectionMessagesAndErrors) {
  // 8589934592 is 2 to the power of 33, so an order id must be held in more than 32 bits.
  EXPECT_EQ(decoded<NextValidId>("9|1|8589934592|").order_id, 8589934592);
  EXPECT_EQ(decoded<ManagedAccounts>("15|1|DU123,DU456|").accounts, "DU123,DU456");

  const auto refused = decoded<ErrorMessage>(
      "4|2|-1|326|Unable to connect as the client id is already in use. Retry with a unique "
      "client id.||");
  EXPECT_EQ(refused.id, -1);
  EXPECT_EQ(refused.code, 326);
  EXPECT_EQ(refused.message,
            "Unable to connect as the client id is already in use. Retry with a unique client id.");
  // On the wire the accent is six plain characters, a backslash, a 'u' and four hex digits. The
  // decoder turns them into the two UTF-8 bytes C3 A9.
  const auto escaped = decoded<ErrorMessage>("4|2|3|200|Aucune d\\u00e9finition|{\"a\":1}|");
  // The literal is split because the 'f' that follows is a hex digit and would otherwise be read
  // as part of the \xA9 escape.
  EXPECT_EQ(escaped.message,
            "Aucune d\xC3\xA9"
            "finition");
  EXPECT_EQ(escaped.advanced_order_reject_json, "{\"a\":1}");
  // Before 166 there is no JSON field, so a trailing field is not taken for one.
  EXPECT_EQ(decoded<ErrorMessage>("4|2|3|200|No security|extra|", 165).advanced_order_reject_json,
            "");
  const auto reroute = decoded<RerouteMktDepth>("92|7|265598|ISLAND|");
  EXPECT_EQ(reroute.req_id, 7);
  EXPECT_EQ(reroute.con_id, 265598);
  EXPECT_EQ(reroute.exchange, "ISLAND");
  EXPECT_EQ(decoded<ContractDetailsEnd>("52|1|9|").req_id, 9);
}

TEST(TwsMessages, ContractDetailsAreReadByPositionAtEitherLayout) {
  // Index 19 long name, 22 industry, 23 category at 164 and later; at 163 a version field
  // follows the id and a size multiplier follows minTick.
  const char* at_176 =
      "10|9|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01||ACTIVETIM,AD|SMART,ISLAND|1|0|"
      "ACME S\\u00e0rl|NASDAQ||Technology|Software|Computer Services|US/Eastern|||||1|ISIN|"
      "US0000000001|1|||26|||COMMON|0.0001|0.0001|100|";
  // Two extra fields, the 8 after the message id and the 1 after 0.01, move the long name from
  // index 19 to 21. Read with the newer layout, this payload would give "1" as the long name and 8
  // as the request id.
  const char* at_163 =
      "10|8|9|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01|1||ACTIVETIM,AD|SMART,ISLAND|1|0|"
      "ACME S\\u00e0rl|NASDAQ||Technology|Software|Computer Services|US/Eastern|||||1|ISIN|"
      "US0000000001|1|||26|||COMMON|0.0001|";
  for (const auto& [payload, version] : {std::pair{at_176, 176}, std::pair{at_163, 163}}) {
    SCOPED_TRACE(version);
    const auto d = decoded<ContractDetails>(payload, version);
    EXPECT_EQ(d.req_id, 9);
    EXPECT_EQ(d.symbol, "ABCD");
    EXPECT_EQ(d.sec_type, "STK");
    EXPECT_EQ(d.exchange, "SMART");
    EXPECT_EQ(d.currency, "USD");
    EXPECT_EQ(d.con_id, 12345);
    EXPECT_EQ(d.long_name, "ACME S\xC3\xA0rl");
    EXPECT_EQ(d.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.industry, "Technology");
    EXPECT_EQ(d.category, "Software");
    EXPECT_EQ(d.subcategory, "Computer Services");
  }
  // An entry cut short after the long name still gives what it has.
  const auto cut = decoded<ContractDetails>(
      "10|9|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01||AD|SMART|1|0|ACME CORP|");
  EXPECT_EQ(cut.long_name, "ACME CORP");
  EXPECT_EQ(cut.industry, "");
  EXPECT_EQ(cut.category, "");
}

// An unknown message id is no error, so a server may send kinds the client does not handle. A
// known kind with an unreadable field is an error, because a guessed value would look like real
// data.
TEST(TwsMessages, UnknownIdsAreOtherAndUnreadableFieldsAreErrors) {
  EXPECT_EQ(decoded<OtherMessage>("5|whatever|").message_id, 5);
  EXPECT_EQ(decoded<OtherMessage>("999|").message_id, 999);
  struct Case {
    const char* name;
    const char* pipes;
  };
  // 4294967296 is 2 to the power of 32; cut to 32 bits it would become 0 and point at a different
  // request, so it must be refused.
  const Case bad[] = {
      {"empty frame", ""},
      {"empty id", "|1|"},
      {"id not a number", "x|1|"},
      {"position not a number", "12|1|7|three|1|0|99.5|1|"},
      {"size not a number", "12|1|7|3|1|0|99.5|lots|"},
      {"request id beyond 32 bits", "2|6|4294967296|8|1|"},
      {"contract request id not a number", "10|x|ABCD|"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const auto payload = nul(c.pipes);
    EXPECT_FALSE(decode_message(payload, 176));
  }
}

TEST(TwsMessages, RequestIdsForRouting) {
  const auto id_of = [](std::string_view pipes) {
    const auto payload = nul(pipes);
    // The decode result is dereferenced unchecked, so the samples passed in must be ones that
    // decode.
    return request_id_of(*decode_message(payload, 176));
  };
  EXPECT_EQ(id_of("12|1|7|3|1|0|99.5|1|"), 7);
  EXPECT_EQ(id_of("99|5|2|1700000000|12.5|300|0|NASDAQ||"), 5);
  EXPECT_EQ(id_of("81|4|0.01|9c0001|3|"), 4);
  // An id of -1 is returned as it stands, which differs from the empty result for messages that
  // carry no request id.
  EXPECT_EQ(id_of("4|2|-1|2104|farm OK||"), -1);
  EXPECT_EQ(id_of("9|1|1|"), std::nullopt);
  EXPECT_EQ(id_of("15|1|DU1|"), std::nullopt);
  // The 2 sits where other messages have their request id, but an unhandled kind must not be
  // routed on a guess.
  EXPECT_EQ(id_of("5|1|2|"), std::nullopt);
}

// The two lists probe the borders: 2100 and 2169 are notices while 2099 and 2170 are not, and
// 10167 is one while 10168 is not. A notice wrongly taken as an ending would cut off a live
// stream; the reverse would leave a consumer waiting on a dead one.
TEST(TwsCodes, NoticesKeepAStreamAndEverythingElseEndsIt) {
  for (const int code : {2100, 2104, 2106, 2119, 2158, 2169, 1100, 1101, 1102, 300, 310, 316, 317,
                         10090, 10091, 10167}) {
    EXPECT_TRUE(is_notice_code(code)) << code;
  }
  // 0 and 99999 stand for codes outside the notice list, which count as ending the request by
  // default.
  for (const int code :
       {200, 309, 320, 321, 322, 326, 354, 10089, 10092, 10168, 10197, 2099, 2170, 0, 162, 99999}) {
    EXPECT_FALSE(is_notice_code(code)) << code;
  }
}

}  // namespace
