#!/usr/bin/env python3
"""Writes fuzzing seeds: each capture's datagrams joined with 2-byte length prefixes (the
decoder fuzzer's input form), and the sample settings file."""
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


def main(root: pathlib.Path, out: pathlib.Path) -> None:
    (out / "decoder").mkdir(parents=True, exist_ok=True)
    (out / "settings").mkdir(parents=True, exist_ok=True)
    for pcap in sorted((root / "testdata" / "captures").glob("*.pcap")):
        grams = list(datagrams(pcap.read_bytes()))
        for start in range(0, len(grams), 4):
            blob = b"".join(struct.pack(">H", len(g)) + g for g in grams[start:start + 4])
            (out / "decoder" / f"{pcap.stem}-{start}").write_bytes(blob)
    (out / "settings" / "sample").write_bytes((root / "config.sample.ini").read_bytes())


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
