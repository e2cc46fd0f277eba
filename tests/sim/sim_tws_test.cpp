// The simulator's TWS API gateway: its wire reader and writer on their own, then the real
// quillmere-sim binary on a free loopback port, driven over a plain socket with frames written
// out by hand in the tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "market.hpp"
#include "support/background_process.hpp"
#include "tws_wire.hpp"

using namespace quillmere::sim;
using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

namespace {

// One payload: each field followed by its NUL.
std::string payload(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (const auto f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out;
}

std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

std::string message(std::initializer_list<std::string_view> fields) {
  return framed(payload(fields));
}

std::string client_hello(std::string_view versions) {
  return std::string("API\0", 4) + framed(versions);
}

// The fields of a payload the server wrote; every field must carry its NUL.
Fields fields_of(std::string_view body) {
  Fields out;
  EXPECT_TRUE(!body.empty() && body.back() == '\0') << "payload without a final NUL";
  std::string field;
  for (const char c : body) {
    if (c == '\0') {
      out.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  return out;
}

std::string dump(const Fields& f) {
  std::string out;
  for (const auto& x : f) out += x + "|";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The wire reader and writer.

TEST(SimTwsWire, HelloIsReadAndAnsweredWithTheVersionsSpokenHere) {
  struct Case {
    const char* name;
    std::string bytes;
    int min, max;
    std::optional<int> answer;
    const char* options;
  };
  const Case cases[] = {
      {"viewer's range", client_hello("v100..176"), 100, 176, 176, ""},
      {"newer client", client_hello("v100..193"), 100, 193, 176, ""},
      {"older client", client_hello("v100..170"), 100, 170, 170, ""},
      {"single version", client_hello("v176"), 176, 176, 176, ""},
      {"connect options", client_hello("v100..176 +PACEAPI"), 100, 176, 176, "+PACEAPI"},
      {"no fractional sizes", client_hello("v100..162"), 100, 162, std::nullopt, ""},
      {"only binary ids", client_hello("v201..210"), 201, 210, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with_request = c.bytes + message({"71", "2", "1", ""});
    const auto hello = tws::parse_hello(with_request);
    ASSERT_TRUE(hello && *hello);
    EXPECT_EQ((*hello)->min_version, c.min);
    EXPECT_EQ((*hello)->max_version, c.max);
    EXPECT_EQ((*hello)->options, c.options);
    EXPECT_EQ((*hello)->consumed, c.bytes.size());
    EXPECT_EQ(tws::negotiate(c.min, c.max), c.answer);
    // Every shorter prefix asks for more.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      const auto partial = tws::parse_hello(std::string_view(c.bytes).substr(0, n));
      ASSERT_TRUE(partial) << n;
      EXPECT_FALSE(*partial) << n;
    }
  }
}

TEST(SimTwsWire, HelloThatNoClientSendsIsRefused) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n",     std::string("API\0\0\0\0\0", 8), std::string("API\0\x7f\0\0\0", 8),
      client_hello("100..176"), client_hello("v176..100"),       client_hello("vx..176"),
      client_hello("v"),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(tws::parse_hello(bytes));
  }
}

TEST(SimTwsWire, FramesAreCutAtTheirLengthAndOversizedOnesRefused) {
  const auto two = message({"49", "1"}) + message({"98", "5"});
  auto first = tws::next_frame(two);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, payload({"49", "1"}));
  auto second = tws::next_frame(std::string_view(two).substr((*first)->consumed));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload, payload({"98", "5"}));
  EXPECT_FALSE(*tws::next_frame(std::string_view(two).substr(0, 7)));
  EXPECT_FALSE(tws::next_frame(std::string("\x01\0\0\0", 4)));
  EXPECT_TRUE(tws::next_frame(std::string("\x00\xff\xff\xff", 4)));  // the limit itself is fine
}

TEST(SimTwsWire, RequestsAreReadWithTheLayoutsOfTheirVersion) {
  // The viewer's smart depth request for AAPL, 10 rows.
  const auto depth =
      tws::decode_request(payload({"10", "5", "1001", "0", "AAPL", "STK", "", "0", "", "", "SMART",
                                   "", "USD", "", "", "10", "1", ""}),
                          176);
  ASSERT_TRUE(depth) << depth.error();
  const auto& d = std::get<tws::DepthRequest>(*depth);
  EXPECT_EQ(d.req_id, 1001);
  EXPECT_EQ(d.contract.symbol, "AAPL");
  EXPECT_EQ(d.contract.sec_type, "STK");
  EXPECT_EQ(d.contract.exchange, "SMART");
  EXPECT_EQ(d.contract.currency, "USD");
  EXPECT_EQ(d.rows, 10);
  EXPECT_TRUE(d.smart_depth);

  const auto quotes = tws::decode_request(
      payload({"1",     "11", "7",   "0", "ABAT", "STK", "",        "",  "",  "",
               "SMART", "",   "USD", "",  "",     "0",   "233,236", "0", "0", ""}),
      176);
  ASSERT_TRUE(quotes) << quotes.error();
  EXPECT_EQ(std::get<tws::MarketDataRequest>(*quotes).generic_ticks, "233,236");
  EXPECT_EQ(std::get<tws::MarketDataRequest>(*quotes).contract.strike, 0.0);  // empty reads as 0

  // A combo and a delta-neutral contract bring fields of their own before the generic ticks.
  const auto combo = tws::decode_request(
      payload({"1",    "11",    "8", "0",  "SPRD", "BAG",  "",    "0",   "",      "",   "SMART",
               "",     "USD",   "",  "",   "2",    "11",   "1",   "BUY", "SMART", "12", "1",
               "SELL", "SMART", "1", "99", "0.5",  "12.5", "100", "1",   "0",     ""}),
      176);
  ASSERT_TRUE(combo) << combo.error();
  EXPECT_EQ(std::get<tws::MarketDataRequest>(*combo).generic_ticks, "100");
  EXPECT_TRUE(std::get<tws::MarketDataRequest>(*combo).snapshot);

  const auto trades =
      tws::decode_request(payload({"97", "2001", "0", "ABAT", "STK", "", "0", "", "", "SMART", "",
                                   "USD", "", "", "AllLast", "0", "0"}),
                          176);
  ASSERT_TRUE(trades) << trades.error();
  EXPECT_EQ(std::get<tws::TickByTickRequest>(*trades).req_id, 2001);
  EXPECT_EQ(std::get<tws::TickByTickRequest>(*trades).tick_type, "AllLast");

  // issuerId exists from 176 on only.
  const auto details176 =
      tws::decode_request(payload({"9", "8", "3", "0", "ABAT", "STK", "", "0", "", "", "SMART", "",
                                   "USD", "", "", "0", "", "", "ISSUER"}),
                          176);
  ASSERT_TRUE(details176) << details176.error();
  EXPECT_EQ(std::get<tws::ContractDetailsRequest>(*details176).issuer_id, "ISSUER");
  const auto details170 =
      tws::decode_request(payload({"9", "8", "3", "0", "ABAT", "STK", "", "0", "", "", "SMART", "",
                                   "USD", "", "", "0", "", ""}),
                          170);
  ASSERT_TRUE(details170) << details170.error();
  EXPECT_EQ(std::get<tws::ContractDetailsRequest>(*details170).contract.symbol, "ABAT");

  struct Small {
    const char* name;
    std::string bytes;
    int id;
  };
  const Small small[] = {
      {"start", payload({"71", "2", "1100", ""}), 1100},
      {"start without capabilities", payload({"71", "2", "-3"}), -3},
      {"cancel depth", payload({"11", "1", "1001", "1"}), 1001},
      {"cancel tick-by-tick", payload({"98", "2001"}), 2001},
      {"cancel market data", payload({"2", "2", "7"}), 7},
  };
  for (const auto& c : small) {
    SCOPED_TRACE(c.name);
    const auto r = tws::decode_request(c.bytes, 176);
    ASSERT_TRUE(r) << r.error();
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.req_id; }) {
            EXPECT_EQ(v.req_id, c.id);
          }
          if constexpr (requires { v.client_id; }) {
            EXPECT_EQ(v.client_id, c.id);
          }
        },
        *r);
  }
  const auto other = tws::decode_request(payload({"12345", "1", "x"}), 176);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<tws::OtherMessage>(*other).id, 12345);
}

