#!/usr/bin/env python3
"""Writes fuzzing seeds: each capture's datagrams joined with 2-byte length prefixes (the
decoder fuzzer's input form), the same behind a control byte that names the exporter (the
processor fuzzer's form; once in order, once reversed so that data comes before its template),
and the sample settings file."""
import pathlib
import struct
import sys


def datagrams(pcap: bytes):
    pos = 24
    while pos + 16 <= len(pcap):
        incl = struct.unpack_from("<I", pcap, pos + 8)[0]
        frame = pcap[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        ihl = (frame[14] & 0x0F) * 4
        udp = 14 + ihl
        length = struct.unpack_from(">H", frame, udp + 4)[0]
        yield frame[udp + 8:udp + length]


def ipfix(domain: int, *sets: bytes) -> bytes:
    body = b"".join(sets)
    return struct.pack(">HHIII", 10, 16 + len(body), 1700000000, 1, domain) + body


def ipfix_set(set_id: int, body: bytes) -> bytes:
    return struct.pack(">HH", set_id, 4 + len(body)) + body


def ipfix_seeds():
    """Hand-made IPFIX messages for the shapes the captures lack: variable-length and enterprise
    fields, selector sampling options, withdrawals, reduced-size integers, data before template."""
    varlen = ipfix_set(2, struct.pack(">HH", 300, 4) + struct.pack(">HH", 82, 65535)
                       + struct.pack(">HHI", 0x8001, 4, 29305) + struct.pack(">HH", 1, 3)
                       + struct.pack(">HH", 302, 4))
    varlen_data = ipfix_set(300, b"\x04eth0" + b"\0\0\0\x09" + b"\0\x01\x02" + b"\0\0\0\x01"
                            + b"\xff\x00\x02lo" + b"\0\0\0\x09" + b"\0\x01\x02" + b"\0\0\0\x01")
    options = ipfix_set(3, struct.pack(">HHH", 301, 5, 1) + struct.pack(">HH", 302, 4)
                        + struct.pack(">HH", 304, 2) + struct.pack(">HH", 305, 4)
                        + struct.pack(">HH", 309, 4) + struct.pack(">HH", 310, 4))
    options_data = ipfix_set(301, struct.pack(">IHIII", 1, 3, 1, 1, 256))
    withdraw = ipfix_set(2, struct.pack(">HH", 300, 0)) + ipfix_set(3, struct.pack(">HH", 3, 0))
    messages = [
        ipfix(0, varlen_data, varlen, options, options_data, varlen_data),
        ipfix(0, varlen_data, withdraw, varlen_data),
        ipfix(7, varlen, ipfix_set(2, struct.pack(">HH", 2, 0)), varlen, varlen_data),
    ]
    return b"".join(struct.pack(">H", len(m)) + m for m in messages)


def v9(source_id: int, *flowsets: bytes) -> bytes:
    return struct.pack(">HHIIII", 9, len(flowsets), 1000, 1700000000, 1, source_id) + b"".join(flowsets)


def v9_flowset(flowset_id: int, body: bytes) -> bytes:
    body += b"\0" * (-len(body) % 4)
    return struct.pack(">HH", flowset_id, 4 + len(body)) + body


def v9_seeds():
    """Hand-made version 9 datagrams for the shapes of hostile input: records under 4 bytes,
    exports at and past the record limit, one template ID flipping between layouts, and data
    before its template."""
    def template(tid, fields):
        return v9_flowset(0, struct.pack(">HH", tid, len(fields))
                          + b"".join(struct.pack(">HH", t, n) for t, n in fields))
    one_byte = v9(0, template(400, [(4, 1)]), v9_flowset(400, b"\x06" * 64))
    at_limit = v9(0, template(401, [(1, 4)]), v9_flowset(401, b"\0\0\0\x01" * 2000))
    past_limit = v9(0, template(401, [(1, 4)]), v9_flowset(401, b"\0\0\0\x01" * 2001))
    flip_a = v9(1, template(300, [(1, 4)]), v9_flowset(300, b"\0\0\0\x05"))
    flip_b = v9(1, template(300, [(2, 4), (1, 4)]), v9_flowset(300, b"\0\0\0\x01\0\0\0\x05"))
    early = v9(2, v9_flowset(302, b"\0\0\0\x05"))
    late = v9(2, template(302, [(1, 4)]))
    messages = [one_byte, at_limit, past_limit, flip_a, flip_b, flip_a, early, late]
    return b"".join(struct.pack(">H", len(m)) + m for m in messages)


def sflow_seeds():
    """Hand-made sFlow version 5 datagrams for the shapes the sfprobe capture lacks: expanded
    samples, counter samples, an IPv6 agent, every flow record the decoder reads, header
    protocols 11 and 12, MPLS and IPv6 extension headers, outputs of formats 1 and 2."""
    def tagged(fmt, body):
        return struct.pack(">II", fmt, len(body)) + body

    def opaque(b):
        return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)

    def raw(proto, frame_length, header):
        return tagged(1, struct.pack(">III", proto, frame_length, 4) + opaque(header))

    ipv4 = (bytes([0x46, 0x28]) + struct.pack(">HHHBBH", 80, 1, 0, 64, 6, 0)
            + bytes([10, 0, 0, 1, 10, 0, 0, 2]) + b"\1" * 4
            + struct.pack(">HHIIBBHHH", 1234, 80, 1, 2, 0x50, 0x12, 0, 0, 0))
    ipv6 = (struct.pack(">IHBB", 0x6B812345, 48, 0, 60) + b"\x20\x01\x0d\xb8" + b"\0" * 11
            + b"\1" + b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\2"
            + bytes([44, 0]) + b"\0" * 6 + bytes([17, 0, 0, 0, 0, 0, 0, 0])
            + struct.pack(">HHHH", 5353, 53, 8, 0))
    mpls = (b"\2" * 12 + struct.pack(">H", 0x8847) + struct.pack(">II", 1000 << 12 | 64,
                                                                   2000 << 12 | 0x100 | 64) + ipv4)
    tagged_frame = b"\2" * 12 + struct.pack(">HHHHH", 0x88A8, 300, 0x8100, 7, 0x0800) + ipv4
    switch = tagged(1001, struct.pack(">IIII", 10, 0, 20, 0))
    router = tagged(1002, struct.pack(">IIII", 1, 0xC0000201, 24, 16))
    gateway = tagged(1003, struct.pack(">IIIIIIIIIIIIIII", 1, 0xC0000202, 65000, 64512, 64513, 2,
                                       2, 2, 100, 200, 1, 1, 300, 0, 100))
    ipv4_data = tagged(3, struct.pack(">IIIIIIII", 1400, 6, 0x0A000001, 0x0A000002, 22, 5000, 16, 8))
    ethernet = tagged(2, struct.pack(">IIIIII", 1418, 0x02000000, 0x00AA0000, 0x02000000,
                                     0x00BB0000, 0x0800))

    def flow(seq, output, records):
        body = struct.pack(">IIIIIIII", seq, 5, 100, 1000 * seq, 0, 1, output, len(records))
        return tagged(1, body + b"".join(records))

    def expanded(seq, records):
        body = struct.pack(">IIIIIIIIIII", seq, 0, 1 << 24 | 5, 100, 1000, 2, 0, 1 << 24 | 5, 1,
                           259, len(records))
        return tagged(3, body + b"".join(records))

    counters = tagged(2, struct.pack(">III", 1, 5, 2) + tagged(1, struct.pack(">II", 5, 6) + b"\0" * 80)
                      + tagged(2, b"\0" * 52))

    def datagram(agent, seq, samples):
        kind = 1 if len(agent) == 4 else 2
        return (struct.pack(">II", 5, kind) + agent + struct.pack(">IIII", 1, seq, 1000 * seq, len(samples))
                + b"".join(samples))

    v4_agent = bytes([192, 0, 2, 20])
    v6_agent = b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x20"
    messages = [
        datagram(v4_agent, 1, [flow(1, 2, [switch, router, gateway, raw(1, 1518, tagged_frame)]),
                               counters, flow(2, 1 << 30 | 259, [raw(11, 120, ipv4)])]),
        datagram(v6_agent, 2, [expanded(3, [raw(12, 90, ipv6), ipv4_data, ethernet]),
                               flow(4, 2 << 30 | 3, [raw(1, 100, mpls)])]),
        datagram(v4_agent, 3, [counters, counters]),
    ]
    return b"".join(struct.pack(">H", len(m)) + m for m in messages)


