"""Shared by the ABF read-back checks: the annotation section of an ABF 1.x
file and the run over a writer's manifest."""
import json
import os
import struct
import subprocess


def annotations(path, encoding='utf-8'):
    """The annotation section: pointer (blocks) at 108, count at 112; each entry
    a 32-bit byte count and the text "name,value"."""
    with open(path, 'rb') as f:
        data = f.read()
    block, count = struct.unpack_from('<ii', data, 108)
    out, at = [], block * 512
    for _ in range(count):
        (size,) = struct.unpack_from('<I', data, at)
        name, value = data[at + 4:at + 4 + size].decode(encoding).split(',', 1)
        out.append([name, value])
        at += 4 + size
    return out


def run(argv, check):
    """Runs the writer argv[1] into folder argv[2], then check(folder, case,
    failures) for every case of its manifest.json; returns the exit code."""
    writer, folder = argv[1], argv[2]
    subprocess.run([writer, folder], check=True)
    with open(os.path.join(folder, 'manifest.json')) as f:
        cases = json.load(f)
    failures = []
    for case in cases:
        check(folder, case, failures)
    for line in failures:
        print('FAIL', line)
    print('%d files checked, %d failures' % (len(cases), len(failures)))
    return 1 if failures else 0
