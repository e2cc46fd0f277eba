#!/usr/bin/python3
"""A scriptable WebSocket server on 127.0.0.1 for the integration tests of our clients.

It is built on python3-websockets and python3-msgpack, so the far end of every test is an
implementation we did not write. Usage: ws_peer.py SCENARIO.json

The scenario is a JSON object:
  "connections": a list of action lists; the n-th accepted connection runs the n-th list (the
      last list serves every later connection; no list at all means: just hold the connection).
  "tls": {"cert": PATH, "key": PATH} to serve wss instead of ws.
  "silent": true to accept TCP connections and never answer (a handshake that never ends).
  "ignore_close": true to swallow the client's close frames: never answered, the connection
      stays open and the actions go on (a peer that ignores the closing handshake).

Actions, one key each (plus "timeout" in seconds where it applies, default 10):
  {"expect_text": TEXT}    wait for the next text message and report a mismatch if it differs
  {"wait_text": true}      wait for the next text message
  {"send_text": TEXT}      send a text message
  {"send_msgpack": VALUE}  send VALUE packed with msgpack as one binary message
  {"send_hex": HEX}        send these raw bytes as one binary message
  {"send_fragments": [VALUE, N]}  send VALUE packed with msgpack as one binary message in N
                           fragments (a first frame and N - 1 continuation frames)
  {"ping": TEXT}           send a protocol ping and wait for its pong
  {"sleep": SECONDS}
  {"wait_go": true}        wait for a line on standard input
  {"close": true}          close the connection with status 1000
  {"wait_close": true}     with "ignore_close": wait until the client has sent a close frame
After the last action the connection is held until the client closes it.

The first line on standard output is "listening PORT"; then one JSON object per line for each
event: connected (conn, path, query), text (conn, data), binary (conn, size), pong (conn),
closed (conn, close_received, code, reason), done (conn), close_ignored (conn), and
mismatch / timeout / error.
"""

import asyncio
import json
import ssl
import sys

import msgpack
import websockets
from websockets.frames import OP_CLOSE
from websockets.legacy.server import WebSocketServerProtocol


def emit(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class CloseIgnoringProtocol(WebSocketServerProtocol):
    """Reports the client's close frames and drops them before the library can answer."""

    conn = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.close_seen = asyncio.Event()

    async def read_frame(self, max_size):
        while True:
            frame = await super().read_frame(max_size)
            if frame.opcode != OP_CLOSE:
                return frame
            emit(event="close_ignored", conn=self.conn)
            self.close_seen.set()


class Peer:
    def __init__(self, scenario):
        self.scenario = scenario
        self.connections = 0
        self.go = asyncio.Queue()

    async def read_stdin(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            await self.go.put(line)

    def actions_for(self, conn):
        lists = self.scenario.get("connections", [])
        if not lists:
            return []
        return lists[min(conn, len(lists) - 1)]

    async def handler(self, ws, path=None):
        conn = self.connections
        self.connections += 1
        full_path = path if path is not None else ws.path
        base, _, query = full_path.partition("?")
        ws.conn = conn
        emit(event="connected", conn=conn, path=base, query=query)
        texts = asyncio.Queue()

        async def reader():
            try:
                async for message in ws:
                    if isinstance(message, str):
                        emit(event="text", conn=conn, data=message)
                        await texts.put(message)
                    else:
                        emit(event="binary", conn=conn, size=len(message))
            except websockets.ConnectionClosed:
                pass

        read_task = asyncio.ensure_future(reader())
        try:
            for action in self.actions_for(conn):
                await self.run(conn, ws, texts, action)
            emit(event="done", conn=conn)
        except websockets.ConnectionClosed:
            pass
        except Exception as e:  # reported, never fatal to the peer
            emit(event="error", conn=conn, error=repr(e))
        await ws.wait_closed()
        await read_task
        rcvd = ws.close_rcvd
        emit(
            event="closed",
            conn=conn,
            close_received=rcvd is not None,
            code=None if rcvd is None else int(rcvd.code),
            reason="" if rcvd is None else rcvd.reason,
        )

    async def run(self, conn, ws, texts, action):
        timeout = action.get("timeout", 10)
        if "expect_text" in action or "wait_text" in action:
            try:
                got = await asyncio.wait_for(texts.get(), timeout)
            except asyncio.TimeoutError:
                emit(event="timeout", conn=conn)
                return
            want = action.get("expect_text")
            if want is not None and got != want:
                emit(event="mismatch", conn=conn, expected=want, got=got)
        elif "send_text" in action:
            await ws.send(action["send_text"])
        elif "send_msgpack" in action:
            await ws.send(msgpack.packb(action["send_msgpack"], use_bin_type=True))
        elif "send_hex" in action:
            await ws.send(bytes.fromhex(action["send_hex"]))
        elif "send_fragments" in action:
            value, parts = action["send_fragments"]
            data = msgpack.packb(value, use_bin_type=True)
            step = -(-len(data) // parts)
            await ws.send([data[i:i + step] for i in range(0, len(data), step)])
        elif "ping" in action:
            waiter = await ws.ping(action["ping"].encode())
            try:
                await asyncio.wait_for(waiter, timeout)
                emit(event="pong", conn=conn)
            except asyncio.TimeoutError:
                emit(event="timeout", conn=conn)
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "wait_go" in action:
            await self.go.get()
        elif "close" in action:
            await ws.close(1000)
        elif "wait_close" in action:
            await asyncio.wait_for(ws.close_seen.wait(), timeout)
        else:
            emit(event="error", conn=conn, error="unknown action " + json.dumps(action))


async def silent(reader, writer):
    emit(event="tcp_accepted")
    while await reader.read(4096):
        pass
    writer.close()


async def main():
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    peer = Peer(scenario)
    tls = None
    if "tls" in scenario:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(scenario["tls"]["cert"], scenario["tls"]["key"])
    if scenario.get("silent"):
        server = await asyncio.start_server(silent, "127.0.0.1", 0)
    else:
        protocol = CloseIgnoringProtocol if scenario.get("ignore_close") else None
        server = await websockets.serve(
            peer.handler,
            "127.0.0.1",
            0,
            ssl=tls,
            ping_interval=None,
            max_size=None,
            create_protocol=protocol,
        )
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("listening %d\n" % port)
    sys.stdout.flush()
    asyncio.ensure_future(peer.read_stdin())
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
