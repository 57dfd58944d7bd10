#!/usr/bin/python3
"""Writes the SR networks of the NNAPI-accelerator road in the engine's model
format, with their quantisation parameters and the container configuration.

The weights are not trained: they are built so that the networks compute a
fixed, documented interpolation, and tests can check the upscaled picture.
They are the tests' fixture (sr_model_container/tests/known_weights); the
default container carries trained networks (tools/sr-train).

Main network ("inmap" -> "outmap", quantised 8-bit on the device):
  expand  1x1 convolution, C -> 4C channels: 4 copies of the input channels
          (weight 1, zero bias): channel k of the result is input channel k mod C.
  dcnn    3x3 convolution, 4C -> 4C channels, padding 1, zero bias. Its weight
          tensor "dcnn.weight" is the DCNN tensor that the kernel network
          predicts and the back end quantises into the network. The kernel
          built here is 2x bilinear interpolation with half-pixel centres:
          an output sample at doubled coordinate X reads the input at
          (X + 0.5) / 2 - 0.5, so its taps are 3/4 and 1/4 of the two
          nearest input samples in each direction (9/16, 3/16, 3/16, 1/16).
          Output channel q (C = 1) is sub-pixel q of the input pixel
          (0 top left, 1 top right, 2 bottom left, 3 bottom right); output
          channel 4r + c (C = 4) is row r, column c of the 4 x 4 output block
          of a 2 x 2 input block.
  Every tensor has scale 1/255 and zero point 0: "outmap" holds the
  interpolated Y byte for byte.

Kernel network ("inmap" -> "kernel", half or 32-bit floats):
  predict 1x1 convolution, C -> G channels, stride 1024 (one output position
          for inputs up to 1024 samples wide and high), weight 0 and bias =
          the DCNN kernel in (out, in, ky, kx) order, so that the first G
          output values are the kernel whatever the crop.

Four-channel networks of the HiAI road (main_hiai_c4.hnq, second_hiai_c4.hnq):
the main network's output has 32 channels, which the back end copies into the
second network's input; the second network gives the 16 output channels.
  main    expand and dcnn as above (C = 4), then
  split   1x1 convolution, 16 -> 32 channels: channel k (k < 16) is 2 d_k,
          channel 16 + k is -d_k (d = the dcnn output).
  second  join: 1x1 convolution, 32 -> 16 channels: channel k is the sum of
          input channels k and 16 + k, that is d_k again. Both halves of the
          copied planes are needed for the interpolated picture (one half
          alone gives 2 d or -d), and every value is exact in half floats.

Usage: generate.py <output dir> [flatc] [schema]
"""
import json
import os
import subprocess
import sys

import math
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCHEMA = os.path.join(ROOT, "inference", "core", "model", "schema", "model_graph.fbs")
SCALE = 1.0 / 255.0
KERNEL_STRIDE = 1024


def taps(out_index, block):
    """Bilinear taps of doubled-resolution sample `out_index` (0 .. 2*block-1
    inside the output block of one input block of `block` samples): a list of
    (input sample offset from the block's first sample, weight)."""
    u = (out_index + 0.5) / 2.0 - 0.5
    lo = math.floor(u)
    frac = u - lo
    return [(lo, 1.0 - frac), (lo + 1, frac)]


def dcnn_kernel(c):
    """The bilinear kernel of the dcnn convolution, shape (4C, 4C, 3, 3)
    (out, in, ky, kx). Input channel k of the convolution is input channel
    k mod C of the picture (the expand copies); with C = 1 output channel o
    reads copy o, with C = 4 output group g = o // 4 reads copy g."""
    block = 1 if c == 1 else 2  # input samples per position and direction
    out_ch = 4 * c
    w = [[[[0.0] * 3 for _ in range(3)] for _ in range(out_ch)] for _ in range(out_ch)]
    for o in range(out_ch):
        if c == 1:
            r, col = o // 2, o % 2  # sub-pixel of the 2 x 2 output block
        else:
            r, col = o // 4, o % 4  # of the 4 x 4 output block
        group = o // 4
        for dy, wy in taps(r, block):
            for dx, wx in taps(col, block):
                # Input sample (dy, dx) relative to the block's first sample:
                # block position offset and sub-sample inside that block.
                by, sy = divmod(dy, block)
                bx, sx = divmod(dx, block)
                q = sy * block + sx  # input channel of the picture
                k = group * c + q if c == 4 else o
                w[o][k][by + 1][bx + 1] += wy * wx
    return w