TEST(SimTwsWire, UnreadableRequestsNameTheField) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"id not a number", payload({"ten", "5"}), "'msgId' = 'ten'"},
      {"empty frame", "", "'msgId' missing"},
      {"request id", payload({"10", "5", "x"}), "'tickerId' = 'x'"},
      {"rows",
       payload({"10", "5", "1", "0", "A", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "ten",
                "1", ""}),
       "'numRows' = 'ten'"},
      {"strike", payload({"97", "1", "0", "A", "STK", "", "abc"}), "'strike' = 'abc'"},
      {"flag as a word", payload({"11", "1", "4", "true"}), "'isSmartDepth' = 'true'"},
      {"cut short", payload({"97", "1", "0", "A", "STK"}),
       "'lastTradeDateOrContractMonth' missing"},
      {"integer overflow", payload({"98", "99999999999"}), "'reqId' = '99999999999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = tws::decode_request(c.bytes, 176);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SimTwsWire, MessagesHaveTheBrokersLayout) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const auto build = [](auto&& f) {
    std::string out;
    f(out);
    return out;
  };
  const Case cases[] = {
      {"error at 176", build([](auto& o) { tws::append_error(o, 176, -1, 2104, "farm OK"); }),
       message({"4", "2", "-1", "2104", "farm OK", ""})},
      {"error before 166", build([](auto& o) { tws::append_error(o, 165, 9, 200, "none"); }),
       message({"4", "2", "9", "200", "none"})},
      {"depth row", build([](auto& o) {
         tws::append_depth_row(o, {.req_id = 1001,
                                   .position = 3,
                                   .market_maker = "ARCA",
                                   .operation = tws::DepthOperation::Insert,
                                   .side = tws::DepthSide::Bid,
                                   .price = 12.34,
                                   .size = 250,
                                   .smart_depth = true});
       }),
       message({"13", "1", "1001", "3", "ARCA", "0", "1", "12.34", "250", "1"})},
      {"trade", build([](auto& o) {
         tws::append_tick_by_tick_trade(o, {.req_id = 2001,
                                            .tick_type = 2,
                                            .time = 1700000000,
                                            .price = 12.5,
                                            .size = 300,
                                            .attributes = 0,
                                            .exchange = "NASDAQ",
                                            .special_conditions = ""});
       }),
       message({"99", "2001", "2", "1700000000", "12.5", "300", "0", "NASDAQ", ""})},
      {"fractional size", build([](auto& o) { tws::append_tick_size(o, 7, 8, 0.25); }),
       message({"2", "6", "7", "8", "0.25"})},
      {"tick request parameters",
       build([](auto& o) { tws::append_tick_req_params(o, 7, 0.01, "9c0001", 3); }),
       message({"81", "7", "0.01", "9c0001", "3"})},
      {"hello", build([](auto& o) {
         tws::append_server_hello(
             o, 176, std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h + 17min + 19s);
       }),
       message({"176", "20261217 09:17:19 UTC"})},
      {"non-ASCII long name", build([](auto& o) { tws::append_error(o, 176, 1, 200, "Café"); }),
       message({"4", "2", "1", "200", "Caf\\u00e9", ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, c.expected);
  }
  EXPECT_EQ(tws::rt_volume_text(12.5, 100, 1700000000123, 123456, 12.4871, false),
            "12.5;100;1700000000123;123456;12.4871;false");
}

TEST(SimTwsWire, ContractDataPutsTheCompanyWhereClientsReadIt) {
  tws::StockDetails details;
  details.symbol = "ABCD";
  details.long_name = "ACME CORP";
  details.industry = "Technology";
  details.category = "Software";
  details.con_id = 4242;
  details.sec_ids = {{"ISIN", "US0000004242"}, {"CUSIP", "000004242"}};
  for (const int version : {176, 164, 163}) {
    SCOPED_TRACE(version);
    std::string out;
    tws::append_contract_data(out, version, 7, details);
    const auto frame = tws::next_frame(out);
    ASSERT_TRUE(frame && *frame);
    ASSERT_EQ((*frame)->consumed, out.size());
    const auto f = fields_of((*frame)->payload);
    // Before 164 a version field follows the id, and everything moves by one.
    const std::size_t shift = version < 164 ? 1 : 0;
    ASSERT_GT(f.size(), 30 + shift);
    EXPECT_EQ(f[0], "10");
    if (shift) {
      EXPECT_EQ(f[1], "8");
    }
    EXPECT_EQ(f[1 + shift], "7");
    EXPECT_EQ(f[2 + shift], "ABCD");
    EXPECT_EQ(f[3 + shift], "STK");
    EXPECT_EQ(f[12 + shift], "4242");
    // Before 164 the market-data size multiplier sits after minTick.
    const std::size_t inner = version < 164 ? 2 : 0;
    EXPECT_EQ(f[19 + inner], "ACME CORP");
    EXPECT_EQ(f[22 + inner], "Technology");
    EXPECT_EQ(f[23 + inner], "Software");
    EXPECT_EQ(f[30 + inner], "2");  // the secId count, then its pairs
    EXPECT_EQ(f[31 + inner], "ISIN");
    EXPECT_EQ(f[34 + inner], "000004242");
    // aggGroup, underSymbol, underSecType, marketRuleIds, realExpirationDate, stockType, then
    // the size rules (three from 164, the one sizeMinTick at 163).
    EXPECT_EQ(f.size(), 35 + inner + 6 + (version < 164 ? 1 : 3));
    EXPECT_EQ(f[35 + inner + 5], "COMMON");
  }
}

TEST(SimTwsWire, TextsOutsideAsciiAreEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "ACME CORP", "ACME CORP"},
      {"accents", "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale",
       "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale"},
      {"three bytes", "\xe2\x82\xac 5", "\\u20ac 5"},
      {"beyond the basic plane", "\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
      {"NUL would cut the field", std::string("a\0b", 3), "a\\u0000b"},
      {"stray byte", "x\xffy", "x\\u00ffy"},
      {"overlong form", "\xc0\x80", "\\u00c0\\u0080"},
      {"cut sequence at the end", "ab\xe2\x82", "ab\\u00e2\\u0082"},
      {"encoded surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tws::escape_text(c.in), c.out);
  }
}

TEST(SimTwsWire, NumbersAreWrittenAsTheServerWritesThem) {
  EXPECT_EQ(tws::format_double(12.34), "12.34");
  EXPECT_EQ(tws::format_double(0.0001), "0.0001");
  EXPECT_EQ(tws::format_double(1234567.891), "1234567.891");
  EXPECT_EQ(tws::format_double(DBL_MAX), "");
  EXPECT_EQ(tws::format_double(INFINITY), "Infinity");
  EXPECT_EQ(tws::format_size(100), "100");
  EXPECT_EQ(tws::format_size(123456789012.0), "123456789012");
  EXPECT_EQ(tws::format_size(0.25), "0.25");
  EXPECT_EQ(tws::format_size(DBL_MAX), "");
}

// ---------------------------------------------------------------------------------------------
// The gateway in the real binary.

namespace {

// The simulator with only its gateway, on a free port.
class Gateway {
 public:
  explicit Gateway(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QUILLMERE_SIM_BIN, "--no-ws", "--tws-port", "0",
                                     "--seed",          "3",       "--log",      "warn"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_.emplace(argv);
    const auto line = process_->wait_for_line("listening on", 60s);
    std::smatch m;
    if (line &&
        std::regex_match(*line, m, std::regex(R"(listening on tws://127\.0\.0\.1:(\d+))"))) {
      port_ = std::stoi(m[1]);
    }
    line_ = line.value_or("(nothing)");
  }
  int port() const { return port_; }
  const std::string& line() const { return line_; }

 private:
  std::optional<quillmere::test::BackgroundProcess> process_;
  int port_ = 0;
  std::string line_;
};

// A client socket speaking frames, with every wait bounded.
class Peer {
 public:
  explicit Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { ::close(fd_); }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next frame, raw (length prefix included); nothing on EOF or after `within`.
  std::optional<std::string> next_raw(std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (buffer_.size() >= 4) {
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[0])) << 24) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[1])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[2])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[3]));
        if (buffer_.size() >= 4 + n) {
          auto raw = buffer_.substr(0, 4 + n);
          buffer_.erase(0, 4 + n);
          return raw;
        }
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  std::optional<Fields> next(std::chrono::milliseconds within = 10s) {
    auto raw = next_raw(within);
    if (!raw) return std::nullopt;
    return fields_of(std::string_view(*raw).substr(4));
  }

  // Reads on until the server closes; false when it is still open after `within`.
  bool closes_within(std::chrono::milliseconds within, Fields* first = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (fill(deadline)) {
    }
    if (first && !buffer_.empty()) *first = fields_of(std::string_view(buffer_).substr(4));
    return eof_;
  }

  // Every message up to the answer of a current-time request sent now: the gateway answers
  // requests in order, so nothing decided before this call comes after the answer.
  std::vector<Fields> sync() {
    send(message({"49", "1"}));
    std::vector<Fields> seen;
    while (auto m = next()) {
      if ((*m)[0] == "49") return seen;
      seen.push_back(std::move(*m));
    }
    ADD_FAILURE() << "no answer to the current-time request";
    return seen;
  }

  // Everything that arrives within `window`.
  std::vector<Fields> drain(std::chrono::milliseconds window) {
    std::vector<Fields> seen;
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto m = next(left);
      if (!m) break;
      seen.push_back(std::move(*m));
    }
    return seen;
  }

  // Hello and START_API; returns the server hello's fields and what the start brought.
  std::pair<Fields, std::vector<Fields>> start(int client_id,
                                               std::string_view versions = "v100..176") {
    send(client_hello(versions));
    auto hello = next().value_or(Fields{});
    send(message({"71", "2", std::to_string(client_id), ""}));
    std::vector<Fields> startup;
    for (int i = 0; i < 5; ++i) {
      auto m = next();
      if (!m) break;
      startup.push_back(std::move(*m));
    }
    return {hello, startup};
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

std::string depth_request(int req_id, std::string_view symbol = "ABAT") {
  return message({"10", "5", std::to_string(req_id), "0", symbol, "STK", "", "0", "", "", "SMART",
                  "", "USD", "", "", "10", "1", ""});
}

std::string trades_request(int req_id, std::string_view type = "AllLast") {
  return message({"97", std::to_string(req_id), "0", "ABAT", "STK", "", "0", "", "", "SMART", "",
                  "USD", "", "", type, "0", "0"});
}

std::string details_request(int req_id, std::string_view symbol) {
  return message({"9", "8", std::to_string(req_id), "0", symbol, "STK", "", "0", "", "", "SMART",
                  "", "USD", "", "", "0", "", "", ""});
}

std::string quotes_request(int req_id) {
  return message({"1",   "11",    std::to_string(req_id),
                  "0",   "ABAT",  "STK",
                  "",    "0",     "",
                  "",    "SMART", "",
                  "USD", "",      "",
                  "0",   "233",   "0",
                  "0",   ""});
}

std::vector<Fields> with_id(const std::vector<Fields>& all, std::string_view id,
                            std::string_view req_id) {
  std::vector<Fields> out;
  for (const auto& m : all) {
    if (m.size() > 2 && m[0] == id && (m[2] == req_id || (id == "99" && m[1] == req_id))) {
      out.push_back(m);
    }
  }
  return out;
}

bool is_integer(const std::string& s) {
  return std::regex_match(s, std::regex(R"(-?\d+)"));
}

// A mirror of the depth table by side and position: every insert must land on a free
// position and every update or delete on a taken one, or positions would not be stable.
class DepthMirror {
 public:
  ::testing::AssertionResult apply(const Fields& row) {
    if (row.size() != 10) return ::testing::AssertionFailure() << "row " << dump(row);
    const auto key = std::make_pair(row[6], std::stoi(row[3]));
    const auto op = row[5];
    const bool live = rows_.count(key) > 0;
    if (op == "0" && live)
      return ::testing::AssertionFailure() << "insert on a live row " << dump(row);
    if (op != "0" && !live)
      return ::testing::AssertionFailure() << "change of a free row " << dump(row);
    if (op == "2") {
      rows_.erase(key);
    } else {
      rows_[key] = std::stod(row[7]);
    }
    ++ops_[op];
    return ::testing::AssertionSuccess();
  }
  std::map<std::string, int> ops_;
  double best(const std::string& side) const {
    double b = side == "1" ? 0.0 : 1e300;
    for (const auto& [k, price] : rows_) {
      if (k.first == side) b = side == "1" ? std::max(b, price) : std::min(b, price);
    }
    return b;
  }

 private:
  std::map<std::pair<std::string, int>, double> rows_;
};

}  // namespace

