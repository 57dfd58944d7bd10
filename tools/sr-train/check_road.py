#!/usr/bin/python3
"""Checks that road.py models the real roads: one picture goes through the
host tool (filter "sr": libSRQIV on the NNAPI substitute, or with a Kirin
phone's configuration on the NPU toolkit substitute, the HiAI road; filter
"normal_sr": libsrlite) and through road.py with networks of the same weights, and the two
output lumas are compared (PSNR of one against the other; above 45 dB means
they differ only by the roads' final 8-bit rounding).

  check_road.py --build BUILD [--engine TRAINED.pt | --engine-exported [DIR] | --engine-known]
                [--lite TRAINED.pt | --lite-known] [--hiai TRAINED.pt | --hiai-exported [DIR]]
                [--picture NAME] [--lib-dir DIR]

--engine-exported reads the networks back from the exported model files
(default: sr_model_container/model, what a build embeds); --hiai-exported
reads back the networks of the entry --hiai-kind names: 3, the common entry,
is what the SR filter asks for and so what the HiAI road runs in the host
tool; 5, the HiAI entry, needs --lib-dir with the library that
hiai_entry_mate.sh writes. --engine-known and --lite-known use the known-weight networks (bilinear
doubling) that the tests carry; TRAINED.pt is what train.py wrote and must be
the network the build embeds.
"""
import argparse
import math
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import exported  # noqa: E402
import nets  # noqa: E402
import nnapi_reference  # noqa: E402
import photos  # noqa: E402
import road  # noqa: E402
import train  # noqa: E402


def known_engine_output(y_bytes):
    """The known-weight engine network: 2x bilinear of the input bytes with
    the back end's truncated per-channel weights, every tensor at scale
    1/255: outmap holds the interpolated byte."""
    out = []
    s = (0.5625 * nets.INV127_5)
    inp = road.bordered(y_bytes)
    for q in range(4):
        taps = nets.bilinear_taps(q // 2, q % 2).double()
        qw = torch.trunc(taps / s)
        acc = torch.nn.functional.conv2d(inp.double(), qw[None, None], padding=1)
        out.append(torch.clamp(torch.round(acc * s), 0, 255) / 255.0)
    o = torch.cat(out, dim=1)[..., road.BORDER:-road.BORDER, road.BORDER:-road.BORDER]
    return road.engine_output_luma(o.float(), y_bytes)


def db(a, b, peak):
    mse = float(np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2))
    return 10.0 * math.log10(peak * peak / max(mse, 1e-20))


