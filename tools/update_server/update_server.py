#!/usr/bin/env python3
"""A local stand-in for the firmware update server, for tests.

serve: answers the server's GET operations on 127.0.0.1 from a directory:

    ROOT/<SERIAL>/<BUILD>.bird      firmware files of a module (SERIAL as %08X)
    ROOT/<SERIAL>/<BUILD>.version   optional: the build's version text; by
                                    default it is read from the file's info block
    ROOT/<SERIAL>/token             optional: the module's token; by default
                                    one is made up from the serial number
    ROOT/fingerprints               optional: lines "W0 W1 W2 W3 SERIAL BUILD"
                                    (hexadecimal words and serial, decimal build)

  The first line on standard output is "PORT <n>". Standard input takes one
  command a line; each is answered by one line "done" (or "error ..."):

    fault OP MODE     OP is hi, qu, builds, bird, fix, ent_jwt or * (every op)
    clear             no faults, empty request log
    requests          "requests <n>", then the n request targets, then "done"
    quit              (as does the end of standard input)

  MODE: none, status404, status500, notok (first line "fail", results kept),
  truncated (Content-Length promised, half sent, connection closed), stall (no
  answer at all), stallbody (headers and a part of the body, then nothing),
  trickle (one byte every half second), trickle:RATE (RATE bytes a second,
  sent in tenths of a second), badbase64 (line 2 is not base64),
  notbird (bird: a payload that is not a BIRD file), crlf (lines end in CR LF),
  huge:BYTES (line 2 is BYTES characters long), badbuild (qu: the latest
  build is "abc").

make-bird: writes a BIRD file with a loader, a firmware image and an info block.
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import random
import re
import ssl
import struct
import sys
import threading
import time
import zlib

OPS = ("hi", "qu", "builds", "bird", "fix", "ent_jwt")
SIMPLE_MODES = ("none", "status404", "status500", "notok", "truncated", "stall",
                "stallbody", "trickle", "badbase64", "notbird", "crlf", "badbuild")
BIRD_SIGNATURE = b"bird"
BIRD_FORMAT = b"\x01\x01"
BLOCK_LOADER, BLOCK_FIRMWARE, BLOCK_INFO = 0, 1, 4
INFO_FIELD = 16
TOKEN_KEY = b"local-test-server"
TRICKLE_INTERVAL = 0.5


class State:
    """Faults and the request log, shared by the request threads."""

    def __init__(self, root, stall_seconds):
        self.root = root
        self.stall_seconds = stall_seconds
        self.lock = threading.Lock()
        self.faults = {}
        self.requests = []
        self.stopping = threading.Event()

    def fault_for(self, op):
        with self.lock:
            return self.faults.get(op, self.faults.get("*", "none"))


def bird_version(path):
    """The version text of a BIRD file's first info block, or ""."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
        if len(raw) <= 6 or raw[:4] != BIRD_SIGNATURE:
            return ""
        payload = zlib.decompress(raw[6:])
        pos = 4
        while pos + 5 <= len(payload) - 4:
            kind = payload[pos] & 0x1F
            (length,) = struct.unpack(">I", payload[pos + 1:pos + 5])
            data = payload[pos + 5:pos + 5 + length]
            if kind == BLOCK_INFO and len(data) >= 2 * INFO_FIELD:
                return data[INFO_FIELD:2 * INFO_FIELD].decode("ascii", "replace").strip(" \0")
            pos += 5 + length
    except (OSError, zlib.error, struct.error):
        pass
    return ""


def module_builds(root, serial):
    """{build number: path} of a module's BIRD files."""
    folder = os.path.join(root, serial)
    builds = {}
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            m = re.fullmatch(r"(\d+)\.bird", name)
            if m:
                builds[int(m.group(1))] = os.path.join(folder, name)
    return builds


def build_version(path):
    sidecar = path[:-len(".bird")] + ".version"
    if os.path.exists(sidecar):
        with open(sidecar, encoding="utf-8") as f:
            return f.readline().strip("\r\n")
    return bird_version(path)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_token(serial):
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sn": serial, "features": ["base"]}).encode())
    signature = b64url(hmac.new(TOKEN_KEY, (header + "." + payload).encode(), hashlib.sha256).digest())
    return header + "." + payload + "." + signature


