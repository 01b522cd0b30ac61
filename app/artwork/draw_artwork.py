#!/usr/bin/env python3
"""Draws the application's artwork (PNG, RGBA) into this folder. Run once after a change."""
import math
import struct
import zlib

GREY = (230, 230, 230, 255)


def write_png(name, w, h, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(name, "wb") as f:
        f.write(png)


def led(on):
    def pixel(x, y):
        d = math.hypot(x - 11.5, y - 11.5)
        if d > 11:
            return GREY
        if d > 10:
            return (60, 60, 90, 255)
        glow = 1.0 - d / 10.0
        return (int(40 + 160 * glow), int(90 + 150 * glow), 255, 255) if on else (
            int(40 + 40 * glow), int(50 + 40 * glow), int(110 + 40 * glow), 255)
    return pixel


def logo(background):
    # A blue lens ring with a "Z" across it.
    def pixel(x, y):
        w, h = 100, 136
        cx, cy = w / 2 - 0.5, h / 2 - 0.5
        d = math.hypot(x - cx, y - cy)
        if 34 <= d <= 46:
            return (30, 70, 170, 255)
        if 12 < d < 34:
            u, v = (x - cx) / 22.0, (y - cy) / 22.0
            if abs(v + 0.8) < 0.18 and abs(u) < 0.9 or abs(v - 0.8) < 0.18 and abs(u) < 0.9 \
                    or abs(u + v) < 0.25 and abs(u) < 0.9:
                return (20, 40, 120, 255)
            return (150, 190, 240, 255)
        if d <= 12:
            return (20, 40, 120, 255)
        return background
    return pixel


def cross(x, y):
    return (200, 30, 30, 255) if (abs(x - y) < 1.5 or abs(x + y - 15) < 1.5) and 2 <= x <= 13 else (0, 0, 0, 0)


def folder(x, y):
    if 4 <= y <= 13 and 1 <= x <= 14:
        return (90, 70, 10, 255) if y in (4, 13) or x in (1, 14) else (240, 200, 80, 255)
    if 2 <= y < 4 and 1 <= x <= 6:
        return (90, 70, 10, 255)
    return (0, 0, 0, 0)


write_png("blue_led_on_greyback.png", 24, 24, led(True))
write_png("blue_led_off_greyback.png", 24, 24, led(False))
write_png("logo.png", 100, 136, logo((255, 255, 255, 255)))
write_png("logo_greyback.png", 100, 136, logo(GREY))
write_png("delete_x_16.png", 16, 16, cross)
write_png("folder_open_16.png", 16, 16, folder)
