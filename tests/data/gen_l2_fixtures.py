#!/usr/bin/python3
"""Writes the relay message fixtures under tests/data/l2/ and their index.json.

Every payload is built with python3-msgpack. Where a case needs an encoding that msgpack would
not choose by itself (a small number as uint 64, a short text as str 8, a float 32 ...), the
bytes are spelled out by hand and then read back with msgpack to prove they mean what the case
says. Run it again after changing a case and commit the result:

    /usr/bin/python3 tests/data/gen_l2_fixtures.py
"""

import json
import os
import struct

import msgpack

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "l2")


class Raw(bytes):
    """Bytes that are already a MessagePack encoding, to be copied as they are."""


def enc(x):
    if isinstance(x, Raw):
        return bytes(x)
    return msgpack.packb(x, use_bin_type=True)


def spelled(data, meaning, raw=False):
    got = msgpack.unpackb(data, raw=raw, strict_map_key=False)
    assert got == meaning and type(got) is type(meaning), (data, got, meaning)
    return Raw(data)


def u8(v): return spelled(struct.pack(">BB", 0xCC, v), v)
def u16(v): return spelled(struct.pack(">BH", 0xCD, v), v)
def u32(v): return spelled(struct.pack(">BI", 0xCE, v), v)
def u64(v): return spelled(struct.pack(">BQ", 0xCF, v), v)
def i8(v): return spelled(struct.pack(">Bb", 0xD0, v), v)
def i16(v): return spelled(struct.pack(">Bh", 0xD1, v), v)
def i32(v): return spelled(struct.pack(">Bi", 0xD2, v), v)
def i64(v): return spelled(struct.pack(">Bq", 0xD3, v), v)
def f32(v):
    """A float 32; msgpack reads it back widened, exactly as our decoder must."""
    data = struct.pack(">Bf", 0xCA, v)
    return spelled(data, struct.unpack(">f", data[1:])[0])
def f64(v): return spelled(struct.pack(">Bd", 0xCB, v), v)


def str8(s):
    b = s.encode()
    return spelled(bytes([0xD9, len(b)]) + b, s)


def str16(s):
    b = s.encode()
    return spelled(struct.pack(">BH", 0xDA, len(b)) + b, s)


def str32(s):
    b = s.encode()
    return spelled(struct.pack(">BI", 0xDB, len(b)) + b, s)


def bin_(b):
    """A bin value (or key) holding `b`, which may be text given as str."""
    if isinstance(b, str):
        b = b.encode()
    return spelled(enc(b), b)


def bin16(b):
    if isinstance(b, str):
        b = b.encode()
    return spelled(struct.pack(">BH", 0xC5, len(b)) + b, b)


def raw_str(b):
    """A str whose bytes need not be UTF-8."""
    assert len(b) < 32
    return spelled(bytes([0xA0 | len(b)]) + b, b, raw=True)


def mp(entries, header=None):
    """A map of (key, value) pairs, kept in the order given, duplicates included."""
    head = header if header is not None else msgpack.Packer().pack_map_header(len(entries))
    return Raw(head + b"".join(enc(k) + enc(v) for k, v in entries))


def arr(items, header=None):
    head = header if header is not None else msgpack.Packer().pack_array_header(len(items))
    return Raw(head + b"".join(enc(i) for i in items))


def nested(levels, inner):
    """`levels` one-element arrays around `inner`."""
    return Raw(b"\x91" * levels + enc(inner))


DEPTH = [("symbol", "ABAT"), ("position", 3), ("operation", 1), ("side", "bid"),
         ("price", 10.25), ("size", 300), ("exchange", "NSDQ")]
DEPTH_EXPECT = {"symbol": "ABAT", "position": 3, "operation": 1, "side": "bid",
                "price": 10.25, "size": 300, "exchange": "NSDQ"}


DROP = object()


def depth(seq=1, **changes):
    """The entries of a depth envelope; a change to DROP leaves that field out."""
    fields = []
    for k, v in DEPTH:
        if k in changes:
            if changes[k] is DROP:
                continue
            v = changes[k]
        fields.append((k, v))
    return [("seq", seq), ("type", "depth")] + fields


def depth_expect(seq=1, **changes):
    fields = dict(DEPTH_EXPECT)
    fields.update(changes)
    return {"seq": seq, "type": "depth", "fields": fields}


