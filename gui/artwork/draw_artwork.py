#!/usr/bin/env python3
"""Draws the device settings widget's 16 x 16 icons (PNG, RGBA) into this folder. Run once after a change."""
import struct
import zlib

CLEAR = (0, 0, 0, 0)
DARK = (40, 40, 60, 255)


def write_png(name, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(16)) for y in range(16))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(name, "wb") as f:
        f.write(png)


def sheet(x, y, x0, y0):
    # A page of 8 x 10 pixels with its top left corner at (x0, y0).
    if x0 <= x <= x0 + 7 and y0 <= y <= y0 + 9:
        return DARK if x in (x0, x0 + 7) or y in (y0, y0 + 9) else (255, 255, 255, 255)
    return None


def copy(x, y):
    return sheet(x, y, 6, 5) or sheet(x, y, 2, 1) or CLEAR


def undo(x, y):
    # A curved arrow pointing left.
    if 5 <= x <= 13 and y in (5, 6) or x in (12, 13) and 5 <= y <= 12 or 6 <= x <= 13 and y in (11, 12):
        return (30, 110, 30, 255)
    if x >= 1 and abs(y - 5.5) <= (5 - x) + 0.5 and x <= 5:
        return (30, 110, 30, 255)
    return CLEAR


def save(x, y):
    # A disk with a label and a shutter.
    if 1 <= x <= 14 and 1 <= y <= 14:
        if 4 <= x <= 11 and 2 <= y <= 6:
            return (255, 255, 255, 255)
        if 5 <= x <= 10 and 10 <= y <= 14:
            return (170, 170, 180, 255)
        return (40, 60, 140, 255)
    return CLEAR


def delete(x, y):
    return (200, 30, 30, 255) if (abs(x - y) < 1.5 or abs(x + y - 15) < 1.5) and 2 <= x <= 13 else CLEAR


def up_folder(x, y):
    if 4 <= y <= 13 and 1 <= x <= 14:
        if 6 <= y <= 11 and x in (7, 8) or y == 7 and 5 <= x <= 10 or y == 6 and 6 <= x <= 9:
            return (30, 110, 30, 255)
        return (90, 70, 10, 255) if y in (4, 13) or x in (1, 14) else (240, 200, 80, 255)
    if 2 <= y < 4 and 1 <= x <= 6:
        return (90, 70, 10, 255)
    return CLEAR


def open_document(x, y):
    page = sheet(x, y, 2, 2)
    if page is not None:
        if page != DARK and y in (5, 7, 9) and 4 <= x <= 7:
            return (120, 120, 140, 255)
        return page
    if y == 8 and 10 <= x <= 14 or abs(y - 8) == 1 and x == 13 or abs(y - 8) == 2 and x == 12:
        return (30, 110, 30, 255)
    return CLEAR


write_png("copy_clipboard_16.png", copy)
write_png("undo_16.png", undo)
write_png("save_16.png", save)
write_png("delete_x_16.png", delete)
write_png("up_folder_16.png", up_folder)
write_png("open_document_16.png", open_document)
