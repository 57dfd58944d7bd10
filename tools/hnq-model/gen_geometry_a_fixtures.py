#!/usr/bin/python3
"""Fixtures of the data-movement ops (concatenation, slicing, crop, padding,
depth-space and space-batch rearrangement, fills, layout conversion, gather
and cumulative sums), with numpy references.

Run with Debian's /usr/bin/python3 (python3-numpy):
    /usr/bin/python3 tools/hnq-model/gen_geometry_a_fixtures.py \
        inference/core/interpreter/tests/data inference/shape_geometry/tests/data

The first directory gets models run through the interpreter, in the form of
gen_engine_fixtures.py (<case>.json, <case>.<tensor>.bin) listed in
geometry_a_cases.txt. The second gets geometry_a_loops.txt: cases of the ops
lowered into copy and add loops (gather, gather-nd, cumulative sum), whose
loop execution comes later; the lowering tests evaluate the loop description
and compare it with these numbers. Every reference is plain numpy indexing,
numpy.pad, numpy.take, numpy.cumsum or a reshape/transpose formula: data
movement is exact, so every tolerance is 0.
"""
import os
import sys

import numpy as np

from gen_engine_fixtures import Model, f32, interp_ref, pool_params, pool2d_ref_out, write_cases

RNG = np.random.default_rng(20261215)


def rand(shape):
    return f32(RNG.uniform(-4.0, 4.0, size=shape))


def i32(values):
    return np.asarray(values, dtype=np.int32)


def concat_split():
    m = Model()
    x, y, x2 = rand([2, 5, 3, 4]), rand([2, 3, 3, 4]), rand([2, 5, 3, 2])
    a, b = rand([3, 5]), rand([3, 5])
    u = rand([2, 3, 4])
    m.input("x", [2, 5, 3, 4])
    m.input("y", [2, 3, 3, 4])
    m.input("x2", [2, 5, 3, 2])
    m.input("a", [3, 5], "NCHW")
    m.input("b", [3, 5], "NCHW")
    m.input("u", [2, 3, 4], "NCHW")
    m.op("Concat", "cat_c", ["x", "y"], ["cat_c"], "AxisParams", {"axis": 1})
    m.op("Concat", "cat_w", ["x", "x2"], ["cat_w"], "AxisParams", {"axis": -1})
    m.op("Pack", "pack", ["a", "b", "a"], ["pack"], "PackParams", {"axis": 1})
    m.op("Unpack", "unpack", ["u"], ["u0", "u1", "u2"], "AxisParams", {"axis": 1})
    m.op("Slice", "split", ["x"], ["s0", "s1", "s2"], "SliceParams", {"axis": 1, "slicePoints": [2, 3]})
    outs = {"cat_c": (np.concatenate([x, y], 1), 0), "cat_w": (np.concatenate([x, x2], 3), 0),
            "pack": (np.stack([a, b, a], 1), 0),
            "u0": (u[:, 0], 0), "u1": (u[:, 1], 0), "u2": (u[:, 2], 0),
            "s0": (x[:, 0:2], 0), "s1": (x[:, 2:3], 0), "s2": (x[:, 3:5], 0)}
    return m, {"x": x, "y": y, "x2": x2, "a": a, "b": b, "u": u}, outs


def numpy_index(begin, end, strides, begin_mask=0, end_mask=0, ellipsis_mask=0, new_axis_mask=0, shrink_mask=0):
    """The numpy index that a StridedSlice with these slice entries takes."""
    index = []
    for j in range(len(begin)):
        if ellipsis_mask >> j & 1:
            index.append(Ellipsis)
        elif new_axis_mask >> j & 1:
            index.append(None)
        elif shrink_mask >> j & 1:
            index.append(begin[j])
        else:
            index.append(slice(None if begin_mask >> j & 1 else begin[j], None if end_mask >> j & 1 else end[j],
                               strides[j]))
    return tuple(index)