TEST(SimTwsGateway, HandshakeSaysVersionTimeAccountsAndNextId) {
  Gateway gw;
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  ASSERT_TRUE(peer.connected());
  peer.send(client_hello("v100..176"));
  const auto raw = peer.next_raw();
  ASSERT_TRUE(raw);
  // Four length bytes, then exactly the payload.
  const auto hello = fields_of(std::string_view(*raw).substr(4));
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(hello[0], "176");
  EXPECT_TRUE(std::regex_match(hello[1], std::regex(R"(\d{8} \d{2}:\d{2}:\d{2} UTC)"))) << hello[1];

  peer.send(message({"71", "2", "1100", ""}));
  std::vector<Fields> startup;
  for (int i = 0; i < 5; ++i) startup.push_back(peer.next().value_or(Fields{}));
  std::set<std::string> first_two = {startup[0].at(0), startup[1].at(0)};
  EXPECT_EQ(first_two, (std::set<std::string>{"15", "9"}));
  for (const auto& m : startup) {
    if (m[0] == "15") {
      EXPECT_EQ(m, (Fields{"15", "1", "DU1234567"}));
    }
    if (m[0] == "9") {
      EXPECT_EQ(m, (Fields{"9", "1", "1"}));
    }
  }
  const std::string codes[] = {"2104", "2106", "2158"};
  for (int i = 0; i < 3; ++i) {
    const auto& notice = startup[static_cast<std::size_t>(2 + i)];
    ASSERT_EQ(notice.size(), 6u) << dump(notice);
    EXPECT_EQ(notice[0], "4");
    EXPECT_EQ(notice[2], "-1");
    EXPECT_EQ(notice[3], codes[i]);
    EXPECT_EQ(notice[5], "");
  }
  EXPECT_TRUE(peer.sync().empty());  // nothing more unasked
}

