#!/usr/bin/env python3
"""Wraps a PNG picture into an icon file (one image, stored as PNG, as icon files allow)."""
import struct
import sys

png_path, ico_path = sys.argv[1], sys.argv[2]
png = open(png_path, "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(f"{png_path}: not a PNG file")
width, height = struct.unpack(">II", png[16:24])
if width > 256 or height > 256:
    sys.exit(f"{png_path}: {width}x{height} is larger than an icon's 256x256")
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(ico_path, "wb") as out:
    out.write(header + entry + png)
