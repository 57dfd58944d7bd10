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


# Pooling, reductions, softmax, casts, arg-max, normalisation, generators and
# the index and selection ops. Where the engine's arithmetic order is fixed
# (pooling sums, single-axis reductions, plane statistics) the reference
# repeats it in float32 so that the comparison can be exact; functions built
# on the kernel table's exponential get that kernel's tolerance.


def seq_sum(values):
    """float32 sum of the sequence in order, starting at +0."""
    acc = np.float32(0.0)
    for v in values:
        acc = np.float32(acc + np.float32(v))
    return acc


def pool2d_ref(x, k, s, pad, kind, count_mode):
    """NCHW float32 reference of the engine's 2-D pooling. count_mode 1:
    padding up to the padded edge counts; 2: only input pixels."""
    n, c, h, w = x.shape
    (kx, ky), (sx, sy), (px, py) = k, s, pad
    return pool2d_ref_out(x, k, s, pad, kind, count_mode, None)


def pool2d_ref_out(x, k, s, pad, kind, count_mode, out_hw):
    n, c, h, w = x.shape
    (kx, ky), (sx, sy), (px, py) = k, s, pad
    oh, ow = out_hw
    out = np.zeros((n, c, oh, ow), np.float32)
    for oy in range(oh):
        ys = oy * sy - py
        for ox in range(ow):
            xs = ox * sx - px
            if kind == "max":
                r0, r1 = min(max(ys, 0), h - 1), min(max(ys + ky - 1, 0), h - 1)
                c0, c1 = min(max(xs, 0), w - 1), min(max(xs + kx - 1, 0), w - 1)
                out[:, :, oy, ox] = x[:, :, r0:r1 + 1, c0:c1 + 1].max(axis=(2, 3))
                continue
            rows = [r for r in range(ky) if 0 <= ys + r < h]
            cols = [q for q in range(kx) if 0 <= xs + q < w]
            if count_mode == 1:
                count = (min(ys + ky, h + py) - ys) * (min(xs + kx, w + px) - xs)
            else:
                count = len(rows) * len(cols)
            acc = np.zeros((n, c), np.float32)
            for r in rows:
                for q in cols:
                    acc = (acc + x[:, :, ys + r, xs + q]).astype(np.float32)
            out[:, :, oy, ox] = acc * np.float32(1.0 / np.float32(count)) if count > 0 else 0
    return out


def pool_params(k, s, pad=(0, 0), kind="avg", pad_type=0, is_global=False, count_mode=0):
    p = {"kernelX": k[0], "kernelY": k[1], "strideX": s[0], "strideY": s[1], "padX": pad[0], "padY": pad[1],
         "type": 1 if kind == "avg" else 0, "padType": pad_type, "isGlobal": is_global}
    if count_mode:
        p["x28"] = count_mode
    return p


def pooling():
    m = Model()
    shape = [2, 6, 7, 7]
    x = rand(shape)
    m.input("x", shape)
    outs = {}
    # 3x3 average, pad 1, explicit padding without a pads vector: the corner
    # windows count the padding (9).
    m.op("Pooling", "avg_pad", ["x"], ["avg_pad"], "PoolParams", pool_params((3, 3), (1, 1), (1, 1)))
    outs["avg_pad"] = (pool2d_ref_out(x, (3, 3), (1, 1), (1, 1), "avg", 1, (7, 7)), 0)
    # The same with count mode 2: only input pixels count.
    m.op("Pooling", "avg_valid", ["x"], ["avg_valid"], "PoolParams",
         pool_params((3, 3), (2, 2), (1, 1), count_mode=2))
    outs["avg_valid"] = (pool2d_ref_out(x, (3, 3), (2, 2), (1, 1), "avg", 2, (4, 4)), 0)
    # "Same" padding: pad = ((4 - 1) * 2 + 3 - 7) / 2 = 1, counting input pixels.
    m.op("Pooling", "avg_same", ["x"], ["avg_same"], "PoolParams", pool_params((3, 3), (2, 2), pad_type=2))
    outs["avg_same"] = (pool2d_ref_out(x, (3, 3), (2, 2), (1, 1), "avg", 2, (4, 4)), 0)
    # 2x2 maximum with pad 1: the last window lies past the input and reads
    # its nearest row and column.
    m.op("Pooling", "max_pad", ["x"], ["max_pad"], "PoolParams", pool_params((2, 2), (2, 2), (1, 1), kind="max"))
    outs["max_pad"] = (pool2d_ref_out(x, (2, 2), (2, 2), (1, 1), "max", 0, (5, 5)), 0)
    m.op("Pooling", "gavg", ["x"], ["gavg"], "PoolParams", pool_params((0, 0), (1, 1), is_global=True))
    outs["gavg"] = (pool2d_ref_out(x, (7, 7), (7, 7), (0, 0), "avg", 2, (1, 1)), 0)
    m.op("Pooling", "gmax", ["x"], ["gmax"], "PoolParams", pool_params((0, 0), (1, 1), kind="max", is_global=True))
    outs["gmax"] = (x.max(axis=(2, 3), keepdims=True), 0)
    return m, {"x": x}, outs


def reduce_axis(x, axis, op):
    """One link of the engine's chain: reduce axis of x in float32, rows in
    axis order."""
    xs = np.moveaxis(x, axis, 0)
    n = xs.shape[0]
    if op in ("sum", "mean"):
        acc = np.zeros(xs.shape[1:], np.float32)
        for j in range(n):
            acc = (acc + xs[j]).astype(np.float32)
        if op == "mean":
            acc = (acc * np.float32(np.float32(1.0) / np.float32(n))).astype(np.float32)
        r = acc
    elif op == "prod":
        acc = np.ones(xs.shape[1:], np.float32)
        for j in range(n):
            acc = (acc * xs[j]).astype(np.float32)
        r = acc
    elif op == "max":
        r = xs.max(axis=0)
    else:
        r = xs.min(axis=0)
    return np.expand_dims(r, axis)