TRADE = [("seq", 7), ("type", "trade"), ("symbol", "ABAT"), ("time", "10:30:01"),
         ("price", 10), ("size", 100)]

cases = []


def ok(name, payload, expect):
    cases.append((name, bytes(payload), {"ok": expect}))


def bad(name, payload, error=""):
    """`error` is a text the decoder's error must contain; empty for any error."""
    cases.append((name, bytes(payload), {"error": error}))


# ---- accepted messages, one per kind and per accepted encoding --------------------------------
ok("trade_integer_price_no_exchange", mp(TRADE),
   {"seq": 7, "type": "trade",
    "fields": {"symbol": "ABAT", "time": "10:30:01", "price": 10.0, "size": 100, "exchange": ""}})
ok("depth_all_fields", mp(depth()), depth_expect())
ok("depth_tag_after_fields", mp(depth()[2:] + [("type", "depth"), ("seq", 1)]), depth_expect())
ok("depth_without_exchange", mp(depth(exchange=DROP)), depth_expect(exchange=""))
ok("depth_keys_as_fixint_numbers_tag_as_number",
   mp([("seq", 1), ("type", 0)] + [(i, v) for i, (_, v) in enumerate(DEPTH)]), depth_expect())
ok("depth_keys_as_uint8_numbers_tag_as_uint8",
   mp([("seq", 1), ("type", u8(0))] + [(u8(i), v) for i, (_, v) in enumerate(DEPTH)]),
   depth_expect())
ok("depth_keys_as_uint64_numbers_tag_as_uint64",
   mp([("seq", 1), ("type", u64(0))] + [(u64(i), v) for i, (_, v) in enumerate(DEPTH)]),
   depth_expect())
ok("depth_keys_as_bin_tag_as_bin",
   mp([(bin_("seq"), 1), (bin_("type"), bin_("depth"))] + [(bin_(k), v) for k, v in DEPTH]),
   depth_expect())
ok("depth_keys_as_numbers_before_tag",
   mp([(i, v) for i, (_, v) in enumerate(DEPTH)] + [("type", "depth"), ("seq", 1)]),
   depth_expect())
ok("depth_number_past_last_field_is_unknown", mp(depth() + [(7, "ignored"), (u64(99), [1, 2])]),
   depth_expect())
ok("depth_side_upper_case_kept", mp(depth(side="BID")), depth_expect(side="BID"))
ok("depth_operation_negative", mp(depth(operation=-1)), depth_expect(operation=-1))

ok("seq_positive_fixint_zero", mp(depth(seq=0)), depth_expect(seq=0))
ok("seq_uint8", mp(depth(seq=u8(200))), depth_expect(seq=200))
ok("seq_uint16", mp(depth(seq=u16(1000))), depth_expect(seq=1000))
ok("seq_uint32", mp(depth(seq=u32(70000))), depth_expect(seq=70000))
ok("seq_uint64_max", mp(depth(seq=2**64 - 1)), depth_expect(seq=2**64 - 1))
ok("seq_int8_non_negative", mp(depth(seq=i8(5))), depth_expect(seq=5))
ok("seq_int16_non_negative", mp(depth(seq=i16(5))), depth_expect(seq=5))
ok("seq_int32_non_negative", mp(depth(seq=i32(5))), depth_expect(seq=5))
ok("seq_int64_non_negative", mp(depth(seq=i64(5))), depth_expect(seq=5))

ok("i32_negative_fixint", mp(depth(position=-5)), depth_expect(position=-5))
ok("i32_int8", mp(depth(position=i8(-100))), depth_expect(position=-100))
ok("i32_int16", mp(depth(position=i16(-1000))), depth_expect(position=-1000))
ok("i32_int32_min", mp(depth(position=i32(-2**31))), depth_expect(position=-2**31))
ok("i32_uint32_max", mp(depth(position=u32(2**31 - 1))), depth_expect(position=2**31 - 1))
ok("i32_uint64_small", mp(depth(position=u64(4))), depth_expect(position=4))
ok("i32_int64_small", mp(depth(position=i64(-4))), depth_expect(position=-4))