def flat(values):
    if isinstance(values, list):
        return [v for item in values for v in flat(item)]
    return [float(values)]


def conv_op(name, inp, out, weight, bias, kernel, pad, stride=1):
    """A Convolution op; `weight` is nested lists (out, in, ky, kx)."""
    out_count, in_count = len(weight), len(weight[0])
    common = {"padX": pad, "padY": pad, "kernelX": kernel, "kernelY": kernel,
              "strideX": stride, "strideY": stride,
              "outputCount": int(out_count), "inputCount": int(in_count)}
    # A convolution without bias is written with a zero bias per output
    # channel: the engine's CPU back end takes a weight vector without a bias
    # vector for a model whose constants were stripped, and refuses it.
    if bias is None:
        bias = [0.0] * out_count
    params = {"common": common, "weight": flat(weight), "bias": [float(v) for v in bias]}
    return {"inputIndexes": [inp], "outputIndexes": [out], "type": "Convolution",
            "name": name, "params_type": "ConvParams", "params": params}


def input_op(name, index, channels):
    return {"type": "Input", "name": name, "outputIndexes": [index],
            "params_type": "InputParams", "params": {"dims": [1, channels, 50, 50]}}


def main_network(c):
    expand = [[[[1.0 if i == k % c else 0.0]] for i in range(c)] for k in range(4 * c)]
    ops = [input_op("inmap", 0, c),
           conv_op("expand", 0, 1, expand, None, 1, 0),
           conv_op("dcnn", 1, 2, dcnn_kernel(c), None, 3, 1)]
    return {"oplist": ops, "outputNames": ["outmap"],
            "tensorName": ["inmap", "expanded", "outmap"]}


def hiai_main_network_c4():
    c = 4
    expand = [[[[1.0 if i == k % c else 0.0]] for i in range(c)] for k in range(4 * c)]
    split = [[[[(2.0 if k < 16 else -1.0) if i == k % 16 else 0.0]] for i in range(16)] for k in range(32)]
    ops = [input_op("inmap", 0, c),
           conv_op("expand", 0, 1, expand, None, 1, 0),
           conv_op("dcnn", 1, 2, dcnn_kernel(c), None, 3, 1),
           conv_op("split", 2, 3, split, None, 1, 0)]
    return {"oplist": ops, "outputNames": ["outmap"],
            "tensorName": ["inmap", "expanded", "dcnnout", "outmap"]}


def hiai_second_network_c4():
    join = [[[[1.0 if i % 16 == k else 0.0]] for i in range(32)] for k in range(16)]
    ops = [input_op("inmap", 0, 32),
           conv_op("join", 0, 1, join, None, 1, 0)]
    return {"oplist": ops, "outputNames": ["outmap"], "tensorName": ["inmap", "outmap"]}


def kernel_network(c):
    kernel = flat(dcnn_kernel(c))
    weight = [[[[0.0]] for _ in range(c)] for _ in kernel]
    ops = [input_op("inmap", 0, c),
           conv_op("predict", 0, 1, weight, kernel, 1, 0, KERNEL_STRIDE)]
    return {"oplist": ops, "outputNames": ["kernel"], "tensorName": ["inmap", "kernel"]}


def quant_params():
    q = {}
    for name in ("inmap", "expanded", "outmap"):
        q[name + "_scale"] = SCALE
        q[name + "_zp"] = 0
    return q


