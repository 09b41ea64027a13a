#!/usr/bin/env python3
"""Compares the audio data of WAV files, not their headers.

    wav_data.py A.wav B.wav      exit 0 when the samples are the same bit for bit

Writers differ in the chunks around the samples (libsndfile adds a PEAK
chunk and the extensible format for floats); the format's channels, rate
and sample size, and the data chunk itself, must agree.
"""
import struct
import sys


def chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    at, out = 12, {}
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if cid == b"data" and size == 0xFFFFFFFF:  # RF64: the size is in ds64
            size = struct.unpack("<Q", out[b"ds64"][8:16])[0]
        out.setdefault(cid, data[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    return out


def layout(fmt):
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE:  # extensible: the real tag leads the sub-format
        tag = struct.unpack("<H", fmt[24:26])[0]
    return tag, channels, rate, align, bits


def main(a, b):
    ca, cb = chunks(a), chunks(b)
    la, lb = layout(ca[b"fmt "]), layout(cb[b"fmt "])
    if la != lb:
        print(f"{a} and {b}: formats differ (tag, channels, rate, frame bytes, bits): {la} against {lb}")
        return 1
    da, db = ca[b"data"], cb[b"data"]
    if da == db:
        return 0
    align, channels = la[3], la[1]
    n = min(len(da), len(db))
    first = next((i for i in range(n) if da[i] != db[i]), n)
    frame = first // align
    differing = sum(1 for k in range(0, n - n % align, align) if da[k:k + align] != db[k:k + align])
    print(f"{a} and {b}: {len(da) // align} and {len(db) // align} frames; first difference at frame {frame} "
          f"(channel {(first % align) // (align // channels)}); {differing} frames differ")
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
