#!/usr/bin/env python3
"""Seed inputs for the fuzz targets, from what the tests already use.

    python3 fuzz/make_corpus.py OUT_DIR [--capture BUILD_DIR]

Writes OUT_DIR/<target>/seed-<hash> files:
  - from the string literals of the test sources: settings files, CommandTimeout texts,
    connection-string values and strings, SQL statements;
  - with --capture (root only), from the TDS traffic of the integration and test-server tests,
    sniffed on the loopback interface of a network namespace of their own (so nothing else on
    the machine is seen) while `ctest -L 'integration|testserver'` runs in BUILD_DIR: every
    client connection's PRELOGIN, LOGIN7, batches, RPCs and attentions, as FreeTDS, tsql, isql
    and pytds really send them.

The committed corpus (fuzz/corpus/) is what a libFuzzer merge of these seeds keeps (the inputs
that add coverage), grown by fuzzing; see fuzz/README.md.
"""

import argparse
import fcntl
import hashlib
import os
import pickle
import re
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"

# ---------------------------------------------------------------- C++ string literals

LITERAL = re.compile(r'(?<![A-Za-z0-9_])(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
           "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            j = i + 2
            while j < len(body) and body[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(body[i + 2:j], 16) & 0xFF)
            i = j
        elif e in "01234567":
            j = i + 1
            while j < len(body) and j < i + 4 and body[j] in "01234567":
                j += 1
            out.append(int(body[i + 1:j], 8) & 0xFF)
            i = j
        else:
            out += ESCAPES.get(e, e.encode())
            i += 2
    return bytes(out)


def literals(path):
    """The file's string literals, adjacent ones joined as the compiler joins them."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"//[^\n]*", lambda m: "" if '"' not in m.group(0) else m.group(0), text)
    result = []
    last_end = None
    for m in LITERAL.finditer(text):
        value = unescape(m.group(1))
        if last_end is not None and text[last_end:m.start()].strip() == "":
            result[-1] += value
        else:
            result.append(value)
        last_end = m.end()
    return result


def test_literals(pattern):
    out = []
    for path in sorted(TESTS.glob(pattern)):
        out += literals(path)
    return out


SQL_START = re.compile(
    rb"^\s*(SELECT|EXEC|EXECUTE|sp_|BACKUP|RESTORE|SET|USE|IF|PRINT|INSERT|UPDATE|DELETE|"
    rb"TRUNCATE|BEGIN|COMMIT|ROLLBACK|SAVE|DECLARE|WAITFOR|CREATE|DROP|\{call)", re.I)


def sql_statements():
    found = [s for s in test_literals("*/*.cpp") + test_literals("*/*.h") if SQL_START.match(s)]
    for path in (ROOT / "src").glob("*/*.cpp"):
        found += [s for s in literals(path) if SQL_START.match(s)]
    return found


# ---------------------------------------------------------------- TDS

def ucs2(text):
    return text.decode("utf-8", "replace").encode("utf-16-le")


def record(kind, data):
    return bytes([kind]) + struct.pack("<H", min(len(data), 0xFFFF)) + data[:0xFFFF]


STANDARD_LOGIN = record(3, b"")


def split_messages(stream):
    """A client's byte stream as (packet type, payload) messages."""
    messages = []
    payload = b""
    at = 0
    while at + 8 <= len(stream):
        kind, status, length = stream[at], stream[at + 1], struct.unpack(">H", stream[at + 2:at + 4])[0]
        if length < 8 or at + length > len(stream):
            break
        payload += stream[at + 8:at + length]
        at += length
        if kind == 0x06 or status & 1:
            messages.append((kind, payload))
            payload = b""
    return messages


def loopback_up():
    """Brings up the loopback interface of a fresh network namespace."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14s", b"lo", 0, b"")
    flags = struct.unpack("16sH14s", fcntl.ioctl(probe, 0x8913, request))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(probe, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS


def capture(build_dir):
    """Client-to-server TCP payloads of every loopback connection while the tests run, in a
    network namespace of their own."""
    result = subprocess.run(["unshare", "--net", sys.executable, __file__, "--sniff", str(build_dir)],
                            check=True, stdout=subprocess.PIPE)
    return pickle.loads(result.stdout)


def sniff_tests(build_dir):
    loopback_up()
    sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    sniffer.bind(("lo", 0))
    sniffer.settimeout(0.5)
    streams = {}   # (client port, server port) -> {seq: bytes}
    starts = {}    # (client port, server port) -> first sequence number
    done = threading.Event()

    def sniff():
        while not done.is_set():
            try:
                frame, address = sniffer.recvfrom(262144)
            except socket.timeout:
                continue
            if address[2] == socket.PACKET_OUTGOING or len(frame) < 34:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            header = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[header:total]
            sport, dport, seq = struct.unpack(">HHI", tcp[:8])
            flags = tcp[13]
            data = tcp[(tcp[12] >> 4) * 4:]
            if flags & 0x02 and not flags & 0x10:  # SYN: the client opens
                starts[(sport, dport)] = seq + 1
                streams[(sport, dport)] = {}
            elif (sport, dport) in streams and data:
                streams[(sport, dport)][seq] = data

    thread = threading.Thread(target=sniff)
    thread.start()
    try:
        subprocess.run(["ctest", "-L", "integration|testserver", "-j6", "--timeout", "600"],
                       cwd=build_dir, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    finally:
        done.set()
        thread.join()
    result = []
    for key, segments in streams.items():
        stream = b""
        expected = starts[key]
        for seq in sorted(segments):
            offset = (seq - expected) % 2**32
            if offset <= len(stream):
                stream = stream[:offset] + segments[seq] + stream[offset + len(segments[seq]):]
        if stream[:1] in (b"\x12", b"\x10"):
            result.append(stream)
    return result


def connection_records(stream):
    """A captured connection as server_connection_fuzz records: the standard login in place of
    the captured one (whose password is not the fuzzed server's), then its requests."""
    records = []
    logged_in = False
    for kind, payload in split_messages(stream):
        if kind in (0x12, 0x10):
            if not logged_in:
                records.append(STANDARD_LOGIN)
                logged_in = True
        elif kind == 0x01:
            text = payload.decode("utf-16-le", "replace").encode("utf-8")
            records.append(record(4, text) if len(payload) % 2 == 0 and b"\xff\xfd" not in text
                           else record(5, payload))
        elif kind == 0x03:
            records.append(record(6, payload))
        elif kind == 0x06:
            records.append(record(7, b""))
    return records


# ---------------------------------------------------------------- seeds

def seeds(captured):
    out = {name: [] for name in ("settings_file_fuzz", "lenient_number_fuzz",
                                 "connection_string_fuzz", "tds_request_fuzz", "sql_batch_fuzz",
                                 "server_connection_fuzz")}

    settings_literals = test_literals("unit/settings*.cpp") + test_literals("unit/profile*.cpp")
    out["settings_file_fuzz"] = [s for s in settings_literals if b"[" in s or b"=" in s]
    readme = (ROOT / "README.md").read_bytes()
    ini = re.search(rb"```ini\n(.*?)```", readme, re.S)
    if ini:
        out["settings_file_fuzz"].append(ini.group(1))

    out["lenient_number_fuzz"] = [s for s in test_literals("unit/settings_number*.cpp") if len(s) < 40]

    for value in test_literals("unit/connection_string*.cpp"):
        if b"\0" in value:
            continue
        out["connection_string_fuzz"] += [b"\x00sa\x00" + value + b"\x00(local)",
                                          b"\x00" + value + b"\x00\x00(local)",
                                          b"\x00sa\x00\x00" + value,
                                          b"\x01" + value]

    statements = sql_statements()
    out["sql_batch_fuzz"] = list(statements)
    out["tds_request_fuzz"] = [b"\x02" + ucs2(s) for s in statements]
    out["server_connection_fuzz"] = [STANDARD_LOGIN + record(4, s) for s in statements]
    # Requests and answers of every size are a count away: a long name in a short input.
    out["server_connection_fuzz"].append(
        STANDARD_LOGIN + record(8, struct.pack("<H", 100) + b"EXEC sp_\0x\0"))

    for stream in captured:
        out["tds_request_fuzz"].append(b"\x04" + stream)
        for kind, payload in split_messages(stream):
            selector = {0x12: 0, 0x10: 1, 0x01: 2, 0x03: 3}.get(kind)
            if selector is not None:
                out["tds_request_fuzz"].append(bytes([selector]) + payload)
            if kind == 0x01:
                out["sql_batch_fuzz"].append(payload.decode("utf-16-le", "replace").encode("utf-8"))
        records = connection_records(stream)
        if records:
            out["server_connection_fuzz"].append(b"".join(records))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=Path, nargs="?")
    parser.add_argument("--capture", metavar="BUILD_DIR", type=Path)
    parser.add_argument("--sniff", metavar="BUILD_DIR", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sniff:  # inside the namespace: the captured streams go to the parent on stdout
        sys.stdout.buffer.write(pickle.dumps(sniff_tests(args.sniff)))
        return
    if not args.out_dir:
        parser.error("OUT_DIR is required")
    captured = []
    if args.capture:
        if os.geteuid() != 0:
            sys.exit("make_corpus: --capture needs root (a raw socket on the loopback interface)")
        captured = capture(args.capture)
        print(f"make_corpus: {len(captured)} TDS connections captured")
    for target, inputs in seeds(captured).items():
        folder = args.out_dir / target
        folder.mkdir(parents=True, exist_ok=True)
        for data in inputs:
            name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
            (folder / name).write_bytes(data)
        print(f"make_corpus: {target}: {len(set(inputs))} seeds")


if __name__ == "__main__":
    main()
