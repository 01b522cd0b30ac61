#!/usr/bin/env python3
"""Checks zelethgrab against a separate zelethcamsim on 127.0.0.1: found through --server HOST:PORT
and through the discovery setting, frames counted with their rate, MB/s and lost packets; and the
simulated camera of its own process, whose dropped packets must equal the lost ones (exit code 0).
Usage: zelethgrab_check.py ZELETHGRAB ZELETHCAMSIM"""
import os
import re
import subprocess
import sys

failures = []
RESULT = re.compile(r'frames (\d+) in [\d.]+ s: [\d.]+ frames/s, [\d.]+ MB/s, lost/total (\d+)/(\d+) packets')


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL: ' + what, file=sys.stderr)


def grab(program, *args, env=None):
    run = subprocess.run([program, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60, env=env)
    match = RESULT.search(run.stdout)
    check(match is not None, 'no result line from %s: %r %r' % (args, run.stdout, run.stderr))
    return run, match


def main():
    grabber, camsim = sys.argv[1], sys.argv[2]
    server = subprocess.Popen([camsim, '--fps', '500', '--size', '320x240'], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        found = re.search(r'discovery=(127\.0\.0\.1:\d+)', line)
        check(found is not None, 'zelethcamsim line %r' % line)
        if found:
            endpoint = found.group(1)
            run, match = grab(grabber, '--server', endpoint, '--frames', '30')
            check(run.returncode == 0, '--server exit code %d' % run.returncode)
            if match:
                # 320 x 240 bytes, the server's format, in 1472-byte packets: 53 per image.
                check(match.group(1) == '30' and match.group(3) == str(30 * 53), 'counts %s' % (match.groups(),))
            env = dict(os.environ, ZELBART_ETH_DISCOVERY='bind=127.0.0.1;target=' + endpoint)
            run, match = grab(grabber, '--frames', '10', '--size', '160x120', env=env)
            check(run.returncode == 0, 'discovery setting exit code %d' % run.returncode)
            if match:
                check(match.group(1) == '10', 'frames %s' % match.group(1))
            bad = subprocess.run([grabber, '--server', endpoint, '--drop', '0.1'], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60)
            check(bad.returncode == 2, 'fault option with --server: %d' % bad.returncode)
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    for option in ('127.0.0.1', 'host:1', '127.0.0.1:0'):
        bad = subprocess.run([grabber, '--server', option], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60)
        check(bad.returncode == 2 and 'bad --server' in bad.stderr, 'bad --server %s: %d' % (option, bad.returncode))

    run, match = grab(grabber, '--frames', '40', '--drop', '0.01', '--late', '1', '--duplicate', '0.01')
    check(run.returncode == 0, 'own camera: lost packets differ from the dropped ones (%d) %r' % (run.returncode, run.stdout))
    if match:
        check(int(match.group(2)) > 0, 'no packet lost at 1 %%: %r' % run.stdout)
    sys.exit(1 if failures else 0)


main()