def parse_query(target):
    """Query parameters as sent (only %XX sequences are decoded)."""
    query = target.split("?", 1)[1] if "?" in target else ""
    params = {}
    for item in query.split("&"):
        if item:
            name, _, value = item.partition("=")
            params[name] = re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), value)
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "LocalUpdateServer/1"

    def log_message(self, format, *args):  # quiet: tests read the request log instead
        pass

    def do_GET(self):
        state = self.server.state
        with state.lock:
            state.requests.append(self.path)
        params = parse_query(self.path)
        op = params.get("op", "")
        if op not in OPS:
            self.reply(400, ["unknown operation"])
            return
        status, lines = getattr(self, "op_" + op)(params)
        self.reply_with_fault(state.fault_for(op), op, status, lines)

    # --- operations: (status, lines) ---

    def op_hi(self, params):
        return 200, ["ok"]

    def op_qu(self, params):
        builds = module_builds(self.server.state.root, params.get("sn", ""))
        if not builds:
            return 200, ["fail", "no builds for this device"]
        latest = max(builds)
        return 200, ["ok", str(latest), build_version(builds[latest])]

    def op_builds(self, params):
        builds = module_builds(self.server.state.root, params.get("sn", ""))
        return 200, ["ok"] + ["%d;%s" % (b, build_version(builds[b])) for b in sorted(builds)]

    def op_bird(self, params):
        builds = module_builds(self.server.state.root, params.get("sn", ""))
        try:
            path = builds[int(params.get("bld", ""))]
        except (KeyError, ValueError):
            return 200, ["fail", "no such build"]
        with open(path, "rb") as f:
            return 200, ["ok", base64.b64encode(f.read()).decode("ascii")]

    def op_fix(self, params):
        words = params.get("fp", "").upper().split(" ")
        table = os.path.join(self.server.state.root, "fingerprints")
        if len(words) == 4 and os.path.exists(table):
            with open(table, encoding="utf-8") as f:
                for row in f:
                    fields = row.split()
                    if len(fields) == 6 and [w.upper().zfill(8) for w in fields[:4]] == words:
                        return 200, ["ok", fields[4].upper(), fields[5]]
        return 200, ["fail", "unknown fingerprint"]

    def op_ent_jwt(self, params):
        serial = params.get("sn", "")
        folder = os.path.join(self.server.state.root, serial)
        if not serial or not os.path.isdir(folder):
            return 200, ["fail", "unknown device"]
        stored = os.path.join(folder, "token")
        if os.path.exists(stored):
            with open(stored, encoding="utf-8") as f:
                return 200, ["ok", f.readline().strip("\r\n")]
        return 200, ["ok", make_token(serial)]

    # --- replies ---

    def reply_with_fault(self, fault, op, status, lines):
        mode, _, argument = fault.partition(":")
        if mode == "status404":
            self.reply(404, ["ok"])
        elif mode == "status500":
            self.reply(500, ["ok"])
        elif mode == "notok":
            self.reply(status, ["fail"] + lines[1:])
        elif mode == "badbase64":
            self.reply(status, ["ok", "@@not*base64!!"])
        elif mode == "notbird" and op == "bird":
            junk = b"this is not a firmware file\n" * 64
            self.reply(status, ["ok", base64.b64encode(junk).decode("ascii")])
        elif mode == "badbuild" and op == "qu":
            self.reply(status, ["ok", "abc"] + lines[2:])
        elif mode == "huge":
            self.reply(status, ["ok", "A" * int(argument or 1 << 20)])
        elif mode == "crlf":
            self.reply(status, lines, "\r\n")
        elif mode == "stall":
            self.stall()
        elif mode in ("truncated", "stallbody", "trickle"):
            body = self.body(lines, "\n")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "trickle":
                rate = float(argument) if argument else 1 / TRICKLE_INTERVAL
                interval = min(TRICKLE_INTERVAL, max(0.1, 1 / rate)) if rate > 0 else TRICKLE_INTERVAL
                step = max(1, int(rate * interval))
                for i in range(0, len(body), step):
                    if self.server.state.stopping.wait(interval):
                        break
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                return
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if mode == "stallbody":
                self.stall()
            self.close_connection = True
        else:
            self.reply(status, lines)

    def stall(self):
        self.server.state.stopping.wait(self.server.state.stall_seconds)
        self.close_connection = True

    @staticmethod
    def body(lines, end):
        return "".join(line + end for line in lines).encode("ascii")

    def reply(self, status, lines, end="\n"):
        body = self.body(lines, end)
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (time-out tests) is expected