ok("i64_uint64_max_signed", mp(depth(size=u64(2**63 - 1))), depth_expect(size=2**63 - 1))
ok("i64_int64_min", mp(depth(size=i64(-2**63))), depth_expect(size=-2**63))
ok("i64_uint32", mp(depth(size=u32(4000000000))), depth_expect(size=4000000000))

ok("f64_integer_12", mp(depth(price=12)), depth_expect(price=12.0))
ok("f64_float32_widened", mp(depth(price=f32(1.5))), depth_expect(price=1.5))
ok("f64_float32_inexact_widened", mp(depth(price=f32(0.1))),
   depth_expect(price=struct.unpack(">f", struct.pack(">f", 0.1))[0]))
ok("f64_negative_integer", mp(depth(price=i16(-300))), depth_expect(price=-300.0))
ok("f64_uint64_nearest", mp(depth(price=u64(2**64 - 1))), depth_expect(price=float(2**64 - 1)))

ok("text_str8", mp(depth(symbol=str8("ABAT"))), depth_expect())
ok("text_str16", mp(depth(symbol=str16("ABAT"))), depth_expect())
ok("text_str32", mp(depth(symbol=str32("ABAT"))), depth_expect())
ok("text_bin_utf8", mp(depth(exchange=bin_("Börse"))), depth_expect(exchange="Börse"))
ok("text_bin16_utf8", mp(depth(exchange=bin16("ARCA"))), depth_expect(exchange="ARCA"))
ok("text_empty", mp(depth(exchange="")), depth_expect(exchange=""))
ok("text_long_utf8", mp(depth(exchange="Ω≈ç√∫ 市場 🙂" * 20)),
   depth_expect(exchange="Ω≈ç√∫ 市場 🙂" * 20))

ok("unknown_key_nested_map_ignored",
   mp(depth() + [("extra", {"a": [1, {"b": None}, b"\x00\xff"], "c": {"d": {"e": 1.5}}})]),
   depth_expect())
ok("unknown_key_ext_and_odd_values_ignored",
   mp(depth() + [("x1", msgpack.ExtType(5, b"abcd")), ("x2", msgpack.ExtType(1, b"\x01" * 300)),
                 ("x3", raw_str(b"\xff\xfe")), ("x4", True), ("x5", f32(2.5))]),
   depth_expect())
ok("unknown_key_200_levels_deep_ignored", mp(depth() + [("deep", nested(200, "x"))]),
   depth_expect())
ok("unknown_key_invalid_utf8_name_ignored", mp(depth() + [(raw_str(b"\xc3\x28"), 1)]),
   depth_expect())
ok("trailing_bytes_ignored", Raw(mp(depth()) + b"\xc1\xff\x00garbage"), depth_expect())
ok("envelope_map16", mp(depth(), header=b"\xde\x00\x09"), depth_expect())
ok("envelope_map32", mp(depth(), header=b"\xdf\x00\x00\x00\x09"), depth_expect())

ok("rt_volume", mp([("seq", 3), ("type", "rt_volume"), ("symbol", "ABAT"),
                    ("total_volume", 1234567), ("vwap", 10.4321)]),
   {"seq": 3, "type": "rt_volume",
    "fields": {"symbol": "ABAT", "total_volume": 1234567.0, "vwap": 10.4321}})
ok("rt_volume_keys_as_numbers_tag_2", mp([("seq", 3), ("type", u64(2)), (0, "ABAT"),
                                          (u8(1), 5.5), (2, 10.0)]),
   {"seq": 3, "type": "rt_volume", "fields": {"symbol": "ABAT", "total_volume": 5.5,
                                              "vwap": 10.0}})
ok("contract_info_empty_industry", mp([("seq", 4), ("type", "contract_info"), ("symbol", "ABAT"),
                                       ("long_name", "American Battery Technology Co"),
                                       ("industry", ""), ("category", "")]),
   {"seq": 4, "type": "contract_info",
    "fields": {"symbol": "ABAT", "long_name": "American Battery Technology Co", "industry": "",
               "category": ""}})
ok("depth_status", mp([("seq", 5), ("type", "depth_status"), ("symbol", "ABAT"),
                       ("message", "No market depth permission for ABAT")]),
   {"seq": 5, "type": "depth_status",
    "fields": {"symbol": "ABAT", "message": "No market depth permission for ABAT"}})
