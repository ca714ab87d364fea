"""Media files for the integration's views: a WAV tone and a small PNG, made from scratch."""

import math
import struct
import wave
import zlib


def wav(path, seconds=3, rate=8000):
    """A mono 16-bit tone, large enough for a few dozen distinct seek positions."""
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"".join(
            struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
            for i in range(seconds * rate)))


def png(path, width=4, height=4):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes((x * 60, y * 60, 200)) for x in range(width)) for y in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))


def write_samples(media_dir):
    """track.wav and cover.png in `media_dir`, which must exist."""
    wav(media_dir / "track.wav")
    png(media_dir / "cover.png")