def reduction():
    m = Model()
    shape = [2, 3, 4, 5]
    x = rand(shape)
    m.input("x", shape, "NCHW")
    outs = {}
    codes = {"sum": 0, "mean": 3, "max": 4, "min": 5, "prod": 6}
    # (name, operation, axes, keepDims, reference); merged runs of axes are
    # one link, separate axes a chain of links.
    x12 = x.reshape(2, 12, 5)
    cases = [
        ("sum_12", "sum", [1, 2], False, reduce_axis(x12, 1, "sum").reshape(2, 5)),
        ("mean_02", "mean", [0, 2], True,
         reduce_axis(reduce_axis(x, 0, "mean").reshape(3, 4, 5), 1, "mean").reshape(1, 3, 1, 5)),
        ("max_last", "max", [-1], False, reduce_axis(x, 3, "max").reshape(2, 3, 4)),
        ("min_3", "min", [3], True, reduce_axis(x, 3, "min")),
        ("prod_1", "prod", [1], False, reduce_axis(x, 1, "prod").reshape(2, 4, 5)),
        ("sum_all", "sum", [0, 1, 2, 3], True, reduce_axis(x.reshape(1, 120, 1), 1, "sum").reshape(1, 1, 1, 1)),
    ]
    for name, op, axes, keep, ref in cases:
        m.op("Reduction", name, ["x"], [name], "ReductionParams",
             {"operation": codes[op], "dims": axes, "keepDims": keep})
        outs[name] = (ref, 0)
    return m, {"x": x}, outs