TEST(SimTwsGateway, VersionRangesAreAnsweredWithTheHighestSpoken) {
  Gateway gw;
  ASSERT_GT(gw.port(), 0) << gw.line();
  struct Case {
    const char* versions;
    const char* answer;
    std::size_t notice_fields;  // the JSON field of ERR_MSG exists from 166
  };
  const Case cases[] = {{"v100..193", "176", 6}, {"v100..170", "170", 6}, {"v100..165", "165", 5}};
  int client_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions);
    Peer peer(gw.port());
    const auto [hello, startup] = peer.start(client_id++, c.versions);
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], c.answer);
    ASSERT_EQ(startup.size(), 5u);
    EXPECT_EQ(startup[4].size(), c.notice_fields) << dump(startup[4]);
  }
  // Nothing below the fractional-size versions is spoken: the gateway hangs up unanswered.
  Peer old(gw.port());
  old.send(client_hello("v100..150"));
  Fields said;
  EXPECT_TRUE(old.closes_within(10s, &said));
  EXPECT_TRUE(said.empty()) << dump(said);
}

TEST(SimTwsGateway, SecondConnectionWithTheSameClientIdHears326AndIsClosed) {
  Gateway gw;
  ASSERT_GT(gw.port(), 0) << gw.line();
  auto first = std::make_unique<Peer>(gw.port());
  ASSERT_EQ(first->start(1100).second.size(), 5u);

  Peer second(gw.port());
  second.send(client_hello("v100..176"));
  ASSERT_TRUE(second.next());
  const auto refused_at = std::chrono::steady_clock::now();
  second.send(message({"71", "2", "1100", ""}));
  const auto error = second.next();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (Fields{"4", "2", "-1", "326",
                            "Unable to connect as the client id is already in use. Retry with a "
                            "unique client id.",
                            ""}));
  // Requests after the refusal go unanswered; the socket closes after the broker's pause.
  second.send(depth_request(1));
  Fields after;
  EXPECT_TRUE(second.closes_within(10s, &after));
  EXPECT_TRUE(after.empty()) << dump(after);
  EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 600ms);

  // Another id works meanwhile, and the id is free again once its holder has gone.
  Peer other(gw.port());
  EXPECT_EQ(other.start(1101).second.size(), 5u);
  first.reset();
  bool reconnected = false;
  for (int attempt = 0; attempt < 50 && !reconnected; ++attempt) {
    Peer again(gw.port());
    const auto [hello, startup] = again.start(1100);
    reconnected = !startup.empty() && startup[0][0] != "4";
    if (!reconnected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reconnected);
}

