"""Reads the files abffio_write_samples writes with neo's ABF reader and checks
samples, scales, units, names, sample rate and annotations against its manifest.

usage: neo_read_back.py <abffio_write_samples> <output folder>
"""
import os
import sys

import numpy as np
import quantities as pq
from neo.io import AxonIO
from neo.rawio import AxonRawIO

from abf_manifest_check import annotations, run


def expected_samples(rows, channels, seed):
    r = np.arange(rows, dtype=np.int64)[:, None]
    c = np.arange(channels, dtype=np.int64)[None, :]
    return ((r * 7919 + c * 104729 + seed) % 65536 - 32768).astype(np.int16)



def check_file(folder, case, failures):
    path = os.path.join(folder, case['file'])
    n = len(case['channels'])
    rows = case['rows']

    def expect(cond, what):
        if not cond:
            failures.append('%s: %s' % (case['file'], what))

    raw_io = AxonRawIO(filename=path)
    raw_io.parse_header()
    chans = raw_io.header['signal_channels']
    expect(len(chans) == n, 'channel count %d' % len(chans))
    rate = raw_io.get_signal_sampling_rate(stream_index=0)
    expect(abs(rate * case['interval_us'] * 1e-6 - 1) < 1e-6, 'sampling rate %r' % rate)
    expect(raw_io.get_signal_size(0, 0, 0) == rows, 'rows %d' % raw_io.get_signal_size(0, 0, 0))
    raw = raw_io.get_analogsignal_chunk(0, 0, 0, rows, stream_index=0)
    want = expected_samples(rows, n, case['seed'])
    expect(raw.shape == want.shape and np.array_equal(raw, want), 'raw samples differ')
    for i, ch in enumerate(case['channels']):
        expect(chans[i]['name'] == ch['label'], 'name %r, want %r' % (chans[i]['name'], ch['label']))
        expect(chans[i]['units'] == 'pA', 'units %r' % chans[i]['units'])
        gain = chans[i]['gain']
        expect(abs(gain / (ch['scale'] * 1e12) - 1) < 1e-6, 'gain %r for scale %r' % (gain, ch['scale']))
        expect(chans[i]['offset'] == 0, 'offset %r' % chans[i]['offset'])

    # The high-level reader: one segment of signals in pA.
    block = AxonIO(filename=path).read_block(signal_group_mode='split-all')
    expect(len(block.segments) == 1, 'segments %d' % len(block.segments))
    sigs = block.segments[0].analogsignals
    expect(len(sigs) == n, 'signals %d' % len(sigs))
    for i, sig in enumerate(sigs):
        expect(sig.units == pq.pA, 'signal units %r' % sig.units)
        values = np.asarray(sig.magnitude)[:, 0]
        scaled = want[:, i].astype(np.float64) * case['channels'][i]['scale'] * 1e12
        expect(np.allclose(values, scaled, rtol=1e-6, atol=1e-9), 'scaled samples of channel %d' % i)
        expect(abs(float(sig.sampling_rate.rescale('Hz')) * case['interval_us'] * 1e-6 - 1) < 1e-6,
               'signal sampling rate')
    expect(abs(block.annotations.get('abf_version', 0) - 1.83) < 1e-4, 'version %r' % block.annotations.get('abf_version'))
    expect(annotations(path) == case['annotations'], 'annotations %r' % annotations(path))




if __name__ == '__main__':
    sys.exit(run(sys.argv, check_file))