ok("depth_status_tag_5", mp([("seq", 5), ("type", 5), ("symbol", "ABAT"), ("message", "")]),
   {"seq": 5, "type": "depth_status", "fields": {"symbol": "ABAT", "message": ""}})

ENTRY_A = mp([("position", 0), ("side", "bid"), ("price", 10.5), ("size", 200),
              ("exchange", "NSDQ")])
ENTRY_B = mp([("position", 1), ("side", "bid"), ("price", 10.4), ("size", 100)])
ENTRY_C = mp([("position", 0), ("side", "ask"), ("price", 10.6), ("size", 50),
              ("exchange", "ARCA")])
ok("snapshot_two_bids_one_ask",
   mp([("seq", 9), ("type", "snapshot"), ("symbol", "ABAT"), ("bids", arr([ENTRY_A, ENTRY_B])),
       ("asks", arr([ENTRY_C]))]),
   {"seq": 9, "type": "snapshot", "fields": {
       "symbol": "ABAT",
       "bids": [[0, "bid", 10.5, 200, "NSDQ"], [1, "bid", 10.4, 100, ""]],
       "asks": [[0, "ask", 10.6, 50, "ARCA"]]}})
ok("snapshot_entry_arrays_and_odd_sides",
   mp([("seq", 10), ("type", "snapshot"), ("symbol", "ABAT"),
       ("bids", arr([[3, "bid", 10.5, 200], [4, "ask", 10, 7, "EDGX"]])),
       ("asks", arr([mp([(0, 2), (u8(1), "ask"), (u64(2), 11.0), (3, 9), ("junk", {"x": 1})])]))]),
   {"seq": 10, "type": "snapshot", "fields": {
       "symbol": "ABAT",
       "bids": [[3, "bid", 10.5, 200, ""], [4, "ask", 10.0, 7, "EDGX"]],
       "asks": [[2, "ask", 11.0, 9, ""]]}})
ok("snapshot_empty_arrays_array16",
   mp([("seq", 11), ("type", "snapshot"), ("symbol", "ABAT"), ("bids", arr([], b"\xdc\x00\x00")),
       ("asks", arr([[1, "ask", 1, 1]], b"\xdd\x00\x00\x00\x01"))]),
   {"seq": 11, "type": "snapshot", "fields": {"symbol": "ABAT", "bids": [],
                                              "asks": [[1, "ask", 1.0, 1, ""]]}})

# Shaped like the relay's everyday traffic; the benchmark decodes these too.
ok("realistic_depth", mp([("seq", 1048577), ("type", "depth"), ("symbol", "ABAT"),
                          ("position", 7), ("operation", 1), ("side", "ask"), ("price", 4.1325),
                          ("size", 1200), ("exchange", "ARCA")]),
   {"seq": 1048577, "type": "depth",
    "fields": {"symbol": "ABAT", "position": 7, "operation": 1, "side": "ask", "price": 4.1325,
               "size": 1200, "exchange": "ARCA"}})
ok("realistic_trade", mp([("seq", 1048578), ("type", "trade"), ("symbol", "ABAT"),
                          ("time", "15:59:58.123"), ("price", 4.13), ("size", 250),
                          ("exchange", "NSDQ")]),
   {"seq": 1048578, "type": "trade",
    "fields": {"symbol": "ABAT", "time": "15:59:58.123", "price": 4.13, "size": 250,
               "exchange": "NSDQ"}})
BOOK = [(i, 4.12 - i * 0.01, 100 * (i + 1), ["NSDQ", "ARCA", "EDGX", "BATS"][i % 4])
        for i in range(10)]
ok("realistic_snapshot",
   mp([("seq", 1), ("type", "snapshot"), ("symbol", "ABAT"),
       ("bids", [{"position": i, "side": "bid", "price": p, "size": n, "exchange": x}
                 for i, p, n, x in BOOK]),
       ("asks", [{"position": i, "side": "ask", "price": round(8.25 - p, 4), "size": n,
                  "exchange": x} for i, p, n, x in BOOK])]),
   {"seq": 1, "type": "snapshot", "fields": {
       "symbol": "ABAT",
       "bids": [[i, "bid", p, n, x] for i, p, n, x in BOOK],
       "asks": [[i, "ask", round(8.25 - p, 4), n, x] for i, p, n, x in BOOK]}})

