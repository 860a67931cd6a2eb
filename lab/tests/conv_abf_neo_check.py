"""Runs lab_abf_export_files, then reads every ABF file it made with neo's ABF
reader and checks channels, names, each channel's unit and the value of one
count in it, rate, samples and annotations against its manifest.

usage: conv_abf_neo_check.py <lab_abf_export_files> <output folder>
"""
import os
import sys

import numpy as np
from neo.rawio import AxonRawIO

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'platform', 'abffio', 'tests'))
from abf_manifest_check import annotations, run  # noqa: E402


def source_sample(channel, positions):
    return ((positions * 37 + channel * 1009) % 60001 - 30000).astype(np.int16)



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
        # neo's ABF 1 reader drops the blanks of a channel name ("Ch 1" reads Ch1).
        want_name = ch['label'].replace(' ', '')
        expect(chans[i]['name'] == want_name, 'name %r, want %r' % (chans[i]['name'], want_name))
        expect(chans[i]['units'] == ch['unit'], 'units %r, want %r' % (chans[i]['units'], ch['unit']))
        expect(abs(chans[i]['gain'] / ch['per_count'] - 1) < 1e-6, 'gain %r' % chans[i]['gain'])
        expect(chans[i]['offset'] == 0, 'offset %r' % chans[i]['offset'])
    got = annotations(path, 'latin-1')
    expect(got == case['annotations'], 'annotations %r' % got)




if __name__ == '__main__':
    sys.exit(run(sys.argv, check))
