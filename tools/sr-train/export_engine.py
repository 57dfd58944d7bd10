#!/usr/bin/python3
"""Writes the trained networks of the engine's NNAPI-accelerator road in the
engine's model format, their quantisation parameters and the container
configuration that tools/srqiv-container turns into the embedded image.

  export_engine.py ENGINE.pt OUT_DIR [flatc] [--hiai HIAI.pt]
  export_engine.py --hiai HIAI.pt OUT_DIR [flatc]

Files: main_c1.hnq, kernel_c1.hnq, quant_c1.json, second_c1.net and
model.json in OUT_DIR. The container carries the trained one-channel networks
for the common entry (kind 3, what the SR filter asks for) and the
accelerator entry (kind 4). The HiAI entry (kind 5) carries the networks
trained for the HiAI road (train.py hiai), written with --hiai as
main_hiai_c1.hnq and kernel_hiai_c1.hnq: that road runs them unquantised in
half floats on the half-float stage-1 luma, with no low-frequency blend, so
the accelerator's networks fit it less well. Without --hiai the HiAI entry
keeps the HiAI networks OUT_DIR already holds, or, when it holds none, takes
the accelerator's. Without ENGINE.pt only the HiAI networks are written and
the rest of OUT_DIR stays as it is. The HiAI road's kernel network output is
already the main network's DCNN weights in their stored (out, in, ky, kx)
order, so the update writes it unchanged as 32-bit floats (element kind 0). A one-channel
model runs no second network: the entry's second part is empty
(second_c1.net has no bytes). The network layout is written by the same
helpers as the known-weight networks (tools/sr-networks/generate.py).
"""
import json
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nets  # noqa: E402

# The engine-format writers of the known-weight networks live with that tool.
sys.path.insert(0, os.path.join(HERE, "..", "sr-networks"))
import generate  # noqa: E402

KERNEL_INPUT_SCALE = 0.5


def nested(t):
    return t.detach().double().tolist()


def conv(name, inp, out, weight, bias, kernel, pad, stride=1, relu=False):
    op = generate.conv_op(name, inp, out, nested(weight), [float(v) for v in bias], kernel, pad, stride)
    if relu:
        op["params"]["common"]["relu"] = True
    return op


def main_network(state, dcnn_weight):
    """inmap -> conv1 -> conv2 -> dcnn -> conv3 -> conv4 -> tail; skip; outmap = tail + skip."""
    s = state
    names = ["inmap", "conv1", "conv2", "dcnn", "conv3", "conv4", "tail", "skip", "outmap"]
    ix = {n: i for i, n in enumerate(names)}
    ops = [generate.input_op("inmap", 0, 1)]
    for name, src in (("conv1", "inmap"), ("conv2", "conv1")):
        ops.append(conv(name, ix[src], ix[name], s["main.%s.weight" % name], s["main.%s.bias" % name],
                        3, 1, relu=True))
    ops.append(conv("dcnn", ix["conv2"], ix["dcnn"], dcnn_weight, s["main.dcnn_bias"], 3, 1, relu=True))
    for name, src in (("conv3", "dcnn"), ("conv4", "conv3")):
        ops.append(conv(name, ix[src], ix[name], s["main.%s.weight" % name], s["main.%s.bias" % name],
                        3, 1, relu=True))
    ops.append(conv("tail", ix["conv4"], ix["tail"], s["main.tail.weight"], s["main.tail.bias"], 3, 1))
    ops.append(conv("skip", ix["inmap"], ix["skip"], s["main.skip.weight"], s["main.skip.bias"], 3, 1))
    ops.append({"inputIndexes": [ix["tail"], ix["skip"]], "outputIndexes": [ix["outmap"]],
                "type": "BinaryOp", "name": "outmap", "params_type": "BinaryOpParams",
                "params": {"opType": 0}})
    return {"oplist": ops, "outputNames": ["outmap"], "tensorName": names}


def kernel_network(state):
    """inmap -> k1 (stride 2) -> k2 (stride 2) -> global average -> predict: the DCNN weights."""
    s = state
    names = ["inmap", "k1", "k2", "pooled", "kernel"]
    ops = [generate.input_op("inmap", 0, 1),
           conv("k1", 0, 1, s["kernel.k1.weight"], s["kernel.k1.bias"], 3, 1, 2, relu=True),
           conv("k2", 1, 2, s["kernel.k2.weight"], s["kernel.k2.bias"], 3, 1, 2, relu=True),
           {"inputIndexes": [2], "outputIndexes": [3], "type": "Pooling", "name": "pooled",
            "params_type": "PoolParams", "params": {"isGlobal": True, "type": 1}},
           conv("predict", 3, 4, s["kernel.predict.weight"], s["kernel.predict.bias"], 1, 0)]
    return {"oplist": ops, "outputNames": ["kernel"], "tensorName": names}


def quant_params(quant):
    q = {"inmap_scale": 1.0 / 255.0, "inmap_zp": 0}
    for name, (scale, zp) in quant.items():
        q[name + "_scale"] = float(scale)
        q[name + "_zp"] = int(zp)
    return q


