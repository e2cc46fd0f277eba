#!/usr/bin/python3
"""A relay client written against python3-websockets and python3-msgpack, used by the
simulator's integration tests. It connects, does what --mode says and prints one JSON object
describing what it saw. Every mode ends on its own within --timeout seconds."""
import argparse
import asyncio
import json
import ssl
import sys
import time

import msgpack
import websockets

KINDS = {"depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status"}


def decode(payload):
    """The envelope as a dict, or None when the payload is not a map."""
    try:
        value = msgpack.unpackb(payload, raw=False)
    except Exception:  # noqa: BLE001 - any decoding failure counts the same
        return None
    return value if isinstance(value, dict) else None


async def answer_text(ws, text, seen):
    try:
        message = json.loads(text)
    except ValueError:
        seen["bad_texts"] += 1
        return None
    if message.get("type") == "Ping":
        seen["pings"] += 1
        await ws.send(json.dumps({"action": "pong"}, separators=(",", ":")))
    elif message.get("type") == "Status":
        seen["status"].append(message)
    return message


async def l2(ws, args):
    seen = {"pings": 0, "bad_texts": 0, "status": [], "undecodable": 0, "gaps": 0}
    envelopes = []
    last_seq = 0
    while len(envelopes) < args.frames or seen["pings"] < args.pings:
        frame = await ws.recv()
        if isinstance(frame, str):
            await answer_text(ws, frame, seen)
            continue
        envelope = decode(frame)
        if envelope is None:
            seen["undecodable"] += 1
            continue
        if last_seq and envelope["seq"] > last_seq + 1:
            seen["gaps"] += 1
        last_seq = envelope["seq"]
        envelopes.append(envelope)
    seen["first"] = envelopes[:2]
    seen["seqs"] = [e["seq"] for e in envelopes]
    seen["types"] = sorted({e["type"] for e in envelopes})
    seen["unknown_types"] = sorted({e["type"] for e in envelopes} - KINDS)
    seen["depth_sample"] = [e for e in envelopes if e["type"] == "depth"][:5]
    seen["trades"] = [e for e in envelopes if e["type"] == "trade"][:5]
    return seen


async def luld(ws, args):
    seen = {"pings": 0, "bad_texts": 0, "status": [], "bands": []}
    while len(seen["bands"]) < args.frames or seen["pings"] < args.pings:
        frame = await ws.recv()
        if isinstance(frame, bytes):
            continue
        message = await answer_text(ws, frame, seen)
        if message and message.get("type") == "Luld":
            seen["bands"].append({"text": frame, "data": message["data"]})
    return seen


async def until_closed(ws, args):
    start = time.monotonic()
    frames = 0
    try:
        while True:
            frame = await ws.recv()
            frames += 1
            if isinstance(frame, str):
                await answer_text(ws, frame, {"pings": 0, "bad_texts": 0, "status": []})
    except websockets.ConnectionClosed as closed:
        return {"frames": frames, "code": closed.code, "reason": closed.reason,
                "after": time.monotonic() - start}


async def run(args):
    context = None
    if args.url.startswith("wss://"):
        context = ssl.create_default_context(cafile=args.ca)
    try:
        ws = await websockets.connect(args.url, ssl=context, max_size=None, max_queue=None,
                                      ping_interval=args.ws_ping)
    except websockets.InvalidStatusCode as refused:
        return {"refused": refused.status_code}
    try:
        if args.mode != "silent":
            await ws.send(json.dumps({"action": "subscribe", "symbol": args.symbol},
                                     separators=(",", ":")))
        if args.mode == "l2":
            return await l2(ws, args)
        if args.mode == "luld":
            return await luld(ws, args)
        return await until_closed(ws, args)
    finally:
        await ws.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--mode", choices=["l2", "luld", "until-closed", "silent"], default="l2")
    parser.add_argument("--symbol", default="ABAT")
    parser.add_argument("--frames", type=int, default=50)
    parser.add_argument("--pings", type=int, default=0)
    parser.add_argument("--ca")
    parser.add_argument("--ws-ping", type=float, default=None)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    try:
        result = asyncio.run(asyncio.wait_for(run(args), args.timeout))
    except asyncio.TimeoutError:
        result = {"error": "timed out"}
    except Exception as e:  # noqa: BLE001 - reported to the test as data
        result = {"error": f"{type(e).__name__}: {e}"}
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
