#!/usr/bin/env python3
"""A minimal RFB 3.8 client that reads a VNC server's updates without drawing them, for the
benchmarks' side-by-side runs against TigerVNC: no authentication, 32-bit true colour, Tight
encoding at TigerVNC's own viewer defaults (JPEG quality 8, compression 2). Each update is
requested as soon as the previous one begins to arrive. Rectangles are skipped by their lengths,
not decoded, so the client costs little beside the server it measures.

As a program it prints one line a second: "<second>s updates <total> bytes <total>" (updates
with at least FRAME_AREA pixels, the optional fourth argument).
As a module: RfbCounter(host, port).run(seconds, on_update) and wait_for_pixel()."""
import socket
import struct
import sys
import time

TIGHT, LAST_RECT, DESKTOP_SIZE, EXT_DESKTOP_SIZE, CURSOR = 7, -224, -223, -308, -239
QUALITY_8, COMPRESS_2 = -32 + 8, -256 + 2


class RfbCounter:
    def __init__(self, host, port, encodings=(TIGHT, QUALITY_8, COMPRESS_2, LAST_RECT, DESKTOP_SIZE)):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.received = 0
        self.requesting = False  # the next update is asked for when one begins
        # The pixels an update must carry to count as a frame: TigerVNC sends the lossless
        # refresh of what stopped changing in small updates of its own, between the frames.
        self.frame_area = 1
        version = self.read(12)
        if not version.startswith(b"RFB 003."):
            raise RuntimeError(f"not an RFB server: {version!r}")
        self.sock.sendall(b"RFB 003.008\n")
        types = self.read(self.read(1)[0])
        if 1 not in types:
            raise RuntimeError(f"the server wants authentication (types {list(types)}); start it with SecurityTypes None")
        self.sock.sendall(b"\x01")
        if struct.unpack(">I", self.read(4))[0] != 0:
            raise RuntimeError("security handshake failed")
        self.sock.sendall(b"\x01")  # shared
        self.width, self.height = struct.unpack(">HH", self.read(4))
        self.read(16)  # the server's pixel format
        self.read(struct.unpack(">I", self.read(4))[0])  # its name
        # 32 bits a pixel, depth 24, little-endian, true colour: red at 16, green at 8, blue at 0.
        self.sock.sendall(struct.pack(">B3xBBBBHHHBBB3x", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.received += len(chunk)
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def request(self, incremental):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))

    def compact_length(self):
        length, shift = 0, 0
        for _ in range(3):
            b = self.read(1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return length

    def skip_tight(self, w, h):
        ctl = self.read(1)[0]
        kind = ctl >> 4
        if kind == 8:  # fill: one pixel of 3 bytes
            self.read(3)
            return
        if kind == 9:  # JPEG
            self.read(self.compact_length())
            return
        if kind & 8:
            raise RuntimeError(f"unknown Tight compression {ctl:#x}")
        row = w * 3
        if kind & 4:
            flt = self.read(1)[0]
            if flt == 1:  # palette
                colours = self.read(1)[0] + 1
                self.read(colours * 3)
                row = (w + 7) // 8 if colours == 2 else w
        size = row * h
        self.read(size if size < 12 else self.compact_length())

    def read_message(self):
        """Reads one server message; True when it was a framebuffer update with at least
        frame_area pixels of pictures in it."""
        kind = self.read(1)[0]
        if kind == 0:
            self.read(1)
            count = struct.unpack(">H", self.read(2))[0]
            if self.requesting:
                self.request(True)
            area = 0
            for _ in range(count):
                x, y, w, h, enc = struct.unpack(">HHHHi", self.read(12))
                if enc in (TIGHT, 0):
                    area += w * h
                if enc == LAST_RECT:
                    break
                if enc == TIGHT:
                    self.skip_tight(w, h)
                elif enc in (DESKTOP_SIZE, EXT_DESKTOP_SIZE):
                    if enc == EXT_DESKTOP_SIZE:
                        screens = self.read(4)[0]
                        self.read(16 * screens)
                    self.width, self.height = w, h
                elif enc == 0:  # raw
                    self.read(w * h * 4)
                else:
                    raise RuntimeError(f"unexpected encoding {enc}")
            # An update without pictures (only pseudo-encodings, or none) shows nothing new; one
            # smaller than frame_area is a piece of a later refresh, not a frame of the scene.
            return area > 0 and area >= self.frame_area
        if kind == 1:  # colour map
            self.read(3)
            self.read(6 * struct.unpack(">H", self.read(2))[0])
        elif kind == 2:  # bell
            pass
        elif kind == 3:  # cut text
            self.read(3)
            self.read(struct.unpack(">I", self.read(4))[0])
        else:
            raise RuntimeError(f"unexpected server message {kind}")
        return False

    def run(self, seconds, on_update=None):
        """Reads updates for `seconds`; on_update(count, received_bytes) after each. A screen at
        rest sends nothing after its first picture and refresh: each read waits at most for the
        rest of the time, so that the run ends on time and not at the socket's 30 s timeout (or
        at the EOF of a server stopped meanwhile)."""
        self.request(False)
        self.requesting = True
        updates = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(0.001, end - time.monotonic()))
            try:
                framed = self.read_message()
            except TimeoutError:
                break
            if framed:
                updates += 1
                if on_update:
                    on_update(updates, self.received)
        return updates


def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = RfbCounter(host, port)
    if len(sys.argv) > 4:
        client.frame_area = int(sys.argv[4])
    start = time.monotonic()
    state = {"second": 1}

    def report(updates, received):
        while time.monotonic() - start >= state["second"]:
            print(f"{state['second']}s updates {updates} bytes {received}", flush=True)
            state["second"] += 1

    client.run(seconds, report)


if __name__ == "__main__":
    main()