def parse_fault(text):
    op, _, mode = text.partition("=") if "=" in text else text.partition(" ")
    name = mode.partition(":")[0]
    if op not in OPS + ("*",) or (name not in SIMPLE_MODES and name != "huge"):
        raise ValueError("bad fault: " + text)
    if name == "trickle" and mode != name and not re.fullmatch(r"trickle:\d+", mode):
        raise ValueError("bad fault: " + text)
    return op, mode


def serve(args):
    state = State(os.path.abspath(args.root), args.stall_seconds)
    for text in args.fault:
        op, mode = parse_fault(text)
        state.faults[op] = mode
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = state
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print("PORT %d" % server.server_address[1], flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "quit":
                break
            if words[0] == "fault" and len(words) == 3:
                op, mode = parse_fault(words[1] + " " + words[2])
                with state.lock:
                    state.faults[op] = mode
            elif words[0] == "clear":
                with state.lock:
                    state.faults.clear()
                    state.requests.clear()
            elif words[0] == "requests":
                with state.lock:
                    log = list(state.requests)
                print("requests %d" % len(log))
                for target in log:
                    print(target)
            else:
                raise ValueError("unknown command: " + line.strip())
            print("done", flush=True)
        except ValueError as e:
            print("error " + str(e), flush=True)

    state.stopping.set()
    server.shutdown()
    server.server_close()
    return 0


def make_bird(args):
    rng = random.Random(args.seed)

    def block(kind, data):
        return struct.pack(">BI", kind, len(data)) + data

    def field(text):
        return text.encode("ascii")[:INFO_FIELD].ljust(INFO_FIELD, b" ")

    loader = struct.pack(">I", 0x10000000) + rng.randbytes(args.loader_bytes)
    firmware = struct.pack(">I", 0) + rng.randbytes(args.firmware_bytes)
    info = field(str(args.build)) + field(args.version) + field("%08X" % int(args.serial, 16)) + field(args.model)
    blocks = [block(BLOCK_LOADER, loader), block(BLOCK_FIRMWARE, firmware), block(BLOCK_INFO, info)]
    payload = struct.pack(">I", len(blocks)) + b"".join(blocks)
    payload += struct.pack(">I", zlib.crc32(payload))
    with open(args.output, "wb") as f:
        f.write(BIRD_SIGNATURE + BIRD_FORMAT + zlib.compress(payload))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="run the server")
    s.add_argument("--root", required=True, help="directory of module folders")
    s.add_argument("--port", type=int, default=0, help="0 picks a free port (the default)")
    s.add_argument("--fault", action="append", default=[], metavar="OP=MODE")
    s.add_argument("--stall-seconds", type=float, default=60.0, help="how long a stalled reply holds")
    s.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate")
    s.add_argument("--tls-key", help="the certificate's PEM key")
    b = sub.add_parser("make-bird", help="write a BIRD file")
    b.add_argument("output")
    b.add_argument("--build", type=int, required=True)
    b.add_argument("--version", required=True)
    b.add_argument("--serial", required=True, help="hexadecimal")
    b.add_argument("--model", default="USBHub3p")
    b.add_argument("--firmware-bytes", type=int, default=4096)
    b.add_argument("--loader-bytes", type=int, default=1024)
    b.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    return serve(args) if args.command == "serve" else make_bird(args)


if __name__ == "__main__":
    sys.exit(main())
