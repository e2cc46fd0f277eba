#include "relay/l2_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/logging.hpp"
#include "relay/msgpack_reader.hpp"

namespace quillmere {
namespace {

using Enc = MsgpackEnc;
using Head = MsgpackHead;

// Field names in each kind's field order (a key sent as a number indexes into these), the
// fields that must be present, and the members they fill, in the same order.
template <class M>
struct Fields;

template <>
struct Fields<L2Depth> {
  static constexpr std::array<std::string_view, 7> names{"symbol", "position", "operation", "side",
                                                         "price",  "size",     "exchange"};
  static constexpr std::uint32_t required = 0b0111111;
  static constexpr std::tuple members{&L2Depth::symbol,  &L2Depth::position, &L2Depth::operation,
                                      &L2Depth::side,    &L2Depth::price,    &L2Depth::size,
                                      &L2Depth::exchange};
};
template <>
struct Fields<L2Trade> {
  static constexpr std::array<std::string_view, 5> names{"symbol", "time", "price", "size",
                                                         "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  static constexpr std::tuple members{&L2Trade::symbol, &L2Trade::time, &L2Trade::price,
                                      &L2Trade::size, &L2Trade::exchange};
};
template <>
struct Fields<L2RtVolume> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t required = 0b111;
  static constexpr std::tuple members{&L2RtVolume::symbol, &L2RtVolume::total_volume,
                                      &L2RtVolume::vwap};
};
template <>
struct Fields<L2ContractInfo> {
  static constexpr std::array<std::string_view, 4> names{"symbol", "long_name", "industry",
                                                         "category"};
  static constexpr std::uint32_t required = 0b1111;
  static constexpr std::tuple members{&L2ContractInfo::symbol, &L2ContractInfo::long_name,
                                      &L2ContractInfo::industry, &L2ContractInfo::category};
};
template <>
struct Fields<L2Snapshot> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
  static constexpr std::uint32_t required = 0b111;
  static constexpr std::tuple members{&L2Snapshot::symbol, &L2Snapshot::bids, &L2Snapshot::asks};
};
template <>
struct Fields<L2DepthStatus> {
  static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
  static constexpr std::uint32_t required = 0b11;
  static constexpr std::tuple members{&L2DepthStatus::symbol, &L2DepthStatus::message};
};
template <>
struct Fields<SnapshotEntry> {
  static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size",
                                                         "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  static constexpr std::tuple members{&SnapshotEntry::position, &SnapshotEntry::side,
                                      &SnapshotEntry::price, &SnapshotEntry::size,
                                      &SnapshotEntry::exchange};
};

constexpr std::array<std::string_view, 6> kTags{"depth",         "trade",    "rt_volume",
                                                "contract_info", "snapshot", "depth_status"};
static_assert(kTags.size() == std::variant_size_v<L2Message>, "one tag per kind, in order");

// "`depth`, `trade`, ...": the tags as an unknown one's error lists them.
std::string tag_list() {
  std::string out;
  for (const auto tag : kTags) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", tag);
  return out;
}

// A tag text quoted in an error: kept on one line whatever bytes it holds.
std::string printable(std::string_view text) {
  const bool utf8 = valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// The relay's rules on top of the pull reader. Every read returns false on failure, with the
// reason left in the reader, and the caller gives up at once.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> payload) : r_(payload) {}

  bool envelope(L2Envelope& env);
  std::string take_error() { return r_.take_error(); }

 private:
  struct Key {
    bool is_number = false;
    std::string_view name;
    std::uint64_t number = 0;
  };

  bool fail(std::string text) { return r_.fail(std::move(text)); }
  bool invalid_type(const Head& h, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", msgpack_enc_name(h.enc), expected));
  }
  bool invalid_value(const Head& h, std::string_view expected) {
    if (h.negative) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", h.neg, expected));
    }
    return fail(fmt::format("invalid value: integer `{}`, expected {}", h.n, expected));
  }
  bool missing(std::string_view field) { return fail(fmt::format("missing field `{}`", field)); }
  bool duplicate(std::string_view field) {
    return fail(fmt::format("duplicate field `{}`", field));
  }

  bool read_key(Key& key);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_i64(std::int64_t& out);
  bool read_f64(double& out);
  bool read_text(std::string& out);
  bool read_entries(std::vector<SnapshotEntry>& out);
  bool read_entry(SnapshotEntry& entry);
  bool read_tag(std::size_t& kind);

  template <class M>
  bool field_entry(M& m, const Key& key, std::uint32_t& seen, int depth);
  template <class M>
  bool all_required(std::uint32_t seen) {
    const std::uint32_t absent = Fields<M>::required & ~seen;
    if (absent == 0) return true;
    return missing(Fields<M>::names[static_cast<std::size_t>(std::countr_zero(absent))]);
  }

  bool in_one_pass(L2Envelope& env);
  template <class M>
  bool rest_in_one_pass(L2Envelope& env, M& m, std::uint64_t entries, bool have_seq);
  bool in_two_passes(L2Envelope& env);
  template <class M>
  bool second_pass(M& m, std::uint64_t entries);

  // Field `i` (in Fields<M> order) of `m`.
  template <class M>
  bool read_field(M& m, int i);
  bool read_value(std::string& out) { return read_text(out); }
  bool read_value(std::int32_t& out) { return read_i32(out); }
  bool read_value(std::int64_t& out) { return read_i64(out); }
  bool read_value(double& out) { return read_f64(out); }
  bool read_value(std::vector<SnapshotEntry>& out) { return read_entries(out); }

  MsgpackReader r_;
};

