#!/usr/bin/python3
"""Reference outputs of the trained SR networks (sr_model_container/model) for
the engine's interpreter test, computed here in double precision with NumPy
from the weights in the exported model files, independently of the engine.

  gen_sr_references.py [OUT_DIR] [flatc]

The model structure (ops, their tensors and integer parameters) is read from
flatc's JSON dump of each model; the float weight and bias vectors are read
exactly from the binary (flatc prints floats with six digits). Writes, for
each network NAME ("trained_main", "trained_kernel": the NNAPI-accelerator
entries' networks; "trained_hiai_main", "trained_hiai_kernel": the HiAI
entry's, when the model directory holds them):
  NAME.<input>.bin   the input, float32 NCHW
  NAME.<output>.bin  the reference output, float32 NCHW
The input is a fixed synthetic picture in [0, 1] (gradients, edges and
texture) of the model's own input shape.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCHEMA = os.path.join(ROOT, "inference", "core", "model", "schema", "model_graph.fbs")
MODELS = os.path.join(ROOT, "sr_model_container", "model")
DEFAULT_OUT = os.path.join(ROOT, "inference", "core", "interpreter", "tests", "data", "sr")

# Field slots (declaration order; a union takes two: its type, then its value).
GRAPH_OPLIST = 3
OP_PARAMS = 2
CONV_WEIGHT, CONV_BIAS = 1, 2


class FlatTable:
    """Just enough of the FlatBuffers binary layout to read float vectors."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vsize = struct.unpack_from("<H", buf, vtable)[0]
        self.vtable = vtable

    def _field(self, slot):
        off = 4 + 2 * slot
        if off >= self.vsize:
            return None
        rel = struct.unpack_from("<H", self.buf, self.vtable + off)[0]
        return None if rel == 0 else self.pos + rel

    def _deref(self, slot):
        p = self._field(slot)
        return None if p is None else p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, slot):
        p = self._deref(slot)
        return None if p is None else FlatTable(self.buf, p)

    def tables(self, slot):
        p = self._deref(slot)
        n = struct.unpack_from("<I", self.buf, p)[0]
        out = []
        for i in range(n):
            e = p + 4 + 4 * i
            out.append(FlatTable(self.buf, e + struct.unpack_from("<I", self.buf, e)[0]))
        return out

    def floats(self, slot):
        p = self._deref(slot)
        if p is None:
            return None
        n = struct.unpack_from("<I", self.buf, p)[0]
        return np.frombuffer(self.buf, dtype="<f4", count=n, offset=p + 4).astype(np.float64)


def load(path, flatc):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([flatc, "--no-warnings", "--json", "--strict-json", "--raw-binary", "--defaults-json",
                        "-o", tmp, SCHEMA, "--", path], check=True)
        name = os.path.splitext(os.path.basename(path))[0] + ".json"
        with open(os.path.join(tmp, name)) as f:
            graph = json.load(f)
    with open(path, "rb") as f:
        buf = f.read()
    root = FlatTable(buf, struct.unpack_from("<I", buf, 0)[0])
    for op, table in zip(graph["oplist"], root.tables(GRAPH_OPLIST)):
        if op["type"] == "Convolution":
            params = table.table(OP_PARAMS)
            op["weight64"] = params.floats(CONV_WEIGHT)
            op["bias64"] = params.floats(CONV_BIAS)
    return graph


def conv2d(x, op):
    """Direct convolution in double: x (N, C, H, W)."""
    c = op["params"]["common"]
    kh, kw, sy, sx = c["kernelY"], c["kernelX"], c["strideY"], c["strideX"]
    dy, dx, py, px = c["dilateY"], c["dilateX"], c["padY"], c["padX"]
    oc = c["outputCount"]
    n, ic, h, w = x.shape
    wt = op["weight64"].reshape(oc, ic, kh, kw)
    oh = (h + 2 * py - (kh - 1) * dy - 1) // sy + 1
    ow = (w + 2 * px - (kw - 1) * dx - 1) // sx + 1
    xp = np.zeros((n, ic, h + 2 * py + sy * oh, w + 2 * px + sx * ow))
    xp[:, :, py:py + h, px:px + w] = x
    y = np.zeros((n, oc, oh, ow))
    for ky in range(kh):
        for kx in range(kw):
            patch = xp[:, :, ky * dy:ky * dy + sy * oh:sy, kx * dx:kx * dx + sx * ow:sx]
            y += np.einsum("nchw,oc->nohw", patch, wt[:, :, ky, kx])
    if op["bias64"] is not None:
        y += op["bias64"].reshape(1, oc, 1, 1)
    if c.get("relu6"):
        y = np.clip(y, 0.0, 6.0)
    elif c.get("relu"):
        y = np.maximum(y, 0.0)
    return y


def run(graph, inputs):
    values = dict(inputs)
    names = graph["tensorName"]
    for op in graph["oplist"]:
        t = op["type"]
        if t == "Input":
            continue
        ins = [values[names[i]] for i in op["inputIndexes"]]
        out = names[op["outputIndexes"][0]]
        if t == "Convolution":
            values[out] = conv2d(ins[0], op)
        elif t == "BinaryOp" and op["params"].get("opType", 0) == 0:
            values[out] = ins[0] + ins[1]
        elif t == "Pooling" and op["params"].get("isGlobal") and op["params"].get("type") in (1, "AVEPOOL"):
            values[out] = ins[0].mean(axis=(2, 3), keepdims=True)
        else:
            raise SystemExit("no reference for op %s (%s)" % (op.get("name"), t))
    return values


def picture(shape):
    n, c, h, w = shape
    yy, xx = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    base = 0.5 + 0.3 * np.sin(xx * 0.21) * np.cos(yy * 0.17) + 0.15 * ((xx // 7 + yy // 5) % 2)
    base += 0.05 * np.sin(xx * yy * 0.013)
    base = np.clip(base, 0.0, 1.0)
    # Stored as float32, as the engine will read it.
    return np.broadcast_to(base, (n, c, h, w)).astype(np.float32)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    flatc = sys.argv[2] if len(sys.argv) > 2 else "flatc"
    os.makedirs(out_dir, exist_ok=True)
    for model, name in (("main_c1.hnq", "trained_main"), ("kernel_c1.hnq", "trained_kernel"),
                        ("main_hiai_c1.hnq", "trained_hiai_main"), ("kernel_hiai_c1.hnq", "trained_hiai_kernel")):
        if "hiai" in model and not os.path.exists(os.path.join(MODELS, model)):
            continue
        graph = load(os.path.join(MODELS, model), flatc)
        input_op = next(op for op in graph["oplist"] if op["type"] == "Input")
        input_name = graph["tensorName"][input_op["outputIndexes"][0]]
        x = picture(input_op["params"]["dims"])
        values = run(graph, {input_name: x.astype(np.float64)})
        x.tofile(os.path.join(out_dir, "%s.%s.bin" % (name, input_name)))
        for out in graph["outputNames"]:
            values[out].astype(np.float32).tofile(os.path.join(out_dir, "%s.%s.bin" % (name, out)))


if __name__ == "__main__":
    main()
