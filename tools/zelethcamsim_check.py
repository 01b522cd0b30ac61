#!/usr/bin/env python3
"""Checks the zelethcamsim program from outside: the line it prints, discovery and the greeting on
the ports it names, a fault switch (the stall of the first image), and that it ends with exit code
0 on SIGTERM, on SIGINT (even when started with SIGINT ignored) and when its input closes, and with 2
on a bad option; with --image pattern, every byte of an image as the pattern names it.
Usage: zelethcamsim_check.py PROGRAM"""
import re
import signal
import socket
import struct
import subprocess
import sys

MAGIC = 0xFF6C655A
CMD_UDP_PING = 0x40000065
CMD_REPLY_UDP_PING = 0x00000065
CMD_NOTIFY_VERSION = 0x20000000
CMD_NOTIFY_ERROR = 0x20000002
CMD_START = 0x400000C9
CMD_REPLY_START = 0x000000C9
CMD_GET_IMAGE = 0x40000258
CMD_GET_PROPERTY_LIST = 0x0000012C
CMD_NOTIFY_PROPERTY_ATTRIB = 0x2000012D
PROPID_GRAB_FRAMERATE_ESTIMATED_F = 0x3004
PROPID_GRAB_SENSOR_ENABLE_1_B = 0x3091
A_VALUE = 0x10000
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL: ' + what, file=sys.stderr)


def start(program, *args, ignore_interrupt=False):
    # A shell starts background jobs with SIGINT ignored: the server still ends on it.
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_interrupt else None
    server = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, preexec_fn=ignore)
    line = server.stdout.readline()
    match = re.fullmatch(r'discovery=(127\.0\.0\.1):(\d+) control=127\.0\.0\.1:(\d+) image=127\.0\.0\.1:(\d+)'
                         r' size=(\d+)x(\d+) fps=(\S+)\n', line)
    check(match is not None, 'first line %r' % line)
    return server, match


