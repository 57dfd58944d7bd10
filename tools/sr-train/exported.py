"""Reads the engine road's exported networks (main_c1.hnq, kernel_c1.hnq and
quant_c1.json, as export_engine.py writes them; the HiAI entry's networks
that model.json names for kind 5) back into the state that train.py saves, so that the road checks can run on the networks a build
embeds without the training run's file.

The float weights are read exactly from the model binaries (with
tools/hnq-model/gen_sr_references.py's reader).
"""
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
MODEL_DIR = os.path.join(ROOT, "sr_model_container", "model")
QUANT_NAMES = ("conv1", "conv2", "dcnn", "conv3", "conv4", "tail", "skip", "outmap")

# The engine-format reader of the reference generator, from its own tool folder.
sys.path.insert(0, os.path.join(ROOT, "tools", "hnq-model"))
import gen_sr_references as _reader  # noqa: E402


def _convs(path, flatc):
    graph = _reader.load(path, flatc)
    out = {}
    for op in graph["oplist"]:
        if op["type"] != "Convolution":
            continue
        c = op["params"]["common"]
        oc, kh, kw = c["outputCount"], c["kernelY"], c["kernelX"]
        w = np.asarray(op["weight64"], dtype=np.float64)
        w = w.reshape(oc, w.size // (oc * kh * kw), kh, kw)
        b = np.asarray(op["bias64"], dtype=np.float64)
        out[op["name"]] = (torch.from_numpy(w).float(), torch.from_numpy(b).float())
    return out


def _network_state(model_dir, main_file, kernel_file, flatc):
    main = _convs(os.path.join(model_dir, main_file), flatc)
    kernel = _convs(os.path.join(model_dir, kernel_file), flatc)
    state = {}
    for name in ("conv1", "conv2", "conv3", "conv4", "tail", "skip"):
        state["main.%s.weight" % name], state["main.%s.bias" % name] = main[name]
    state["main.dcnn_bias"] = main["dcnn"][1]
    for name in ("k1", "k2", "predict"):
        state["kernel.%s.weight" % name], state["kernel.%s.bias" % name] = kernel[name]
    return state, int(main["conv1"][0].shape[0])


def engine_state(model_dir=MODEL_DIR, flatc="flatc"):
    """{"state", "quant", "width"} as train.py saves an engine run."""
    state, width = _network_state(model_dir, "main_c1.hnq", "kernel_c1.hnq", flatc)
    with open(os.path.join(model_dir, "quant_c1.json")) as f:
        q = json.load(f)
    quant = {n: (float(q[n + "_scale"]), float(q[n + "_zp"])) for n in QUANT_NAMES}
    return {"state": state, "quant": quant, "width": width}


def hiai_state(model_dir=MODEL_DIR, flatc="flatc", kind=5):
    """{"state", "quant" (None), "width"} as train.py saves a HiAI run, from
    the networks that model.json names for the container's HiAI entry (kind
    5), or for another entry the HiAI back end may take (kind 3, the common
    entry, when the SR filter asks for it)."""
    with open(os.path.join(model_dir, "model.json")) as f:
        entry = next(b for b in json.load(f)["backends"] if b["kind"] == kind)
    state, width = _network_state(model_dir, entry["main_network"], entry["kernel_network"], flatc)
    return {"state": state, "quant": None, "width": width}


LITE_LAYERS = ("ecb1", "haar", "pro1", "pro2", "pro3", "ihaar", "ecb6", "ecb6_1", "for_up", "ecb7", "y1x1")
LITE_SCHEMA = os.path.join(ROOT, "platform", "tflite", "schema", "tflite_subset.fbs")


def lite_state(path, flatc="flatc"):
    """{"state"} of train.py's LiteRoad from a libsrlite network file: the
    convolutions in the file's order are the layers in LiteNet's order."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([flatc, "--json", "--strict-json", "--raw-binary", "--defaults-json", "-o", tmp,
                        LITE_SCHEMA, "--", path], check=True)
        with open(os.path.join(tmp, os.path.splitext(os.path.basename(path))[0] + ".json")) as f:
            model = json.load(f)
    graph = model["subgraphs"][0]
    codes = [c["builtin_code"] for c in model["operator_codes"]]

    def values(tensor_index):
        t = graph["tensors"][tensor_index]
        data = bytes(model["buffers"][t["buffer"]]["data"])
        return np.frombuffer(data, dtype="<f4").reshape(t["shape"]).astype(np.float32)

    convs = [op for op in graph["operators"]
             if codes[op.get("opcode_index", 0)] in ("CONV_2D", "DEPTHWISE_CONV_2D")]
    if len(convs) != len(LITE_LAYERS):
        raise SystemExit("%s: %d convolutions, expected %d" % (path, len(convs), len(LITE_LAYERS)))
    state = {}
    for name, op in zip(LITE_LAYERS, convs):
        w = values(op["inputs"][1])
        # Depthwise [1, kh, kw, C] and ordinary [out, kh, kw, in] filters to
        # torch's [out, in, kh, kw].
        w = w.transpose(3, 0, 1, 2) if name == "ecb1" else w.transpose(0, 3, 1, 2)
        state["net.%s.weight" % name] = torch.from_numpy(np.ascontiguousarray(w))
        state["net.%s.bias" % name] = torch.from_numpy(values(op["inputs"][2]).copy())
    return {"state": state}