TEST(SimTwsGateway, DepthRowsStartWithTheBookKeepPositionsAndStopOnCancel) {
  Gateway gw({"--tws-rate", "400"});
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  ASSERT_EQ(peer.start(7).second.size(), 5u);
  peer.send(depth_request(1001));

  DepthMirror mirror;
  const auto makers = market_makers();
  std::size_t snapshot_rows = 0;
  bool in_snapshot = true;
  for (int i = 0; i < 600; ++i) {
    const auto row = peer.next();
    ASSERT_TRUE(row) << "after " << i << " rows";
    ASSERT_EQ((*row)[0], "13") << dump(*row);
    ASSERT_EQ(row->size(), 10u) << dump(*row);
    const auto& r = *row;
    EXPECT_EQ(r[1], "1");
    EXPECT_EQ(r[2], "1001");
    EXPECT_TRUE(std::find(makers.begin(), makers.end(), r[4]) != makers.end()) << r[4];
    EXPECT_TRUE(r[6] == "0" || r[6] == "1") << dump(r);
    EXPECT_GT(std::stod(r[7]), 0.0);
    EXPECT_TRUE(is_integer(r[8])) << r[8];
    EXPECT_EQ(r[9], "1");
    ASSERT_TRUE(mirror.apply(r));
    if (in_snapshot && r[5] == "0") {
      ++snapshot_rows;
    } else {
      in_snapshot = false;
    }
  }
  // The book came first: at least ten levels of one to four quotes a side.
  EXPECT_GE(snapshot_rows, 20u);
  EXPECT_LT(mirror.best("1"), mirror.best("0"));
  EXPECT_GT(mirror.ops_["1"], 0);
  EXPECT_GT(mirror.ops_["2"], 0);

  peer.send(message({"11", "1", "1001", "1"}));
  for (const auto& m : peer.sync()) ASSERT_TRUE(mirror.apply(m));
  const auto later = peer.drain(1s);
  EXPECT_TRUE(with_id(later, "13", "1001").empty()) << later.size() << " rows after the cancel";

  // Cancelling what is not there is the broker's 310.
  peer.send(message({"11", "1", "1001", "1"}));
  const auto error = peer.next();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (Fields{"4", "2", "1001", "310",
                            "Can't find the subscribed market depth with tickerId:1001", ""}));
}

