#!/usr/bin/python3
"""Writes a trained libsrlite network as a TensorFlow Lite model.

  export_lite.py LITE.pt OUT.tflite [--exporter PATH]

LITE.pt is what train.py wrote (lite-main or lite-degrade). The weights go
to sr-train-lite-export (built from lite_export.cpp), which writes the model
with the project's TensorFlow Lite writer.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

LAYERS = ("ecb1", "haar", "pro1", "pro2", "pro3", "ihaar", "ecb6", "ecb6_1", "for_up", "ecb7", "y1x1")


def weights_blob(state):
    c = state["net.haar.weight"].shape[0] // 2
    parts = [struct.pack("<i", c)]
    for name in LAYERS:
        w = state["net.%s.weight" % name].numpy().astype(np.float32)  # (out, in, kh, kw)
        b = state["net.%s.bias" % name].numpy().astype(np.float32)
        if name == "ecb1":
            w = w.transpose(1, 2, 3, 0)  # depthwise: [1, kh, kw, C]
        else:
            w = w.transpose(0, 2, 3, 1)  # [out, kh, kw, in]
        parts.append(np.ascontiguousarray(w).tobytes())
        parts.append(b.tobytes())
    return b"".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("output")
    ap.add_argument("--exporter", default="sr-train-lite-export")
    args = ap.parse_args()
    state = torch.load(args.checkpoint)["state"]
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(weights_blob(state))
        f.flush()
        subprocess.run([args.exporter, f.name, args.output], check=True)


if __name__ == "__main__":
    main()