bool Decoder::read_key(Key& key) {
  Head h;
  if (!r_.read_head(h)) return false;
  switch (h.enc) {
    case Enc::Str:
    case Enc::Bin: {
      const std::uint8_t* data = nullptr;
      if (!r_.take(h.n, data)) return false;
      key.is_number = false;
      key.name = std::string_view(reinterpret_cast<const char*>(data), h.n);
      return true;
    }
    case Enc::PosFixint:
    case Enc::Uint8:
    case Enc::Uint64:
      key.is_number = true;
      key.number = h.n;
      return true;
    default:
      return fail(fmt::format(
          "invalid key: {}, expected a field name or a field number (positive fixint, uint 8 "
          "or uint 64)",
          msgpack_enc_name(h.enc)));
  }
}

// The field a key selects, or -1 for a key the kind does not know. Unrolled so that each
// name is compared with its length known at compile time.
template <class M, std::size_t... I>
int match_name(std::string_view name, std::index_sequence<I...>) {
  constexpr auto& names = Fields<M>::names;
  int found = -1;
  static_cast<void>(((name.size() == names[I].size() &&
                      std::memcmp(name.data(), names[I].data(), names[I].size()) == 0 &&
                      (found = static_cast<int>(I), true)) ||
                     ...));
  return found;
}

template <class M>
int field_index(bool is_number, std::string_view name, std::uint64_t number) {
  constexpr std::size_t count = Fields<M>::names.size();
  if (is_number) return number < count ? static_cast<int>(number) : -1;
  return match_name<M>(name, std::make_index_sequence<count>{});
}

bool Decoder::read_u64(std::uint64_t& out) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (!is_integer(h.enc)) return invalid_type(h, "u64");
  if (h.negative) return invalid_value(h, "u64");
  out = h.n;
  return true;
}

bool Decoder::read_i32(std::int32_t& out) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (!is_integer(h.enc)) return invalid_type(h, "i32");
  if (h.negative ? h.neg < INT32_MIN : h.n > INT32_MAX) return invalid_value(h, "i32");
  out = h.negative ? static_cast<std::int32_t>(h.neg) : static_cast<std::int32_t>(h.n);
  return true;
}

bool Decoder::read_i64(std::int64_t& out) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (!is_integer(h.enc)) return invalid_type(h, "i64");
  if (!h.negative && h.n > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(h, "i64");
  out = h.negative ? h.neg : static_cast<std::int64_t>(h.n);
  return true;
}

bool Decoder::read_f64(double& out) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (h.enc == Enc::Float32 || h.enc == Enc::Float64) {
    out = h.f;
  } else if (is_integer(h.enc)) {
    out = h.negative ? static_cast<double>(h.neg) : static_cast<double>(h.n);
  } else {
    return invalid_type(h, "f64");
  }
  return true;
}

bool Decoder::read_text(std::string& out) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (h.enc != Enc::Str && h.enc != Enc::Bin) return invalid_type(h, "a string");
  const std::uint8_t* data = nullptr;
  if (!r_.take(h.n, data)) return false;
  if (!valid_utf8(data, h.n)) {
    return fail(fmt::format("invalid value: {} that is not valid UTF-8, expected a string",
                            msgpack_enc_name(h.enc)));
  }
  out.assign(reinterpret_cast<const char*>(data), h.n);
  return true;
}

