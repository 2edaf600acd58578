"""WebSocket peer for the streaming tests (RFC 6455 server side, plain or TLS).

Prints "port N" once it listens on 127.0.0.1. Every connection and message becomes one JSON
line in the record file: {"event":"connect","conn":N,"target":...,"host":...}, then
{"event":"message","conn":N,"opcode":"text"|"binary","length":L,...}; text messages carry their
text, binary ones the JPEG's size when they hold one (the first three of each connection are
also saved beside the record). A request without "Upgrade: websocket" is served as plain HTTP on
the same port (for a helper that sends HTTP uploads and WebSocket frames to one address): it is
recorded as {"event":"http","method":...,"path":...,"headers":{...},"length":L,"bodyFile":...},
and answered 201 with an empty body. Commands on standard input:
  drop        closes every open connection abruptly (no close frame)
  silent 1|0  new connections are accepted but never answered (1) or served (0)
  quit
"""
import argparse
import asyncio
import base64
import hashlib
import json
import ssl
import struct
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
state = {"silent": False, "conns": {}, "next": 0, "http": 0}


def record(entry):
    entry["time"] = time.monotonic()
    with open(args.record, "a") as f:
        f.write(json.dumps(entry) + "\n")


def jpeg_size(data):
    """(width, height) from a baseline or progressive JPEG's frame header, else None."""
    if len(data) < 4 or data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        return None
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        seg_len = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + seg_len
    return None


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    opcode = b0 & 0x0F
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if b1 & 0x80 else None
    payload = await reader.readexactly(n)
    if mask and n:
        # Unmasked as one big integer: a byte loop would not keep up with 30 frames a second.
        key = (mask * (n // 4 + 1))[:n]
        payload = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    return bool(b0 & 0x80), opcode, payload, mask is not None


async def serve_http(reader, writer, method, target, headers):
    body = await reader.readexactly(int(headers.get("content-length") or 0))
    state["http"] += 1
    body_file = "%s.http%d" % (args.record, state["http"])
    with open(body_file, "wb") as f:
        f.write(body)
    record({"event": "http", "method": method, "path": target, "headers": headers, "length": len(body),
            "bodyFile": body_file})
    writer.write(b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
    await writer.drain()


async def serve(reader, writer):
    conn = state["next"]
    state["next"] += 1
    if state["silent"]:
        record({"event": "silent-accept", "conn": conn})
        state["conns"][conn] = writer
        await reader.read()  # holds the connection without an answer
        return
    while True:
        try:
            request = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()
            return
        lines = request.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if headers.get("upgrade", "").lower() == "websocket":
            break
        await serve_http(reader, writer, method, target, headers)
    accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") + GUID).encode()).digest()).decode()
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    await writer.drain()
    state["conns"][conn] = writer
    record({"event": "connect", "conn": conn, "target": target, "host": headers.get("host"),
            "version": headers.get("sec-websocket-version")})
    binaries = 0
    try:
        while True:
            fin, opcode, payload, masked = await read_frame(reader)
            if opcode == 8:
                record({"event": "close", "conn": conn})
                break
            if opcode == 9:  # ping
                continue
            if opcode in (1, 2):
                entry = {"event": "message", "conn": conn, "opcode": "text" if opcode == 1 else "binary",
                         "length": len(payload), "fin": fin, "masked": masked}
                if opcode == 1:
                    entry["text"] = payload.decode("utf-8", "replace")
                else:
                    size = jpeg_size(payload)
                    entry["jpeg"] = list(size) if size else None
                    if binaries < 3:
                        entry["file"] = "%s.conn%d.msg%d.jpg" % (args.record, conn, binaries)
                        with open(entry["file"], "wb") as f:
                            f.write(payload)
                    binaries += 1
                record(entry)
    except (asyncio.IncompleteReadError, ConnectionError):
        record({"event": "gone", "conn": conn})
    finally:
        state["conns"].pop(conn, None)
        writer.close()


async def main():
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=ctx)
    open(args.record, "a").close()
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()
    threading.Thread(target=lambda: [loop.call_soon_threadsafe(commands.put_nowait, l) for l in sys.stdin] +
                     [loop.call_soon_threadsafe(commands.put_nowait, "quit")], daemon=True).start()
    while True:
        parts = (await commands.get()).split()
        if not parts:
            continue
        if parts[0] == "quit":
            break
        if parts[0] == "drop":
            for w in list(state["conns"].values()):
                w.transport.abort()
            state["conns"].clear()
            record({"event": "dropped"})
        elif parts[0] == "silent":
            state["silent"] = parts[1] == "1"
        print("ok", flush=True)
    server.close()


asyncio.run(main())
