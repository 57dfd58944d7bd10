#!/usr/bin/python3
"""Evens out the four sub-pixel channels of a main network that both libSRQIV
roads run, for the HiAI road, without changing a bit of what the NNAPI road
runs.

  balance_columns.py [MODEL_DIR] [--main main_c1.hnq] [--kernel kernel_c1.hnq] [--dry-run]

Why: the NNAPI accelerator quantises the skip convolution (one input channel)
to 8 bits with one scale and zero point for the whole tensor, and training
(train.py engine / joint) moves the float weights through that quantisation
with a straight-through estimator. Anywhere inside its rounding cell a weight
gives the NNAPI road the same byte, so where the float weights sit inside
their cells is left to chance, and with it the skip's gain per output channel
(sub-pixel). The HiAI road runs the same weights unquantised and sees those
gains: with the networks trained before this tool, sub-pixels 1 and 3 (the odd
output columns) came out 0.1 to 0.4 levels darker than 0 and 2 on every
picture.

What it does: with road.py's model of the HiAI road (train.HiAIRoad), it
measures each channel's mean output level on flat greys and on patches of the
training photographs, and the change that a common shift of the channel's
skip weights makes; it solves (least squares) for the shift per channel that
brings the four channels to their common mean level and keeps the picture's
mean level; it then moves each weight by its channel's shift, spread over the
weights that stay inside their rounding cells (the smallest and largest
weight, which set the scale and zero point, stay as they are), and checks
that the accelerator's 8-bit codes of the skip weights are unchanged. The
weights are rewritten in place in the model file (32-bit floats), and the
model file's DCNN offset is untouched.
"""
import argparse
import os
import struct
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import exported  # noqa: E402
import nets  # noqa: E402
import photos  # noqa: E402
import road  # noqa: E402
import train  # noqa: E402

# Keep every weight this far (in steps) inside its rounding cell, far more
# than float32 arithmetic moves a product.
MARGIN = 0.05


def skip_codes(w):
    """The accelerator's 8-bit codes of a one-input-channel convolution's
    weights (per tensor; nnapi_accel's conversion in float32)."""
    w = np.asarray(w, np.float32).ravel()
    m, M = np.float32(w.min()), np.float32(w.max())
    s = np.float32((M - m) * np.float32(1.0 / 255.0))
    z = int(np.floor(-m / s))
    z = 255 if z > 254 else (0 if z < 1 else z)
    r = np.float32(1.0) / s
    v = w.astype(np.float64) * np.float64(r) + z  # fmaf: one rounding of the exact sum
    v = np.where(v >= 0, np.floor(v + 0.5), -np.floor(-v + 0.5))
    return np.clip(v, 0, 255).astype(np.int64), float(s), z