bool Decoder::read_entries(std::vector<SnapshotEntry>& out) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (h.enc != Enc::Array) return invalid_type(h, "a sequence of snapshot entries");
  // A well-formed entry takes at least five bytes, so a count beyond that is a lie that must
  // not turn into a large allocation; the vector still grows if the entries really are there.
  out.reserve(std::min<std::uint64_t>(h.n, r_.left() / 5));
  for (std::uint64_t i = 0; i < h.n; ++i) {
    if (!read_entry(out.emplace_back())) return false;
  }
  return true;
}

bool Decoder::read_entry(SnapshotEntry& entry) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (h.enc == Enc::Map) {
    std::uint32_t seen = 0;
    for (std::uint64_t e = 0; e < h.n; ++e) {
      Key key;
      if (!read_key(key)) return false;
      // An entry map is the third container: envelope, snapshot array, entry.
      if (!field_entry(entry, key, seen, 3)) return false;
    }
    return all_required<SnapshotEntry>(seen);
  }
  if (h.enc != Enc::Array) return invalid_type(h, "a snapshot entry (map or array)");
  if (h.n < 4 || h.n > 5) {
    return fail(
        fmt::format("invalid length {}, expected a snapshot entry of 4 or 5 elements", h.n));
  }
  for (int i = 0; i < static_cast<int>(h.n); ++i) {
    if (!read_field(entry, i)) return false;
  }
  return true;
}

bool Decoder::read_tag(std::size_t& kind) {
  Head h;
  if (!r_.read_head(h)) return false;
  switch (h.enc) {
    case Enc::Str:
    case Enc::Bin: {
      const std::uint8_t* data = nullptr;
      if (!r_.take(h.n, data)) return false;
      const std::string_view text(reinterpret_cast<const char*>(data), h.n);
      for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == text) {
          kind = i;
          return true;
        }
      }
      static const std::string expected = tag_list();
      return fail(
          fmt::format("unknown variant `{}`, expected one of {}", printable(text), expected));
    }
    case Enc::PosFixint:
    case Enc::Uint8:
    case Enc::Uint64:
      if (h.n >= kTags.size()) {
        static const std::string expected = fmt::format("variant index 0 <= i < {}", kTags.size());
        return invalid_value(h, expected);
      }
      kind = h.n;
      return true;
    default:
      return invalid_type(h, "a message type (tag text or variant index)");
  }
}

// One entry of a kind's map (the key already read): an unknown key's value is skipped, a
// known one decoded unless it was seen before.
template <class M>
bool Decoder::field_entry(M& m, const Key& key, std::uint32_t& seen, int depth) {
  const int i = field_index<M>(key.is_number, key.name, key.number);
  if (i < 0) return r_.skip_value(depth);
  const std::uint32_t bit = 1U << i;
  if (seen & bit) return duplicate(Fields<M>::names[static_cast<std::size_t>(i)]);
  seen |= bit;
  return read_field(m, i);
}

template <class M>
bool Decoder::read_field(M& m, int i) {
  static_assert(std::tuple_size_v<decltype(Fields<M>::members)> == Fields<M>::names.size());
  return std::apply(
      [&](auto... member) {
        int index = 0;
        bool ok = false;
        static_cast<void>(((index++ == i && (ok = read_value(m.*member), true)) || ...));
        return ok;
      },
      Fields<M>::members);
}

// Makes `message` hold the kind with tag index `kind` (the variant's own order) and hands it
// to `f`.
template <class F>
bool with_kind(L2Message& message, std::size_t kind, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    static_cast<void>(((kind == I && (ok = f(message.template emplace<I>()), true)) || ...));
    return ok;
  }
  (std::make_index_sequence<std::variant_size_v<L2Message>>{});
}

// The usual shape of a message puts the tag before every field (after `seq` or first), and
// then one pass decodes it. Any other shape, and any failure, goes to the two-pass rules,
// which alone decide the outcome and the error text, so both paths agree on every payload.
bool Decoder::envelope(L2Envelope& env) {
  const std::size_t start = r_.offset();
  if (in_one_pass(env)) return true;
  r_.seek(start);
  r_.clear_error();
  env = L2Envelope{};
  return in_two_passes(env);
}