# ---- refused messages -------------------------------------------------------------------------
bad("empty_payload", b"")
bad("payload_is_array", enc([1, 2]), "invalid type")
bad("payload_is_str", enc("depth"), "invalid type")
bad("payload_is_nil", enc(None), "invalid type")
bad("map_truncated", mp(depth())[:-3])
bad("map_header_claims_more", mp(depth(), header=b"\x8a"))
bad("key_str_length_past_end", b"\x81\xdb\xff\xff\xff\xffseq")

for name, key in [("uint16", u16(1)), ("uint32", u32(1)), ("negative_fixint", -1),
                  ("int8_positive", i8(1)), ("float", 1.0), ("nil", None), ("bool", True),
                  ("array", Raw(b"\x90")), ("map", Raw(b"\x80"))]:
    bad(f"key_{name}_refused", mp(depth() + [(key, 1)]), "invalid key")
bad("key_uint16_in_snapshot_entry_refused",
    mp([("seq", 1), ("type", "snapshot"), ("symbol", "A"), ("bids", arr([mp([(u16(0), 1)])])),
        ("asks", [])]), "invalid key")

bad("seq_missing", mp(depth()[1:]), "missing field `seq`")
bad("seq_twice", mp(depth() + [("seq", 2)]), "duplicate field `seq`")
bad("seq_negative_fixint", mp(depth(seq=-1)), "invalid value")
bad("seq_negative_int64", mp(depth(seq=i64(-5))), "invalid value")
bad("seq_float", mp(depth(seq=7.0)), "invalid type")
bad("seq_float32", mp(depth(seq=f32(7.0))), "invalid type")
bad("seq_nil", mp(depth(seq=None)), "invalid type")
bad("seq_bool", mp(depth(seq=False)), "invalid type")
bad("seq_str", mp(depth(seq="7")), "invalid type")
bad("seq_as_number_key_is_not_seq", mp([(0, 1)] + depth()[1:]), "missing field `seq`")

bad("type_missing", mp([("seq", 1)] + depth()[2:]), "missing field `type`")
bad("type_twice", mp(depth() + [("type", "depth")]), "duplicate field `type`")
bad("type_unknown_text", mp([("seq", 1), ("type", "quote")] + depth()[2:]),
    "unknown variant `quote`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
    "`snapshot`, `depth_status`")
bad("type_wrong_case", mp([("seq", 1), ("type", "Depth")] + depth()[2:]), "unknown variant")
bad("type_number_6", mp([("seq", 1), ("type", 6)] + depth()[2:]), "invalid value")
bad("type_uint64_huge", mp([("seq", 1), ("type", u64(2**64 - 1))] + depth()[2:]),
    "invalid value")
bad("type_uint16", mp([("seq", 1), ("type", u16(0))] + depth()[2:]), "invalid type")
bad("type_int8", mp([("seq", 1), ("type", i8(0))] + depth()[2:]), "invalid type")
bad("type_negative", mp([("seq", 1), ("type", -1)] + depth()[2:]), "invalid type")
bad("type_nil", mp([("seq", 1), ("type", None)] + depth()[2:]), "invalid type")
bad("type_float", mp([("seq", 1), ("type", 0.0)] + depth()[2:]), "invalid type")

# Which error wins when a message has several: the map as a whole (seq, tag) before any field.
bad("missing_seq_wins_over_bad_field", mp(depth(position="3")[1:]), "missing field `seq`")
bad("duplicate_type_wins_over_bad_field", mp(depth(position="3") + [("type", "depth")]),
    "duplicate field `type`")
bad("bad_tag_wins_over_bad_field", mp(depth(position="3")[2:] + [("type", "quote"), ("seq", 1)]),
    "unknown variant `quote`")
bad("field_missing_price", mp(depth(price=DROP)), "missing field `price`")
bad("field_missing_symbol", mp(depth(symbol=DROP)), "missing field `symbol`")
bad("field_twice_by_name", mp(depth() + [("size", 1)]), "duplicate field `size`")
bad("field_twice_by_name_and_number", mp(depth() + [(u8(0), "ABAT")]), "duplicate field `symbol`")
bad("trade_missing_time", mp([e for e in TRADE if e[0] != "time"]), "missing field `time`")

