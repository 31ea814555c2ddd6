#!/usr/bin/env python3
"""Writes the demo game's laser sound: a short falling chirp, 16-bit mono PCM at 22.05 kHz."""
import math
import struct
import sys
import wave

RATE = 22050
SECONDS = 0.18


def samples():
    phase = 0.0
    count = int(RATE * SECONDS)
    for i in range(count):
        t = i / count
        frequency = 1800.0 * (1.0 - t) + 220.0 * t
        phase += 2.0 * math.pi * frequency / RATE
        envelope = (1.0 - t) ** 2
        yield int(12000 * envelope * math.copysign(1.0, math.sin(phase)) * 0.6 + 12000 * envelope * 0.4 * math.sin(phase))


def main(path):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", s) for s in samples()))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "laser.wav")
