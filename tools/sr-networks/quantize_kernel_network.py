#!/usr/bin/python3
"""Quantises the SR kernel network for the engine's int8 road.

Reads the float network as engine-format JSON (flatc --json of the .hnq) and
writes it back with every Convolution's float weights replaced by int8 codes
that the CPU back end convolves in int8 (QORB weights of type 4, marked
int8-ready):

  weights  per output channel o: s_o = max |w_o| / 127, code = round(w / s_o)
           (halves away from zero), in [-127, 127];
  input    one activation scale per convolution, a = 127 / (largest |x| the
           float network gives that convolution's input on the calibration
           pictures); the engine quantises x to round(x * a), clamped to
           [-127, 127] (or [0, 127] behind a ReLU);
  output   y = sum(code_w * code_x) * alpha_o + bias_o with alpha_o = s_o / a,
           so the bias stays float.

The calibration pictures are synthetic luma crops (gradients, a ring and a
checker pattern in [0, 1]); the ranges come from this file's own float forward
pass of the network (plain Python, no other package) (3x3 and 1x1 convolutions, ReLU, global average pooling).

usage: quantize_kernel_network.py <float.json> <int8.json>
"""
import json
import math
import sys


def conv2d(x, w, b, stride, pad, relu):
    """x [C][H][W] lists, w flat [O][C][K][K]: direct convolution in double precision."""
    oc = len(b)
    c_count, h_in, w_in = len(x), len(x[0]), len(x[0][0])
    k = int(round(math.sqrt(len(w) // (oc * c_count))))
    h = (h_in + 2 * pad - k) // stride + 1
    wd = (w_in + 2 * pad - k) // stride + 1
    y = []
    for o in range(oc):
        plane = []
        for oy in range(h):
            row = []
            for ox in range(wd):
                s = b[o]
                for c in range(c_count):
                    base = (o * c_count + c) * k * k
                    for ky in range(k):
                        iy = oy * stride - pad + ky
                        if iy < 0 or iy >= h_in:
                            continue
                        line = x[c][iy]
                        for kx in range(k):
                            ix = ox * stride - pad + kx
                            if 0 <= ix < w_in:
                                s += w[base + ky * k + kx] * line[ix]
                row.append(max(s, 0.0) if relu else s)
            plane.append(row)
        y.append(plane)
    return y


def calibration_pictures(h, w):
    pictures = []
    for kind in range(5):
        picture = []
        for y in range(h):
            fy = y / max(h - 1, 1)
            row = []
            for x in range(w):
                fx = x / max(w - 1, 1)
                ring = 0.5 + 0.5 * math.cos(12.0 * math.hypot(fy - 0.5, fx - 0.5))
                checker = ((math.floor(fy * 8) + math.floor(fx * 8)) % 2) * 0.8 + 0.1
                row.append([fx, fy, ring, checker, 0.5 * (fx + ring)][kind])
            picture.append(row)
        pictures.append(picture)
    return pictures


def round_away(v):
    return math.copysign(math.floor(abs(v) + 0.5), v)


def largest_abs(x):
    return max(abs(v) for plane in x for row in plane for v in row)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        model = json.load(f)
    ops = model["oplist"]
    inputs = [op for op in ops if op["type"] == "Input"]
    dims = inputs[0]["params"]["dims"]
    # Largest |input| of every convolution over the calibration pictures.
    largest = {}
    for picture in calibration_pictures(dims[2], dims[3]):
        values = {inputs[0]["outputIndexes"][0]: [picture]}
        for op in ops:
            if op["type"] == "Convolution":
                p = op["params"]
                c = p["common"]
                oc = c["outputCount"]
                b = p.get("bias", [0.0] * oc)
                x = values[op["inputIndexes"][0]]
                largest[op["name"]] = max(largest.get(op["name"], 0.0), largest_abs(x))
                if op["outputIndexes"][0] not in [o["inputIndexes"][0] for o in ops if o.get("inputIndexes")]:
                    continue  # nothing reads it: no forward pass needed
                w = p["weight"]
                values[op["outputIndexes"][0]] = conv2d(x, w, b, c.get("strideX", 1), c.get("padX", 0),
                                                        c.get("relu", False))
            elif op["type"] == "Pooling":
                x = values[op["inputIndexes"][0]]
                values[op["outputIndexes"][0]] = [[[sum(sum(r) for r in plane) / (len(plane) * len(plane[0]))]]
                                                  for plane in x]
    producers = {op["outputIndexes"][0]: op for op in ops if op.get("outputIndexes")}
    for op in ops:
        if op["type"] != "Convolution":
            continue
        p = op["params"]
        c = p["common"]
        oc = c["outputCount"]
        w = p.pop("weight")
        per = len(w) // oc
        step = [max(abs(v) for v in w[o * per:(o + 1) * per]) / 127.0 for o in range(oc)]
        step = [s if s > 0.0 else 1.0 for s in step]
        codes = [int(min(127, max(-127, round_away(w[i] / step[i // per])))) for i in range(len(w))]
        a = 127.0 / max(largest[op["name"]], 1e-6)
        # The network input is luma in [0, 1]; behind a ReLU (directly, or
        # through an average of its outputs) the input is never negative either.
        source = producers.get(op["inputIndexes"][0])
        while source is not None and source["type"] == "Pooling":
            source = producers.get(source["inputIndexes"][0])
        nonnegative = source is None or source["type"] == "Input" or (
            source["type"] == "Convolution" and source["params"]["common"].get("relu"))
        p["quantWeights"] = {
            "buffer": codes,
            "alpha": [float(s / a) for s in step],
            "type": 4,
            "quantScale": a,
            "zeroPoint": 0 if nonnegative else -127,
            "x18": 127,
            "int8Ready": True,
        }
        p.setdefault("bias", [0.0] * oc)
    with open(sys.argv[2], "w") as f:
        json.dump(model, f)


if __name__ == "__main__":
    main()