def recv_exact(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def frame(code, tan, payload=b''):
    return struct.pack('<4I', MAGIC, code, tan, len(payload)) + payload


def receive(sock):
    magic, code, tan, length = struct.unpack('<4I', recv_exact(sock, 16))
    return code, tan, recv_exact(sock, length)


def answer(sock, tan):
    """The frame under the tan, skipping the server's own (pings and notifications)."""
    while True:
        code, got, payload = receive(sock)
        if got == tan:
            return code, payload


def ended(server, how):
    try:
        code = server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
        check(False, 'no end after ' + how)
        return
    check(code == 0, 'exit code %d after %s' % (code, how))
    check('image(s) sent' in server.stderr.read(), 'no summary after ' + how)


def main():
    program = sys.argv[1]

    # One port and two: the estimate counts the images of all ports; each port of several has its
    # enable setting.
    for ports in (1, 2):
        server, match = start(program, '--size', '640x480', '--fps', '25', '--ports', str(ports))
        if match:
            check(match.group(5, 6, 7) == ('640', '480', '25'), 'size and rate %s' % (match.group(5, 6, 7),))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.settimeout(5)
                udp.bind(('127.0.0.1', 0))
                udp.sendto(struct.pack('<4I', MAGIC, CMD_UDP_PING, 7, 0), ('127.0.0.1', int(match.group(2))))
                reply = udp.recv(2048)
                magic, code, tan, length = struct.unpack('<4I', reply[:16])
                check((magic, code, tan) == (MAGIC, CMD_REPLY_UDP_PING, 7), 'discovery reply header')
                check(length >= 84 and reply[16 + 6] & 1 == 0, 'discovery reply payload (free camera)')
                check(struct.unpack('<2H', reply[24:28]) == (0x7A3E, 0x5001), 'discovery reply ids')
            with socket.create_connection(('127.0.0.1', int(match.group(3))), timeout=5) as tcp:
                magic, code, tan, length = struct.unpack('<4I', recv_exact(tcp, 16))
                check((magic, code, tan) == (MAGIC, CMD_NOTIFY_VERSION, 0x80000001), 'greeting')
                recv_exact(tcp, length)
                # The grabber's estimate of the frame rate is the rate the server paces its images at.
                tcp.sendall(frame(CMD_NOTIFY_VERSION, 1, struct.pack('<I', 0x00020007)))
                tcp.sendall(frame(CMD_GET_PROPERTY_LIST, 2))
                estimate = None
                enables = set()
                while True:
                    code, tan, payload = receive(tcp)
                    if tan == 2:
                        break
                    if code == CMD_NOTIFY_PROPERTY_ATTRIB and len(payload) >= 20:
                        pid, _, _, attrib = struct.unpack('<4I', payload[:16])
                        if pid == PROPID_GRAB_FRAMERATE_ESTIMATED_F and attrib == A_VALUE:
                            estimate = struct.unpack('<f', payload[16:20])[0]
                        if PROPID_GRAB_SENSOR_ENABLE_1_B <= pid <= PROPID_GRAB_SENSOR_ENABLE_1_B + 3:
                            enables.add(pid - PROPID_GRAB_SENSOR_ENABLE_1_B + 1)
                check(estimate == 25.0 * ports, 'estimated frame rate %r of %d port(s)' % (estimate, ports))
                check(enables == set(range(1, ports + 1)), 'port enables %r of %d port(s)' % (enables, ports))
        server.stdin.close()
        ended(server, 'the input closed')

    # --stall: the first image requested is answered with the stall; the other switches are taken.
    server, match = start(program, '--stall', '100', '--loss', '0.5', '--duplicate', '0.1', '--reorder',
                          '--reply-delay', '5', '--seed', '3')
    if match:
        with socket.create_connection(('127.0.0.1', int(match.group(3))), timeout=5) as tcp:
            receive(tcp)
            tcp.sendall(frame(CMD_NOTIFY_VERSION, 1, struct.pack('<I', 0x00020007)))
            tcp.sendall(frame(CMD_START, 2, struct.pack('<2I', 0, 1472)))
            code, _ = answer(tcp, 2)
            check(code == CMD_REPLY_START, 'start answered with 0x%x' % code)
            tcp.sendall(frame(CMD_GET_IMAGE, 3, struct.pack('<2I2H', 0, 5000, 9, 0)))
            while True:
                code, tan, payload = receive(tcp)
                if code == CMD_NOTIFY_ERROR:
                    break
            check(struct.unpack('<2I', payload[:8]) == (100, 3), 'stall %r' % (payload[:8],))
    server.stdin.close()
    ended(server, 'the stall check')

    # --image pattern: every byte of an image names its frame and offset; the datagram's first 4
    # bytes are its packet id, and the reply's word restores them.
    server, match = start(program, '--image', 'pattern', '--size', '64x8')
    if match:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, \
                socket.create_connection(('127.0.0.1', int(match.group(3))), timeout=5) as tcp:
            udp.settimeout(5)
            udp.bind(('127.0.0.1', 0))
            receive(tcp)
            tcp.sendall(frame(CMD_NOTIFY_VERSION, 1, struct.pack('<I', 0x00020007)))
            tcp.sendall(frame(CMD_START, 2, struct.pack('<2I', 0, 1472)))
            code, _ = answer(tcp, 2)
            check(code == CMD_REPLY_START, 'start answered with 0x%x' % code)
            tcp.sendall(frame(CMD_GET_IMAGE, 3, struct.pack('<2I2H', 77, 512, udp.getsockname()[1], 0)))
            code, reply = answer(tcp, 3)
            datagram = udp.recv(2048)
            check(code == 0x258 and len(reply) == 36, 'image reply 0x%x of %d bytes' % (code, len(reply)))
            check(len(datagram) == 512 and struct.unpack('<I', datagram[:4])[0] == 77,
                  'datagram of %d bytes' % len(datagram))
            if len(reply) == 36 and len(datagram) == 512:
                f = struct.unpack('<I', reply[16:20])[0]
                image = reply[32:36] + datagram[4:]
                expected = b''.join(struct.pack('<I', (f & 0xFF) << 24 | i) for i in range(128))
                check(image == expected, 'pattern bytes of frame %d' % f)
    server.stdin.close()
    ended(server, 'the pattern check')

    for sig in (signal.SIGTERM, signal.SIGINT):
        server, _ = start(program, ignore_interrupt=sig == signal.SIGINT)
        server.send_signal(sig)
        ended(server, signal.Signals(sig).name)
        server.stdin.close()

    bad = subprocess.run([program, '--size', '3x0'], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    check(bad.returncode == 2 and 'bad --size' in bad.stderr, 'bad option: %d %r' % (bad.returncode, bad.stderr))
    for option, value in (('--image', 'noise'), ('--loss', '1.5'), ('--stall', '99'), ('--ports', '5'), ('--reply-delay', '-1')):
        bad = subprocess.run([program, option, value], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        check(bad.returncode == 2 and 'bad value for ' + option in bad.stderr,
              'bad %s %s: %d %r' % (option, value, bad.returncode, bad.stderr))
    # A pace that would never finish an image is refused by name.
    for value in ('1e-9', '0.5'):
        bad = subprocess.run([program, '--pace', value], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        check(bad.returncode == 2 and 'bad --pace' in bad.stderr, 'bad --pace %s: %d %r' % (value, bad.returncode, bad.stderr))
    sys.exit(1 if failures else 0)


main()