HIAI_MAIN, HIAI_KERNEL = "main_hiai_c1.hnq", "kernel_hiai_c1.hnq"


def write_networks(state_file, out_dir, main_name, kernel_name, flatc):
    """Writes the main and kernel network of a trained state; returns the
    DCNN entry of the container configuration."""
    s, width = state_file["state"], state_file["width"]
    # The weights the main network carries until the kernel network's first
    # prediction replaces them: its prediction for a featureless crop.
    perm = nets.dcnn_permutation(width)
    v = s["kernel.predict.bias"][None]
    dcnn = nets.dcnn_from_kernel_output(v, perm, width)[0].contiguous()
    main_path = os.path.join(out_dir, main_name)
    generate.to_binary(flatc, generate.SCHEMA, main_network(s, dcnn), main_path)
    generate.to_binary(flatc, generate.SCHEMA, kernel_network(s), os.path.join(out_dir, kernel_name))
    flat = generate.flat(nested(dcnn))
    with open(main_path, "rb") as f:
        offset = generate.find_floats(f.read(), flat)
    return {"tensor_name": "dcnn.weight", "byte_offset": offset,
            "element_count": len(flat), "element_kind": 0}


def hiai_entry(dcnn_entry, main_name, kernel_name):
    return {"kind": 5, "four_channel": False, "kernel_input_scale": KERNEL_INPUT_SCALE, "model_pad": 0,
            "dcnn": dcnn_entry, "main_network": main_name, "second_network": "second_c1.net",
            "kernel_network": kernel_name}


def main():
    argv = sys.argv[1:]
    hiai_file = None
    if "--hiai" in argv:
        i = argv.index("--hiai")
        if i + 1 >= len(argv):
            raise SystemExit(__doc__)
        hiai_file = argv[i + 1]
        del argv[i:i + 2]
    if len(argv) >= 2 and argv[0].endswith(".pt"):
        engine_file, argv = argv[0], argv[1:]
    elif hiai_file is not None and argv:
        engine_file = None
    else:
        raise SystemExit(__doc__)
    out_dir = os.path.abspath(argv[0])
    flatc = argv[1] if len(argv) > 1 else "flatc"
    os.makedirs(out_dir, exist_ok=True)
    config_path = os.path.join(out_dir, "model.json")
    old = {}
    if os.path.exists(config_path):
        with open(config_path) as f:
            old = {b["kind"]: b for b in json.load(f)["backends"]}

    hiai = None
    if hiai_file is not None:
        hiai_state = torch.load(hiai_file)
        if hiai_state.get("quant") is not None:
            raise SystemExit("%s: the HiAI road runs its networks unquantised" % hiai_file)
        hiai = hiai_entry(write_networks(hiai_state, out_dir, HIAI_MAIN, HIAI_KERNEL, flatc),
                          HIAI_MAIN, HIAI_KERNEL)
        open(os.path.join(out_dir, "second_c1.net"), "wb").close()
        print("wrote %s, %s: %d DCNN weights at byte %d" % (HIAI_MAIN, HIAI_KERNEL,
                                                             hiai["dcnn"]["element_count"],
                                                             hiai["dcnn"]["byte_offset"]))
    elif old.get(5, {}).get("main_network") == HIAI_MAIN and os.path.exists(os.path.join(out_dir, HIAI_MAIN)):
        hiai = old[5]
    if engine_file is None:
        if 3 not in old or 4 not in old:
            raise SystemExit("%s holds no accelerator entries to keep" % config_path)
        generate.write_container_config(out_dir, [old[3], old[4]], hiai)
        return

    state_file = torch.load(engine_file)
    if state_file.get("quant") is None:
        raise SystemExit("the network was not fine-tuned with quantisation")
    dcnn_entry = write_networks(state_file, out_dir, "main_c1.hnq", "kernel_c1.hnq", flatc)
    q = quant_params(state_file["quant"])
    with open(os.path.join(out_dir, "quant_c1.json"), "w") as f:
        json.dump(q, f, indent=1, sort_keys=True)
        f.write("\n")
    backends = []
    for kind in (3, 4):
        backends.append({"kind": kind, "four_channel": False, "kernel_input_scale": KERNEL_INPUT_SCALE,
                         "model_pad": 0, "quant_params": q, "dcnn": dcnn_entry,
                         "main_network": "main_c1.hnq", "kernel_network": "kernel_c1.hnq"})
    open(os.path.join(out_dir, "second_c1.net"), "wb").close()
    if hiai is None:
        hiai = hiai_entry(dcnn_entry, "main_c1.hnq", "kernel_c1.hnq")
    generate.write_container_config(out_dir, backends, hiai)
    print("wrote %s: %d DCNN weights at byte %d" % (out_dir, dcnn_entry["element_count"],
                                                    dcnn_entry["byte_offset"]))


if __name__ == "__main__":
    main()
