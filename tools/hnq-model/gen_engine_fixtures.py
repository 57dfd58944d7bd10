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


def segment_mean_ref(d, ids, rows):
    """Segment means as the model format defines them: a row opens the next
    segment only when its id is one above the current segment's; rows are
    summed in float32 in order, and each segment is scaled by
    float32(1 / count) when it closes. The hand-written cases of
    family_ops_test.cpp check the same rule."""
    out = np.zeros((rows,) + d.shape[1:], np.float32)
    s, members = 0, 0

    def close():
        if members:
            out[s] = out[s] * np.float32(np.float32(1.0) / np.float32(members))

    for i, v in enumerate(ids):
        if v - s == 1:
            close()
            s, members = s + 1, 0
        out[s] = (out[s] + d[i].astype(np.float32)).astype(np.float32)
        members += 1
    close()
    return out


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
    # Segment mean over sorted ids: only an id one above the current segment
    # opens the next one, so the jump from 1 to 3 keeps row 4 in segment 1;
    # segments 2 and 3 stay 0.
    ids = [0, 0, 1, 1, 3]
    m.const("ids", np.asarray(ids, dtype=np.int32))
    m.op("Segment", "segment", ["d", "ids"], ["segment"])
    segment = segment_mean_ref(d, ids, ids[-1] + 1)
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


def interp_mapping(n_in, n_out, mode):
    """(scale, offset) of one axis as the engine derives them for a
    one-input Interp: 1 align corners, 2 half pixel, 4 asymmetric, 5 half
    pixel for nearest sampling; float32 arithmetic."""
    f = np.float32
    if mode == 1:
        scale = f(0.0) if n_out == 1 else f(f(n_in - 1) / f(n_out - 1))
        return scale, f(0.0)
    scale = f(f(n_in) / f(n_out))
    if mode == 2:
        return scale, f(scale * f(0.5) - f(0.5))
    if mode == 5:
        return scale, f(scale * f(0.5))
    return scale, f(0.0)


def interp():
    m = Model()
    shape = [2, 5, 6, 7]
    x = rand(shape, 1.0, 4.0)
    m.input("x", shape)
    # The table's scales and offsets (stale values here) are not the
    # mapping: it follows from the extents and the flags or the mode.
    cases = [("nearest", 1, 9, 10, {}, 4, 0),
             ("bilinear", 2, 12, 14, {"halfPixelCenters": True}, 2, 8),
             ("cubic", 3, 11, 9, {"alignCorners": True}, 1, 64),
             ("round", 4, 12, 13, {"ctm": "TensorflowHalfPixels"}, 5, 0)]
    outs = {}
    for name, method, oh, ow, flags, mode, ulp in cases:
        params = {"outputHeight": oh, "outputWidth": ow, "heightScale": 0.75, "widthScale": 0.5,
                  "heightOffset": 0.25, "widthOffset": -0.25, "resizeType": method}
        params.update(flags)
        m.op("Interp", name, ["x"], [name + "_out"], "InterpParams", params)
        hs, ho = interp_mapping(6, oh, mode)
        ws, wo = interp_mapping(7, ow, mode)
        outs[name + "_out"] = (interp_ref(x, oh, ow, hs, ws, ho, wo, method), ulp)
    # A linear ramp resized bilinearly is the ramp at the clamped source
    # coordinates, independently of the kernel's form.
    iy, ix = np.meshgrid(np.arange(6), np.arange(7), indexing="ij")
    ramp = f32(np.broadcast_to(1.0 + 0.25 * ix + 0.5 * iy, (2, 5, 6, 7)))
    m.input("ramp", shape)
    m.op("Interp", "ramp_up", ["ramp"], ["ramp_out"], "InterpParams",
         {"outputHeight": 12, "outputWidth": 14, "resizeType": 2, "halfPixelCenters": True})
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
         {"outputHeight": 8, "outputWidth": 10, "resizeType": 2, "halfPixelCenters": True})
    m.op("GridSample", "warp", ["up", "grid"], ["warped"], "GridSampleParams", {"paddingMode": 1})
    m.op("Interp", "up2", ["warped"], ["up2"], "InterpParams",
         {"outputHeight": 12, "outputWidth": 14, "resizeType": 3})
    m.op("ROIAlign", "align", ["up2", "rois"], ["pooled"], "RoiPoolingParams",
         {"pooledHeight": 2, "pooledWidth": 3, "spatialScale": 1.0})
    up = interp_ref(x, 8, 10, 0.5, 0.5, -0.25, -0.25, 2)
    warped = grid_ref(f32(up), grid, False, False, False)
    up2 = interp_ref(f32(warped), 12, 14, *interp_mapping(6, 12, 4)[:1], interp_mapping(7, 14, 4)[0], 0.0, 0.0, 3)
    pooled = roi_align_ref(f32(up2), rois, 2, 3, 1.0, -1, False, True)
    return m, {"x": x, "grid": grid, "rois": rois}, {"warped": (warped, 32), "pooled": (pooled, 256)}


