#!/usr/bin/python3
"""Writes the end-to-end fixtures of the data-movement, tensor-array,
element-wise and normalisation lowerings: small models in the engine's JSON
form, their inputs and numpy references, in the format of
gen_engine_fixtures.py (cases.txt and <case>.<tensor>.bin files).

Run with Debian's /usr/bin/python3 (python3-numpy):
    /usr/bin/python3 tools/hnq-model/gen_geometry_b_fixtures.py \
        inference/core/interpreter/tests/data/geometry_b

Pure data movement must match exactly (0 ulp): the references are numpy's
transpose, reshape, flip, tile and concatenate, and identities (a transpose
followed by its inverse, reversing twice, a tensor-array split followed by a
concatenation, a write followed by a read) compare with the input itself.
Arithmetic references are computed in float64 and rounded once; their
tolerances allow for the kernels' float32 order and approximations.

faults.txt lists models that must be refused when the session is resized
(an axis out of range, an index outside a tensor array, a shape the rule
cannot express).
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_engine_fixtures import Model, f32, write_cases  # noqa: E402

RNG = np.random.default_rng(20261215)


def rand(shape, lo=-4.0, hi=4.0):
    return f32(RNG.uniform(lo, hi, size=shape))


def ints(values):
    return np.asarray(values, dtype=np.int32)


def away_from_zero(shape, lo=1.0, hi=4.0):
    """Values with |v| in [lo, hi]: functions of exp stay far from cancellation."""
    mag = RNG.uniform(lo, hi, size=shape)
    sign = np.where(RNG.uniform(size=shape) < 0.5, -1.0, 1.0)
    return f32(mag * sign)


def with_format(m, fmt):
    m.ops[-1]["defaultFormat"] = fmt


def to_float(m, name, src):
    m.op("Cast", name + "_cast", [src], [name], "CastParams", {"dstType": 1})


# ---- transpose, permute, reshape family ----


def transpose():
    m = Model()
    x = rand([2, 5, 3, 4])
    v = rand([3, 2, 5, 1, 3])
    m.input("x", [2, 5, 3, 4])
    m.input("v", [3, 2, 5, 1, 3], "NCHW")
    p = [0, 2, 3, 1]
    inv = list(np.argsort(p))
    m.const("p", ints(p))
    m.const("pinv", ints(inv))
    m.op("Transpose", "t", ["x", "p"], ["xt"])
    m.op("Transpose", "tback", ["xt", "pinv"], ["xback"])
    q = [4, 1, 3, 0, 2]
    m.const("q", ints(q))
    m.op("Transpose", "t5", ["v", "q"], ["vt"])
    m.op("Permute", "perm", ["x"], ["xp"], "PermuteParams", {"dims": [3, 1, 0, 2]})
    outs = {"xt": (np.transpose(x, p), 0), "xback": (x, 0), "vt": (np.transpose(v, q), 0),
            "xp": (np.transpose(x, [3, 1, 0, 2]), 0)}
    return m, {"x": x, "v": v}, outs


def reshape():
    m = Model()
    x = rand([2, 5, 3, 4])
    s = rand([2, 1, 3, 1])
    m.input("x", [2, 5, 3, 4])
    m.input("s", [2, 1, 3, 1], "NCHW")
    m.op("Reshape", "r", ["x"], ["r"], "ReshapeParams", {"dims": [2, -1, 6]})
    m.op("Flatten", "f", ["x"], ["f"], "FlattenParams", {"axis": 2})
    m.op("Squeeze", "sq", ["s"], ["sq"], "SqueezeParams", {"squeezeDims": [1, 3]})
    m.op("Unsqueeze", "usq", ["sq"], ["usq"], "SqueezeParams", {"squeezeDims": [0, -1]})
    m.op("ExpandDims", "ed", ["sq"], ["ed"], "ExpandDimsParams", {"axis": 1})
    # A channel-packed input reshaped to a target given in channels-last
    # order: the elements follow the channels-last order.
    m.const("nhwc", ints([2, 6, 2, 5]))
    m.op("Reshape", "rl", ["x", "nhwc"], ["rl"], "ReshapeParams", {"dimsFormat": 1})
    rl = np.transpose(np.transpose(x, [0, 2, 3, 1]).reshape(2, 6, 2, 5), [0, 3, 1, 2])
    # The same target without a parameter table: the layout is the table's
    # default, so the target is taken as written, channels first.
    m.op("Reshape", "rn", ["x", "nhwc"], ["rn"])
    sq = s.reshape(2, 3)
    outs = {"r": (x.reshape(2, 10, 6), 0), "f": (x.reshape(10, 12), 0), "sq": (sq, 0),
            "usq": (sq.reshape(1, 2, 3, 1), 0), "ed": (sq.reshape(2, 1, 3), 0), "rl": (rl, 0),
            "rn": (x.reshape(2, 6, 2, 5), 0)}
    return m, {"x": x, "s": s}, outs


def reverse():
    m = Model()
    x = rand([2, 5, 3, 4])
    q = rand([2, 5, 3])
    t = rand([4, 2, 3])
    m.input("x", [2, 5, 3, 4])
    m.input("q", [2, 5, 3], "NCHW")
    m.input("t", [4, 2, 3], "NCHW")
    m.const("a1", ints([1]))
    m.const("a3", ints([3]))
    m.op("Reverse", "rev1", ["x", "a1"], ["rev1"])
    m.op("Reverse", "rev3", ["rev1", "a3"], ["rev13"])
    m.op("Reverse", "rev1b", ["rev13", "a1"], ["rev3only"])
    m.op("Reverse", "rev3b", ["rev3only", "a3"], ["twice"])
    lengths = [3, 5]
    m.const("len", ints(lengths))
    m.op("ReverseSequence", "rs", ["q", "len"], ["rs"], "ReverseSequenceParams", {"batchDim": 0, "seqDim": 1})
    rs = q.copy()
    for b, L in enumerate(lengths):
        rs[b, :L] = q[b, :L][::-1]
    lt = [2, 4]
    m.const("lent", ints(lt))
    m.op("ReverseSequence", "rst", ["t", "lent"], ["rst"], "ReverseSequenceParams", {"batchDim": 1, "seqDim": 0})
    rst = t.copy()
    for b, L in enumerate(lt):
        rst[:L, b] = t[:L, b][::-1]
    outs = {"rev1": (np.flip(x, 1), 0), "rev13": (np.flip(np.flip(x, 1), 3), 0), "twice": (x, 0),
            "rs": (rs, 0), "rst": (rst, 0)}
    return m, {"x": x, "q": q, "t": t}, outs


def shape_query():
    m = Model()
    x = rand([2, 5, 3, 4])
    m.input("x", [2, 5, 3, 4])
    m.op("Shape", "shape", ["x"], ["shape_i"])
    with_format(m, "NCHW")
    to_float(m, "shape", "shape_i")
    m.op("Shape", "shape_nhwc", ["x"], ["shape_nhwc_i"])
    to_float(m, "shape_nhwc", "shape_nhwc_i")
    # The scalar answers are viewed as one-element vectors for the comparison.
    m.op("Rank", "rank", ["x"], ["rank_i"])
    to_float(m, "rank_f", "rank_i")
    m.op("Reshape", "rank_r", ["rank_f"], ["rank"], "ReshapeParams", {"dims": [1]})
    # The shape of Rank's packed scalar: four values, each 1 (found by the
    # fuzz target: no value was written from an empty list).
    m.op("Shape", "rank_shape", ["rank_i"], ["rank_shape_i"])
    to_float(m, "rank_shape", "rank_shape_i")
    m.op("Size", "size", ["x"], ["size_i"])
    to_float(m, "size_f", "size_i")
    m.op("Reshape", "size_r", ["size_f"], ["size"], "ReshapeParams", {"dims": [1]})
    # A shape computed at resize feeding a reshape of the input.
    m.op("Reshape", "like", ["x", "shape_i"], ["like"], "ReshapeParams", {"dimsFormat": 0})
    # The image size comes from the parameters (the second input only
    # stands for the image).
    variances = [0.1, 0.1, 0.2, 0.2]
    m.op("PriorBox", "prior", ["x", "x"], ["prior"], "PriorBoxParams",
         {"minSizes": [8.0], "maxSizes": [16.0], "aspectRatios": [2.0], "x10": variances, "flip": True, "x14": True, "x16": 32,
          "x18": 24, "x24": 0.5})
    outs = {"shape": (f32([2, 5, 3, 4]), 0), "shape_nhwc": (f32([2, 3, 4, 5]), 0), "rank": (f32([4]), 0),
            "size": (f32([120]), 0), "like": (x, 0), "rank_shape": (f32([1, 1, 1, 1]), 0),
            "prior": (prior_ref(3, 4, 24, 32, variances), 2)}
    return m, {"x": x}, outs


def prior_ref(fh, fw, ih, iw, variances):
    """Boxes of minimum size 8, maximum size 16, ratios 1, 2 and 1/2, offset
    0.5, clipped, in float32 as the engine computes them."""
    F = np.float32
    sx, sy = F(iw) / F(fw), F(ih) / F(fh)
    rw, rh = F(1) / F(iw), F(1) / F(ih)
    ratios = [F(1), F(2), F(1) / F(2)]
    boxes = []
    for y in range(fh):
        for x in range(fw):
            cx, cy = (F(x) + F(0.5)) * sx, (F(y) + F(0.5)) * sy
            h = F(8) / F(2)
            sizes = [(h, h), (np.sqrt(F(8) * F(16)) / F(2),) * 2]
            for r in ratios:
                v = np.sqrt(r)
                if abs(v - F(1)) >= F(1e-6):
                    sizes.append((h * v, h / v))
            for a, b in sizes:
                boxes += [(cx - a) * rw, (cy - b) * rh, (cx + a) * rw, (cy + b) * rh]
    boxes = np.clip(f32(boxes), 0, 1)
    var = np.tile(f32(variances), len(boxes) // 4)
    return np.stack([boxes, var]).reshape(1, 2, -1, 1)


def tile_topk():
    m = Model()
    a = rand([2, 3, 4])
    x = rand([2, 5, 3, 4])
    v = rand([2, 7, 3])
    m.input("a", [2, 3, 4], "NCHW")
    m.input("x", [2, 5, 3, 4])
    m.input("v", [2, 7, 3], "NCHW")
    m.const("ma", ints([2, 1, 3]))
    m.const("mx", ints([1, 2, 1, 3]))
    m.op("Tile", "ta", ["a", "ma"], ["ta"])
    m.op("Tile", "tx", ["x", "mx"], ["tx"])
    m.const("k", ints([3]))
    m.const("axis", ints([1]))
    m.op("TopKV2", "topk", ["v", "k", "axis"], ["vals", "idx_i"])
    to_float(m, "idx", "idx_i")
    m.const("axis_last", ints([2]))
    m.const("k2", ints([2]))
    m.op("TopKV2", "topk_last", ["v", "k2", "axis_last"], ["vals_last", "idx_last_i"])
    order = np.argsort(-v.astype(np.float64), axis=1, kind="stable")[:, :3, :]
    vals = np.take_along_axis(v, order, axis=1)
    order_l = np.argsort(-v.astype(np.float64), axis=2, kind="stable")[:, :, :2]
    outs = {"ta": (np.tile(a, (2, 1, 3)), 0), "tx": (np.tile(x, (1, 2, 1, 3)), 0), "vals": (vals, 0),
            "idx": (f32(order), 0), "vals_last": (np.take_along_axis(v, order_l, axis=2), 0)}
    return m, {"a": a, "x": x, "v": v}, outs


# ---- element-wise lowerings ----


def select_act():
    m = Model()
    x = rand([2, 3, 4])
    y = rand([2, 3, 4])
    p = rand([2, 5, 3, 4])
    w = rand([2, 1, 3, 4])
    m.input("x", [2, 3, 4], "NCHW")
    m.input("y", [2, 3, 4], "NCHW")
    m.input("p", [2, 5, 3, 4])
    m.input("w", [2, 1, 3, 4], "NCHW")
    cond = ints([[1], [0], [3]])
    m.const("cond", cond)
    m.op("Select", "sel", ["cond", "x", "y"], ["sel"])
    m.op("Threshold", "thr", ["p"], ["thr"], "ELUParams", {"alpha": 0.5})
    m.op("SpatialProduct", "sp", ["p", "w"], ["sp"])
    m.op("TanH", "tanh", ["p"], ["tanh"])
    m.op("Sigmoid", "sigmoid", ["p"], ["sigmoid"])
    p64 = p.astype(np.float64)
    outs = {"sel": (np.where(np.broadcast_to(cond != 0, (2, 3, 4)), x, y), 0),
            "thr": (f32(p > f32(0.5)), 0), "sp": (p * w, 0),
            "tanh": (f32(np.tanh(p64)), 4096), "sigmoid": (f32(1.0 / (1.0 + np.exp(-p64))), 4096)}
    return m, {"x": x, "y": y, "p": p, "w": w}, outs


def elu():
    m = Model()
    x = away_from_zero([2, 5, 3, 4])
    m.input("x", [2, 5, 3, 4])
    m.op("ELU", "elu", ["x"], ["elu"], "ELUParams", {"alpha": 0.7})
    scale, alpha = 1.0507009873554805, 1.6732632423543772
    m.op("Selu", "selu", ["x"], ["selu"], "SeluParams", {"scale": scale, "alpha": alpha})
    x64 = x.astype(np.float64)
    a32, s32, al32 = float(f32(0.7)), float(f32(scale)), float(f32(alpha))
    elu_ref = np.where(x64 > 0, x64, a32 * (np.exp(x64) - 1.0))
    selu_ref = np.where(x64 > 0, s32 * x64, float(f32(s32 * al32)) * (np.exp(x64) - 1.0))
    # The kernel table's exponential has a relative error below 3e-4.
    return m, {"x": x}, {"elu": (f32(elu_ref), 8192), "selu": (f32(selu_ref), 8192)}


def cosine():
    m = Model()
    a = rand([2, 5, 3, 4], 0.5, 4.0)
    b = rand([2, 5, 3, 4], 0.5, 4.0)
    m.input("a", [2, 5, 3, 4])
    m.input("b", [2, 5, 3, 4])
    m.const("ax1", ints([1]))
    m.const("ax3", ints([3]))
    m.op("CosineSimilarity", "cos1", ["a", "b", "ax1"], ["cos1"])
    m.op("CosineSimilarity", "cos3", ["a", "b", "ax3"], ["cos3"])

    def ref(axis):
        a64, b64 = a.astype(np.float64), b.astype(np.float64)
        num = (a64 * b64).sum(axis)
        den = np.sqrt((a64 * a64).sum(axis) * (b64 * b64).sum(axis) + 1e-8)
        return f32(num / den)

    return m, {"a": a, "b": b}, {"cos1": (ref(1), 64), "cos3": (ref(3), 64)}


def lrn():
    m = Model()
    x = rand([2, 5, 3, 4], 0.5, 3.0)
    m.input("x", [2, 5, 3, 4])
    m.op("LRN", "across", ["x"], ["across"], "LRNParams", {"x4": 0, "x6": 3, "x8": 0.5, "x10": 0.75, "x12": 1.5})
    m.op("LRN", "within", ["x"], ["within"], "LRNParams", {"x4": 1, "x6": 3, "x8": 0.25, "x10": 0.5})
    scale = f32([0.5, 1.0, 1.5, 2.0, -1.0])
    m.op("Normalize", "norm", ["x"], ["norm"], "NormalizeParams",
         {"x4": 0, "x8": 1e-6, "x10": [float(v) for v in scale]})
    m.op("Normalize", "norm_all", ["x"], ["norm_all"], "NormalizeParams",
         {"x4": 1, "x8": 1e-6, "x10": [float(v) for v in scale]})
    x64 = x.astype(np.float64)
    sq = x64 * x64
    pad = np.pad(sq, ((0, 0), (1, 1), (0, 0), (0, 0)))
    across = sum(pad[:, i:i + 5] for i in range(3)) / 3.0
    a32, b32, bias32 = float(f32(0.5)), float(f32(0.75)), float(f32(1.5))
    across_ref = x64 * (bias32 + a32 * across) ** (-b32)
    padw = np.pad(sq, ((0, 0), (0, 0), (1, 1), (1, 1)))
    within = sum(padw[:, :, i:i + 3, j:j + 4] for i in range(3) for j in range(3)) / 9.0
    within_ref = x64 * (1.0 + float(f32(0.25)) * within) ** (-0.5)
    eps = float(f32(1e-6))
    sc = scale.astype(np.float64).reshape(1, 5, 1, 1)
    norm = x64 / np.sqrt(sq.sum(1, keepdims=True) + eps) * sc
    norm_all = x64 / np.sqrt(sq.sum((1, 2, 3), keepdims=True) + eps) * sc
    return m, {"x": x}, {"across": (f32(across_ref), 64), "within": (f32(within_ref), 64),
                         "norm": (f32(norm), 64), "norm_all": (f32(norm_all), 64)}


def dilation_ref(x, w, stride, dil, pad, oh, ow):
    n, c, h, wd = x.shape
    kh, kw = w.shape[1], w.shape[2]
    out = np.full((n, c, oh, ow), -np.inf, dtype=np.float32)
    for ky in range(kh):
        for kx in range(kw):
            for oy in range(oh):
                iy = oy * stride - pad + ky * dil
                if iy < 0 or iy >= h:
                    continue
                for ox in range(ow):
                    ix = ox * stride - pad + kx * dil
                    if ix < 0 or ix >= wd:
                        continue
                    v = x[:, :, iy, ix] + w[None, :, ky, kx]
                    out[:, :, oy, ox] = np.maximum(out[:, :, oy, ox], v)
    return out


def dilation():
    m = Model()
    x = rand([2, 5, 6, 7])
    w = rand([5, 3, 3], -1.0, 1.0)
    m.input("x", [2, 5, 6, 7])
    common = {"kernelX": 3, "kernelY": 3, "outputCount": 5, "inputCount": 5}
    m.op("Dilation2D", "same", ["x"], ["same"], "ConvParams",
         {"common": dict(common, padX=1, padY=1), "weight": [float(v) for v in w.ravel()]})
    m.op("Dilation2D", "strided", ["x"], ["strided"], "ConvParams",
         {"common": dict(common, strideX=2, strideY=2, dilateX=2, dilateY=2),
          "weight": [float(v) for v in w.ravel()]})
    outs = {"same": (dilation_ref(x, w, 1, 1, 1, 6, 7), 0), "strided": (dilation_ref(x, w, 2, 2, 0, 1, 2), 0)}
    return m, {"x": x}, outs


# ---- tensor arrays ----


def tensor_array():
    m = Model()
    v = [rand([5, 3]) for _ in range(4)]
    s = rand([7, 3])
    for i, t in enumerate(v):
        m.input("v%d" % i, [5, 3], "NCHW")
    m.input("s", [7, 3], "NCHW")
    for i in range(3):
        m.const("i%d" % i, ints([i]))
    m.const("im1", ints([-1]))
    m.const("n3", ints([3]))
    m.const("n0", ints([0]))
    ta = {"dataType": 1, "x12": 0}
    m.op("TensorArray", "ta", ["n3"], ["h", "f0"], "TensorArrayParams", ta)
    with_format(m, "NCHW")
    m.op("TensorArrayWrite", "w0", ["h", "i0", "v0", "f0"], ["f1"], "TensorArrayParams", ta)
    m.op("TensorArrayWrite", "w1", ["h", "i1", "v1", "f1"], ["f2"], "TensorArrayParams", ta)
    m.op("TensorArrayWrite", "w2", ["h", "i2", "v2", "f2"], ["f3"], "TensorArrayParams", ta)
    m.op("TensorArrayRead", "read1", ["h", "i1", "f3"], ["read1"], "TensorArrayParams", ta)
    m.op("TensorArrayConcat", "cat", ["h", "f3"], ["cat"], "TensorArrayParams", ta)
    m.const("gi", ints([2, 0]))
    m.op("TensorArrayGather", "gather", ["h", "gi", "f3"], ["gather"], "TensorArrayParams", dict(ta, x8=[-1, 3]))
    m.op("TensorArrayInsert", "ins", ["h", "im1", "v3", "f3"], ["f4"], "TensorArrayParams", ta)
    m.op("TensorArrayConcat", "cat_ins", ["h", "f4"], ["cat_ins"], "TensorArrayParams", ta)
    m.op("TensorArrayErase", "erase", ["h", "i0", "f3"], ["f5"], "TensorArrayParams", ta)
    m.op("TensorArrayConcat", "cat_erase", ["h", "f5"], ["cat_erase"], "TensorArrayParams", ta)
    m.op("TensorArraySize", "size", ["h", "f4"], ["size_i"], "TensorArrayParams", ta)
    to_float(m, "size", "size_i")
    # Split then concatenate gives the value back: one length 3 over 7 rows
    # gives pieces 3, 3 and 1.
    m.op("TensorArray", "ta2", ["n0"], ["h2", "g0"], "TensorArrayParams", dict(ta, x4=True))
    with_format(m, "NCHW")
    m.op("TensorArraySplit", "split", ["h2", "s", "n3", "g0"], ["g1"], "TensorArrayParams", ta)
    m.op("TensorArrayConcat", "cat_split", ["h2", "g1"], ["cat_split"], "TensorArrayParams", ta)
    m.op("TensorArrayRead", "read_slice", ["h2", "i2", "g1"], ["read_slice"], "TensorArrayParams", ta)
    # Scatter into a three-element array of identical [5, 3] elements.
    m.const("si", ints([2, 0]))
    m.op("TensorArray", "ta3", ["n3"], ["h3", "k0"], "TensorArrayParams",
         dict(ta, x6=True, x8=[5, 3]))
    with_format(m, "NCHW")
    m.op("TensorArrayWrite", "k_w1", ["h3", "i1", "v3", "k0"], ["k1"], "TensorArrayParams", ta)
    m.input("pair", [2, 5, 3], "NCHW")
    m.op("TensorArrayScatter", "scatter", ["h3", "si", "pair", "k1"], ["k2"], "TensorArrayParams", ta)
    m.op("TensorArrayConcat", "cat_scatter", ["h3", "k2"], ["cat_scatter"], "TensorArrayParams", ta)
    outs = {"read1": (v[1], 0), "cat": (np.concatenate(v[:3], 0), 0), "gather": (np.stack([v[2], v[0]]), 0),
            "cat_ins": (np.concatenate([v[0], v[1], v[3], v[2]], 0), 0),
            "cat_erase": (np.concatenate([v[1], v[2]], 0), 0), "size": (f32([4]), 0),
            "cat_split": (s, 0), "read_slice": (s[6:7], 0),
            "cat_scatter": (np.concatenate([v[1], v[3], v[0]], 0), 0)}
    inputs = {"v%d" % i: t for i, t in enumerate(v)}
    inputs["s"] = s
    inputs["pair"] = np.stack([v[0], v[1]])
    return m, inputs, outs


# ---- filter gradient and 3-D convolution ----


def conv_extra():
    m = Model()
    x = rand([2, 3, 6, 5], 0.5, 1.5)
    dy = rand([2, 5, 6, 5], 0.5, 1.5)
    xd = rand([2, 5, 7, 7], 0.5, 1.5)
    dyd = rand([2, 5, 4, 4], 0.5, 1.5)
    v = rand([2, 3, 4, 5, 5], 0.5, 1.5)
    m.input("x", [2, 3, 6, 5])
    m.input("dy", [2, 5, 6, 5])
    m.input("xd", [2, 5, 7, 7])
    m.input("dyd", [2, 5, 4, 4])
    m.input("v", [2, 3, 4, 5, 5], "NCHW")
    m.op("Conv2DBackPropFilter", "gw", ["x", "dy"], ["gw"], "ConvParams",
         {"common": {"kernelX": 3, "kernelY": 3, "padX": 1, "padY": 1, "outputCount": 5}})
    m.op("Conv2DBackPropFilter", "gwd", ["xd", "dyd"], ["gwd"], "ConvParams",
         {"common": {"kernelX": 3, "kernelY": 3, "padX": 1, "padY": 1, "strideX": 2, "strideY": 2,
                     "group": 5, "outputCount": 5}})
    w3 = rand([5, 3, 3, 3, 3], 0.1, 0.5)
    b3 = rand([5], 0.1, 0.5)
    m.op("Convolution3D", "c3", ["v"], ["c3"], "Conv3DParams",
         {"common": {"kernels": [3, 3, 3], "strides": [1, 2, 1], "pads": [1, 1, 0], "dilates": [1, 1, 2],
                     "outputCount": 5, "relu": True},
          "weight": [float(t) for t in w3.ravel()], "bias": [float(t) for t in b3]})

    def grad(x, dy, k, s, p, depthwise):
        x64, d64 = x.astype(np.float64), dy.astype(np.float64)
        n, c, h, wd = x.shape
        oc, oh, ow = dy.shape[1], dy.shape[2], dy.shape[3]
        xp = np.pad(x64, ((0, 0), (0, 0), (p, p), (p, p)))
        gw = np.zeros((oc, 1 if depthwise else c, k, k))
        for ky in range(k):
            for kx in range(k):
                patch = xp[:, :, ky:ky + s * (oh - 1) + 1:s, kx:kx + s * (ow - 1) + 1:s]
                if depthwise:
                    gw[:, 0, ky, kx] = (patch * d64).sum((0, 2, 3))
                else:
                    gw[:, :, ky, kx] = np.einsum("nchw,nohw->oc", patch, d64)
        return f32(gw)

    vp = np.pad(v.astype(np.float64), ((0, 0), (0, 0), (1, 1), (1, 1), (0, 0)))
    od, oh, ow = 4, 3, 1
    c3 = np.zeros((2, 5, od, oh, ow))
    for z in range(3):
        for y in range(3):
            for xx in range(3):
                patch = vp[:, :, z:z + od, y:y + 2 * (oh - 1) + 1:2, 2 * xx:2 * xx + ow]
                c3 += np.einsum("ncdhw,oc->nodhw", patch, w3[:, :, z, y, xx].astype(np.float64))
    c3 = np.maximum(c3 + b3.astype(np.float64).reshape(1, 5, 1, 1, 1), 0.0)
    outs = {"gw": (grad(x, dy, 3, 1, 1, False), 512), "gwd": (grad(xd, dyd, 3, 2, 1, True), 512),
            "c3": (f32(c3), 512)}
    return m, {"x": x, "dy": dy, "xd": xd, "dyd": dyd, "v": v}, outs


CASES = [("transpose", transpose), ("reshape", reshape), ("reverse", reverse), ("shape_query", shape_query),
         ("tile_topk", tile_topk), ("select_act", select_act), ("elu", elu), ("cosine", cosine), ("lrn", lrn),
         ("dilation", dilation), ("tensor_array", tensor_array), ("conv_extra", conv_extra)]


# ---- models that must be refused at resize ----


def fault(build):
    m = Model()
    m.input("x", [2, 5, 3, 4])
    build(m)
    return m


def fault_models():
    ta = {"dataType": 1}
    return [
        ("transpose_repeated_axis", lambda m: (m.const("p", ints([0, 0, 1, 2])),
                                               m.op("Transpose", "t", ["x", "p"], ["y"]))),
        ("transpose_axis_out_of_range", lambda m: (m.const("p", ints([0, 1, 2, 4])),
                                                   m.op("Transpose", "t", ["x", "p"], ["y"]))),
        ("permute_short", lambda m: m.op("Permute", "t", ["x"], ["y"], "PermuteParams", {"dims": [0, 1]})),
        ("reverse_axis_out_of_range", lambda m: (m.const("a", ints([4])),
                                                 m.op("Reverse", "r", ["x", "a"], ["y"]))),
        ("reverse_sequence_long", lambda m: (m.const("l", ints([2, 9])),
                                             m.op("ReverseSequence", "r", ["x", "l"], ["y"],
                                                  "ReverseSequenceParams", {"batchDim": 0, "seqDim": 1}))),
        ("reverse_sequence_same_axes", lambda m: (m.const("l", ints([2, 3])),
                                                  m.op("ReverseSequence", "r", ["x", "l"], ["y"],
                                                       "ReverseSequenceParams", {"batchDim": 0, "seqDim": 0}))),
        ("reverse_sequence_axis_out_of_range", lambda m: (m.const("l", ints([2, 3])),
                                                          m.op("ReverseSequence", "r", ["x", "l"], ["y"],
                                                               "ReverseSequenceParams",
                                                               {"batchDim": 0, "seqDim": 7}))),
        ("tile_negative", lambda m: (m.const("k", ints([1, -2, 1, 1])), m.op("Tile", "t", ["x", "k"], ["y"]))),
        ("topk_axis_out_of_range", lambda m: (m.const("k", ints([1])), m.const("a", ints([5])),
                                              m.op("TopKV2", "t", ["x", "k", "a"], ["y", "yi"]))),
        ("squeeze_axis_out_of_range", lambda m: m.op("Squeeze", "s", ["x"], ["y"], "SqueezeParams",
                                                     {"squeezeDims": [7]})),
        ("reshape_mismatch", lambda m: m.op("Reshape", "r", ["x"], ["y"], "ReshapeParams", {"dims": [-1, 7]})),
        ("cosine_axis_out_of_range", lambda m: (m.const("a", ints([9])),
                                                m.op("CosineSimilarity", "c", ["x", "x", "a"], ["y"]))),
        ("lrn_even_window", lambda m: m.op("LRN", "l", ["x"], ["y"], "LRNParams", {"x6": 2, "x8": 1.0})),
        ("normalize_short_scale", lambda m: m.op("Normalize", "n", ["x"], ["y"], "NormalizeParams",
                                                 {"x10": [1.0, 2.0]})),
        ("dilation_short_weights", lambda m: m.op("Dilation2D", "d", ["x"], ["y"], "ConvParams",
                                                  {"common": {"kernelX": 3, "kernelY": 3, "outputCount": 5,
                                                              "padX": 1, "padY": 1},
                                                   "weight": [0.0] * 10})),
        ("tensor_array_read_outside", lambda m: (m.const("n", ints([3])), m.const("i", ints([7])),
                                                 m.const("z", ints([0])),
                                                 m.op("TensorArray", "ta", ["n"], ["h", "f"], "TensorArrayParams",
                                                      dict(ta, x6=True, x8=[2, 2])),
                                                 m.op("TensorArrayRead", "rd", ["h", "i", "f"], ["y"],
                                                      "TensorArrayParams", ta))),
        ("tensor_array_gather_negative", lambda m: (m.const("n", ints([3])), m.const("i", ints([1, -1])),
                                                    m.op("TensorArray", "ta", ["n"], ["h", "f"],
                                                         "TensorArrayParams", dict(ta, x6=True, x8=[2, 2])),
                                                    m.op("TensorArrayGather", "g", ["h", "i", "f"], ["y"],
                                                         "TensorArrayParams", ta))),
        ("tensor_array_split_too_long", lambda m: (m.const("n", ints([0])), m.const("l", ints([3, 4])),
                                                   m.op("TensorArray", "ta", ["n"], ["h", "f"],
                                                        "TensorArrayParams", dict(ta, x4=True)),
                                                   m.op("TensorArraySplit", "s", ["h", "x", "l", "f"], ["y"],
                                                        "TensorArrayParams", ta))),
        ("prior_box_short_variances", lambda m: m.input("img", [2, 3, 8, 8]) or
         m.op("PriorBox", "p", ["x", "img"], ["y"], "PriorBoxParams", {"minSizes": [4.0], "x10": [0.1, 0.1]})),
        ("prior_box_max_sizes_mismatch", lambda m: m.input("img", [2, 3, 8, 8]) or
         m.op("PriorBox", "p", ["x", "img"], ["y"], "PriorBoxParams",
              {"minSizes": [4.0, 6.0], "maxSizes": [8.0], "x10": [0.1, 0.1, 0.2, 0.2]})),
        ("conv3d_short_weights", lambda m: m.input("x5", [2, 4, 3, 3, 3], "NCHW") or
         m.op("Convolution3D", "c", ["x5"], ["y"], "Conv3DParams",
                                                {"common": {"kernels": [1, 1, 1], "strides": [1, 1, 1],
                                                            "pads": [0, 0, 0], "dilates": [1, 1, 1],
                                                            "outputCount": 4},
                                                 "weight": [1.0, 2.0]})),
    ]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    write_cases(CASES, out_dir, "cases.txt")
    names = []
    for name, build in fault_models():
        model = fault(build)
        with open(os.path.join(out_dir, "fault_" + name + ".json"), "w") as f:
            json.dump(model.json(["y"]), f, indent=1)
            f.write("\n")
        names.append("fault_" + name)
    with open(os.path.join(out_dir, "faults.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()