STRIDED = [
    # name, input, begin, end, strides, masks (begin, end, ellipsis, new axis, shrink)
    ("ss_plain", "x", [0, 1, 0, 1], [2, 5, 6, 7], [1, 2, 1, 3], (0, 0, 0, 0, 0)),
    ("ss_shrink", "x", [1, 0, 0, 0], [2, 0, 0, 0], [1, 1, 1, 1], (0, 14, 0, 0, 1)),
    ("ss_negative", "x", [0, -1, 4, -2], [0, 0, 1, -8], [1, -1, -2, -2], (1, 1, 0, 0, 0)),
    ("ss_reverse_all", "x", [0, 0, 0, 0], [0, 0, 0, 0], [-1, -1, -1, -1], (15, 15, 0, 0, 0)),
    ("ss_ellipsis", "x", [0, 1], [0, 3], [1, 1], (0, 0, 1, 0, 0)),
    ("ss_ellipsis_mid", "x", [1, 0, 2], [2, 0, 7], [1, 1, 2], (0, 0, 2, 0, 0)),
    ("ss_shrink_rev", "x", [0, 0, 0, -1], [0, 0, 0, 0], [1, -1, 1, 1], (7, 7, 0, 0, 8)),
    ("ss_newaxis", "z", [0, 1, 0], [0, 3, 0], [1, 1, 1], (0, 4, 0, 1, 0)),
    ("ss_neg_end", "x", [0, 4, 5, 6], [2, -6, -7, 1], [1, -1, -3, -2], (0, 0, 0, 0, 0)),
    ("ss_clamped", "x", [-2, -5, 0, 3], [9, 9, 100, -100], [1, 1, 4, -1], (0, 0, 0, 0, 0)),
]


def strided_slice():
    m = Model()
    x, z = rand([2, 5, 6, 7]), rand([3, 4, 5])
    m.input("x", [2, 5, 6, 7])
    m.input("z", [3, 4, 5], "NCHW")
    data = {"x": x, "z": z}
    outs = {}
    for name, src, begin, end, strides, masks in STRIDED:
        m.const(name + "_b", i32(begin))
        m.const(name + "_e", i32(end))
        m.const(name + "_s", i32(strides))
        bm, em, el, na, sh = masks
        m.op("StridedSlice", name, [src, name + "_b", name + "_e", name + "_s"], [name], "StridedSliceParams",
             {"beginMask": bm, "endMask": em, "ellipsisMask": el, "newAxisMask": na, "shrinkAxisMask": sh})
        outs[name] = (data[src][numpy_index(begin, end, strides, bm, em, el, na, sh)], 0)
    m.const("tf_b", i32([1, 1, 0, 2]))
    m.const("tf_s", i32([1, -1, 3, 4]))
    m.op("SliceTf", "slice_tf", ["x", "tf_b", "tf_s"], ["slice_tf"])
    outs["slice_tf"] = (x[1:2, 1:, 0:3, 2:6], 0)
    m.const("tf_b2", i32([0, -1, 2, 0]))
    m.const("tf_s2", i32([2, 1, 1, -1]))
    m.op("SliceTf", "slice_tf_row", ["x", "tf_b2", "tf_s2"], ["slice_tf_row"])
    outs["slice_tf_row"] = (x[0:2, 4:5, 2:3, 0:], 0)
    return m, data, outs


PAD_MODES = [("pad_reflect", 1, "reflect"), ("pad_symmetric", 2, "symmetric"), ("pad_edge", 3, "edge")]


def crop_pad():
    m = Model()
    x = rand([2, 5, 6, 7])
    m.input("x", [2, 5, 6, 7])
    m.input("like", [2, 5, 4, 3])
    m.op("Crop", "crop", ["x", "like"], ["crop"], "CropParams", {"axis": 2, "offsets": [1, 2]})
    m.op("Crop", "crop1", ["x", "like"], ["crop1"], "CropParams", {"axis": -2, "offsets": [2]})
    pads = [0, 1, 1, 2, 2, 1, 3, 0]
    width = [(0, 1), (1, 2), (2, 1), (3, 0)]
    m.const("pads", i32(pads))
    m.const("value", f32([2.5]))
    m.const("zero", f32([0.0]))
    m.op("Padding", "pad_zero", ["x", "pads"], ["pad_zero"])
    m.op("Padding", "pad_zero3", ["x", "pads", "zero"], ["pad_zero3"])
    m.op("Padding", "pad_const", ["x", "pads", "value"], ["pad_const"], "PadParams", {"mode": 0})
    outs = {"crop": (x[:, :, 1:5, 2:5], 0), "crop1": (x[:, :, 2:6, 2:5], 0),
            "pad_zero": (np.pad(x, width), 0), "pad_zero3": (np.pad(x, width), 0),
            "pad_const": (np.pad(x, width, constant_values=2.5), 0)}
    for name, mode, np_mode in PAD_MODES:
        m.op("Padding", name, ["x", "pads"], [name], "PadParams", {"mode": mode})
        outs[name] = (np.pad(x, width, mode=np_mode), 0)
    # Pads in the batch dimension only, then in the last one only: the other
    # dimensions fuse into one group.
    m.const("pads_n", i32([1, 1, 0, 0, 0, 0, 0, 0]))
    m.op("Padding", "pad_batch", ["x", "pads_n"], ["pad_batch"], "PadParams", {"mode": 1})
    outs["pad_batch"] = (np.pad(x, [(1, 1), (0, 0), (0, 0), (0, 0)], mode="reflect"), 0)
    m.const("pads_w", i32([0, 0, 0, 0, 0, 0, 6, 6]))
    m.op("Padding", "pad_wide", ["x", "pads_w"], ["pad_wide"], "PadParams", {"mode": 1})
    outs["pad_wide"] = (np.pad(x, [(0, 0), (0, 0), (0, 0), (6, 6)], mode="reflect"), 0)
    # "like" only gives the crop its shape: nothing reads its content, so the
    # session gives it no storage and the test does not fill it.
    return m, {"x": x}, outs