def softmax_ref(x, axis):
    x64 = x.astype(np.float64)
    e = np.exp(x64 - x64.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def softmax():
    m = Model()
    a, b, c = rand([2, 5, 3, 4], -8, 8), rand([2, 7], -8, 8), rand([2, 3, 4], -8, 8)
    m.input("a", [2, 5, 3, 4])
    m.input("b", [2, 7], "NCHW")
    m.input("c", [2, 3, 4], "NCHW")
    # Channels of a packed tensor (converted to plain order and back), a
    # contiguous last axis and a strided middle axis.
    m.op("Softmax", "sa", ["a"], ["sa"], "AxisParams", {"axis": 1})
    m.op("Softmax", "sb", ["b"], ["sb"], "AxisParams", {"axis": -1})
    m.op("Softmax", "sc", ["c"], ["sc"], "AxisParams", {"axis": 1})
    outs = {"sa": (softmax_ref(a, 1), 4096), "sb": (softmax_ref(b, 1), 4096), "sc": (softmax_ref(c, 1), 4096)}
    return m, {"a": a, "b": b, "c": c}, outs


def argmax_cast():
    m = Model()
    x = rand([2, 5, 6], -100, 100)
    m.input("x", [2, 5, 6], "NCHW")
    m.op("ArgMax", "amax", ["x"], ["amax_i"], "ArgMaxParams", {"axis": 1})
    m.op("Cast", "amax_f", ["amax_i"], ["amax"], "CastParams", {"dstType": 1})
    m.op("ArgMin", "amin", ["x"], ["amin_i"], "ArgMaxParams", {"axis": -1})
    m.op("Cast", "amin_f", ["amin_i"], ["amin"], "CastParams", {"dstType": 1})
    # float -> int32 (truncation toward zero) -> float; float -> uint8 keeps
    # the low eight bits of the truncated value.
    m.op("Cast", "to_i", ["x"], ["xi"], "CastParams", {"dstType": 3})
    m.op("Cast", "to_f", ["xi"], ["trunc"], "CastParams", {"dstType": 1})
    m.op("Cast", "to_u8", ["x"], ["xu"], "CastParams", {"dstType": 4})
    m.op("Cast", "u8_f", ["xu"], ["low8"], "CastParams", {"dstType": 1})
    t = np.trunc(x).astype(np.int64)
    outs = {"amax": (np.argmax(x, axis=1), 0), "amin": (np.argmin(x, axis=2), 0), "trunc": (np.trunc(x), 0),
            "low8": ((t & 0xFF).astype(np.float32), 0)}
    return m, {"x": x}, outs


def plane_mean(p):
    """Mean over the last axis of [..., P] in float32: in-order sum times 1/P."""
    acc = np.zeros(p.shape[:-1], np.float32)
    for i in range(p.shape[-1]):
        acc = (acc + p[..., i]).astype(np.float32)
    return (acc * np.float32(np.float32(1.0) / np.float32(p.shape[-1]))).astype(np.float32)


def normalisation():
    m = Model()
    x = rand([2, 6, 3, 3])
    z = rand([2, 3, 8])
    gamma = rand([8], 0.5, 1.5)
    beta = rand([8], -1, 1)
    ig = rand([6], 0.5, 2.0)
    m.input("x", [2, 6, 3, 3])
    m.input("z", [2, 3, 8], "NCHW")
    m.op("LayerNorm", "ln", ["z"], ["ln"], "LayerNormParams",
         {"axes": [-1], "x6": 1e-5, "gamma": [float(v) for v in gamma], "beta": [float(v) for v in beta]})
    m.op("Moments", "mom", ["x"], ["mean", "var"], "MomentsParams", {"dims": [2, 3]})
    m.op("InstanceNorm", "inorm", ["x", "mean", "var"], ["inorm"], "BatchNormParams",
         {"channels": 6, "scaleData": [float(v) for v in ig], "biasData": [0.0] * 6, "epsilon": 1e-3})
    z64 = z.astype(np.float64)
    mu = z64.mean(axis=-1, keepdims=True)
    ln = (z64 - mu) / np.sqrt(((z64 - mu) ** 2).mean(axis=-1, keepdims=True) + np.float32(1e-5)) * gamma + beta
    xp = x.reshape(2, 6, 9)
    mean = plane_mean(xp)
    dev = ((xp - mean[..., None]).astype(np.float32) ** 2).astype(np.float32)
    var = plane_mean(dev)
    x64 = x.astype(np.float64)
    inorm = (x64 - mean.reshape(2, 6, 1, 1)) * (ig.reshape(1, 6, 1, 1) /
                                                 np.sqrt(var.reshape(2, 6, 1, 1).astype(np.float64) + np.float32(1e-3)))
    # LayerNorm: a float32 row mean and variance (64 ulp leaves room for the
    # summation order); InstanceNorm scales by a reciprocal square-root
    # estimate of about 9 bits (relative error below 2^-8, 2^15 ulp).
    outs = {"ln": (ln, 64), "mean": (mean.reshape(2, 6, 1, 1), 0), "var": (var.reshape(2, 6, 1, 1), 0),
            "inorm": (inorm, 32768)}
    return m, {"x": x, "z": z}, outs


class MT19937:
    """The 32-bit Mersenne Twister from seed value 1."""

    def __init__(self):
        self.mt = [1]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def next(self):
        if self.index >= 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y


def fma32(a, b, c):
    """float32 fused multiply-add: the float64 product of two float32 values
    is exact; the sum is rounded twice (to float64, then float32), which
    differs from one rounding by at most one float32 ulp."""
    return np.float32(np.float64(np.float32(a)) * np.float64(np.float32(b)) + np.float64(np.float32(c)))


def generators():
    m = Model()
    m.input("x", [2, 3], "NCHW")
    x = rand([2, 3])
    m.const("start", f32([0.0]))
    m.const("limit", f32([1.0]))
    m.const("delta", f32([0.1]))
    m.op("Range", "range", ["start", "limit", "delta"], ["range"])
    count = int(np.ceil(abs(np.float32(np.float32(1.0) - np.float32(0.0)) / np.float32(0.1))))
    values, v = [], np.float32(0.0)
    for _ in range(count):
        values.append(v)
        v = np.float32(v + np.float32(0.1))
    m.const("ls_start", f32([-1.0]))
    m.const("ls_stop", f32([2.0]))
    m.const("ls_count", np.asarray([7], dtype=np.int32))
    m.op("LinSpace", "linspace", ["ls_start", "ls_stop", "ls_count"], ["linspace"])
    r = np.float32(np.float32(1.0) / np.float32(6))
    ls = [np.float32(-1.0)] + [fma32(np.float32(3.0) * np.float32(i), r, -1.0) for i in range(1, 6)] + [np.float32(2.0)]
    # One-hot of indices with values outside [0, depth): those rows are all off.
    m.const("indices", np.asarray([[0, 3, 5], [-1, 2, 1]], dtype=np.int32))
    m.const("depth", np.asarray([4], dtype=np.int32))
    m.const("on", f32([1.5]))
    m.const("off", f32([-0.5]))
    m.op("OneHot", "onehot", ["indices", "depth", "on", "off"], ["onehot"], "OneHotParams", {"axis": -1})
    idx = np.asarray([[0, 3, 5], [-1, 2, 1]])
    onehot = np.where(idx[..., None] == np.arange(4), np.float32(1.5), np.float32(-0.5))
    # Uniform numbers from the seeded Mersenne Twister (the seed value only
    # chooses the engine), added to the input so that the op runs at every
    # run of the session.
    m.const("rshape", np.asarray([2, 3], dtype=np.int32))
    m.op("RandomUniform", "uniform", ["rshape"], ["u"], "RandomParams", {"x4": 7, "low": -2.0, "high": 3.0})
    m.binary(0, "add_u", "x", "u", "xu")
    mt = MT19937()
    scale = np.float32(np.float32(5.0) * np.float32(2.0 ** -32))
    u = f32([fma32(scale, np.float32(mt.next()), -2.0) for _ in range(6)]).reshape(2, 3)
    outs = {"range": (f32(values), 0), "linspace": (f32(ls), 1), "onehot": (onehot, 0), "xu": (x + u, 1)}
    return m, {"x": x}, outs


def selection():
    m = Model()
    a, b = rand([2, 3]), rand([2, 3])
    d = rand([5, 3])
    band_x = rand([2, 4, 5])
    upd = rand([4, 3])
    m.input("a", [2, 3], "NCHW")
    m.input("b", [2, 3], "NCHW")
    m.input("d", [5, 3], "NCHW")
    m.input("bx", [2, 4, 5], "NCHW")
    m.input("upd", [4, 3], "NCHW")
    cond = np.asarray([[1, 0, 2], [0, 0, -1]], dtype=np.int32)
    m.const("cond", cond)
    m.op("Select", "select", ["cond", "a", "b"], ["sel"])
    # Where over a constant: the op's ExtraParams marker makes the shape rule
    # count the true (positive) elements.
    wc = np.asarray([[0.5, -1.0, 0.0], [2.0, 0.0, 3.0]], dtype=np.float32)
    m.const("wc", wc)
    m.op("Where", "where", ["wc"], ["where_i"], "OpParams78", {})
    m.op("Cast", "where_f", ["where_i"], ["where"], "CastParams", {"dstType": 1})
    # ScatterNd: two updates of row 0 add up; row index 5 is outside the
    # [4, 3] target and is left out.
    m.const("sidx", np.asarray([[0], [2], [0], [5]], dtype=np.int32))
    m.const("sshape", np.asarray([4, 3], dtype=np.int32))
    m.op("ScatterNd", "scatter", ["sidx", "upd", "sshape"], ["scatter"])
    scatter = np.zeros((4, 3), np.float32)
    scatter[0] = (upd[0] + upd[2]).astype(np.float32)
    scatter[2] = upd[1]
    # Segment mean over sorted ids with a gap: segment 2 has no rows (0).
    m.const("ids", np.asarray([0, 0, 1, 1, 3], dtype=np.int32))
    m.op("Segment", "segment", ["d", "ids"], ["segment"])
    half = np.float32(0.5)
    segment = np.stack([((d[0] + d[1]).astype(np.float32) * half), ((d[2] + d[3]).astype(np.float32) * half),
                        np.zeros(3, np.float32), d[4]]).astype(np.float32)
    m.const("uq", np.asarray([4, 4, 1, 4, 7, 1], dtype=np.int32))
    m.op("Unique", "unique", ["uq"], ["uq_v", "uq_p"])
    m.op("Cast", "uq_vf", ["uq_v"], ["uq_values"], "CastParams", {"dstType": 1})
    m.op("Cast", "uq_pf", ["uq_p"], ["uq_positions"], "CastParams", {"dstType": 1})
    m.const("sx", np.asarray([1, 2, 2, 3, 5], dtype=np.int32))
    m.const("sy", np.asarray([2, 5], dtype=np.int32))
    m.op("SetDiff1D", "setdiff", ["sx", "sy"], ["sd_i"])
    m.op("Cast", "sd_f", ["sd_i"], ["setdiff"], "CastParams", {"dstType": 1})
    m.const("flat", np.asarray([5, 0, 3], dtype=np.int32))
    m.const("udims", np.asarray([2, 3], dtype=np.int32))
    m.op("UnravelIndex", "unravel", ["flat", "udims"], ["ur_i"])
    m.op("Cast", "ur_f", ["ur_i"], ["unravel"], "CastParams", {"dstType": 1})
    m.const("lower", np.asarray([1], dtype=np.int32))
    m.const("upper", np.asarray([0], dtype=np.int32))
    m.op("MatrixBandPart", "band", ["bx", "lower", "upper"], ["band"])
    i, j = np.arange(4)[:, None], np.arange(5)[None, :]
    band = band_x * ((i - j <= 1) & (j - i <= 0))
    outs = {"sel": (np.where(cond != 0, a, b), 0), "where": (f32([[0, 0], [1, 0], [1, 2]]), 0),
            "scatter": (scatter, 0), "segment": (segment, 0), "uq_values": (f32([4, 1, 7]), 0),
            "uq_positions": (f32([0, 0, 1, 0, 2, 1]), 0), "setdiff": (f32([1, 3]), 0),
            "unravel": (f32(np.array(np.unravel_index([5, 0, 3], (2, 3)))), 0), "band": (band, 0)}
    return m, {"a": a, "b": b, "d": d, "bx": band_x, "upd": upd}, outs


def pool3d_grad():
    m = Model()
    v = rand([2, 3, 4, 5, 5])
    x = rand([2, 5, 6, 6])
    dy_max = rand([2, 5, 3, 3])
    dy_avg = rand([2, 5, 6, 6])
    m.input("v", [2, 3, 4, 5, 5], "NCHW")
    m.input("x", [2, 5, 6, 6])
    m.input("dy_max", [2, 5, 3, 3])
    m.input("dy_avg", [2, 5, 6, 6])
    # 3-D maximum 2x2x2 stride 2: both passes; depth 4 -> 2, 5x5 -> 2x2.
    m.op("Pooling3D", "p3max", ["v"], ["p3max"], "Pool3DParams",
         {"kernels": [2, 2, 2], "strides": [2, 2, 2], "pads": [0, 0, 0], "type": 0})
    p = pool2d_ref_out(v.reshape(2, 3 * 4, 5, 5), (2, 2), (2, 2), (0, 0), "max", 0, (2, 2)).reshape(2, 3, 4, 4)
    p3max = np.maximum(p[:, :, 0::2], p[:, :, 1::2]).reshape(2, 3, 2, 2, 2)
    # 3-D average 3x3x3, stride 1, pad 1: the plane pass counts the padding,
    # the depth pass only real depths.
    m.op("Pooling3D", "p3avg", ["v"], ["p3avg"], "Pool3DParams",
         {"kernels": [3, 3, 3], "strides": [1, 1, 1], "pads": [1, 1, 1], "type": 1})
    q = pool2d_ref_out(v.reshape(2, 12, 5, 5), (3, 3), (1, 1), (1, 1), "avg", 1, (5, 5)).reshape(2, 3, 4, 25)
    p3avg = pool2d_ref_out(q, (1, 3), (1, 1), (0, 1), "avg", 2, (4, 25)).reshape(2, 3, 4, 5, 5)
    # Gradients of a 2x2 stride-2 maximum and a 3x3 stride-1 pad-1 average.
    m.op("Pooling", "ymax", ["x"], ["ymax"], "PoolParams", pool_params((2, 2), (2, 2), kind="max"))
    m.op("PoolGrad", "gmax", ["x", "ymax", "dy_max"], ["gmax"], "PoolParams", pool_params((2, 2), (2, 2), kind="max"))
    m.op("Pooling", "yavg", ["x"], ["yavg"], "PoolParams", pool_params((3, 3), (1, 1), (1, 1)))
    m.op("PoolGrad", "gavg", ["x", "yavg", "dy_avg"], ["gavg"], "PoolParams", pool_params((3, 3), (1, 1), (1, 1)))
    y = pool2d_ref_out(x, (2, 2), (2, 2), (0, 0), "max", 0, (3, 3))
    gmax = np.zeros_like(x)
    for r in range(2):
        for q_ in range(2):
            part = np.zeros_like(x)
            w = x[:, :, r::2, q_::2]
            part[:, :, r::2, q_::2] = (dy_max * (w >= y).astype(np.float32)).astype(np.float32)
            gmax = (gmax + part).astype(np.float32)
    acc = np.zeros_like(x)
    for r in range(3):
        for q_ in range(3):
            plane = np.zeros_like(x)
            for oy in range(6):
                iy = oy - 1 + r
                if not 0 <= iy < 6:
                    continue
                for ox in range(6):
                    ix = ox - 1 + q_
                    if 0 <= ix < 6:
                        plane[:, :, iy, ix] = dy_avg[:, :, oy, ox]
            acc = (acc + plane).astype(np.float32)
    gavg = (acc * np.float32(np.float32(1.0) / np.float32(9))).astype(np.float32)
    outs = {"p3max": (p3max, 0), "p3avg": (p3avg, 0), "gmax": (gmax, 0), "gavg": (gavg, 0)}
    return m, {"v": v, "x": x, "dy_max": dy_max, "dy_avg": dy_avg}, outs


def chain():
    """Several of these ops in one session on the dynamic allocator: pooling,
    softmax over channels, a channel sum (1 by the softmax identity), a
    plane mean, a global average and a second softmax; every intermediate's
    storage is reused by the ones after it."""
    m = Model()
    x = rand([2, 6, 5, 5], -6, 6)
    m.input("x", [2, 6, 5, 5])
    m.op("Pooling", "pool", ["x"], ["p"], "PoolParams", pool_params((2, 2), (1, 1), kind="max"))
    m.op("Softmax", "softmax", ["p"], ["s"], "AxisParams", {"axis": 1})
    m.op("Reduction", "chsum", ["s"], ["ones"], "ReductionParams", {"operation": 0, "dims": [1], "keepDims": True})
    m.op("Reduction", "plane", ["s"], ["pm"], "ReductionParams", {"operation": 3, "dims": [2, 3], "keepDims": False})
    m.op("Pooling", "gavg", ["s"], ["g"], "PoolParams", pool_params((0, 0), (1, 1), is_global=True))
    m.op("Softmax", "softmax2", ["g"], ["s2"], "AxisParams", {"axis": 1})
    p = pool2d_ref_out(x, (2, 2), (1, 1), (0, 0), "max", 0, (4, 4))
    s = softmax_ref(p, 1)
    pm = s.mean(axis=(2, 3))
    outs = {"ones": (np.ones((2, 1, 4, 4), np.float32), 16), "pm": (pm, 4096),
            "s2": (softmax_ref(s.mean(axis=(2, 3), keepdims=True), 1), 4096)}
    return m, {"x": x}, outs

CASES = [("eltwise", eltwise), ("unary", unary), ("activations", activations), ("broadcast", broadcast),
         ("raster", raster)]
CASES += [("pooling", pooling), ("reduction", reduction), ("softmax", softmax), ("argmax_cast", argmax_cast),
          ("normalisation", normalisation), ("generators", generators), ("selection", selection),
          ("pool3d_grad", pool3d_grad), ("chain", chain)]


# ---- resampling and region ops ----
# References follow the engines' coordinate arithmetic in float32 (products
# of a float32 index and scale are exact in float64, so one rounding gives the
# fused multiply-add) and interpolate in float64. Inputs are kept in [1, 4]
# so that every result is far from zero and a tolerance in ulp is meaningful.


def coords(n, scale, offset):
    return f32(np.arange(n, dtype=np.float64) * np.float64(np.float32(scale)) + np.float64(np.float32(offset)))


def interp_ref(x, oh, ow, hs, ws, ho, wo, method):
    N, C, IH, IW = x.shape
    x = x.astype(np.float64)
    if method in (1, 4):
        if method == 1:
            sy, sx = coords(oh, hs, ho), coords(ow, ws, wo)
        else:
            sx = coords(ow, ws, f32(f32(wo) + f32(0.499)))
            sy = f32(coords(oh, hs, 0.499).astype(np.float64) + np.float64(np.float32(ho)))
        r = np.clip(np.floor(sy).astype(np.int64), 0, IH - 1)
        c = np.clip(np.floor(sx).astype(np.int64), 0, IW - 1)
        return x[:, :, r][:, :, :, c]
    sy, sx = coords(oh, hs, ho), coords(ow, ws, wo)
    if method == 2:
        fy, fx = np.floor(sy), np.floor(sx)
        ty, tx = (sy - fy).astype(np.float64), (sx - fx).astype(np.float64)
        y0 = np.clip(fy.astype(np.int64), 0, IH - 1)
        y1 = np.clip(fy.astype(np.int64) + 1, 0, IH - 1)
        x0 = np.clip(fx.astype(np.int64), 0, IW - 1)
        x1 = np.clip(fx.astype(np.int64) + 1, 0, IW - 1)
        rows = x[:, :, :, x0] * (1 - tx) + x[:, :, :, x1] * tx
        out = rows[:, :, y0, :] * (1 - ty)[:, None] + rows[:, :, y1, :] * ty[:, None]
        return out

    def keys(d):
        d = np.abs(d)
        return np.where(d <= 1, 1.25 * d ** 3 - 2.25 * d ** 2 + 1, -0.75 * d ** 3 + 3.75 * d ** 2 - 6 * d + 3)

    def taps(s, n):
        k = np.trunc(s).astype(np.int64)
        t = (s - np.floor(s)).astype(np.float64)
        idx = [np.clip(k + j, 0, n - 1) for j in (-1, 0, 1, 2)]
        w = [keys(1 + t), keys(t), keys(1 - t), keys(2 - t)]
        return idx, w

    (cx, wx), (cy, wy) = taps(sx, IW), taps(sy, IH)
    rows = sum(x[:, :, :, cx[j]] * wx[j] for j in range(4))
    return sum(rows[:, :, cy[j], :] * wy[j][:, None] for j in range(4))


def interp():
    m = Model()
    shape = [2, 5, 6, 7]
    x = rand(shape, 1.0, 4.0)
    m.input("x", shape)
    cases = [("nearest", 1, 9, 10, 0.75, 0.5, 0.0, 0.25, 0),
             ("bilinear", 2, 12, 14, 0.5, 0.5, -0.25, -0.25, 8),
             ("cubic", 3, 11, 9, 0.5, 0.75, -0.25, 0.125, 64),
             ("round", 4, 12, 13, 0.5, 0.5, 0.25, 0.0, 0)]
    outs = {}
    for name, method, oh, ow, hs, ws, ho, wo, ulp in cases:
        m.op("Interp", name, ["x"], [name + "_out"], "InterpParams",
             {"outputHeight": oh, "outputWidth": ow, "heightScale": hs, "widthScale": ws,
              "heightOffset": ho, "widthOffset": wo, "resizeType": method})
        outs[name + "_out"] = (interp_ref(x, oh, ow, hs, ws, ho, wo, method), ulp)
    # A linear ramp resized bilinearly is the ramp at the clamped source
    # coordinates, independently of the kernel's form.
    iy, ix = np.meshgrid(np.arange(6), np.arange(7), indexing="ij")
    ramp = f32(np.broadcast_to(1.0 + 0.25 * ix + 0.5 * iy, (2, 5, 6, 7)))
    m.input("ramp", shape)
    m.op("Interp", "ramp_up", ["ramp"], ["ramp_out"], "InterpParams",
         {"outputHeight": 12, "outputWidth": 14, "heightScale": 0.5, "widthScale": 0.5,
          "heightOffset": -0.25, "widthOffset": -0.25, "resizeType": 2})
    sy = np.clip(coords(12, 0.5, -0.25).astype(np.float64), 0, 5)
    sx = np.clip(coords(14, 0.5, -0.25).astype(np.float64), 0, 6)
    ramp_ref = np.broadcast_to(1.0 + 0.25 * sx[None, :] + 0.5 * sy[:, None], (2, 5, 12, 14))
    outs["ramp_out"] = (ramp_ref, 2)
    return m, {"x": x, "ramp": ramp}, outs


def grid_ref(x, grid, align, nearest, zeros):
    N, C, IH, IW = x.shape
    a = 1.0 if align else 0.0
    g = grid.astype(np.float64)
    sx = f32(((g[..., 0] + 1) * (IW - a) - (1 - a))) * np.float32(0.5)
    sy = f32(((g[..., 1] + 1) * (IH - a) - (1 - a))) * np.float32(0.5)
    sx, sy = sx.astype(np.float64), sy.astype(np.float64)
    OH, OW = grid.shape[1], grid.shape[2]
    out = np.zeros((N, C, OH, OW))

    def tap(n, yy, xx):
        inside = (yy >= 0) & (yy < IH) & (xx >= 0) & (xx < IW)
        v = x[n][:, np.clip(yy, 0, IH - 1), np.clip(xx, 0, IW - 1)].astype(np.float64)
        return np.where(inside, v, 0.0) if zeros else v

    for n in range(N):
        if nearest:
            out[n] = tap(n, np.floor(sy[n] + 0.5).astype(np.int64), np.floor(sx[n] + 0.5).astype(np.int64))
            continue
        x0, x1 = np.floor(sx[n]), np.ceil(sx[n])
        y0, y1 = np.floor(sy[n]), np.ceil(sy[n])
        dx, dy = x1 - sx[n], y1 - sy[n]
        i = lambda v: v.astype(np.int64)
        top = tap(n, i(y0), i(x0)) * dx + (1 - dx) * tap(n, i(y0), i(x1))
        bottom = tap(n, i(y1), i(x0)) * dx + (1 - dx) * tap(n, i(y1), i(x1))
        out[n] = top * dy + (1 - dy) * bottom
    return out


def gridsample():
    m = Model()
    x = rand([2, 5, 3, 5], 1.0, 4.0)
    grid = rand([2, 4, 6, 2], -1.1, 1.1)
    # Grid points exactly at pixel centres (alignCorners: -1 + j / 2 maps
    # to column j of a 5-wide, row j of a 3-high image).
    gy, gx = np.meshgrid(np.linspace(-1, 1, 3), np.linspace(-1, 1, 5), indexing="ij")
    ident = f32(np.broadcast_to(np.stack([gx, gy], axis=-1), (2, 3, 5, 2)))
    m.input("x", [2, 5, 3, 5])
    m.input("grid", [2, 4, 6, 2], "NCHW")
    m.input("ident", [2, 3, 5, 2], "NCHW")
    m.op("GridSample", "bilinear_zeros", ["x", "grid"], ["bz"], "GridSampleParams", {})
    m.op("GridSample", "bilinear_border", ["x", "grid"], ["bb"], "GridSampleParams",
         {"paddingMode": 1, "alignCorners": True})
    m.op("GridSample", "nearest_zeros", ["x", "grid"], ["nz"], "GridSampleParams", {"sampleMode": 1})
    m.op("GridSample", "identity", ["x", "ident"], ["id"], "GridSampleParams", {"alignCorners": True})
    # Blends with the zero padding fall to a quarter of the inputs' scale
    # while their rounding errors stay those of the inputs: a wider bound.
    outs = {"bb": (grid_ref(x, grid, True, False, False), 16),
            "nz": (grid_ref(x, grid, False, True, True), 0),
            "id": (x, 0)}
    bz = grid_ref(x, grid, False, False, True)
    outs["bz"] = (bz, 64)
    return m, {"x": x, "grid": grid, "ident": ident}, outs


def crop_ref(img, boxes, index, ch, cw, method, extrapolation):
    B, IH, IW, D = img.shape
    out = np.zeros((len(boxes), ch, cw, D))
    for i, (y1, x1, y2, x2) in enumerate(boxes.astype(np.float64)):
        b = index[i]
        if b < 0 or b >= B:
            continue
        for r in range(ch):
            iy = y1 * (IH - 1) + r * (y2 - y1) * (IH - 1) / (ch - 1) if ch > 1 else 0.5 * (y1 + y2) * (IH - 1)
            for k in range(cw):
                ix = x1 * (IW - 1) + k * (x2 - x1) * (IW - 1) / (cw - 1) if cw > 1 else 0.5 * (x1 + x2) * (IW - 1)
                if iy < 0 or iy > IH - 1 or ix < 0 or ix > IW - 1:
                    out[i, r, k] = extrapolation
                    continue
                if method == 1:
                    out[i, r, k] = img[b, int(np.floor(iy + 0.5)), int(np.floor(ix + 0.5))]
                    continue
                ty, by, fy = int(np.floor(iy)), int(np.ceil(iy)), iy - np.floor(iy)
                lx, rx, fx = int(np.floor(ix)), int(np.ceil(ix)), ix - np.floor(ix)
                top = img[b, ty, lx] + (img[b, ty, rx] - img[b, ty, lx]) * fx
                bottom = img[b, by, lx] + (img[b, by, rx] - img[b, by, lx]) * fx
                out[i, r, k] = top + (bottom - top) * fy
    return out


def crop_resize():
    m = Model()
    img = rand([2, 6, 7, 3], 1.0, 4.0)
    # Boxes (y1, x1, y2, x2): inside, reaching past both edges, naming a
    # batch the images do not have, and a degenerate one.
    boxes = f32([[0.125, 0.25, 0.75, 1.0], [-0.25, 0.5, 0.5, 1.5], [0.0, 0.0, 1.0, 1.0], [0.5, 0.5, 0.5, 0.5]])
    index = np.asarray([1, 0, 2, 0], dtype=np.int32)
    m.input("img", [2, 6, 7, 3], "NCHW")
    m.input("boxes", [4, 4], "NCHW")
    m.const("index", index)
    m.const("size", np.asarray([3, 4], dtype=np.int32))
    m.const("size1", np.asarray([1, 1], dtype=np.int32))
    m.op("CropAndResize", "bilinear", ["img", "boxes", "index", "size"], ["bl"], "CropAndResizeParams",
         {"extrapolationValue": -1.5})
    m.op("CropAndResize", "nearest", ["img", "boxes", "index", "size"], ["nn"], "CropAndResizeParams",
         {"method": 1})
    m.op("CropAndResize", "centre", ["img", "boxes", "index", "size1"], ["ct"], "CropAndResizeParams", {})
    outs = {"bl": (crop_ref(img, boxes, index, 3, 4, 0, -1.5), 16),
            "nn": (crop_ref(img, boxes, index, 3, 4, 1, 0.0), 0),
            "ct": (crop_ref(img, boxes, index, 1, 1, 0, 0.0), 16)}
    return m, {"img": img, "boxes": boxes}, outs


def roi_pool_ref(x, rois, ph, pw, scale):
    N, C, H, W = x.shape
    out = np.zeros((len(rois), C, ph, pw))
    for i, r in enumerate(rois):
        b = int(r[0])
        sw, sh, ew, eh = [int(np.sign(v) * np.floor(abs(v) + 0.5)) for v in f32(np.float32(scale) * r[1:5])]
        rw = ew - sw + 1 if ew >= sw else 1
        rh = eh - sh + 1 if eh >= sh else 1
        bw, bh = np.float32(rw) / np.float32(pw), np.float32(rh) / np.float32(ph)
        ys = np.float32(0)
        for p in range(ph):
            hs = min(max(sh + int(np.floor(ys)), 0), H)
            he = min(max(sh + int(np.ceil(np.float32(ys + bh))), 0), H)
            xs = np.float32(0)
            for q in range(pw):
                ws_ = min(max(sw + int(np.floor(xs)), 0), W)
                we = min(max(sw + int(np.ceil(np.float32(xs + bw))), 0), W)
                if he > hs and we > ws_:
                    out[i, :, p, q] = x[b, :, hs:he, ws_:we].max(axis=(1, 2))
                xs = np.float32(xs + bw)
            ys = np.float32(ys + bh)
    return out


def roi_align_ref(x, rois, ph, pw, scale, ratio, aligned, average):
    N, C, H, W = x.shape
    out = np.zeros((len(rois), C, ph, pw))
    sc = np.float32(scale)
    for i, r in enumerate(rois):
        b = int(r[0])
        x1, y1, x2, y2 = [np.float64(v) for v in r[1:5]]
        off = -0.5 if aligned else 0.0
        sx, sy = x1 * sc + off, y1 * sc + off
        rw, rh = x2 * sc - x1 * sc, y2 * sc - y1 * sc
        if not aligned:
            rw, rh = max(rw, 1.0), max(rh, 1.0)
        bw, bh = rw / pw, rh / ph
        gw = ratio if ratio >= 1 else int(np.ceil(rw / pw))
        gh = ratio if ratio >= 1 else int(np.ceil(rh / ph))
        for p in range(ph):
            for q in range(pw):
                vals = []
                for iy in range(gh):
                    yy = sy + p * bh + (iy + 0.5) * bh / gh
                    for ix in range(gw):
                        xx = sx + q * bw + (ix + 0.5) * bw / gw
                        if yy < -1 or yy > H or xx < -1 or xx > W:
                            vals.append(np.zeros(C))
                            continue
                        yv, xv = max(yy, 0.0), max(xx, 0.0)
                        yl, xl = int(yv), int(xv)
                        if yl >= H - 1:
                            yl = yh = H - 1
                            yv = float(yl)
                        else:
                            yh = yl + 1
                        if xl >= W - 1:
                            xl = xh = W - 1
                            xv = float(xl)
                        else:
                            xh = xl + 1
                        ly, lx = yv - yl, xv - xl
                        f = x[b].astype(np.float64)
                        vals.append(f[:, yl, xl] * (1 - lx) * (1 - ly) + f[:, yl, xh] * lx * (1 - ly) +
                                    f[:, yh, xl] * (1 - lx) * ly + f[:, yh, xh] * lx * ly)
                v = np.array(vals)
                out[i, :, p, q] = v.mean(axis=0) if average else v.max(axis=0)
    return out


def roi():
    m = Model()
    x = rand([2, 5, 8, 9], 1.0, 4.0)
    # (batch, x1, y1, x2, y2) in image pixels; the map is at half scale.
    rois = f32([[1, 2, 3, 13, 12], [0, 0, 0, 17, 15], [1, 9, 9, 5, 5]])
    m.input("x", [2, 5, 8, 9])
    m.input("rois", [3, 5], "NCHW")
    m.op("ROIPooling", "pool", ["x", "rois"], ["pool_out"], "RoiPoolingParams",
         {"pooledHeight": 3, "pooledWidth": 2, "spatialScale": 0.5})
    m.op("ROIAlign", "align_avg", ["x", "rois"], ["avg_out"], "RoiPoolingParams",
         {"pooledHeight": 2, "pooledWidth": 3, "spatialScale": 0.5})
    m.op("ROIAlign", "align_max", ["x", "rois"], ["max_out"], "RoiPoolingParams",
         {"pooledHeight": 2, "pooledWidth": 2, "spatialScale": 0.5, "samplingRatio": 2, "aligned": True,
          "poolType": 0})
    outs = {"pool_out": (roi_pool_ref(x, rois, 3, 2, 0.5), 0),
            "avg_out": (roi_align_ref(x, rois, 2, 3, 0.5, -1, False, True), 16),
            "max_out": (roi_align_ref(x, rois, 2, 2, 0.5, 2, True, False), 16)}
    return m, {"x": x, "rois": rois}, outs


def vision_chain():
    # Several of these ops in one session: each reserves scratch in the
    # dynamic plan, which later ops reuse.
    m = Model()
    x = rand([2, 3, 4, 5], 1.0, 4.0)
    grid = rand([2, 6, 7, 2], -0.9, 0.9)
    rois = f32([[0, 1, 1, 8, 6], [1, 0, 2, 9, 7]])
    m.input("x", [2, 3, 4, 5])
    m.input("grid", [2, 6, 7, 2], "NCHW")
    m.input("rois", [2, 5], "NCHW")
    m.op("Interp", "up", ["x"], ["up"], "InterpParams",
         {"outputHeight": 8, "outputWidth": 10, "heightScale": 0.5, "widthScale": 0.5,
          "heightOffset": -0.25, "widthOffset": -0.25, "resizeType": 2})
    m.op("GridSample", "warp", ["up", "grid"], ["warped"], "GridSampleParams", {"paddingMode": 1})
    m.op("Interp", "up2", ["warped"], ["up2"], "InterpParams",
         {"outputHeight": 12, "outputWidth": 14, "heightScale": 0.5, "widthScale": 0.5, "resizeType": 3})
    m.op("ROIAlign", "align", ["up2", "rois"], ["pooled"], "RoiPoolingParams",
         {"pooledHeight": 2, "pooledWidth": 3, "spatialScale": 1.0})
    up = interp_ref(x, 8, 10, 0.5, 0.5, -0.25, -0.25, 2)
    warped = grid_ref(f32(up), grid, False, False, False)
    up2 = interp_ref(f32(warped), 12, 14, 0.5, 0.5, 0.0, 0.0, 3)
    pooled = roi_align_ref(f32(up2), rois, 2, 3, 1.0, -1, False, True)
    return m, {"x": x, "grid": grid, "rois": rois}, {"warped": (warped, 32), "pooled": (pooled, 256)}


CASES += [("interp", interp), ("gridsample", gridsample), ("crop_resize", crop_resize), ("roi", roi),
          ("vision_chain", vision_chain)]


def write_cases(out_dir, cases):
    """Writes each case's model, inputs and references, and cases.txt."""
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name, build in cases:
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


def main():
    write_cases(sys.argv[1] if len(sys.argv) > 1 else ".", CASES)


if __name__ == "__main__":
    main()
