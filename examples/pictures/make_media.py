#!/usr/bin/env python3
"""Makes the pictures and the sound of the picture-decision example (standard library only,
JPEG through ImageMagick's convert). Run it in this folder; the files are committed, so this
is only needed to change them."""
import math
import struct
import subprocess
import zlib

W, H = 240, 180


def canvas(colour):
    return [[colour] * W for _ in range(H)]


def rect(img, x0, y0, x1, y1, c):
    for y in range(max(0, y0), min(H, y1)):
        for x in range(max(0, x0), min(W, x1)):
            img[y][x] = c


def disc(img, cx, cy, r, c):
    for y in range(max(0, cy - r), min(H, cy + r + 1)):
        for x in range(max(0, cx - r), min(W, cx + r + 1)):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                img[y][x] = c


def triangle(img, apex, left, right, c):
    (ax, ay), (lx, ly), (rx, ry) = apex, left, right
    for y in range(ay, ly + 1):
        t = (y - ay) / max(1, ly - ay)
        x0 = int(ax + (lx - ax) * t)
        x1 = int(ax + (rx - ax) * t)
        rect(img, x0, y, x1 + 1, y + 1, c)


def write_bmp(path, img):
    stride = (W * 3 + 3) // 4 * 4
    rows = b""
    for y in range(H - 1, -1, -1):
        row = b"".join(bytes((c & 0xFF, (c >> 8) & 0xFF, c >> 16)) for c in img[y])
        rows += row + b"\0" * (stride - W * 3)
    header = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + 40 + len(rows), 0, 0, 54) + header + rows)


def write_png(path, img):
    raw = b"".join(b"\0" + b"".join(bytes((c >> 16, (c >> 8) & 0xFF, c & 0xFF)) for c in row) for row in img)

    def chunk(code, data):
        return struct.pack(">I", len(data)) + code + data + struct.pack(">I", zlib.crc32(code + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_ppm(path, img):
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (W, H))
        for row in img:
            f.write(b"".join(bytes((c >> 16, (c >> 8) & 0xFF, c & 0xFF)) for c in row))


# A house: walls, a roof, a door and a window, on sky blue.
house = canvas(0x87CEEB)
rect(house, 0, 150, W, H, 0x3C8C3C)
rect(house, 60, 80, 180, 150, 0xD2B48C)
triangle(house, (120, 30), (50, 80), (190, 80), 0xA0282D)
rect(house, 105, 110, 135, 150, 0x5A3A1E)
rect(house, 145, 95, 170, 120, 0xFFFFFF)
write_bmp("house.bmp", house)

# A tree on white (a JPEG).
tree = canvas(0xFFFFFF)
rect(tree, 110, 100, 130, 170, 0x6B4423)
disc(tree, 120, 75, 55, 0x2E8B2E)
write_ppm("tree.ppm", tree)
subprocess.run(["convert", "tree.ppm", "-quality", "92", "tree.jpg"], check=True)

# A lamp on magenta: drawn with the colour key, the magenta stays transparent.
lamp = canvas(0xFF00FF)
rect(lamp, 112, 60, 128, 160, 0x404040)
rect(lamp, 80, 150, 160, 165, 0x404040)
triangle(lamp, (120, 15), (75, 65), (165, 65), 0xF0C020)
write_bmp("lamp.bmp", lamp)

# A flower (a PNG), shown stretched into the middle of the screen.
flower = canvas(0xFFFFF0)
rect(flower, 117, 90, 123, 175, 0x2E8B2E)
for k in range(6):
    a = k * math.pi / 3
    disc(flower, int(120 + 35 * math.cos(a)), int(70 + 35 * math.sin(a)), 22, 0xE04080)
disc(flower, 120, 70, 18, 0xFFD700)
write_png("flower.png", flower)

# The warning tone: 500 ms at 44.1 kHz, a rising tone that ends in a click 250 ms in; the
# click is the visual probe point (cue "probe"), so it is heard as the picture appears.
rate, n, probe = 44100, 22050, 11025
samples = []
for i in range(n):
    t = i / rate
    v = 0.0
    if i < probe:
        v = 0.3 * math.sin(2 * math.pi * (400 + 800 * t) * t) * (i / probe)
    elif i < probe + 200:
        v = 0.9 * (1 - (i - probe) / 200)
    samples.append(int(max(-1, min(1, v)) * 32767))
data = struct.pack("<%dh" % n, *samples)
fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
cue = struct.pack("<I", 1) + struct.pack("<II4sIII", 1, probe, b"data", 0, 0, probe)
labl = struct.pack("<I", 1) + b"probe\0"
adtl = b"adtl" + b"labl" + struct.pack("<I", len(labl)) + labl
chunks = (b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data +
          b"cue " + struct.pack("<I", len(cue)) + cue + b"LIST" + struct.pack("<I", len(adtl)) + adtl)
with open("tone.wav", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)