TEST(SimTwsGateway, RefusalsComeAsTheChosenErrorCodes) {
  Gateway gw({"--refuse-depth", "354", "--refuse-trades", "10190"});
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  ASSERT_EQ(peer.start(7).second.size(), 5u);
  peer.send(depth_request(1001));
  peer.send(trades_request(1002));
  const auto seen = peer.sync();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            (Fields{"4", "2", "1001", "354", "Requested market data is not subscribed.", ""}));
  EXPECT_EQ(seen[1], (Fields{"4", "2", "1002", "10190",
                             "Max number of tick-by-tick requests has been reached.", ""}));
  EXPECT_TRUE(peer.drain(500ms).empty());
}

TEST(SimTwsGateway, ContractDetailsNameTheCompanyOrRefuseUnknownSymbols) {
  Gateway gw;
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  ASSERT_EQ(peer.start(7).second.size(), 5u);
  peer.send(details_request(5, "ABAT"));
  peer.send(details_request(6, "ZZZZ"));
  const auto seen = peer.sync();
  ASSERT_EQ(seen.size(), 3u);
  const auto& data = seen[0];
  const auto company = contract_details("ABAT");
  ASSERT_GT(data.size(), 30u) << dump(data);
  EXPECT_EQ(data[0], "10");
  EXPECT_EQ(data[1], "5");
  EXPECT_EQ(data[2], "ABAT");
  EXPECT_EQ(data[3], "STK");
  EXPECT_EQ(data[7], "SMART");
  EXPECT_EQ(data[8], "USD");
  EXPECT_EQ(data[19], company.long_name);
  EXPECT_EQ(data[22], company.industry);
  EXPECT_EQ(data[23], company.category);
  const auto sec_ids = static_cast<std::size_t>(std::stoi(data[30]));
  EXPECT_EQ(data.size(), 31 + 2 * sec_ids + 9) << dump(data);
  EXPECT_EQ(seen[1], (Fields{"52", "1", "5"}));
  EXPECT_EQ(seen[2], (Fields{"4", "2", "6", "200",
                             "No security definition has been found for the request", ""}));
}