bad("i32_uint32_2147483648", mp(depth(position=u32(2**31))), "invalid value")
bad("i32_int64_below_min", mp(depth(position=i64(-2**31 - 1))), "invalid value")
bad("i32_float", mp(depth(operation=1.0)), "invalid type")
bad("i32_str", mp(depth(position="3")), "invalid type")
bad("i64_uint64_above_max", mp(depth(size=u64(2**63))), "invalid value")
bad("i64_float_100", mp(depth(size=100.0)), "invalid type")
bad("i64_nil", mp(depth(size=None)), "invalid type")
bad("f64_str", mp(depth(price="10.5")), "invalid type")
bad("f64_nil", mp(depth(price=None)), "invalid type")
bad("f64_bool", mp(depth(price=True)), "invalid type")
bad("text_nil", mp(depth(side=None)), "invalid type")
bad("text_integer", mp(depth(symbol=5)), "invalid type")
bad("text_array", mp(depth(exchange=["N"])), "invalid type")
bad("text_bin_invalid_utf8", mp(depth(exchange=bin_(b"\xff\xfeNSDQ"))), "UTF-8")
bad("text_bin_overlong_utf8", mp(depth(exchange=bin_(b"\xc0\xaf"))), "UTF-8")
bad("text_bin_surrogate_utf8", mp(depth(exchange=bin_(b"\xed\xa0\x80"))), "UTF-8")
bad("text_bin_truncated_utf8", mp(depth(exchange=bin_(b"ab\xe2\x82"))), "UTF-8")
bad("text_bin_above_unicode_utf8", mp(depth(exchange=bin_(b"\xf4\x90\x80\x80"))), "UTF-8")
bad("text_str_invalid_utf8", mp(depth(symbol=raw_str(b"AB\xc3"))), "UTF-8")

SNAP = [("seq", 2), ("type", "snapshot"), ("symbol", "ABAT")]
bad("snapshot_entry_array_6", mp(SNAP + [("bids", [[3, "bid", 10.5, 200, "X", 1]]), ("asks", [])]),
    "invalid length")
bad("snapshot_entry_array_3", mp(SNAP + [("bids", [[3, "bid", 10.5]]), ("asks", [])]),
    "invalid length")
bad("snapshot_entry_str", mp(SNAP + [("bids", ["bid"]), ("asks", [])]), "invalid type")
bad("snapshot_bids_map", mp(SNAP + [("bids", {}), ("asks", [])]), "invalid type")
bad("snapshot_bad_second_entry",
    mp(SNAP + [("bids", [[1, "bid", 1.0, 1], [2, "bid", 1.0, 1.5]]), ("asks", [])]),
    "invalid type")
bad("snapshot_entry_missing_size",
    mp(SNAP + [("bids", []), ("asks", arr([mp([("position", 1), ("side", "ask"), ("price", 1)])]))]),
    "missing field `size`")
bad("snapshot_entry_twice_side",
    mp(SNAP + [("bids", arr([mp([("position", 1), ("side", "bid"), (1, "ask"), ("price", 1),
                                 ("size", 1)])])), ("asks", [])]),
    "duplicate field `side`")
bad("snapshot_missing_asks", mp(SNAP + [("bids", [])]), "missing field `asks`")

bad("unknown_value_reserved_marker", mp(depth() + [("x", Raw(b"\xc1"))]))
bad("unknown_value_5000_levels_deep", mp(depth() + [("deep", nested(5000, 1))]), "nesting")
bad("unknown_value_deep_and_truncated", Raw(mp(depth()[:2], header=b"\x83") + b"\xa1x" +
                                          b"\xdd\xff\xff\xff\xff" * 500), "end of")
bad("unknown_value_ext_past_end", Raw(mp(depth(), header=b"\x8a") + b"\xa1x\xc9\x00\x01\x00\x00\x05"))


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        if old.endswith(".bin"):
            os.remove(os.path.join(OUT, old))
    index = []
    names = set()
    for name, payload, outcome in cases:
        assert name not in names, name
        names.add(name)
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(payload)
        index.append({"name": name, "file": name + ".bin", **outcome})
    with open(os.path.join(OUT, "index.json"), "w") as f:
        json.dump(index, f, indent=1, ensure_ascii=False)
        f.write("\n")
    print(f"wrote {len(index)} fixtures to {OUT}")


if __name__ == "__main__":
    main()