def depth_to_space(x, bs, mode):
    n, c, h, w = x.shape
    cs = c // (bs * bs)
    if mode == 0:  # depth index (bi * bs + bj) * cs + ch
        t = x.reshape(n, bs, bs, cs, h, w).transpose(0, 3, 4, 1, 5, 2)
    else:  # depth index ch * bs * bs + bi * bs + bj
        t = x.reshape(n, cs, bs, bs, h, w).transpose(0, 1, 4, 2, 5, 3)
    return t.reshape(n, cs, h * bs, w * bs)


def space_to_batch(x, bh, bw, pt, pb, pl, pr):
    p = np.pad(x, [(0, 0), (0, 0), (pt, pb), (pl, pr)])
    n, c, hp, wp = p.shape
    t = p.reshape(n, c, hp // bh, bh, wp // bw, bw).transpose(3, 5, 0, 1, 2, 4)
    return t.reshape(bh * bw * n, c, hp // bh, wp // bw)


def depth_space_batch():
    m = Model()
    x = rand([2, 12, 3, 5])
    s = rand([2, 3, 5, 5])
    m.input("x", [2, 12, 3, 5])
    m.input("s", [2, 3, 5, 5])
    outs = {}
    for mode in (0, 1):
        d = "d2s_%d" % mode
        m.op("DepthToSpace", d, ["x"], [d], "DepthSpaceParams", {"blockSize": 2, "mode": mode})
        m.op("SpaceToDepth", d + "_back", [d], [d + "_back"], "DepthSpaceParams", {"blockSize": 2, "mode": mode})
        outs[d] = (depth_to_space(x, 2, mode), 0)
        outs[d + "_back"] = (x, 0)
    m.const("block", i32([2, 2]))
    m.const("sb_pads", i32([1, 0, 0, 1]))
    m.op("SpaceToBatchND", "s2b", ["s", "block", "sb_pads"], ["s2b"])
    m.op("BatchToSpaceND", "b2s", ["s2b", "block", "sb_pads"], ["b2s"])
    outs["s2b"] = (space_to_batch(s, 2, 2, 1, 0, 0, 1), 0)
    outs["b2s"] = (s, 0)
    m.const("block3", i32([3, 1]))
    m.const("sb_pads3", i32([2, 2, 0, 0]))
    m.op("SpaceToBatchND", "s2b3", ["s", "block3", "sb_pads3"], ["s2b3"])
    m.op("BatchToSpaceND", "b2s3", ["s2b3", "block3", "sb_pads3"], ["b2s3"])
    outs["s2b3"] = (space_to_batch(s, 3, 1, 2, 2, 0, 0), 0)
    outs["b2s3"] = (s, 0)
    return m, {"x": x, "s": s}, outs


def fill_convert():
    m = Model()
    x = rand([2, 5, 3, 4])
    m.input("x", [2, 5, 3, 4])
    m.input("e", [2, 3, 4], "NCHW")
    m.const("shape", i32([2, 3, 5]))
    m.const("seven", f32([7.5]))
    m.op("Fill", "fill", ["shape", "seven"], ["fill"])
    m.op("ZerosLike", "zeros", ["x"], ["zeros"])
    m.const("k1", i32([1]))
    m.const("km1", i32([-1]))
    m.op("EyeLike", "eye1", ["e", "k1"], ["eye1"])
    m.op("EyeLike", "eye_m1", ["e", "km1"], ["eye_m1"])
    m.op("EyeLike", "eye0", ["e"], ["eye0"])
    m.op("ConvertTensor", "to_nhwc", ["x"], ["nhwc"], "TensorConvertParams", {"source": "NC4HW4", "dest": "NHWC"})
    m.op("ReLU", "relu", ["nhwc"], ["nhwc_relu"], "ReluParams", {"slope": 0.0})
    m.op("ConvertTensor", "to_nchw", ["nhwc_relu"], ["back"], "TensorConvertParams",
         {"source": "NHWC", "dest": "NCHW"})

    def eye(k):
        return np.stack([np.eye(3, 4, k, dtype=np.float32)] * 2)

    outs = {"fill": (np.full([2, 3, 5], 7.5, np.float32), 0), "zeros": (np.zeros_like(x), 0),
            "eye1": (eye(1), 0), "eye_m1": (eye(-1), 0), "eye0": (eye(0), 0),
            "back": (np.maximum(x, f32(0)), 0)}
    return m, {"x": x}, outs  # "e" gives EyeLike its shape only


def packed_layout():
    # Planar inputs of ops that run on packed tensors only: the lowering feeds
    # them packed copies. The Interp gives only its output size and flags;
    # its scales and offsets come from the lowering (half-pixel centres:
    # 7 -> 14 is scale 0.5, offset -0.25).
    m = Model()
    # Positive values: no cancellation makes a tiny result whose last place
    # the interpolation's float order cannot hold.
    x = f32(RNG.uniform(1.0, 4.0, size=[2, 5, 7, 7]))
    m.input("x", [2, 5, 7, 7], "NCHW")
    m.op("Pooling", "pool", ["x"], ["pool"], "PoolParams", pool_params((3, 3), (1, 1), (1, 1)))
    m.op("Interp", "up", ["x"], ["up"], "InterpParams",
         {"outputHeight": 14, "outputWidth": 14, "resizeType": 2, "halfPixelCenters": True})
    outs = {"pool": (pool2d_ref_out(x, (3, 3), (1, 1), (1, 1), "avg", 1, (7, 7)), 0),
            "up": (interp_ref(x, 14, 14, 0.5, 0.5, -0.25, -0.25, 2), 8)}
    return m, {"x": x}, outs


CASES = [("concat_split", concat_split), ("strided_slice", strided_slice), ("crop_pad", crop_pad),
         ("depth_space_batch", depth_space_batch), ("fill_convert", fill_convert), ("packed_layout", packed_layout)]


def loop_cases():
    """Gather, GatherND and CumSum cases for the lowering tests."""
    cases = []
    data = rand([2, 5, 3])
    for axis, idx in ((0, i32([1, 0, 1])), (1, i32([[4, 0], [2, 2], [1, 3]])), (-1, i32([2, 0])), (2, i32([1]))):
        cases.append(("gather", {"axis": axis}, data, idx, np.take(data, idx, axis=axis)))
    d3 = rand([3, 5, 4])
    for idx in (i32([[2, 1], [0, 4], [1, 0], [2, 3], [0, 0]]), i32([[[1], [0]], [[2], [2]]]),
                i32([[2, 4, 3], [0, 1, 0]])):
        ref = np.stack([d3[tuple(t)] for t in idx.reshape(-1, idx.shape[-1])])
        ref = ref.reshape(list(idx.shape[:-1]) + list(d3.shape[idx.shape[-1]:]))
        cases.append(("gathernd", {}, d3, idx, ref))
    c = rand([2, 5, 3])
    for axis in (0, 1, -1):
        for exclusive in (0, 1):
            for reverse in (0, 1):
                a = axis % 3
                t = np.flip(c, a) if reverse else c
                s = np.cumsum(t, axis=a, dtype=np.float32)
                if exclusive:
                    # The loop adds the exclusive sums directly; recompute them
                    # in the same float32 order: out[i] = out[i-1] + in[i-1].
                    s = np.zeros_like(t)
                    for i in range(1, t.shape[a]):
                        prev = np.take(s, [i - 1], axis=a) + np.take(t, [i - 1], axis=a)
                        idx = [slice(None)] * 3
                        idx[a] = slice(i, i + 1)
                        s[tuple(idx)] = prev
                if reverse:
                    s = np.flip(s, a)
                cases.append(("cumsum", {"axis": axis, "exclusive": exclusive, "reverse": reverse}, c,
                              i32([axis]), s))
    return cases


def write_loops(path):
    lines = []
    for kind, attrs, data, idx, ref in loop_cases():
        lines.append("case %s %s" % (kind, " ".join("%s=%d" % kv for kv in attrs.items())))
        for tag, a, fmt in (("data", f32(data), "%.9g"), ("indices", idx, "%d"), ("expected", f32(ref), "%.9g")):
            a = np.asarray(a)
            lines.append("%s %s %s" % (tag, ",".join(str(d) for d in a.shape) or "1",
                                       " ".join(fmt % v for v in a.ravel())))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    loop_dir = sys.argv[2] if len(sys.argv) > 2 else "."
    write_cases(CASES, out_dir, "geometry_a_cases.txt")
    os.makedirs(loop_dir, exist_ok=True)
    write_loops(os.path.join(loop_dir, "geometry_a_loops.txt"))


if __name__ == "__main__":
    main()
