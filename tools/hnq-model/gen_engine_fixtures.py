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
