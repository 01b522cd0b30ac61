#!/usr/bin/env python3
"""Independent checker of a camera memory file-system image.

Reads the image byte by byte, without the C++ code, and checks:
- every header: magic 4D 46, check 1, check 2, field widths; the empty-chain marker 4D 46 80 13
  only at the start;
- link width L > 0: link = next header + 1 (0 ends the chain), records in ascending address order
  and disjoint, all inside the memory;
- L = 0 (directories, serialised buffers): records contiguous, the chain ends exactly at the end;
- directories (data that begin with a header) recursively, with start 0 and L 0;
- --root: "FW" fixed at 12 with an 11-byte header after the record header 00 0B 00 00 at 8, its data
  the boot image's load records ending with the final record; "OLD" data at 8064..8191; "SIZE" 2
  bytes, little-endian, the memory size (low 16 bits);
- --before IMAGE: the FX2 RAM image built from the load records is the same in both images;
- --damaged: the image must be rejected; --manifest FILE: one image and its options per line.

Exit 0 when all holds; otherwise the findings on stderr and exit 1.
"""
import argparse
import sys


class Bad(Exception):
    pass


def parse_header(mem, at, link_width):
    """(kind, fields): kind 'marker' or 'file'; raises Bad for an invalid header."""
    if at + 4 > len(mem):
        raise Bad(f"header at {at}: fewer than 4 bytes")
    if mem[at] != 0x4D or mem[at + 1] != 0x46:
        raise Bad(f"header at {at}: no magic")
    b2 = mem[at + 2]
    if mem[at + 3] != (0x4D + 0x46 + b2) & 0xFF:
        raise Bad(f"header at {at}: check 1")
    w, n, fixed = b2 & 3, (b2 >> 2) & 31, bool(b2 & 0x80)
    if w == 0 and n == 0 and fixed:
        return 'marker', None
    length = link_width + n + w + 5
    if at + length > len(mem):
        raise Bad(f"header at {at}: runs past the memory")
    if mem[at + length - 1] != sum(mem[at:at + length - 1]) & 0xFF:
        raise Bad(f"header at {at}: check 2")
    p = at + 4
    link = int.from_bytes(mem[p:p + link_width], 'little')
    p += link_width
    size = int.from_bytes(mem[p:p + w], 'little')
    p += w
    name = bytes(mem[p:p + n]).decode('latin-1')
    expected_w = 0 if size == 0 else 1 if size <= 0xFF else 2 if size <= 0xFFFF else 3
    if w != expected_w:
        raise Bad(f"header at {at} ({name}): size width {w} for size {size}")
    if not name:
        raise Bad(f"header at {at}: nameless")
    if '/' in name:
        raise Bad(f"header at {at}: '/' in name {name!r}")
    return 'file', dict(address=at, header=length, size=size, link=link, fixed=fixed, name=name,
                        data=at + length)


def walk(mem, start, link_width, where):
    """The files of the chain in order."""
    files = []
    at = start
    end_prev = start
    while True:
        kind, f = parse_header(mem, at, link_width)
        if kind == 'marker':
            if at != start or files:
                raise Bad(f"{where}: empty-chain marker at {at}")
            if link_width == 0 and len(mem) != 4:
                raise Bad(f"{where}: marker buffer of {len(mem)} bytes")
            return files
        end = f['data'] + f['size']
        if end > len(mem):
            raise Bad(f"{where}: {f['name']} ends at {end}, beyond {len(mem)}")
        if at < end_prev:
            raise Bad(f"{where}: {f['name']} at {at} overlaps or precedes the record before")
        if any(g['name'] == f['name'] for g in files):
            raise Bad(f"{where}: {f['name']} twice")
        files.append(f)
        end_prev = end
        if link_width == 0:
            if end == len(mem):
                return files
            at = end
        else:
            if f['link'] == 0:
                return files
            nxt = f['link'] - 1
            if nxt < end:
                raise Bad(f"{where}: link of {f['name']} to {nxt} is not above its end {end}")
            at = nxt


def is_file_system(data):
    return len(data) >= 4 and data[0] == 0x4D and data[1] == 0x46 and data[3] == (0x4D + 0x46 + data[2]) & 0xFF


