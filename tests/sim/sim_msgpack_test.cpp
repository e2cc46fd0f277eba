// The simulator's MessagePack encoder: exact bytes at every length and value boundary, and
// whole envelopes read back by python3-msgpack, an implementation we did not write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "envelopes.hpp"
#include "market.hpp"
#include "msgpack_writer.hpp"

using namespace quillmere::sim;
using Json = nlohmann::json;

namespace {

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

template <class F>
std::string encoded(F&& write) {
  std::string out;
  MsgpackWriter w(out);
  write(w);
  return hex(out);
}

// Decodes concatenated MessagePack values with python3-msgpack; with `pairs`, maps come back
// as arrays of [key, value] in their wire order.
Json decode_with_python(const std::string& bytes, bool pairs = false) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("sim_msgpack_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string command = "/usr/bin/python3 " QUILLMERE_TEST_DATA "/msgpack_to_json.py " +
                              path.string() + (pairs ? " --pairs" : "");
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe))
      output.append(chunk.data(), n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  return Json::parse(output, nullptr, false);
}

}  // namespace

TEST(SimMsgpack, PicksTheShortestEncodingAtEveryBoundary) {
  struct Case {
    std::string got;
    const char* expected;
  };
  const std::string s31(31, 'x'), s32(32, 'x'), s255(255, 'x'), s256(256, 'x'), s65536(65536, 'x');
  const Case cases[] = {
      {encoded([](auto& w) { w.unsigned_integer(0); }), "00"},
      {encoded([](auto& w) { w.unsigned_integer(127); }), "7f"},
      {encoded([](auto& w) { w.unsigned_integer(128); }), "cc80"},
      {encoded([](auto& w) { w.unsigned_integer(255); }), "ccff"},
      {encoded([](auto& w) { w.unsigned_integer(256); }), "cd0100"},
      {encoded([](auto& w) { w.unsigned_integer(65535); }), "cdffff"},
      {encoded([](auto& w) { w.unsigned_integer(65536); }), "ce00010000"},
      {encoded([](auto& w) { w.unsigned_integer(4294967295u); }), "ceffffffff"},
      {encoded([](auto& w) { w.unsigned_integer(4294967296u); }), "cf0000000100000000"},
      {encoded([](auto& w) { w.unsigned_integer(std::numeric_limits<std::uint64_t>::max()); }),
       "cfffffffffffffffff"},
      {encoded([](auto& w) { w.integer(5); }), "05"},
      {encoded([](auto& w) { w.integer(300); }), "cd012c"},
      {encoded([](auto& w) { w.integer(-1); }), "ff"},
      {encoded([](auto& w) { w.integer(-32); }), "e0"},
      {encoded([](auto& w) { w.integer(-33); }), "d0df"},
      {encoded([](auto& w) { w.integer(-128); }), "d080"},
      {encoded([](auto& w) { w.integer(-129); }), "d1ff7f"},
      {encoded([](auto& w) { w.integer(-32768); }), "d18000"},
      {encoded([](auto& w) { w.integer(-32769); }), "d2ffff7fff"},
      {encoded([](auto& w) { w.integer(std::numeric_limits<std::int32_t>::min()); }), "d280000000"},
      {encoded([](auto& w) { w.integer(std::numeric_limits<std::int32_t>::min() - 1LL); }),
       "d3ffffffff7fffffff"},
      {encoded([](auto& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }),
       "d38000000000000000"},
      {encoded([](auto& w) { w.float64(1.5); }), "cb3ff8000000000000"},
      {encoded([](auto& w) { w.float64(-0.0); }), "cb8000000000000000"},
      {encoded([](auto& w) { w.float32(1.5f); }), "ca3fc00000"},
      {encoded([](auto& w) { w.nil(); }), "c0"},
      {encoded([](auto& w) {
         w.boolean(false);
         w.boolean(true);
       }),
       "c2c3"},
      {encoded([](auto& w) { w.str(""); }), "a0"},
      {encoded([](auto& w) { w.str("bid"); }), "a3626964"},
      {encoded([&](auto& w) { w.str(s31); }).substr(0, 2), "bf"},
      {encoded([&](auto& w) { w.str(s32); }).substr(0, 4), "d920"},
      {encoded([&](auto& w) { w.str(s255); }).substr(0, 4), "d9ff"},
      {encoded([&](auto& w) { w.str(s256); }).substr(0, 6), "da0100"},
      {encoded([&](auto& w) { w.str(s65536); }).substr(0, 10), "db00010000"},
      {encoded([](auto& w) {
         const std::uint8_t b[] = {1, 2};
         w.bin(b);
       }),
       "c4020102"},
      {encoded([](auto& w) {
         w.map_header(0);
         w.map_header(15);
         w.map_header(16);
       }),
       "808fde0010"},
      {encoded([](auto& w) { w.map_header(65536); }), "df00010000"},
      {encoded([](auto& w) {
         w.array_header(15);
         w.array_header(16);
         w.array_header(65535);
       }),
       "9fdc0010dcffff"},
      {encoded([](auto& w) { w.array_header(65536); }), "dd00010000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(encoded([&](auto& w) { w.str(s256); }).size(), 2 * (3 + 256u));
}

TEST(SimMsgpack, EnvelopesOfEveryKindDecodeWithAnIndependentReader) {
  Market market("ABAT", 21);
  std::string bytes;
  const auto bids = market.snapshot(Side::Bid);
  const auto asks = market.snapshot(Side::Ask);
  encode_snapshot(bytes, 1, "ABAT", bids, asks);
  encode_contract_info(bytes, 2, "ABAT", {"Northwind Ünïcode Corp", "Technology", ""});
  encode_event(bytes, 3, "ABAT", DepthChange{Side::Ask, RowOp::Delete, 17, 12.34, 0, "MEMX"});
  encode_event(bytes, 300, "ABAT",
               TradePrint{{'1', '4', ':', '0', '3', ':', '0', '9'}, 12.5, 300, "IEX"});
  encode_event(bytes, 70000, "ABAT", VolumeStats{1234500.0, 12.3456});
  encode_event(bytes, 5000000000ULL, "ABAT", DepthStatusText{std::string(40, 'n')});
  encode_event(bytes, 6, "ABAT", DepthStatusText{""});

  const auto decoded = decode_with_python(bytes);
  ASSERT_TRUE(decoded.is_array()) << "python3-msgpack could not read the envelopes";
  ASSERT_EQ(decoded.size(), 7u);

  const auto& snapshot = decoded[0];
  EXPECT_EQ(snapshot["seq"], 1);
  EXPECT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["symbol"], "ABAT");
  ASSERT_EQ(snapshot["bids"].size(), bids.size());
  ASSERT_EQ(snapshot["asks"].size(), asks.size());
  for (std::size_t i = 0; i < bids.size(); ++i) {
    const auto& entry = snapshot["bids"][i];
    EXPECT_EQ(entry["position"], bids[i].position);
    EXPECT_EQ(entry["side"], "bid");
    EXPECT_TRUE(entry["price"].is_number_float());
    EXPECT_EQ(entry["price"].get<double>(), bids[i].price);
    EXPECT_EQ(entry["size"], bids[i].size);
    if (bids[i].size > 0) {
      EXPECT_EQ(entry["exchange"], std::string(bids[i].maker));
    } else {
      EXPECT_FALSE(entry.contains("exchange"));  // a freed position has no maker
    }
  }
  EXPECT_EQ(snapshot["asks"][0]["side"], "ask");

  EXPECT_EQ(decoded[1], Json::parse(R"({"seq":2,"type":"contract_info","symbol":"ABAT",
      "long_name":"Northwind Ünïcode Corp","industry":"Technology","category":""})"));
  EXPECT_EQ(decoded[2], Json::parse(R"({"seq":3,"type":"depth","symbol":"ABAT","position":17,
      "operation":2,"side":"ask","price":12.34,"size":0,"exchange":"MEMX"})"));
  EXPECT_EQ(decoded[3], Json::parse(R"({"seq":300,"type":"trade","symbol":"ABAT",
      "time":"14:03:09","price":12.5,"size":300,"exchange":"IEX"})"));
  EXPECT_EQ(decoded[4], Json::parse(R"({"seq":70000,"type":"rt_volume","symbol":"ABAT",
      "total_volume":1234500.0,"vwap":12.3456})"));
  EXPECT_TRUE(decoded[4]["total_volume"].is_number_float());
  EXPECT_EQ(decoded[5]["seq"], 5000000000ULL);
  EXPECT_EQ(decoded[5]["message"], std::string(40, 'n'));
  EXPECT_EQ(decoded[6]["message"], "");

  // Keys come in the order the relay documents them: seq, type, then the kind's fields.
  const auto ordered = decode_with_python(bytes, true);
  ASSERT_TRUE(ordered.is_array());
  const std::vector<std::vector<std::string>> key_orders = {
      {"seq", "type", "symbol", "bids", "asks"},
      {"seq", "type", "symbol", "long_name", "industry", "category"},
      {"seq", "type", "symbol", "position", "operation", "side", "price", "size", "exchange"},
      {"seq", "type", "symbol", "time", "price", "size", "exchange"},
      {"seq", "type", "symbol", "total_volume", "vwap"},
      {"seq", "type", "symbol", "message"},
  };
  for (std::size_t i = 0; i < key_orders.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& pair : ordered[i]) keys.push_back(pair[0]);
    EXPECT_EQ(keys, key_orders[i]) << "envelope " << i;
  }
}