bool Decoder::in_one_pass(L2Envelope& env) {
  Head h;
  if (!r_.read_head(h) || h.enc != Enc::Map) return false;
  bool have_seq = false;
  for (std::uint64_t e = 0; e < h.n; ++e) {
    Key key;
    if (!read_key(key) || key.is_number) return false;
    if (key.name == "seq" && !have_seq) {
      have_seq = true;
      if (!read_u64(env.seq)) return false;
      continue;
    }
    if (key.name != "type") return false;
    std::size_t kind = 0;
    if (!read_tag(kind)) return false;
    const std::uint64_t rest = h.n - e - 1;
    return with_kind(env.message, kind,
                     [&](auto& m) { return rest_in_one_pass(env, m, rest, have_seq); });
  }
  return false;
}

template <class M>
bool Decoder::rest_in_one_pass(L2Envelope& env, M& m, std::uint64_t entries, bool have_seq) {
  std::uint32_t seen = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    Key key;
    if (!read_key(key)) return false;
    if (!key.is_number && key.name == "seq") {
      if (have_seq) return false;
      have_seq = true;
      if (!read_u64(env.seq)) return false;
      continue;
    }
    if (!key.is_number && key.name == "type") return false;
    if (!field_entry(m, key, seen, 1)) return false;
  }
  return have_seq && all_required<M>(seen);
}

// The first pass decodes `seq`, finds the tag and checks that every other value is well
// formed; the tag may follow the fields it governs, so the second pass, from the remembered
// start of the entries, decodes them once the kind is known. Walking the entries twice costs
// less than storing them: skipping a value is cheap.
bool Decoder::in_two_passes(L2Envelope& env) {
  Head h;
  if (!r_.read_head(h)) return false;
  if (h.enc != Enc::Map) return invalid_type(h, "a map");
  const std::uint64_t count = h.n;
  const std::size_t entries = r_.offset();

  bool have_seq = false;
  int tags = 0;
  std::size_t tag_value = 0;
  for (std::uint64_t e = 0; e < count; ++e) {
    Key key;
    if (!read_key(key)) return false;
    if (!key.is_number && key.name == "seq") {
      if (have_seq) return duplicate("seq");
      have_seq = true;
      if (!read_u64(env.seq)) return false;
      continue;
    }
    if (!key.is_number && key.name == "type" && tags++ == 0) tag_value = r_.offset();
    if (!r_.skip_value(1)) return false;
  }
  if (!have_seq) return missing("seq");
  if (tags == 0) return missing("type");
  if (tags > 1) return duplicate("type");

  r_.seek(tag_value);
  std::size_t kind = 0;
  if (!read_tag(kind)) return false;

  r_.seek(entries);
  return with_kind(env.message, kind, [&](auto& m) { return second_pass(m, count); });
}

template <class M>
bool Decoder::second_pass(M& m, std::uint64_t entries) {
  std::uint32_t seen = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    Key key;
    if (!read_key(key)) return false;
    // Decoded by the first pass.
    if (!key.is_number && (key.name == "seq" || key.name == "type")) {
      if (!r_.skip_value(1)) return false;
      continue;
    }
    if (!field_entry(m, key, seen, 1)) return false;
  }
  return all_required<M>(seen);
}

}  // namespace

tl::expected<L2Envelope, std::string> decode_l2_envelope(std::span<const std::uint8_t> payload) {
  Decoder decoder(payload);
  // One result object, returned by name on both paths, so a decoded message is never moved.
  tl::expected<L2Envelope, std::string> result;
  if (!decoder.envelope(*result)) result = tl::unexpected(decoder.take_error());
  return result;
}

bool track_sequence(std::uint64_t seq, std::uint64_t& last, SequenceSource source) {
  // Over QUIC a stream message held back by flow control can arrive after later datagrams: it
  // is late, not a sign that the numbering went back, so the count only moves forward there.
  // Moving it back would make the next in-order message report a gap that never happened.
  // A TCP stream cannot reorder, so on WebSocket a lower number means the relay renumbered.
  if (source == SequenceSource::Quic && last != 0 && seq != 0 && seq <= last) return false;
  // The addition wraps on purpose: after 2^64 - 1 the next expected number is 0.
  const bool gap = last != 0 && seq > last + 1;
  if (gap) {
    const std::uint64_t missed = seq - last - 1;
    if (source == SequenceSource::WebSocket) {
      logging::warn("quillmere::ws_client", "L2 seq gap: {} messages missed (last={}, got={})",
                    missed, last, seq);
    } else {
      logging::warn("quillmere::quic_client",
                    "L2 QUIC seq gap: {} messages missed (last={}, got={})", missed, last, seq);
    }
  }
  last = seq;
  return gap;
}

}  // namespace quillmere
