#!/usr/bin/env python3
"""Says whether a PNG picture shows the tests' eight colour bars (white, yellow, cyan, green,
magenta, red, blue, grey, left to right) in one row, at any place and scale: a remote screen
that went through JPEG and a viewer window's scaling still shows them.

    bars.py PICTURE.png   exit 0 when a row shows them, 1 when none does, 2 for a bad file
    bars.py --like SCREEN.png PICTURE.png
                          exit 0 when the picture is the screen's, as JPEG gives it back: the same
                          size, and on average within a few levels per channel
"""
import struct
import sys
import zlib

BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (128, 128, 128)]
TOLERANCE = 48   # per channel: JPEG's colour loss stays well inside it
SHORTEST_RUN = 4  # a bar narrower than this is an edge's blur, not a bar


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("only 8-bit RGB or RGBA pictures without interlacing")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def bar_of(pixel):
    for index, colour in enumerate(BARS):
        if all(abs(p - c) <= TOLERANCE for p, c in zip(pixel, colour)):
            return index
    return None


def row_shows_bars(row, width, channels):
    runs = []  # [bar, length], short runs dropped
    for x in range(width):
        bar = bar_of(row[x * channels:x * channels + 3])
        if runs and runs[-1][0] == bar:
            runs[-1][1] += 1
        else:
            runs.append([bar, 1])
    bars = [bar for bar, length in runs if length >= SHORTEST_RUN]
    sequence = list(range(len(BARS)))
    return any(bars[i:i + len(BARS)] == sequence for i in range(len(bars)))


MOST_MEAN_DIFFERENCE = 6  # per channel, over the whole picture


def like(screen_path, picture_path):
    (sw, sh, sc, screen), (pw, ph, pc, picture) = read_png(screen_path), read_png(picture_path)
    if (sw, sh) != (pw, ph):
        print(f"{picture_path}: {pw}x{ph}, the screen is {sw}x{sh}")
        return 1
    total = 0
    for srow, prow in zip(screen, picture):
        for x in range(sw):
            total += sum(abs(a - b) for a, b in zip(srow[x * sc:x * sc + 3], prow[x * pc:x * pc + 3]))
    mean = total / (sw * sh * 3)
    verdict = "the screen's picture" if mean <= MOST_MEAN_DIFFERENCE else "not the screen's picture"
    print(f"{picture_path}: {pw}x{ph}, {mean:.2f} levels from {screen_path} on average: {verdict}")
    return 0 if mean <= MOST_MEAN_DIFFERENCE else 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--like":
        try:
            return like(sys.argv[2], sys.argv[3])
        except (OSError, ValueError, zlib.error, TypeError, struct.error) as e:
            print(f"{e}", file=sys.stderr)
            return 2
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        width, height, channels, rows = read_png(sys.argv[1])
    except (OSError, ValueError, zlib.error, TypeError, struct.error) as e:
        print(f"{sys.argv[1]}: {e}", file=sys.stderr)
        return 2
    for y in range(0, height, max(1, height // 40)):
        if row_shows_bars(rows[y], width, channels):
            print(f"{sys.argv[1]}: {width}x{height}, the colour bars in row {y}")
            return 0
    print(f"{sys.argv[1]}: {width}x{height}, no row shows the colour bars")
    return 1


if __name__ == "__main__":
    sys.exit(main())