def engine_stages(args, lr_rgb, model, quant):
    """The engine road stage by stage: what passes between the real road's
    stages (bin/sr-road-taps) against road.py given the same input. Each
    stage is fed the real road's output of the stage before, so that each
    figure measures one stage alone."""
    h, w = lr_rgb.shape[:2]
    work = os.path.join(args.work, "taps")
    os.makedirs(work, exist_ok=True)
    picture = os.path.join(work, "picture.rgba")
    np.concatenate([lr_rgb, np.full((h, w, 1), 255, np.uint8)], axis=-1).tofile(picture)
    env = evaluate.road_environment(args.lib_dir)
    cmd = ["bash", "-c", 'source "$1" && exec "$2" "$3" "$4" "$5" "$6"', "taps", evaluate.DEVICE_CONFIG,
           os.path.join(args.build, "bin", "sr-road-taps"), str(w), str(h), picture, work]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("sr-road-taps failed:\n%s%s" % (r.stdout, r.stderr[-2000:]))
    tap = lambda name, dtype: np.fromfile(os.path.join(work, name), dtype)
    bp = road.BORDER
    stage1 = tap("stage1.u8", np.uint8).reshape(h + 2 * bp, w + 2 * bp)
    seen = road.network_rows(lr_rgb)
    width = model.main.width
    results = []

    def report(stage, value, note):
        results.append(value)
        print("  %-34s %7.2f dB  %s" % (stage, value, note))

    print("engine road, stage by stage (each stage fed the real road's previous stage):")
    s1 = road.stage1_bytes(seen).astype(np.float64)
    report("stage 1 (GL, Y bytes)", db(s1, stage1[bp:-bp, bp:-bp], 255.0),
           "peak 255; %.2f %% of the bytes differ, mean difference (modelled - real) %+.4f levels" % (
               100.0 * np.mean(s1 != stage1[bp:-bp, bp:-bp]), float(np.mean(s1 - stage1[bp:-bp, bp:-bp]))))
    inp = torch.from_numpy(stage1.astype(np.float32))[None, None] / 255.0
    if not torch.equal(road.bordered(inp[..., bp:-bp, bp:-bp]), inp):
        print("  the mirrored border differs from road.bordered")
        results.append(0.0)
    v = model.kernel(road.kernel_crop(inp))[0].numpy().astype(np.float64)
    k_real = tap("kernel.f16", np.float16).astype(np.float64)
    report("kernel network (half floats)", db(v, k_real, np.abs(v).max()), "peak = largest |weight|")
    wt = nets.dcnn_from_kernel_output(torch.from_numpy(v)[None], model.perm, width)[0]
    wq, _ = nets.fq_weight_per_channel(wt.float(), truncate=True)
    codes = tap("dcnn.i8", np.int8).astype(np.float32).reshape(width, 3, 3, width).transpose(0, 3, 1, 2)
    scales = tap("dcnn_scales.f32", np.float32)
    w_real = torch.from_numpy(codes * scales[:, None, None, None])
    report("DCNN weights (8-bit per channel)", db(wq.numpy(), w_real.numpy(), float(w_real.abs().max())),
           "peak = largest |weight|")
    s_out, z_out = quant["outmap"]
    o = model.main(inp, w_real[None])
    o_codes = torch.round(o / s_out + z_out)[0].numpy()
    outmap = tap("outmap.u8", np.uint8).reshape(h + 2 * bp, w + 2 * bp, 4).transpose(2, 0, 1).astype(np.float32)
    report("main network (8-bit outmap)", db(o_codes, outmap, 255.0),
           "peak 255 codes; %.2f %% of the codes differ, mean difference (modelled - real) %+.4f codes" % (
               100.0 * np.mean(o_codes != outmap), float(np.mean(o_codes[:, bp:-bp, bp:-bp] - outmap[:, bp:-bp, bp:-bp]))))
    exact = nnapi_reference.main_network(stage1, model.state_dict(), quant,
                                         codes.astype(np.int64), scales)
    wrong = int(np.count_nonzero(exact != outmap))
    print("  %-34s %d of %d codes differ from NNAPI's integer arithmetic (nnapi_reference.py)"
          % ("NNAPI substitute", wrong, outmap.size))
    if wrong:
        results.append(0.0)
    y_real = torch.from_numpy(stage1[bp:-bp, bp:-bp].astype(np.float32))[None, None]
    o_real = torch.from_numpy((outmap[:, bp:-bp, bp:-bp] - z_out) * s_out)[None]
    luma = road.engine_output_luma(o_real, y_real).squeeze().numpy()
    out = tap("output.f32", np.float32).reshape(2 * h, 2 * w, 4)
    out_luma = out[..., 0] * 0.299 + out[..., 1] * 0.587 + out[..., 2] * 0.114
    out_luma = road.network_rows(out_luma[..., None])[..., 0]  # read back first row first
    report("stage 3 (GL, half-float output)",
           db(np.clip(luma, 0, 1) * 255.0, np.clip(out_luma, 0, 1) * 255.0, 255.0),
           "luma, peak 255, mean difference (modelled - real) %+.4f levels"
           % (255.0 * float(np.mean(np.clip(luma, 0, 1) - np.clip(out_luma, 0, 1)))))
    return min(results) > 45.0


