#!/usr/bin/python3
"""Writes the damaged SOFA HRTF fixtures as patches of Debian's KEMAR file.

Each case copies /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa, rewrites one
HDF5 chunk of it through h5py (python3-h5py) and stores only the bytes that
changed, as text lines "offset hex-bytes" after a header naming the base file
and its size. The tests rebuild each file from the base and its patch, so the
tree carries a few kilobytes instead of a megabyte per case and no HDF5 writer
is needed to run them. libmysofa reads only the object-header form netCDF
writes, which h5py does not produce for new files: the cases are edits of a
file libmysofa reads.

The first Data.IR chunk (measurements 0..354, receiver 0, samples 0..255) is
rewritten as silence but for the damaged value, so that the recompressed chunk
is small and its patch stays small.

Run: /usr/bin/python3 make_bad_sofa.py  (writes data/*.sofapatch beside it; its
packages: scripts/setup.sh --with sofa-fixtures)
"""
import os
import shutil
import tempfile

import h5py
import numpy as np

BASE = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
HERE = os.path.dirname(os.path.abspath(__file__))


def ir_case(value):
    def edit(f):
        block = np.zeros((355, 1, 256))
        block[3, 0, 5] = value
        f["Data.IR"][0:355, 0:1, 0:256] = block
    return edit


def position_case(value):
    def edit(f):
        positions = f["SourcePosition"][...]
        positions[2, 0] = value
        f["SourcePosition"][...] = positions
    return edit


CASES = {
    # Measurement 3, receiver 0, sample 5 of Data.IR.
    "ir_nan": ir_case(np.nan),
    "ir_inf": ir_case(np.inf),
    # Finite as a float (libmysofa reads single precision), far beyond any
    # measured response.
    "ir_huge": ir_case(1e30),
    # The azimuth of measurement 2.
    "position_nan": position_case(np.nan),
    # The same chunk rewrite with a plain value: the file stays good, which
    # shows the patching itself does not make a file refused.
    "ir_silent": ir_case(0.5),
}


def patch_of(base, edited):
    runs, i, n = [], 0, min(len(base), len(edited))
    while i < n:
        if base[i] == edited[i]:
            i += 1
            continue
        j = i
        # Runs closer than 8 bytes are joined.
        while j < n and (base[j] != edited[j] or base[j:j + 8] != edited[j:j + 8]):
            j += 1
        runs.append((i, edited[i:j]))
        i = j
    if len(edited) > len(base):
        runs.append((len(base), edited[len(base):]))
    return runs


def main():
    base = open(BASE, "rb").read()
    out_dir = os.path.join(HERE, "data")
    os.makedirs(out_dir, exist_ok=True)
    for name, edit in CASES.items():
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, name + ".sofa")
            shutil.copyfile(BASE, path)
            with h5py.File(path, "r+") as f:
                edit(f)
            edited = open(path, "rb").read()
        with open(os.path.join(out_dir, name + ".sofapatch"), "w") as out:
            out.write("base %s %d size %d\n" % (os.path.basename(BASE), len(base), len(edited)))
            for offset, data in patch_of(base, edited):
                out.write("%d %s\n" % (offset, data.hex()))


if __name__ == "__main__":
    main()
