#!/usr/bin/python3
"""Frames of real video for training and evaluating the SR networks: decodes
the first pictures of some of the project's VVC conformance streams (camera
sequences at 1280x720 and 1920x1080, 10-bit 4:2:0) with the project's own
decoder through the host tool, and writes them as 8-bit RGB PNG files
(BT.709 limited range to RGB, chroma doubled bilinearly, rounded).

  video_frames.py OUT [--build BUILD] [--frames N] [--train]

Without --train: the evaluation's streams (STREAMS); with it, the training
streams (TRAIN_STREAMS).

The first picture of each stream is intra coded, which the decoder decodes
bit-exactly; N (default 1) pictures are taken from each stream.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
STREAMS_DIR = os.path.join(ROOT, "plugins", "vvc", "tests", "conformance")
# Camera content at the two sizes the roads meet most (stream, width, height).
STREAMS = (("AFF_A_HUAWEI_2.bit", 1920, 1080), ("JCCR_B_Nokia_2.bit", 1920, 1080), ("ALF_A_Huawei_3.bit", 1280, 720),
           ("APSALF_A_Qualcomm_2.bit", 1280, 720))
# Other camera streams at those sizes, for training (--train): none of them
# is a scene of the evaluation's frames (APSLMCS_D and DEBLOCKING_C show
# ALF_A's scene) or screen content (DEBLOCKING_A).
TRAIN_STREAMS = (("CCALF_B_Sharp_3.bit", 1920, 1080), ("POC_A_Nokia_1.bit", 1920, 1080),
                 ("LOSSLESS_B_HHI_3.bit", 1280, 720))


def upsample2(p):
    """4:2:0 chroma to the luma grid: bilinear at the left-cosited, vertically
    centred chroma positions, edges repeated."""
    def axis(a, ax, centred):
        a = np.moveaxis(a, ax, 0)
        prev = np.concatenate([a[:1], a[:-1]])
        nxt = np.concatenate([a[1:], a[-1:]])
        out = np.empty((2 * a.shape[0],) + a.shape[1:], a.dtype)
        if centred:
            out[0::2], out[1::2] = 0.75 * a + 0.25 * prev, 0.75 * a + 0.25 * nxt
        else:
            out[0::2], out[1::2] = a, 0.5 * (a + nxt)
        return np.moveaxis(out, 0, ax)
    return axis(axis(p, 0, True), 1, False)


def to_rgb(y, u, v, bits):
    scale = float(1 << (bits - 8))
    y = (y / scale - 16.0) / 219.0
    u = (upsample2(u) / scale - 128.0) / 224.0
    v = (upsample2(v) / scale - 128.0) / 224.0
    kr, kb = 0.2126, 0.0722
    r = y + 2 * (1 - kr) * v
    b = y + 2 * (1 - kb) * u
    g = (y - kr * r - kb * b) / (1 - kr - kb)
    rgb = np.stack([r, g, b], -1)
    return np.clip(np.floor(rgb * 255.0 + 0.5), 0, 255).astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--frames", type=int, default=1)
    ap.add_argument("--train", action="store_true", help="the training streams")
    args = ap.parse_args()
    host = os.path.join(args.build, "bin", "orvia-host")
    plugin = os.path.join(args.build, "lib", "liborvia_plugin_vvc_codec.so")
    for path in (host, plugin):
        if not os.path.exists(path):
            raise SystemExit("%s is missing: build first" % path)
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for stream, w, h in (TRAIN_STREAMS if args.train else STREAMS):
            raw = os.path.join(tmp, stream + ".yuv")
            r = subprocess.run([host, "decode", "-p", plugin, "-d", "vvc", "-t", "2",
                                os.path.join(STREAMS_DIR, stream), raw], capture_output=True, text=True)
            if r.returncode != 0:
                sys.stderr.write(r.stdout + r.stderr)
                raise SystemExit("decoding %s failed" % stream)
            frame = w * h * 3 // 2
            data = np.fromfile(raw, dtype="<u2", count=frame * args.frames).astype(np.float64)
            for n in range(min(args.frames, data.size // frame)):
                f = data[n * frame:(n + 1) * frame]
                y = f[:w * h].reshape(h, w)
                u = f[w * h:w * h + w * h // 4].reshape(h // 2, w // 2)
                v = f[w * h + w * h // 4:].reshape(h // 2, w // 2)
                name = "%s_%d.png" % (os.path.splitext(stream)[0], n)
                Image.fromarray(to_rgb(y, u, v, 10)).save(os.path.join(args.out, name))
                print(name, flush=True)


if __name__ == "__main__":
    main()