def compare(label, modelled, real, original):
    m = np.clip(modelled.squeeze().numpy().astype(np.float64), 0.0, 1.0) * 255.0
    p = evaluate.psnr(m, real)
    print("%s: modelled road vs real road: %.2f dB (max difference %.2f levels, mean %+.3f: "
          "modelled level %+.3f, real %+.3f against the original)"
          % (label, p, float(np.max(np.abs(m - real))), float(np.mean(m - real)),
             float(np.mean(m) - np.mean(original)), float(np.mean(real) - np.mean(original))))
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--engine")
    ap.add_argument("--engine-exported", nargs="?", const=exported.MODEL_DIR)
    ap.add_argument("--engine-known", action="store_true")
    ap.add_argument("--lite")
    ap.add_argument("--lite-exported", nargs="?", const=os.path.join(exported.ROOT, "sr_lite", "networks"),
                    help="the libsrlite networks of this directory (default sr_lite/networks, what a "
                    "build embeds); the picture's size chooses main.tflite or degrade.tflite")
    ap.add_argument("--lite-known", action="store_true")
    ap.add_argument("--hiai", help="the HiAI road with this network of train.py hiai (the one the build embeds)")
    ap.add_argument("--hiai-exported", nargs="?", const=exported.MODEL_DIR,
                    help="the HiAI road with the networks of this directory's entry of --hiai-kind "
                    "(default sr_model_container/model, what a build embeds)")
    ap.add_argument("--hiai-kind", type=int, choices=(3, 5), default=3,
                    help="the container entry whose networks --hiai-exported reads: 3 (the common entry, "
                    "which the SR filter asks for; default) or 5 (the HiAI entry, with --lib-dir of "
                    "hiai_entry_mate.sh)")
    ap.add_argument("--picture", default=photos.HELD_OUT[0])
    ap.add_argument("--degrade-size", action="store_true",
                    help="check at photos.DEGRADE_SIZE (libsrlite's degrade network) instead of EVAL_SIZE")
    ap.add_argument("--work", help="scratch directory for the pictures (default: a new directory "
                    "under the temporary directory, TMPDIR)")
    ap.add_argument("--lib-dir", help="as evaluate.py --lib-dir")
    ap.add_argument("--stages", action="store_true",
                    help="also compare the engine road stage by stage (bin/sr-road-taps of the build)")
    args = ap.parse_args()
    torch.set_num_threads(2)
    args.work = evaluate.work_dir(args.work, "sr-check-")
    host = os.path.join(args.build, "bin", "orvia-host")
    hr = photos.crop_even(photos.resized(photos.load_rgb(photos.photo_path(args.picture)),
                                         photos.DEGRADE_SIZE if args.degrade_size else photos.EVAL_SIZE))
    lr = photos.downscale2(hr)
    lr_path = os.path.join(args.work, "half.png")
    lr.save(lr_path)
    lr_rgb = photos.as_array(lr)
    ok = True
    with torch.no_grad():
        if args.engine or args.engine_exported or args.engine_known:
            real = evaluate.luma(evaluate.run_road(host, "sr", lr_path,
                                                   os.path.join(args.work, "sr.png"), evaluate.road_environment(args.lib_dir)))
            # The network sees the picture in the stage-1 buffer's row order:
            # upside down for a picture uploaded first row first, as the host
            # tool uploads it (road.network_rows).
            seen = road.network_rows(lr_rgb)
            y = torch.from_numpy(road.stage1_bytes(seen).astype(np.float32))[None, None]
            model = None
            if args.engine_known:
                modelled = known_engine_output(y)
            else:
                state = (exported.engine_state(args.engine_exported) if args.engine_exported
                         else torch.load(args.engine))
                model = train.EngineRoad(state["width"])
                model.load_state_dict(state["state"])
                model.main.quant = state["quant"]
                modelled = model(y)
            ok &= compare("engine road", road.network_rows(modelled), real, evaluate.luma(hr)) > 45.0
            if args.stages and model is not None:
                ok &= engine_stages(args, lr_rgb, model, state["quant"])
        if args.hiai or args.hiai_exported:
            real = evaluate.luma(evaluate.run_road(host, "sr", lr_path, os.path.join(args.work, "sr_hiai.png"),
                                                   evaluate.road_environment(args.lib_dir), evaluate.KIRIN_CONFIG))
            state = (exported.hiai_state(args.hiai_exported, kind=args.hiai_kind) if args.hiai_exported
                     else torch.load(args.hiai))
            model = train.HiAIRoad(state["width"])
            model.load_state_dict(state["state"])
            # The same row order as the engine road's: the stage-1 buffer
            # holds the picture upside down.
            y = torch.from_numpy(road.stage1_half(road.network_rows(lr_rgb)))[None, None]
            ok &= compare("HiAI road", road.network_rows(model(y)), real, evaluate.luma(hr)) > 45.0
        if args.lite or args.lite_exported or args.lite_known:
            real = evaluate.luma(evaluate.run_road(host, "normal_sr", lr_path,
                                                   os.path.join(args.work, "normal_sr.png"), evaluate.road_environment(args.lib_dir)))
            c = 8
            model = train.LiteRoad(c)
            if args.lite_known:
                with torch.no_grad():
                    for m in model.net.layers():
                        m.weight.zero_()
                        m.bias.zero_()
                    model.net.ecb1.weight[0, 0, 2, 2] = 1.0
                    for q in range(4):
                        model.net.ecb7.weight[q, 0] = nets.bilinear_taps(q // 2, q % 2)
                        model.net.y1x1.weight[q, q] = 1.164
            else:
                if args.lite_exported:
                    small = lr.width * lr.height <= evaluate.LITE_MAIN_MAX_AREA
                    state = exported.lite_state(os.path.join(
                        args.lite_exported, "main.tflite" if small else "degrade.tflite"))
                else:
                    state = torch.load(args.lite)
                model = train.LiteRoad(state["state"]["net.haar.weight"].shape[0] // 2)
                model.load_state_dict(state["state"])
            y = torch.from_numpy(road.lite_luma(lr_rgb))[None, None]
            ok &= compare("lite road", model(y), real, evaluate.luma(hr)) > 45.0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