def check_tree(mem, start, link_width, where):
    count = 0
    for f in walk(mem, start, link_width, where):
        count += 1
        data = mem[f['data']:f['data'] + f['size']]
        if is_file_system(data):
            count += check_tree(bytes(data), 0, 0, where + '/' + f['name'])
    return count


def load_ram(mem):
    """FX2 RAM bytes by address from the C2 image's load records; None without a final record."""
    ram = {}
    at = 8
    while at + 4 <= len(mem):
        length = mem[at] << 8 | mem[at + 1]
        address = mem[at + 2] << 8 | mem[at + 3]
        if length == 0x8001:
            return ram
        for i in range(length):
            if at + 4 + i < len(mem):
                ram[address + i] = mem[at + 4 + i]
        at += 4 + length
    return None


def check_root(mem, files):
    by_name = {f['name']: f for f in files}
    fw = by_name.get('FW')
    if fw:
        if fw['address'] != 12 or fw['header'] != 11 or not fw['fixed']:
            raise Bad(f"FW at {fw['address']}, header {fw['header']}, fixed {fw['fixed']}")
        if mem[0] != 0xC2 or bytes(mem[8:12]) != b'\x00\x0b\x00\x00':
            raise Bad("boot header or the record header at 8 is wrong")
        end = fw['data'] + fw['size']
        if bytes(mem[end - 5:end]) != b'\x80\x01\xe6\x00\x00':
            raise Bad("FW does not end with the final load record")
        # The records from 23 on end exactly with FW's data.
        at = fw['data']
        while True:
            length = mem[at] << 8 | mem[at + 1]
            if length == 0x8001:
                break
            at += 4 + length
            if at + 4 > end:
                raise Bad("FW's load records run past its data")
        if at != end - 5:
            raise Bad("FW's final record is not its last bytes")
    old = by_name.get('OLD')
    if old and (old['data'] != 8064 or old['size'] != 128 or not old['fixed']):
        raise Bad(f"OLD data at {old['data']}, {old['size']} bytes")
    size = by_name.get('SIZE')
    if size:
        if size['size'] != 2:
            raise Bad(f"SIZE has {size['size']} bytes")
        value = mem[size['data']] | mem[size['data'] + 1] << 8
        if value != len(mem) & 0xFFFF:
            raise Bad(f"SIZE holds {value}, the memory has {len(mem)} bytes")


def check_one(args):
    """None when the image holds, else the finding."""
    with open(args.image, 'rb') as fh:
        mem = fh.read()
    try:
        files = walk(mem, args.start, args.link, 'root')
        count = check_tree(mem, args.start, args.link, 'root')
        if args.root:
            check_root(mem, files)
        if args.before:
            with open(args.before, 'rb') as fh:
                before = fh.read()
            ram_before, ram_after = load_ram(before), load_ram(mem)
            if ram_before is None or ram_after != ram_before:
                raise Bad("FX2 RAM image differs after conversion")
    except Bad as e:
        return str(e)
    print(f"check_memfs: {args.image}: ok, {count} files")
    return None


def parser():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('image', nargs='?')
    ap.add_argument('--start', type=int, default=0)
    ap.add_argument('--link', type=int, default=0)
    ap.add_argument('--root', action='store_true', help='camera root: check the system files')
    ap.add_argument('--before', help='the image before conversion: same FX2 RAM image')
    ap.add_argument('--damaged', action='store_true', help='the image must be rejected')
    ap.add_argument('--manifest', help='a file of lines "IMAGE [options]", each checked as on the command line')
    return ap


def main():
    ap = parser()
    args = ap.parse_args()
    jobs = []
    if args.manifest:
        with open(args.manifest) as fh:
            jobs = [ap.parse_args(line.split()) for line in fh if line.strip()]
    elif args.image:
        jobs = [args]
    else:
        ap.error('an image or --manifest is needed')
    failed = 0
    for job in jobs:
        finding = check_one(job)
        if job.damaged:
            if finding is None:
                print(f"check_memfs: {job.image}: damaged image accepted", file=sys.stderr)
                failed += 1
            else:
                print(f"check_memfs: {job.image}: rejected as expected: {finding}")
        elif finding is not None:
            print(f"check_memfs: {job.image}: {finding}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
