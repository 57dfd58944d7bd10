#!/usr/bin/python3
"""Checks that road.py models the real roads: one picture goes through the
host tool (filter "sr": libSRQIV on the NNAPI substitute; filter "normal_sr":
libsrlite) and through road.py with networks of the same weights, and the two
output lumas are compared (PSNR of one against the other; above 45 dB means
they differ only by the roads' final 8-bit rounding).

  check_road.py --build BUILD [--engine TRAINED.pt | --engine-known]
                [--lite TRAINED.pt | --lite-known] [--picture NAME] [--lib-dir DIR]

--engine-known and --lite-known use the known-weight networks (bilinear
doubling) that the tests carry; TRAINED.pt is what train.py wrote and must be
the network the build embeds.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import nets  # noqa: E402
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


def compare(label, modelled, real):
    m = np.clip(modelled.squeeze().numpy().astype(np.float64), 0.0, 1.0) * 255.0
    p = evaluate.psnr(m, real)
    print("%s: modelled road vs real road: %.2f dB (max difference %.2f levels)"
          % (label, p, float(np.max(np.abs(m - real)))))
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--engine")
    ap.add_argument("--engine-known", action="store_true")
    ap.add_argument("--lite")
    ap.add_argument("--lite-known", action="store_true")
    ap.add_argument("--picture", default=photos.HELD_OUT[0])
    ap.add_argument("--work", default="/tmp/sr-check")
    ap.add_argument("--lib-dir", help="as evaluate.py --lib-dir")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    host = os.path.join(args.build, "bin", "orvia-host")
    hr = photos.crop_even(photos.resized(photos.load_rgb(photos.photo_path(args.picture)),
                                         photos.EVAL_SIZE))
    lr = photos.downscale2(hr)
    lr_path = os.path.join(args.work, "half.png")
    lr.save(lr_path)
    lr_rgb = photos.as_array(lr)
    ok = True
    with torch.no_grad():
        if args.engine or args.engine_known:
            real = evaluate.luma(evaluate.run_road(host, "sr", lr_path,
                                                   os.path.join(args.work, "sr.png"), evaluate.road_environment(args.lib_dir)))
            y = torch.from_numpy(road.stage1_bytes(lr_rgb).astype(np.float32))[None, None]
            if args.engine_known:
                modelled = known_engine_output(y)
            else:
                state = torch.load(args.engine)
                model = train.EngineRoad(state["width"])
                model.load_state_dict(state["state"])
                model.main.quant = state["quant"]
                modelled = model(y)
            ok &= compare("engine road", modelled, real) > 45.0
        if args.lite or args.lite_known:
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
                state = torch.load(args.lite)
                model = train.LiteRoad(state["state"]["net.haar.weight"].shape[0] // 2)
                model.load_state_dict(state["state"])
            y = torch.from_numpy(road.lite_luma(lr_rgb))[None, None]
            ok &= compare("lite road", model(y), real) > 45.0
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