def calibration_inputs(rng):
    """Flat greys over the video range and 96 x 96 patches of the training
    photographs at a quarter of their size, as the stage-1 half-float luma the
    HiAI network sees."""
    pictures = [np.full((24, 24, 3), g, np.uint8) for g in range(20, 240, 20)]
    for name in photos.TRAIN[:12]:
        img = photos.load_rgb(photos.photo_path(name))
        a = photos.as_array(img.resize((img.width // 4, img.height // 4)))
        for _ in range(2):
            y0, x0 = rng.integers(0, a.shape[0] - 96), rng.integers(0, a.shape[1] - 96)
            pictures.append(a[y0:y0 + 96, x0:x0 + 96])
    return [torch.from_numpy(road.stage1_half(road.network_rows(a)))[None, None] for a in pictures]


def channel_levels(model, skip_weight, inputs):
    """(inputs, 4): mean output luma in levels of each sub-pixel channel, the
    skip weights held as half floats as the NPU holds them."""
    out = []
    main = model.main
    for y in inputs:
        inp = road.bordered(y)
        v = model.kernel(road.kernel_crop(inp, centred=True))
        wd = nets.dcnn_from_kernel_output(v, model.perm, main.width)
        o = main(inp, wd)
        o = o - torch.nn.functional.conv2d(inp, main.skip.weight, main.skip.bias, padding=1) \
            + torch.nn.functional.conv2d(inp, skip_weight.half().float(), main.skip.bias, padding=1)
        o = o[..., road.BORDER:-road.BORDER, road.BORDER:-road.BORDER]
        out.append((torch.tanh(o) * 0.58215 * 255.0).mean(dim=(0, 2, 3)).double())
    return torch.stack(out)


def even_odd(levels):
    return (levels[:, 0] + levels[:, 2] - levels[:, 1] - levels[:, 3]) / 2


def solve_shifts(base, jac):
    """Shift per channel: minimise each input's spread of the four channel
    levels and its change of mean level (linearised)."""
    rows, rhs = [], []
    for i in range(base.shape[0]):
        for q in range(4):
            r = -jac[i] / 4
            r[q] += jac[i, q]
            rows.append(r)
            rhs.append(base[i].mean() - base[i, q])
        rows.append(jac[i] / 4)
        rhs.append(torch.tensor(0.0, dtype=torch.float64))
    return torch.linalg.lstsq(torch.stack(rows), torch.stack(rhs)[:, None]).solution[:, 0]


def half(v):
    return float(np.float32(v).astype(np.float16))


def half_steps(v):
    """The half floats next to v below and above."""
    h = np.float16(v)
    return float(np.nextafter(h, np.float16(-np.inf))), float(np.nextafter(h, np.float16(np.inf)))


def spread(w, shift, step, zp):
    """New weights (4, 1, 3, 3): the NPU holds constants as half floats, so
    each channel's taps are moved to half floats whose sum exceeds the
    channel's half-float sum by shift x 9, as closely as the half-float steps
    allow, each tap staying MARGIN inside its rounding cell (greedily, one
    half-float step at a time); the smallest and the largest weight, which set
    the scale and zero point, do not move."""
    w = w.astype(np.float64)
    flat = w.ravel()
    fixed = {int(np.argmin(flat)), int(np.argmax(flat))}
    out = w.copy()

    def inside(q, k, v):
        pos = v / step + zp
        centre = np.floor(w[q, 0].ravel()[k] / step + zp + 0.5)
        return abs(pos - centre) < 0.5 - MARGIN

    for q in range(4):
        taps = [k for k in range(9) if q * 9 + k not in fixed]
        cur = {k: w[q, 0].ravel()[k] for k in range(9)}
        for k in taps:
            if inside(q, k, half(cur[k])):
                cur[k] = half(cur[k])
        want = sum(half(w[q, 0].ravel()[k]) for k in range(9)) + float(shift[q]) * 9.0
        for _ in range(200):
            err = want - sum(half(cur[k]) for k in range(9))
            best = None
            for k in taps:
                lo, hi = half_steps(cur[k])
                for v in (lo, hi):
                    if not inside(q, k, v):
                        continue
                    e = abs(err - (v - half(cur[k])))
                    if e < abs(err) - 1e-12 and (best is None or e < best[0]):
                        best = (e, k, v)
            if best is None:
                break
            cur[best[1]] = best[2]
        out[q, 0] = np.asarray([cur[k] for k in range(9)]).reshape(3, 3)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir", nargs="?", default=exported.MODEL_DIR)
    ap.add_argument("--main", default="main_c1.hnq")
    ap.add_argument("--kernel", default="kernel_c1.hnq")
    ap.add_argument("--dry-run", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(2)
    state, width = exported._network_state(args.model_dir, args.main, args.kernel, "flatc")
    model = train.HiAIRoad(width)
    model.load_state_dict(state)
    w0 = state["main.skip.weight"].numpy().astype(np.float32)
    codes0, step, zp = skip_codes(w0)
    inputs = calibration_inputs(np.random.default_rng(1))
    with torch.no_grad():
        base = channel_levels(model, torch.from_numpy(w0).double(), inputs)
        eps = 1e-3
        jac = torch.stack([
            (channel_levels(model, torch.from_numpy(w0).double() + eps * torch.eye(4, dtype=torch.float64)[q]
                            .view(4, 1, 1, 1), inputs) - base)[:, q] / eps for q in range(4)], 1)
        shift = solve_shifts(base, jac).numpy()
        w1 = spread(w0, shift, step, zp).astype(np.float32)
        after = channel_levels(model, torch.from_numpy(w1).double(), inputs)
    codes1, step1, zp1 = skip_codes(w1)
    if not (np.array_equal(codes0, codes1) and step1 == step and zp1 == zp):
        raise SystemExit("the accelerator's codes would change")
    eo0, eo1 = even_odd(base), even_odd(after)
    flats = 11
    print("shift per channel (per weight):", " ".join("%+.6f" % v for v in shift))
    print("even - odd columns, levels: flat greys %+.3f..%+.3f -> %+.3f..%+.3f; photograph patches mean "
          "%+.3f -> %+.3f" % (float(eo0[:flats].min()), float(eo0[:flats].max()), float(eo1[:flats].min()),
                              float(eo1[:flats].max()), float(eo0[flats:].mean()), float(eo1[flats:].mean())))
    print("mean level change: largest %.4f levels" % float((after.mean(1) - base.mean(1)).abs().max()))
    if args.dry_run:
        return
    path = os.path.join(args.model_dir, args.main)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    old = struct.pack("<%df" % w0.size, *w0.ravel().tolist())
    at = data.find(old)
    if at < 0 or data.find(old, at + 1) >= 0:
        raise SystemExit("%s: the skip weights are not found exactly once" % path)
    data[at:at + len(old)] = struct.pack("<%df" % w1.size, *w1.ravel().tolist())
    with open(path, "wb") as f:
        f.write(bytes(data))
    print("wrote %s" % path)


if __name__ == "__main__":
    main()
