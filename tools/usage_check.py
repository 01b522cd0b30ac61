#!/usr/bin/env python3
"""Checks every tool's command line: --help and -h print the usage and the options on standard
output with exit code 0; a wrong argument names what is wrong on standard error with exit code 2;
zelsimdesigns refuses a product id that no simulated camera has and writes nothing.
Usage: usage_check.py TOOLS_FOLDER"""
import os
import re
import subprocess
import sys
import tempfile

TOOLS = ['usblist', 'usbgrab', 'zelethgrab', 'zelethcamsim', 'zelm2png', 'zelsimdesigns']

# tool, arguments, the message on standard error that names the wrong argument
WRONG = [
    ('usblist', ['--sim', 'x'], r'^usblist: --sim x: not a number from 0 to 32$'),
    ('usblist', ['--bogus'], r'^usblist: unknown argument --bogus$'),
    ('usblist', ['--sim'], r'^usblist: --sim needs a number$'),
    ('usblist', ['--sim', '1', '--busy', '2'], r'^usblist: --busy 2 names no camera of --sim 1$'),
    ('usbgrab', [], r'^usbgrab: --sim PID is required$'),
    ('usbgrab', ['--sim', '0x0B12', '--frames', '0'], r'^usbgrab: --frames 0: not a number from 1 to 1000000$'),
    ('usbgrab', ['--sim', '0x0B12', '--fault', 'fire'], r'^usbgrab: --fault fire: neither overflow nor unplug$'),
    ('usbgrab', ['--sim', '0x0B12', '--fault', 'overflow'], r'^usbgrab: --fault applies to cameras with FPGA only$'),
    ('usbgrab', ['--sim', '0x1234'], r'^usbgrab: no simulated camera has the product id 0x1234$'),
    ('zelethgrab', ['--frames', 'x'], r'^zelethgrab: bad value for --frames$'),
    ('zelethgrab', ['--bogus'], r'^zelethgrab: unknown option --bogus$'),
    ('zelethcamsim', ['--bogus'], r'^zelethcamsim: unknown option --bogus$'),
    ('zelethcamsim', ['--ports', '9'], r'^zelethcamsim: bad value for --ports$'),
    ('zelm2png', ['only.avi'], r'^zelm2png: RECORDING.avi and OUTPUT_PREFIX are required$'),
    ('zelsimdesigns', ['FOLDER', '0xFC12,zz'], r'^zelsimdesigns: SimUsbBus: "zz" is no product id$'),
    ('zelsimdesigns', ['FOLDER', '0x1234'], r'^zelsimdesigns: no simulated camera has the product id 0x1234$'),
]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL: ' + what, file=sys.stderr)


def run(folder, tool, args):
    return subprocess.run([os.path.join(folder, tool), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)


def main():
    folder = sys.argv[1]
    for tool in TOOLS:
        for flag in ('--help', '-h'):
            r = run(folder, tool, [flag])
            what = '%s %s' % (tool, flag)
            check(r.returncode == 0, '%s: exit code %d, stderr %r' % (what, r.returncode, r.stderr))
            check(r.stdout.startswith('usage: ' + tool + ' '), '%s: no usage on standard output: %r' % (what, r.stdout))
            check('-h, --help' in r.stdout, '%s: the options are not described: %r' % (what, r.stdout))
            check(r.stderr == '', '%s: writes on standard error: %r' % (what, r.stderr))
    with tempfile.TemporaryDirectory() as designs:
        for tool, args, message in WRONG:
            args = [designs if a == 'FOLDER' else a for a in args]
            r = run(folder, tool, args)
            what = '%s %s' % (tool, ' '.join(args))
            check(r.returncode == 2, '%s: exit code %d, not 2' % (what, r.returncode))
            check(re.search(message, r.stderr, re.M) is not None, '%s: %r does not say %r' % (what, r.stderr, message))
            check(re.search(r'^usage: ' + tool + ' ', r.stderr, re.M) is not None, '%s: no usage: %r' % (what, r.stderr))
            check(r.stdout == '', '%s: writes on standard output: %r' % (what, r.stdout))
        check(os.listdir(designs) == [], 'zelsimdesigns wrote %s for refused products' % os.listdir(designs))
        # a known FPGA camera gets its design files; a camera without FPGA and the empty list none
        r = run(folder, 'zelsimdesigns', [designs, '0x0B12,0xFC12'])
        check(r.returncode == 0, 'zelsimdesigns 0x0B12,0xFC12: exit code %d, %r' % (r.returncode, r.stderr))
        check(any(name.endswith('.bit') for name in os.listdir(designs)), 'zelsimdesigns wrote no design file for 0xFC12')
        # a folder that cannot be written: the reason is named, exit code 1
        missing = os.path.join(designs, 'missing')
        r = run(folder, 'zelsimdesigns', [missing, '0xFC12'])
        check(r.returncode == 1, 'zelsimdesigns into a missing folder: exit code %d, not 1' % r.returncode)
        check(re.search(r'^zelsimdesigns: .*cannot \w+ "' + re.escape(missing) + r'/[^"]+\.bit": No such file or directory$',
                        r.stderr, re.M) is not None,
              'zelsimdesigns into a missing folder does not say why: %r' % r.stderr)
        r = run(folder, 'zelsimdesigns', [designs, ''])
        check(r.returncode == 0, 'zelsimdesigns with an empty list: exit code %d, %r' % (r.returncode, r.stderr))
    if failures:
        sys.exit('%d failure(s)' % len(failures))
    print('tool command lines: all as expected')


main()