def to_binary(flatc, schema, model, path):
    json_path = path + ".json"
    with open(json_path, "w") as f:
        json.dump(model, f, indent=1)
    out_dir = os.path.dirname(path)
    subprocess.run([flatc, "--no-warnings", "--binary", "-o", out_dir, schema, json_path], check=True)
    os.replace(os.path.splitext(json_path)[0] + ".bin", path)
    os.remove(json_path)


def find_floats(data, values):
    """Byte offset of the little-endian 32-bit floats `values` inside `data`."""
    pattern = struct.pack("<%df" % len(values), *values)
    offset = data.find(pattern)
    if offset < 0 or data.find(pattern, offset + 1) >= 0:
        raise SystemExit("the DCNN weights are not found exactly once")
    return offset


def write_container_config(out_dir, accelerator_backends, hiai_backend=None):
    """Writes model.json: the given accelerator entries, then the HiAI entry:
    `hiai_backend` when given, else one with stand-in networks."""
    backends = list(accelerator_backends)
    if hiai_backend is None:
        hiai_backend = {"kind": 5, "four_channel": True, "kernel_input_scale": 0.5,
                        "dcnn": {"tensor_name": "dcnn_weight", "byte_offset": 0,
                                 "element_count": 0, "element_kind": 1},
                        "main_network": "main.net", "second_network": "second.net",
                        "kernel_network": "kernel.net"}
    backends.append(hiai_backend)
    config = {"converter_version": "1.0.0", "watermark": False, "backends": backends}
    with open(os.path.join(out_dir, "model.json"), "w") as f:
        json.dump(config, f, indent=1)
        f.write("\n")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out_dir = os.path.abspath(sys.argv[1])
    flatc = sys.argv[2] if len(sys.argv) > 2 else "flatc"
    schema = sys.argv[3] if len(sys.argv) > 3 else SCHEMA
    os.makedirs(out_dir, exist_ok=True)
    entries = []
    for c in (1, 4):
        main_path = os.path.join(out_dir, "main_c%d.hnq" % c)
        kernel_path = os.path.join(out_dir, "kernel_c%d.hnq" % c)
        to_binary(flatc, schema, main_network(c), main_path)
        to_binary(flatc, schema, kernel_network(c), kernel_path)
        kernel = flat(dcnn_kernel(c))
        with open(main_path, "rb") as f:
            offset = find_floats(f.read(), kernel)
        quant_path = os.path.join(out_dir, "quant_c%d.json" % c)
        with open(quant_path, "w") as f:
            json.dump(quant_params(), f, indent=1, sort_keys=True)
            f.write("\n")
        dcnn = {"tensor_name": "dcnn.weight", "byte_offset": offset,
                "element_count": len(kernel), "element_kind": 0}
        entries.append((c, dcnn))
    # The HiAI road's four-channel pair (its DCNN weights are found in the
    # main network by the test that uses them, as for the others).
    main_path = os.path.join(out_dir, "main_hiai_c4.hnq")
    to_binary(flatc, schema, hiai_main_network_c4(), main_path)
    with open(main_path, "rb") as f:
        find_floats(f.read(), flat(dcnn_kernel(4)))
    to_binary(flatc, schema, hiai_second_network_c4(), os.path.join(out_dir, "second_hiai_c4.hnq"))
    # The embedded container: the one-channel networks for the common entry
    # (what the SR filter asks for) and the four-channel ones for the
    # accelerator-specific entry.
    backends = []
    for kind, c in ((3, 1), (4, 4)):
        dcnn = dict(entries[0 if c == 1 else 1][1])
        backends.append({"kind": kind, "four_channel": c == 4, "kernel_input_scale": 0.5,
                         "model_pad": 0, "quant_params": quant_params(), "dcnn": dcnn,
                         "main_network": "main_c%d.hnq" % c,
                         "kernel_network": "kernel_c%d.hnq" % c})
    write_container_config(out_dir, backends)


if __name__ == "__main__":
    main()
