#!/usr/bin/python3
"""Writes the engine's end-to-end fixtures: small models in the engine's JSON
form and their inputs and reference outputs computed with numpy.

Run with Debian's /usr/bin/python3 (python3-numpy):
    /usr/bin/python3 tools/hnq-model/gen_engine_fixtures.py inference/core/interpreter/tests/data

For each case the directory gets <case>.json (the model; the build turns it
into a model file with flatc) and <case>.<tensor>.bin files (little-endian
float32, NCHW order). cases.txt lists, per case, its inputs and outputs with
their shapes, and for every output the largest allowed distance in units in
the last place of the float32 reference (0: the engine must match exactly).

Exact operations (+ - * /, min, max, abs, negation, floor, ceil, squares,
square roots, ReLU and its variants, broadcasting copies) are computed in
float32, where IEEE arithmetic gives one correctly rounded answer. The
transcendental functions are computed in float64 and rounded once.
"""
import json
import os
import sys

import numpy as np

RNG = np.random.default_rng(20261214)


class Model:
    def __init__(self):
        self.ops = []
        self.names = []

    def t(self, name):
        if name not in self.names:
            self.names.append(name)
        return self.names.index(name)

    def op(self, kind, name, inputs, outputs, params_type=None, params=None):
        o = {"type": kind, "name": name,
             "inputIndexes": [self.t(i) for i in inputs],
             "outputIndexes": [self.t(x) for x in outputs]}
        if params_type:
            o["params_type"] = params_type
            o["params"] = params or {}
        self.ops.append(o)

    def input(self, name, dims, fmt="NC4HW4"):
        self.op("Input", name, [], [name], "InputParams", {"dims": dims, "format": fmt})

    def const(self, name, array, fmt="NCHW"):
        a = np.asarray(array)
        if a.dtype == np.int32:
            data = {"dims": list(a.shape), "dataType": 3, "int32s": [int(v) for v in a.ravel()], "format": fmt}
        else:
            data = {"dims": list(a.shape), "floats": [float(v) for v in a.astype(np.float32).ravel()], "format": fmt}
        self.op("Const", name, [], [name], "TensorData", data)

    def binary(self, code, name, a, b, out):
        self.op("BinaryOp", name, [a, b], [out], "BinaryOpParams", {"opType": code})

    def unary(self, code, name, a, out):
        self.op("UnaryOp", name, [a], [out], "UnaryOpParams", {"opType": code})

    def json(self, outputs):
        return {"oplist": self.ops, "tensorName": self.names, "outputNames": outputs}


def f32(a):
    return np.asarray(a, dtype=np.float32)


def rand(shape, lo=-4.0, hi=4.0):
    return f32(RNG.uniform(lo, hi, size=shape))


def eltwise():
    m = Model()
    shape = [2, 5, 3, 4]
    x, y = rand(shape), rand(shape)
    m.input("x", shape)
    m.input("y", shape)
    m.const("one", f32([1.0]))
    m.binary(0, "add", "x", "y", "s")
    m.binary(1, "sub", "x", "y", "d")
    m.binary(2, "mul", "s", "d", "m")
    m.binary(9, "max", "x", "y", "mx")
    m.binary(8, "min", "x", "y", "mn")
    m.binary(14, "sqdiff", "x", "y", "sd")
    m.binary(0, "add_one", "sd", "one", "sd1")
    m.binary(7, "div", "m", "sd1", "q")
    s, d = x + y, x - y
    mm = s * d
    sd = (x - y) * (x - y)
    q = mm / (sd + f32(1.0))
    outs = {"m": (mm, 0), "mx": (np.maximum(x, y), 0), "mn": (np.minimum(x, y), 0), "q": (q, 0)}
    return m, {"x": x, "y": y}, outs


def unary():
    m = Model()
    shape = [2, 7, 2, 3]
    x = rand(shape)
    m.input("x", shape)
    outs = {}
    exact = [(0, "abs", np.abs(x)), (1, "neg", -x), (2, "floor", np.floor(x)), (3, "ceil", np.ceil(x)),
             (4, "square", x * x)]
    for code, name, ref in exact:
        m.unary(code, name, "x", name + "_out")
        outs[name + "_out"] = (f32(ref), 0)
    m.unary(0, "abs_for_sqrt", "x", "ax")
    m.unary(5, "sqrt", "ax", "sqrt_out")
    outs["sqrt_out"] = (np.sqrt(np.abs(x)), 0)
    x64 = x.astype(np.float64)
    # The exponential and the functions built on it use the kernel table's
    # polynomial (relative error below 3e-4, about 2600 float32 ulp); sine
    # goes to the C library (a few ulp).
    approx = [(7, "exp", np.exp(x64), 4096), (9, "sin", np.sin(x64), 4),
              (29, "sigmoid", 1.0 / (1.0 + np.exp(-x64)), 4096), (30, "tanh", np.tanh(x64), 4096)]
    for code, name, ref, ulp in approx:
        m.unary(code, name, "x", name + "_out")
        outs[name + "_out"] = (f32(ref), ulp)
    return m, {"x": x}, outs


