#!/usr/bin/python3
"""Decodes a file of concatenated MessagePack values with python3-msgpack and prints them as
one JSON array, so C++ tests can check an encoder against an implementation they did not
write. Byte strings come out as {"bin": "<hex>"}; with --pairs, maps come out as arrays of
[key, value] pairs in their wire order."""
import json
import sys

import msgpack


def plain(value):
    if isinstance(value, Pairs):
        return [[plain(k), plain(v)] for k, v in value]
    if isinstance(value, bytes):
        return {"bin": value.hex()}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Pairs(list):
    pass


def main():
    hook = Pairs if "--pairs" in sys.argv[2:] else None
    with open(sys.argv[1], "rb") as f:
        unpacker = msgpack.Unpacker(f, raw=False, strict_map_key=False, object_pairs_hook=hook)
        values = [plain(v) for v in unpacker]
    json.dump(values, sys.stdout)


if __name__ == "__main__":
    main()