TEST(SimTwsGateway, TradesArriveTickByTickUntilCancelled) {
  Gateway gw({"--tws-rate", "2000"});
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  ASSERT_EQ(peer.start(7).second.size(), 5u);
  peer.send(trades_request(2001));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto makers = market_makers();
  for (int i = 0; i < 20; ++i) {
    const auto t = peer.next();
    ASSERT_TRUE(t) << "after " << i << " trades";
    ASSERT_EQ(t->size(), 9u) << dump(*t);
    EXPECT_EQ((*t)[0], "99");
    EXPECT_EQ((*t)[1], "2001");
    EXPECT_EQ((*t)[2], "2");
    EXPECT_LE(std::abs(std::stoll((*t)[3]) - now), 60);
    EXPECT_GT(std::stod((*t)[4]), 0.0);
    EXPECT_TRUE(is_integer((*t)[5]) && std::stoll((*t)[5]) > 0) << (*t)[5];
    EXPECT_EQ((*t)[6], "0");
    EXPECT_TRUE(std::find(makers.begin(), makers.end(), (*t)[7]) != makers.end()) << (*t)[7];
  }
  peer.send(message({"98", "2001"}));
  peer.sync();
  EXPECT_TRUE(peer.drain(1s).empty());
  peer.send(trades_request(2002, "alllast"));  // the type is case-sensitive
  const auto refused = peer.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[3], "321") << dump(*refused);
}