CASES += [("interp", interp), ("gridsample", gridsample), ("crop_resize", crop_resize), ("roi", roi),
          ("vision_chain", vision_chain)]


# ---------------------------------------------------------------------------
# Image processing, detection, proposal and top-k cases. They draw from their
# own generator, so cases added elsewhere leave their data unchanged. Inputs
# and outputs that are not float32 are written in their own type (uint8 or
# int32) and tagged in cases.txt.
# ---------------------------------------------------------------------------
RNG2 = np.random.default_rng(20261215)


def u8(a):
    return np.asarray(a, dtype=np.uint8)


def round_away(v):
    v = np.asarray(v, dtype=np.float64)
    return (np.sign(v) * np.floor(np.abs(v) + 0.5)).astype(np.int64)


def image_op(m, name, src, out, fmt_in, fmt_out, shape_nchw, out_type, transform=None, filter_type=0, wrap=0,
             padding=0, mean=(0, 0, 0, 0), norm=(1, 1, 1, 1)):
    m.op("ImageProcess", name, [src], [out], "ImageProcessParams",
         {"filterType": filter_type, "sourceFormat": fmt_in, "destinationFormat": fmt_out, "wrap": wrap,
          "paddingValue": padding, "mean": [float(v) for v in mean], "normScale": [float(v) for v in norm],
          "transform": [float(v) for v in (transform or [1, 0, 0, 0, 1, 0, 0, 0, 1])],
          "shape": shape_nchw, "outputType": out_type})


def nv21_to_rgb(y, v, u):
    y, v, u = [np.asarray(a, dtype=np.int64) for a in (y, v, u)]
    vv, uu = v - 128, u - 128
    r = np.clip((64 * y + 73 * vv) >> 6, 0, 255)
    g = np.clip((64 * y - 37 * vv - 25 * uu) >> 6, 0, 255)
    b = np.clip((64 * y + 130 * uu) >> 6, 0, 255)
    return np.stack([r, g, b], axis=-1)


def hsv_ref(rgb, hr):
    out = np.zeros_like(rgb)
    for idx in np.ndindex(rgb.shape[:-1]):
        r, g, b = [int(c) for c in rgb[idx]]
        v = max(r, g, b)
        d = v - min(r, g, b)
        s = 0 if v == 0 else (int(np.float32(d * 1044480) / np.float32(v)) + 2048) >> 12
        h = 0
        if d != 0:
            k = int(float(np.float32(hr * 4096) / (np.float32(6) * np.float32(d))) + 0.5)
            num = g - b if v == r else (b - r + 2 * d if v == g else r - g + 4 * d)
            t = num * k + 2048
            h = (t >> 12) + (hr if t < 0 else 0)
        out[idx] = (min(max(h, 0), 255), min(max(s, 0), 255), v)
    return out