def main(root: pathlib.Path, out: pathlib.Path) -> None:
    (out / "decoder").mkdir(parents=True, exist_ok=True)
    (out / "settings").mkdir(parents=True, exist_ok=True)
    (out / "processor").mkdir(parents=True, exist_ok=True)
    (out / "stream").mkdir(parents=True, exist_ok=True)
    for pcap in sorted((root / "testdata" / "captures").glob("*.pcap")):
        grams = list(datagrams(pcap.read_bytes()))
        for start in range(0, len(grams), 4):
            blob = b"".join(struct.pack(">H", len(g)) + g for g in grams[start:start + 4])
            (out / "decoder" / f"{pcap.stem}-{start}").write_bytes(blob)
        for start in range(0, len(grams), 8):
            group = grams[start:start + 8]
            for exporter, order in ((0, group), (1, list(reversed(group)))):
                blob = b"".join(bytes([exporter]) + struct.pack(">H", len(g)) + g for g in order)
                (out / "processor" / f"{pcap.stem}-{start}-{exporter}").write_bytes(blob)
        # The stream fuzzer's form: a byte that seeds the reads' sizes, then the IPFIX messages of
        # a capture one after another, as a TCP connection carries them.
        messages = [g for g in grams if g[:2] == b"\x00\x0a"]
        if messages:
            (out / "stream" / pcap.stem).write_bytes(bytes([len(messages) % 256]) + b"".join(messages))
    (out / "decoder" / "ipfix-shapes").write_bytes(ipfix_seeds())
    (out / "decoder" / "v9-hostile-shapes").write_bytes(v9_seeds())
    (out / "decoder" / "sflow-shapes").write_bytes(sflow_seeds())
    # The same for the processor: data before its template parks, from two exporters.
    hostile = v9_seeds()
    chunks, pos = [], 0
    while pos < len(hostile):
        length = struct.unpack_from(">H", hostile, pos)[0]
        chunks.append(hostile[pos + 2:pos + 2 + length])
        pos += 2 + length
    for exporter in (0, 1):
        blob = b"".join(bytes([exporter]) + struct.pack(">H", len(c)) + c for c in chunks)
        (out / "processor" / f"v9-hostile-shapes-{exporter}").write_bytes(blob)
    (out / "settings" / "sample").write_bytes((root / "config.sample.ini").read_bytes())


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