TEST(SimTwsGateway, MarketDataBringsParametersQuotesVolumeAndRtVolume) {
  Gateway gw({"--tws-rate", "2000"});
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  ASSERT_EQ(peer.start(7).second.size(), 5u);
  peer.send(quotes_request(3001));
  const auto params = peer.next();
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, (Fields{"81", "3001", "0.01", "9c0001", "3"}));
  EXPECT_EQ(peer.next().value_or(Fields{}), (Fields{"58", "1", "3001", "1"}));
  const auto bid = peer.next().value_or(Fields{});
  const auto ask = peer.next().value_or(Fields{});
  ASSERT_EQ(bid.size(), 7u) << dump(bid);
  ASSERT_EQ(ask.size(), 7u) << dump(ask);
  EXPECT_EQ(bid[3], "1");
  EXPECT_EQ(ask[3], "2");
  EXPECT_LT(std::stod(bid[4]), std::stod(ask[4]));

  const std::regex rt(R"((\d+(\.\d+)?);(\d+);(\d{13});(\d+);(\d+(\.\d+)?);false)");
  double last_volume = 0;
  int rt_volumes = 0;
  for (int i = 0; i < 2000 && rt_volumes < 5; ++i) {
    const auto m = peer.next();
    ASSERT_TRUE(m);
    const auto& f = *m;
    ASSERT_TRUE(f[0] == "1" || f[0] == "2" || f[0] == "46") << dump(f);
    EXPECT_EQ(f[2], "3001");
    if (f[0] == "2" && f[3] == "8") {
      EXPECT_GE(std::stod(f[4]), last_volume);
      last_volume = std::stod(f[4]);
    }
    if (f[0] == "46") {
      EXPECT_EQ(f[3], "48");
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(f[4], parts, rt)) << f[4];
      EXPECT_EQ(std::stod(parts[5]), last_volume);  // the volume tick came just before
      ++rt_volumes;
    }
  }
  EXPECT_EQ(rt_volumes, 5);
  peer.send(message({"2", "2", "3001"}));
  peer.sync();
  EXPECT_TRUE(peer.drain(1s).empty());
}

TEST(SimTwsGateway, OddRequestsAreAnsweredTheWayTheBrokerDoes) {
  Gateway gw;
  ASSERT_GT(gw.port(), 0) << gw.line();
  Peer peer(gw.port());
  peer.send(client_hello("v100..176"));
  ASSERT_TRUE(peer.next());
  // Before START_API nothing is served, not even a depth request.
  peer.send(depth_request(1));
  peer.send(message({"71", "2", "7", ""}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.next());
  peer.send(message({"10", "5", "x"}));
  peer.send(message({"12345", "1", "anything"}));  // unknown ids are skipped
  peer.send(message({"98", "77"}));
  peer.send(message({"2", "2", "78"}));
  peer.send(depth_request(2, "ZZTOP"));
  peer.send(depth_request(3));
  peer.send(depth_request(3));
  const auto seen = peer.sync();
  std::vector<Fields> errors;
  std::size_t rows = 0;
  for (const auto& m : seen) {
    if (m[0] == "4") errors.push_back(m);
    if (m[0] == "13") {
      EXPECT_EQ(m[2], "3");
      ++rows;
    }
  }
  EXPECT_GT(rows, 0u);
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0],
            (Fields{"4", "2", "-1", "320",
                    "Error reading request. Unable to parse field: 'tickerId' = 'x'", ""}));
  EXPECT_EQ(errors[1], (Fields{"4", "2", "77", "300", "Can't find EId with tickerId:77", ""}));
  EXPECT_EQ(errors[2], (Fields{"4", "2", "78", "300", "Can't find EId with tickerId:78", ""}));
  EXPECT_EQ(errors[3][2], "2");
  EXPECT_EQ(errors[3][3], "200");
  EXPECT_EQ(errors[4][2], "3");
  EXPECT_EQ(errors[4][3], "322");

  // The broker serves three depth subscriptions at a time.
  peer.send(depth_request(4, "ABCD"));
  peer.send(depth_request(5, "EFGH"));
  peer.send(depth_request(6, "IJKL"));
  std::vector<Fields> too_many;
  for (const auto& m : peer.sync()) {
    if (m[0] == "4") too_many.push_back(m);
  }
  ASSERT_EQ(too_many.size(), 1u);
  EXPECT_EQ(too_many[0], (Fields{"4", "2", "6", "309",
                                 "Max number of market depth requests has been reached", ""}));
}

// With drops on, the gateway hangs up on a subscribed client as a restarting gateway would, and
// the client id is free at once for the reconnect.
TEST(SimTwsGateway, DropsCloseTheConnectionAndFreeTheClientId) {
  Gateway gw({"--drop-every", "1"});
  ASSERT_GT(gw.port(), 0) << gw.line();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Peer peer(gw.port());
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_EQ(peer.start(1100).second.size(), 5u);
    peer.send(depth_request(1));
    ASSERT_TRUE(peer.next());
    EXPECT_TRUE(peer.closes_within(10s));
    const auto lived = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(lived, 900ms);
    EXPECT_LT(lived, 5s);
  }
}