def image_process():
    m = Model()
    rgba = u8(RNG2.integers(0, 256, size=(1, 6, 300, 4)))
    gray = u8(RNG2.integers(0, 256, size=(1, 5, 7, 1)))
    rgb = u8(RNG2.integers(0, 256, size=(1, 4, 9, 3)))
    # Gray, black, white and the primaries, then random pixels.
    rgb[0, 0, :6] = [[77, 77, 77], [0, 0, 0], [255, 255, 255], [255, 0, 0], [0, 255, 0], [0, 0, 255]]
    IH, IW = 6, 10
    yplane = u8(RNG2.integers(0, 256, size=(IH, IW)))
    vu = u8(RNG2.integers(0, 256, size=(IH // 2, IW)))  # V,U pairs
    nv21 = np.concatenate([yplane, vu], axis=0).reshape(1, IH * 3 // 2, IW, 1)
    uv = vu.reshape(IH // 2, IW // 2, 2)[:, :, ::-1].reshape(IH // 2, IW)
    nv12 = np.concatenate([yplane, uv], axis=0).reshape(1, IH * 3 // 2, IW, 1)
    for name, a in (("rgba", rgba), ("gray", gray), ("rgb", rgb), ("nv21", nv21), ("nv12", nv12)):
        m.input(name, list(a.shape), "NHWC")
        m.ops[-1]["params"]["dataType"] = 4
    outs = {}
    # Identity with a smaller output: whole-run copies, one full and one short
    # chunk per row.
    image_op(m, "copy_bgr", "rgba", "copy_bgr", 0, 2, [1, 3, 4, 290], 4)
    outs["copy_bgr"] = (u8(rgba[:, :4, :290, [2, 1, 0]]), 0)
    # Half-scale bilinear with quarter offsets (every weight dyadic, so the
    # float arithmetic is exact), normalised to three floats per pixel.
    t = [0.5, 0, 0.25, 0, 0.5, 0.25, 0, 0, 1]
    mean, norm = (10, 20, 30, 0), (0.5, 0.25, 2, 1)
    image_op(m, "scale_rgb", "rgba", "scale_rgb", 0, 1, [1, 3, 10, 520], 1, t, 1, 0, 0, mean, norm)
    ys = np.arange(10) * 0.5 + 0.25
    xs = np.arange(520) * 0.5 + 0.25
    src = rgba[0].astype(np.float64)
    y0, x0 = np.floor(ys).astype(int), np.floor(xs).astype(int)
    y1, x1 = np.minimum(np.ceil(ys).astype(int), IH - 1), np.minimum(np.ceil(xs).astype(int), 299)
    fy, fx = (ys - y0)[:, None, None], (xs - x0)[None, :, None]
    p00, p10 = src[y0][:, x0], src[y0][:, x1]
    p01, p11 = src[y1][:, x0], src[y1][:, x1]
    v = (1 - fx) * (1 - fy) * p00 + fx * (1 - fy) * p10 + (1 - fx) * fy * p01 + fx * fy * p11
    # Four-byte bilinear rounds to nearest (ties to even).
    bl = np.rint(v)[:, :, :3]
    outs["scale_rgb"] = (f32((bl - np.array(mean[:3])) * np.array(norm[:3]))[None], 0)
    # Gray through x' = 2x - 3, y' = y - 1 clipped to the image and padded:
    # a row above the image is all padding.
    t = [2, 0, -3, 0, 1, -1, 0, 0, 1]
    image_op(m, "wrap_gray", "gray", "wrap_gray", 3, 3, [1, 4, 6, 8], 1, t, 0, 1, 7, (3, 0, 0, 0), (0.5, 1, 1, 1))
    g = np.full((6, 8), 7.0)
    for yy in range(6):
        for xx in range(8):
            sx, sy = 2 * xx - 3, yy - 1
            if 0 <= sx <= 6 and 0 <= sy <= 4:
                g[yy, xx] = gray[0, sy, sx, 0]
    lanes = np.zeros((1, 6, 8, 4))
    lanes[0, :, :, 0] = (g - 3) * 0.5
    outs["wrap_gray"] = (f32(lanes), 0)
    # RGB source conversions; the same bytes read as BGR for two of them.
    rgbi = rgb[0].astype(np.int64)
    r_, g_, b_ = rgbi[..., 0], rgbi[..., 1], rgbi[..., 2]
    luma = (4899 * r_ + 9617 * g_ + 1868 * b_ + 8192) >> 14
    cr = (((8192 * r_ - 6860 * g_ - 1332 * b_ + 8192) >> 14) + 128) & 255
    cb = (((-2765 * r_ - 5427 * g_ + 8192 * b_ + 8192) >> 14) + 128) & 255
    uu = (((-2412 * r_ - 4734 * g_ + 7146 * b_ + 8192) >> 14) + 128) & 255
    vv = (((10076 * r_ - 8438 * g_ - 1638 * b_ + 8192) >> 14) + 128) & 255
    X = np.clip((1689 * r_ + 1465 * g_ + 739 * b_ + 2048) >> 12, 0, 255)
    Y = np.clip((871 * r_ + 2929 * g_ + 296 * b_ + 2048) >> 12, 0, 255)
    Z = np.clip((79 * r_ + 488 * g_ + 3892 * b_ + 2048) >> 12, 0, 255)
    bgr565 = ((r_ >> 3) << 11) | ((g_ >> 2) << 5) | (b_ >> 3)
    conv = [("ycrcb", 1, 5, 3, np.stack([luma, cr, cb], -1)), ("yuv", 1, 6, 3, np.stack([luma, uu, vv], -1)),
            ("hsv", 1, 7, 3, hsv_ref(rgbi, 180)), ("hsv_full_bgr", 2, 14, 3, hsv_ref(rgbi[..., ::-1], 256)),
            ("xyz", 1, 8, 3, np.stack([X, Y, Z], -1)),
            ("bgr565", 1, 10, 2, np.stack([bgr565 & 255, bgr565 >> 8], -1)),
            ("gray_of_rgb", 1, 3, 1, ((19 * r_ + 38 * g_ + 7 * b_) >> 6)[..., None]),
            ("bgr_to_bgra", 2, 4, 4, np.concatenate([rgbi, np.full(rgbi.shape[:-1] + (1,), 255)], -1))]
    for name, fin, fout, oc, ref in conv:
        image_op(m, name, "rgb", name, fin, fout, [1, oc, 4, 9], 4)
        outs[name] = (u8(ref)[None], 0)
    # NV21 to RGB, whole-run copies.
    vu_full = np.repeat(vu.reshape(IH // 2, IW // 2, 2), 2, axis=1).repeat(2, axis=0)
    image_op(m, "nv21_rgb", "nv21", "nv21_rgb", 11, 1, [1, 3, IH, IW], 4)
    outs["nv21_rgb"] = (u8(nv21_to_rgb(yplane, vu_full[..., 0], vu_full[..., 1]))[None], 0)
    # NV12 and NV21 of one picture, upscaled by 2 (nearest): the same pixels.
    t = [0.5, 0, 0, 0, 0.5, 0, 0, 0, 1]
    OH, OW = 2 * IH, 2 * IW
    yi = np.clip(np.rint(np.arange(OH) * 0.5), 0, IH - 1).astype(int)
    xi = np.clip(np.rint(np.arange(OW) * 0.5), 0, IW - 1).astype(int)
    cyi = np.clip(round_away(np.clip(np.arange(OH) * 0.25 - 0.005, 0, IH // 2 - 1)), 0, IH // 2 - 1)
    # Pair j of a line covers pixels 2j, 2j + 1 and sits at x/2 - 0.005 + j/2.
    cxi = np.clip(round_away(np.clip(np.arange(OW // 2) * 0.5 - 0.005, 0, IW // 2 - 1)), 0, IW // 2 - 1)
    pairs = vu.reshape(IH // 2, IW // 2, 2)[cyi][:, cxi]
    pp = np.repeat(pairs, 2, axis=1)
    up = nv21_to_rgb(yplane[yi][:, xi], pp[..., 0], pp[..., 1])
    up = np.concatenate([up, np.full(up.shape[:-1] + (1,), 255)], -1)
    for name, src_name, fmt in (("nv12_rgba", "nv12", 12), ("nv21_rgba", "nv21", 11)):
        image_op(m, name, src_name, name, fmt, 0, [1, 4, OH, OW], 4, t)
        outs[name] = (u8(up)[None], 0)
    inputs = {"rgba": rgba, "gray": gray, "rgb": rgb, "nv21": nv21, "nv12": nv12}
    return m, inputs, outs


def fma32(a, b, c):
    return f32(np.float64(f32(a)) * np.float64(f32(b)) + np.float64(f32(c)))


def exp32(a):
    return f32(np.exp(np.float64(f32(a))))


def decode_prior(prior, var, loc):
    pw, ph = f32(prior[2] - prior[0]), f32(prior[3] - prior[1])
    cx0, cy0 = f32((prior[0] + prior[2]) * f32(0.5)), f32((prior[1] + prior[3]) * f32(0.5))
    cx = fma32(loc[0], f32(var[0] * pw), cx0)
    cy = fma32(loc[1], f32(var[1] * ph), cy0)
    hw = f32(pw * f32(f32(0.5) * exp32(f32(loc[2] * var[2]))))
    hh = f32(ph * f32(f32(0.5) * exp32(f32(loc[3] * var[3]))))
    return f32([cx - hw, cy - hh, cx + hw, cy + hh])


def det_iou(c, k):
    if c[3] < k[1] or c[2] < k[0] or c[0] > k[2] or c[1] > k[3]:
        return 0.0
    inter = (min(c[2], k[2]) - max(c[0], k[0])) * (min(c[3], k[3]) - max(c[1], k[1]))
    ac, ak = (c[3] - c[1]) * (c[2] - c[0]), (k[3] - k[1]) * (k[2] - k[0])
    return inter / ((ac - inter) + ak)


def detection_output_ref(loc, conf, prior, C, nms, keep, thr, obj=None, refine=None, obj_score=0.01):
    P = prior.shape[2] // 4
    coords, var = prior[0, 0].reshape(P, 4), prior[0, 1].reshape(P, 4)
    L = loc[0].reshape(P, 4)
    if refine is not None:
        coords = np.stack([decode_prior(coords[k], var[k], refine[0].reshape(P, 4)[k]) for k in range(P)])
    boxes = [decode_prior(coords[k], var[k], L[k]) for k in range(P)]
    cf = conf[0].reshape(P, C)
    result = []
    for c in range(1, C):
        cand = []
        for k in range(P):
            s = cf[k, c]
            if obj is not None and obj[0].reshape(P, 2)[k, 1] < np.float32(obj_score):
                s = np.float32(0)
            if s > np.float32(thr):
                cand.append((float(s), k))
        cand.sort(key=lambda t: -t[0])
        kept = []
        for s, k in cand:
            if all(det_iou(boxes[k], boxes[j]) <= np.float32(nms) for _, j in kept):
                kept.append((s, k))
                if len(kept) >= keep:
                    break
        result += [(s, c, k) for s, k in kept]
    result.sort(key=lambda t: -t[0])
    result = result[:keep]
    out = np.zeros((1, 1, len(result), 6), dtype=np.float32)
    for i, (s, c, k) in enumerate(result):
        out[0, 0, i] = [c, s] + list(boxes[k])
    return out


def nms_ref(boxes, scores, max_out, iou_thr, score_thr):
    order = sorted([i for i in range(len(scores)) if scores[i] > score_thr], key=lambda i: -scores[i])
    kept = []

    def area(b):
        return (max(b[1], b[3]) - min(b[1], b[3])) * (max(b[0], b[2]) - min(b[0], b[2]))

    for i in order:
        if len(kept) >= max_out:
            break
        ok = True
        for j in kept:
            a, b = boxes[i], boxes[j]
            if area(a) <= 0 or area(b) <= 0:
                continue
            lo0, hi0 = max(min(a[0], a[2]), min(b[0], b[2])), min(max(a[0], a[2]), max(b[0], b[2]))
            lo1, hi1 = max(min(a[1], a[3]), min(b[1], b[3])), min(max(a[1], a[3]), max(b[1], b[3]))
            inter = max(hi0 - lo0, 0) * max(hi1 - lo1, 0)
            if inter / (area(a) + area(b) - inter) > iou_thr:
                ok = False
        if ok:
            kept.append(i)
    return kept


def proposal_ref(scores, deltas, info, ratios, scales, base, stride, pre, post, nms, min_size, R):
    A = len(ratios) * len(scales)
    ctr = np.float32(base * 0.5)
    anchors = []
    for r in ratios:
        ws = np.float32(round_away(np.float32(base) / np.sqrt(np.float32(r))))
        hs = np.float32(round_away(f32(ws * np.float32(r))))
        for s in scales:
            half = f32(np.float32(s) * f32(0.5))
            anchors.append(f32([ctr - f32(ws * half), ctr - f32(hs * half), ctr + f32(ws * half), ctr + f32(hs * half)]))
    H, W = scores.shape[2], scores.shape[3]
    imh, imw, ims = f32(info[0])
    min_box = f32(ims * np.float32(min_size))
    xl, yl = f32(imw - 1), f32(imh - 1)
    cand = []
    for a in range(A):
        x1, y1, x2, y2 = anchors[a]
        aw, ah = f32(x2 - x1), f32(y2 - y1)
        sy = y1
        for y in range(H):
            sx = x1
            for x in range(W):
                dx, dy, dw, dh = deltas[0, 4 * a:4 * a + 4, y, x]
                cx = fma32(f32(dx + f32(0.5)), aw, sx)
                cy = fma32(f32(dy + f32(0.5)), ah, sy)
                hw = f32(f32(aw * f32(0.5)) * exp32(dw))
                hh = f32(f32(ah * f32(0.5)) * exp32(dh))
                bx1 = max(min(f32(cx - hw), xl), f32(0))
                by1 = max(min(f32(cy - hh), yl), f32(0))
                bx2 = max(min(f32(hw + cx), xl), f32(0))
                if f32(f32(1 - bx1) + bx2) < min_box:
                    sx = f32(sx + np.float32(stride))
                    continue
                by2 = max(min(yl, f32(hh + cy)), f32(0))
                if f32(f32(by2 + 1) - by1) < min_box:
                    sx = f32(sx + np.float32(stride))
                    continue
                cand.append((bx1, by1, bx2, by2, scores[0, A + a, y, x]))
                sx = f32(sx + np.float32(stride))
            sy = f32(sy + np.float32(stride))
    cand.sort(key=lambda c: -c[4])
    if 1 <= pre < len(cand):
        cand = cand[:pre]
    kept = []
    for c in cand:
        ok = True
        for k in kept:
            if c[3] >= k[1] and c[2] >= k[0] and c[0] <= k[2] and c[1] <= k[3]:
                inter = f32(f32(min(c[3], k[3]) - max(c[1], k[1])) * f32(min(c[2], k[2]) - max(c[0], k[0])))
                ac = f32(f32(c[3] - c[1]) * f32(c[2] - c[0]))
                ak = f32(f32(k[3] - k[1]) * f32(k[2] - k[0]))
                if f32(inter / f32(f32(ac - inter) + ak)) > np.float32(nms):
                    ok = False
                    break
        if ok:
            kept.append(c)
            if len(kept) >= post:
                break
    rois = np.zeros((R, 5, 1, 1), dtype=np.float32)
    sc = np.zeros((R, 1, 1, 1), dtype=np.float32)
    for i, c in enumerate(kept[:min(post, R)]):
        rois[i, :, 0, 0] = [0, c[0], c[1], c[2], c[3]]
        sc[i, 0, 0, 0] = c[4]
    return rois, sc


def detection():
    # DetectionOutput (three- and five-input forms), DetectionPostProcess and
    # Proposal in one session. Only batch 0 of the batch-2 inputs is read.
    m = Model()
    P, C = 7, 3
    centres = RNG2.uniform(0.2, 0.8, size=(P, 2))
    sizes = RNG2.uniform(0.15, 0.4, size=(P, 2))
    coords = f32(np.concatenate([centres - sizes / 2, centres + sizes / 2], axis=1))
    var = f32(np.tile([0.1, 0.1, 0.2, 0.2], (P, 1)))
    prior = f32(np.stack([coords.ravel(), var.ravel()])).reshape(1, 2, 4 * P, 1)
    loc = f32(RNG2.uniform(-1, 1, size=(2, 4 * P, 1, 1)))
    conf = f32(RNG2.uniform(0, 1, size=(2, P * C, 1, 1)))
    obj = f32(RNG2.uniform(0, 1, size=(2, 2 * P, 1, 1)))
    refine = f32(RNG2.uniform(-0.5, 0.5, size=(2, 4 * P, 1, 1)))
    for name, a in (("loc", loc), ("conf", conf), ("prior", prior), ("obj", obj), ("refine", refine)):
        m.input(name, list(a.shape))
    params = {"numClasses": C, "nmsThreshold": 0.3, "keepTopK": 5, "confidenceThreshold": 0.2,
              "objectnessScore": 0.3}
    m.op("DetectionOutput", "det3", ["loc", "conf", "prior"], ["det3"], "DetectionOutputParams", params)
    m.op("DetectionOutput", "det5", ["loc", "conf", "prior", "obj", "refine"], ["det5"], "DetectionOutputParams",
         params)
    d3 = detection_output_ref(loc, conf, prior, C, 0.3, 5, 0.2)
    d5 = detection_output_ref(loc, conf, prior, C, 0.3, 5, 0.2, obj, refine, 0.3)
    # Both keep keepTopK rows, so the output height stays that of the shape.
    assert d3.shape[2] == 5 and d5.shape[2] == 5, (d3.shape, d5.shape)
    # DetectionPostProcess: boxes (y, x, h, w) encodings against anchors.
    NB, NC = 6, 3
    anchors = f32(np.concatenate([RNG2.uniform(0.3, 0.7, size=(NB, 2)), RNG2.uniform(0.2, 0.5, size=(NB, 2))], 1))
    enc = f32(RNG2.uniform(-1, 1, size=(1, NB, 4)))
    cls = f32(RNG2.uniform(0, 1, size=(1, NB, NC + 1)))
    for name, a in (("enc", enc), ("cls", cls), ("anchors", anchors)):
        m.input(name, list(a.shape), "NCHW")
    m.op("DetectionPostProcess", "post", ["enc", "cls", "anchors"], ["post_boxes", "post_classes", "post_scores", "post_count"],
         "DetectionPostProcessParams",
         {"maxDetections": 3, "maxClassesPerDetection": 2, "numClasses": NC, "scoreThreshold": 0.1,
          "iouThreshold": 0.5, "boxScales": [10.0, 10.0, 5.0, 5.0]})
    dec = []
    for i in range(NB):
        e, a = enc[0, i], anchors[i]
        yc = fma32(f32(1) / f32(10), f32(a[2] * e[0]), a[0])
        xc = fma32(f32(1) / f32(10), f32(a[3] * e[1]), a[1])
        hh = f32(exp32(f32(e[2] * (f32(1) / f32(5)))) * f32(f32(0.5) * a[2]))
        hw = f32(exp32(f32(e[3] * (f32(1) / f32(5)))) * f32(f32(0.5) * a[3]))
        dec.append(f32([yc - hh, xc - hw, yc + hh, xc + hw]))
    sc = cls[0, :, 1:]
    ranked = [list(np.argsort(-sc[i], kind="stable")[:2]) for i in range(NB)]
    kept = nms_ref(dec, [sc[i, ranked[i][0]] for i in range(NB)], 3, 0.5, 0.1)
    pb, pc, ps = np.zeros((1, 6, 4)), np.zeros((1, 6)), np.zeros((1, 6))
    n = 0
    for b in kept:
        for j in range(2):
            pb[0, n], pc[0, n], ps[0, n] = dec[b], ranked[b][j], sc[b, ranked[b][j]]
            n += 1
    # Proposal: 6 anchors over a 3 x 4 map of batch 2.
    ratios, scales = [0.5, 1.0, 2.0], [2.0, 4.0]
    A = 6
    pscores = f32(RNG2.uniform(0, 1, size=(2, 2 * A, 3, 4)))
    pdeltas = f32(RNG2.uniform(-0.3, 0.3, size=(2, 4 * A, 3, 4)))
    info = f32([[60.0, 70.0, 1.0]])
    for name, a in (("pscores", pscores), ("pdeltas", pdeltas)):
        m.input(name, list(a.shape))
    m.input("info", [1, 3], "NCHW")
    m.op("Proposal", "proposal", ["pscores", "pdeltas", "info"], ["rois", "roi_scores"], "ProposalParams",
         {"featStride": 16, "baseSize": 16, "preNmsTopN": 30, "postNmsTopN": 6, "nmsThreshold": 0.5, "minSize": 4,
          "ratios": {"floats": ratios}, "scales": {"floats": scales}})
    rois, roi_scores = proposal_ref(pscores, pdeltas, info, ratios, scales, 16, 16, 30, 6, 0.5, 4, 12)
    inputs = {"loc": loc, "conf": conf, "prior": prior, "obj": obj, "refine": refine, "enc": enc, "cls": cls,
              "anchors": anchors, "pscores": pscores, "pdeltas": pdeltas, "info": info}
    outs = {"det3": (d3, 64), "det5": (d5, 64), "post_boxes": (pb, 64), "post_classes": (pc, 0),
            "post_scores": (ps, 0), "post_count": (f32([n]), 0), "rois": (rois, 64), "roi_scores": (roi_scores, 0)}
    return m, inputs, outs


def topk():
    # Float rows (heap path) and int32 rows (k = 1: the four-lane arg-max
    # path; k = 4: the heap), distinct values so the order is defined.
    m = Model()
    xf = f32(RNG2.permutation(2 * 3 * 7).reshape(2, 3, 7) * 0.37 - 5.0)
    xi = RNG2.permutation(2 * 9).reshape(2, 9).astype(np.int32) * 3 - 20
    m.input("xf", [2, 3, 7], "NCHW")
    m.input("xi", [2, 9], "NCHW")
    m.ops[-1]["params"]["dataType"] = 3
    m.const("k3", np.asarray([3], dtype=np.int32))
    m.const("k1", np.asarray([1], dtype=np.int32))
    m.const("k4", np.asarray([4], dtype=np.int32))
    m.op("TopKV2", "topf", ["xf", "k3"], ["vf", "if"], "TopKV2Params", {})
    m.op("TopKV2", "top1", ["xi", "k1"], ["v1", "i1"], "TopKV2Params", {})
    m.op("TopKV2", "top4", ["xi", "k4"], ["v4", "i4"], "TopKV2Params", {})
    outs = {}
    for (vals, k, vn, iname) in ((xf, 3, "vf", "if"), (xi, 1, "v1", "i1"), (xi, 4, "v4", "i4")):
        idx = np.argsort(-vals, axis=-1, kind="stable")[..., :k].astype(np.int32)
        v = np.take_along_axis(vals, idx, axis=-1)
        outs[vn] = (v, 0)
        outs[iname] = (idx, 0)
    return m, {"xf": xf, "xi": xi}, outs


CASES += [("image_process", image_process), ("detection", detection), ("topk", topk)]


def gru_ref(X, weights, U, bidirectional, linear_before_reset, h0=None):
    """Per-step states [T, D, B, U] and final states [D, B, U] in float64."""
    T, B, I = X.shape
    D = 2 if bidirectional else 1
    steps = np.zeros((T, D, B, U))
    finals = np.zeros((D, B, U))
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))
    for d in range(D):
        Wg, bg, Wc, bc, rb = [np.asarray(w, dtype=np.float64) for w in weights[d]]
        for b in range(B):
            h = np.zeros(U) if h0 is None else h0[d, b].astype(np.float64)
            order = range(T) if d == 0 else range(T - 1, -1, -1)
            for t in order:
                x = X[t, b].astype(np.float64)
                g = sig(np.concatenate([x, h]) @ Wg + bg + rb[:2 * U])
                u, r = g[:U], g[U:]
                if linear_before_reset:
                    c = r * (h @ Wc[I:] + rb[2 * U:3 * U]) + x @ Wc[:I] + bc
                else:
                    c = np.concatenate([x, r * h]) @ Wc + rb[2 * U:3 * U] + bc
                h = u * h + (1 - u) * np.tanh(c)
                steps[t, d, b] = h
            finals[d, b] = h
    return steps, finals


def gru():
    # A bidirectional GRU with initial states and every step's state, and a
    # unidirectional one with the reset applied after the recurrent product,
    # from zeros, giving only the final states. U = 5: one four-lane group
    # and one more unit.
    m = Model()
    T, B, I, U = 4, 2, 3, 5
    X = f32(RNG2.uniform(-1, 1, size=(T, B, I)))
    m.input("x", [T, B, I], "NCHW")
    h0 = f32(RNG2.uniform(-0.5, 0.5, size=(2, B, U)))
    m.input("h0", [2, B, U], "NCHW")

    def weights(prefix):
        w = [f32(RNG2.uniform(-0.6, 0.6, size=shape)) for shape in
             ((I + U, 2 * U), (2 * U,), (I + U, U), (U,), (3 * U,))]
        names = []
        for k, a in enumerate(w):
            names.append("%s_w%d" % (prefix, k))
            m.const(names[-1], a)
        return w, names

    fw, fn = weights("fw")
    bw, bn = weights("bw")
    m.op("RNNSequenceGRU", "bi", ["x"] + fn + bn + ["h0"], ["bi_steps", "bi_last"], "RNNParams",
         {"numUnits": U, "bidirectional": True, "keepAllOutputs": True})
    m.op("RNNSequenceGRU", "uni", ["x"] + fn, ["uni_last"], "RNNParams", {"numUnits": U, "linearBeforeReset": True})
    steps, finals = gru_ref(X, [fw, bw], U, True, False, h0)
    _, uni = gru_ref(X, [fw], U, False, True)
    # Float32 sums against float64: near-zero states lose relative precision.
    return m, {"x": X, "h0": h0}, {"bi_steps": (steps, 8192), "bi_last": (finals, 8192), "uni_last": (uni, 8192)}


CASES += [("gru", gru)]


def typed(value):
    """The array in its fixture type, and the type tag of cases.txt."""
    a = np.asarray(value)
    if a.dtype == np.uint8:
        return a, "u8"
    if a.dtype == np.int32:
        return a.astype("<i4"), "i32"
    return f32(a).astype("<f4"), None


def write_cases(cases, out_dir, list_name):
    """Writes each case's model, inputs and references into out_dir and the
    list of them into out_dir/list_name."""
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name, build in cases:
        model, inputs, outputs = build()
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump(model.json(list(outputs.keys())), f, indent=1)
            f.write("\n")
        lines.append("case %s" % name)
        for tensor, value in inputs.items():
            value, tag = typed(value)
            file = "%s.%s.bin" % (name, tensor)
            np.ascontiguousarray(value).tofile(os.path.join(out_dir, file))
            lines.append("input %s %s %s" % (tensor, ",".join(str(d) for d in value.shape), file) +
                         (" " + tag if tag else ""))
        for tensor, (value, ulp) in outputs.items():
            value, tag = typed(value)
            file = "%s.%s.bin" % (name, tensor)
            np.ascontiguousarray(value).tofile(os.path.join(out_dir, file))
            # An int is a ulp count; a string such as "abs:2e-5" an absolute bound.
            tolerance = "%d" % ulp if isinstance(ulp, int) else ulp
            lines.append("output %s %s %s %s" % (tensor, ",".join(str(d) for d in value.shape), file, tolerance) +
                         (" " + tag if tag else ""))
    with open(os.path.join(out_dir, list_name), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    write_cases(CASES, sys.argv[1] if len(sys.argv) > 1 else ".", "cases.txt")


if __name__ == "__main__":
    main()
