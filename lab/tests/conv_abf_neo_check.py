"""Runs lab_abf_export_files, then reads every ABF file it made with neo's ABF
reader and checks channels, names, units, scales, rate, samples and
annotations against its manifest.

usage: conv_abf_neo_check.py <lab_abf_export_files> <output folder>
"""
import json
import os
import struct
import subprocess
import sys

import numpy as np
from neo.rawio import AxonRawIO


def source_sample(channel, positions):
    return ((positions * 37 + channel * 1009) % 60001 - 30000).astype(np.int16)


def annotations(path):
    with open(path, 'rb') as f:
        data = f.read()
    block, count = struct.unpack_from('<ii', data, 108)
    out, at = [], block * 512
    for _ in range(count):
        (size,) = struct.unpack_from('<I', data, at)
        name, value = data[at + 4:at + 4 + size].decode('latin-1').split(',', 1)
        out.append([name, value])
        at += 4 + size
    return out


def check(folder, case, failures):
    path = os.path.join(folder, case['file'])

    def expect(cond, what):
        if not cond:
            failures.append('%s: %s' % (case['file'], what))

    io = AxonRawIO(filename=path)
    io.parse_header()
    chans = io.header['signal_channels']
    n = len(case['channels'])
    expect(len(chans) == n, 'channel count %d' % len(chans))
    rate = io.get_signal_sampling_rate(stream_index=0)
    expect(abs(rate * case['interval_us'] * 1e-6 - 1) < 1e-6, 'rate %r' % rate)
    rows = io.get_signal_size(0, 0, 0)
    expect(rows == case['rows'], 'rows %d' % rows)
    raw = io.get_analogsignal_chunk(0, 0, 0, rows, stream_index=0)
    positions = case['first'] + np.arange(case['rows'], dtype=np.int64) * case['decimation']
    for i, ch in enumerate(case['channels']):
        want = source_sample(ch['source'], positions)
        expect(raw.shape[0] == len(want) and np.array_equal(raw[:, i], want), 'samples of channel %d' % i)
        expect(chans[i]['name'] == ch['label'], 'name %r, want %r' % (chans[i]['name'], ch['label']))
        expect(chans[i]['units'] == 'pA', 'units %r' % chans[i]['units'])
        expect(abs(chans[i]['gain'] / (ch['scale'] * 1e12) - 1) < 1e-6, 'gain %r' % chans[i]['gain'])
    expect(annotations(path) == case['annotations'], 'annotations %r' % annotations(path))


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    subprocess.run([tool, folder], check=True)
    with open(os.path.join(folder, 'manifest.json')) as f:
        cases = json.load(f)
    failures = []
    for case in cases:
        check(folder, case, failures)
    for line in failures:
        print('FAIL', line)
    print('%d files checked, %d failures' % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