def activations():
    m = Model()
    shape = [2, 5, 4, 3]
    x = rand(shape, -9.0, 9.0)
    slopes = f32([0.25, -0.5, 0.0, 1.5, 0.125])
    m.input("x", shape)
    m.op("ReLU", "relu", ["x"], ["relu_out"], "ReluParams", {"slope": 0.0})
    m.op("ReLU", "leaky", ["x"], ["leaky_out"], "ReluParams", {"slope": 0.1})
    m.op("ReLU6", "relu6", ["x"], ["relu6_out"], "Relu6Params", {})
    m.op("ReLU6", "clip", ["x"], ["clip_out"], "Relu6Params", {"minValue": -1.0, "maxValue": 1.0})
    m.op("PReLU", "prelu", ["x"], ["prelu_out"], "PReluParams",
         {"slopeCount": 5, "slope": [float(v) for v in slopes]})
    sl = slopes.reshape(1, 5, 1, 1)
    outs = {"relu_out": (np.maximum(x, f32(0)), 0),
            "leaky_out": (np.where(x < 0, x * f32(0.1), x), 0),
            "relu6_out": (np.minimum(np.maximum(x, f32(0)), f32(6)), 0),
            "clip_out": (np.minimum(np.maximum(x, f32(-1)), f32(1)), 0),
            "prelu_out": (np.where(x < 0, x * sl, x), 0)}
    return m, {"x": x}, outs


def broadcast():
    m = Model()
    x = rand([2, 5, 3, 4])
    y = rand([2, 1, 3, 4])
    c = rand([1, 5, 1, 1])
    a = rand([2, 1, 4])
    b = rand([3, 1])
    m.input("x", [2, 5, 3, 4])
    m.input("y", [2, 1, 3, 4])
    m.input("a", [2, 1, 4], "NCHW")
    m.input("b", [3, 1], "NCHW")
    m.const("c", c)
    m.binary(0, "add_c", "x", "c", "xc")
    m.binary(2, "mul_y", "xc", "y", "xy")
    m.binary(1, "sub_ab", "a", "b", "ab")
    outs = {"xy": ((x + c) * y, 0), "ab": (a - b, 0)}
    return m, {"x": x, "y": y, "a": a, "b": b}, outs


def raster():
    m = Model()
    a = rand([3, 1])
    p = rand([1, 3, 1, 1])
    m.input("a", [3, 1], "NCHW")
    m.input("p", [1, 3, 1, 1])
    m.const("shape", np.asarray([2, 1, 4], dtype=np.int32))
    m.const("shape4", np.asarray([2, 3, 2, 5], dtype=np.int32))
    m.op("BroadcastTo", "bcast", ["a", "shape"], ["wide"])
    m.op("ReLU", "relu", ["wide"], ["wide_relu"], "ReluParams", {"slope": 0.0})
    m.op("BroadcastTo", "bcast4", ["p", "shape4"], ["p4"])
    m.unary(1, "neg", "p4", "p4_neg")
    wide = np.broadcast_to(a, (2, 3, 4))
    outs = {"wide": (wide, 0), "wide_relu": (np.maximum(wide, f32(0)), 0),
            "p4_neg": (-np.broadcast_to(p, (2, 3, 2, 5)), 0)}
    return m, {"a": a, "p": p}, outs


CASES = [("eltwise", eltwise), ("unary", unary), ("activations", activations), ("broadcast", broadcast),
         ("raster", raster)]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name, build in CASES:
        model, inputs, outputs = build()
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump(model.json(list(outputs.keys())), f, indent=1)
            f.write("\n")
        lines.append("case %s" % name)
        for tensor, value in inputs.items():
            value = f32(value)
            file = "%s.%s.bin" % (name, tensor)
            value.astype("<f4").tofile(os.path.join(out_dir, file))
            lines.append("input %s %s %s" % (tensor, ",".join(str(d) for d in value.shape), file))
        for tensor, (value, ulp) in outputs.items():
            value = f32(value)
            file = "%s.%s.bin" % (name, tensor)
            np.ascontiguousarray(value).astype("<f4").tofile(os.path.join(out_dir, file))
            lines.append("output %s %s %s %d" % (tensor, ",".join(str(d) for d in value.shape), file, ulp))
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
