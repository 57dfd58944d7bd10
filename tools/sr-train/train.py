#!/usr/bin/python3
"""Trains the SR networks for 2x upscaling of the luma picture as the roads
present it (see road.py), on CPU with torch.

  train.py engine       OUT  [--minutes M]   main + kernel network of the
                                             engine's NNAPI-accelerator road
  train.py lite-main    OUT  [--minutes M]   libsrlite's main network (C = 8)
  train.py lite-degrade OUT  [--minutes M]   libsrlite's degrade network (C = 4)
  train.py hiai         OUT  [--minutes M]   main + kernel network of the
                                             engine's HiAI road (the
                                             container's kind-5 entry)
  train.py joint        OUT  [--minutes M]   main + kernel network of the
                                             container's common entry (kind
                                             3), which both the NNAPI and the
                                             HiAI back end run: the two roads'
                                             losses summed (--hiai-weight)

Run time: each run trains for the wall-clock minutes given (defaults: engine
75 on two threads, lite-main 35 and lite-degrade 28 one after the other on a
third: 75 minutes of wall-clock time, about 3.5 hours of CPU time) plus
under a minute of data preparation; the committed networks were trained so.
The engine run trains in float for 60 % of its time, then calibrates the
8-bit activation ranges and fine-tunes with the accelerator's quantisation
modelled (weights per channel, the DCNN weights truncated as the back end
quantises them). The HiAI run trains the same networks in float for all of
its time (default 45 minutes): the NPU runs them unquantised in half floats,
on the half-float stage-1 luma, with no low-frequency blend in stage 3. With
--init it starts from the networks of the container's HiAI entry. The joint
run trains one network set through both roads at once (the NNAPI road
quantised, the HiAI road unquantised on the same weights); with --init it
starts from the common entry's networks and their quantisation, quantised
from the first step (default 30 minutes); --anchor W adds W times the NNAPI
road's departure from the starting networks' output (relative to their error
on each patch), which holds that road where it is while the HiAI road's loss
moves the shared weights. Seeds are fixed; the result still
depends on how many steps fit in the time.

Writes OUT/<net>.pt (weights, quantisation) and OUT/<net>.log.
Pictures: photos.py. Threads: --threads (default 1; the committed engine
networks used 2).
"""
import argparse
import copy
import math
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exported  # noqa: E402
import nets  # noqa: E402
import photos  # noqa: E402
import road  # noqa: E402

# Each training picture at its own size and reduced (soft native pictures and
# the sharper look of reduced ones), its longer side at most MAX_SIDE.
TRAIN_SCALES = (1.0, 0.75, 0.5)
MAX_SIDE = 3840
LR_PATCH = 48
WARMUP_STEPS = 200


def log(f, text):
    line = "%s %s" % (time.strftime("%H:%M:%S"), text)
    print(line, flush=True)
    f.write(line + "\n")
    f.flush()


class Pictures:
    """Low-resolution inputs and high-resolution luma targets of a set of
    pictures: each at the given scales of its own size (its longer side at
    most MAX_SIDE first), or, with crop, its native centre crop of that
    size."""

    def __init__(self, names, kind, scales=(1.0,), crop=None):
        self.items = []
        for name in names:
            src = photos.load_rgb(photos.photo_path(name))
            if crop:
                versions = [photos.centre_crop(src, crop)]
            else:
                s0 = min(1.0, MAX_SIDE / max(src.size))
                versions = [src if s0 * s == 1.0 else
                            photos.resized(src, (int(src.width * s0 * s), int(src.height * s0 * s)))
                            for s in scales]
            for hr in versions:
                if hr is None:
                    continue
                hr = photos.crop_even(hr)
                lr = photos.as_array(photos.downscale2(hr))
                target = road.luma601(photos.as_array(hr))
                if kind == "engine":
                    inp = road.stage1_bytes(lr).astype(np.float32)
                elif kind == "hiai":
                    inp = road.stage1_half(lr)
                elif kind == "joint":
                    # Both roads' stage-1 luma of the same picture: the
                    # patches of a batch are cut from both alike.
                    inp = np.stack([road.stage1_bytes(lr).astype(np.float32), road.stage1_half(lr)])
                else:
                    inp = road.lite_luma(lr)
                self.items.append((name, inp, target))
                self.bicubic = getattr(self, "bicubic", {})
                if crop:
                    up = photos.as_array(Image.fromarray(lr).resize(hr.size, Image.BICUBIC))
                    # evaluate.py's bicubic: the luma of PIL's 8-bit RGB, not rounded
                    # again (rounding the luma would cost smooth pictures a few
                    # tenths of a dB that the real comparison does not pay).
                    a = torch.from_numpy(road.luma601(up))
                    self.bicubic[name] = psnr(a, torch.from_numpy(target))

    def batch(self, rng, n, patch, group=1):
        """n random patches (flipped and transposed at random); with group g,
        each run of g consecutive patches comes from one picture."""
        xs, ts = [], []
        for i in range(n):
            if i % group == 0:
                _, inp, target = self.items[rng.randrange(len(self.items))]
            h, w = inp.shape[-2:]
            y = rng.randrange(0, h - patch + 1)
            x = rng.randrange(0, w - patch + 1)
            a = inp[..., y:y + patch, x:x + patch]
            t = target[2 * y:2 * y + 2 * patch, 2 * x:2 * x + 2 * patch]
            k = rng.randrange(8)
            if k & 1:
                a, t = a[..., :, ::-1], t[:, ::-1]
            if k & 2:
                a, t = a[..., ::-1, :], t[::-1, :]
            if k & 4:
                a, t = a.swapaxes(-1, -2), t.T
            xs.append(np.ascontiguousarray(a))
            ts.append(np.ascontiguousarray(t))
        xs = np.stack(xs)
        return (torch.from_numpy(xs if xs.ndim == 4 else xs[:, None]), torch.from_numpy(np.stack(ts)[:, None]))


# ------------------------------------------------------------------ engine
class EngineRoad(torch.nn.Module):
    def __init__(self, width=32):
        super().__init__()
        self.main = nets.MainNet(width)
        self.kernel = nets.KernelNet(width)
        self.perm = nets.dcnn_permutation(width)
        w0 = torch.empty(width, width, 3, 3)
        torch.nn.init.kaiming_uniform_(w0, a=math.sqrt(5))
        with torch.no_grad():
            self.kernel.predict.bias.copy_(nets.kernel_output_from_dcnn(w0, self.perm))

    def forward(self, y_bytes, stats=None):
        """y_bytes: (B, 1, h, w) stage-1 bytes as floats -> output luma."""
        inp = road.bordered(y_bytes) / 255.0
        crop = road.kernel_crop(inp)
        v = self.kernel(crop)
        w = nets.dcnn_from_kernel_output(v, self.perm, self.main.width)
        o = self.main(inp, w, stats)
        o = o[..., road.BORDER:-road.BORDER, road.BORDER:-road.BORDER]
        return torch.clamp(road.engine_output_luma(o, y_bytes), 0.0, 1.0)


class HiAIRoad(EngineRoad):
    """The same networks on the HiAI road: unquantised, fed the half-float
    stage-1 luma, the kernel crop centred on both axes and the plain stage 3
    (road.py)."""

    def forward(self, y_half, stats=None):
        """y_half: (B, 1, h, w) stage-1 luma as half floats in 0..1 -> output luma."""
        inp = road.bordered(y_half)
        v = self.kernel(road.kernel_crop(inp, centred=True))
        w = nets.dcnn_from_kernel_output(v, self.perm, self.main.width)
        o = self.main(inp, w, stats)
        o = o[..., road.BORDER:-road.BORDER, road.BORDER:-road.BORDER]
        return torch.clamp(road.hiai_output_luma(o), 0.0, 1.0)


class JointRoad(EngineRoad):
    """One network set for both roads that take the common entry: the NNAPI
    road (8-bit quantised once main.quant is set, tanh output with the
    low-frequency blend) and the HiAI road (the same weights unquantised in
    the HiAI road's model). Its parameters are EngineRoad's, so it saves and
    exports as an engine run."""

    def forward(self, x, stats=None):
        """x: (B, 2, h, w), the NNAPI road's stage-1 bytes (as floats) and the
        HiAI road's half-float stage-1 luma of the same patches -> (B, 2, H, W),
        each road's output luma. Activation statistics are the NNAPI road's."""
        nnapi = EngineRoad.forward(self, x[:, 0:1], stats)
        quant, self.main.quant = self.main.quant, None
        try:
            hiai = HiAIRoad.forward(self, x[:, 1:2])
        finally:
            self.main.quant = quant
        return torch.cat([nnapi, hiai], dim=1)


def calibrate(model, data, rng, batches=24):
    """Activation ranges for 8-bit quantisation: ReLU outputs from 0 to their
    99.99th percentile, the linear outputs over their whole range."""
    seen = {}
    with torch.no_grad():
        for _ in range(batches):
            x, _ = data.batch(rng, 8, 96)
            stats = {}
            model(x, stats)
            for name, t in stats.items():
                seen.setdefault(name, []).append(t.flatten())
    quant = {}
    for name, parts in seen.items():
        t = torch.cat(parts)
        if name in ("tail", "skip", "outmap"):
            lo, hi = float(t.min()), float(t.max())
            lo, hi = min(lo, 0.0), max(hi, 0.0)
            s = (hi - lo) / 255.0
            z = float(min(255, max(0, round(-lo / s))))
        else:
            sample = t[torch.randint(0, t.numel(), (min(t.numel(), 4_000_000),))]
            hi = float(torch.quantile(sample, 0.9999))
            s, z = max(hi, 1e-3) / 255.0, 0.0
        quant[name] = (s, z)
    return quant


# ------------------------------------------------------------------ lite
class LiteRoad(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.net = nets.LiteNet(c)

    def forward(self, y, stats=None):
        return torch.clamp(road.lite_output_luma(self.net(y)), 0.0, 1.0)


# ------------------------------------------------------------------ common
def psnr(a, b):
    mse = float(torch.mean((a - b) ** 2))
    return 10.0 * math.log10(1.0 / max(mse, 1e-12))


def evaluate(model, kind, held, logf=None):
    """Luma PSNR of the modelled road on the held-out pictures, beside PIL's
    bicubic doubling (means); with logf, each picture's gain over bicubic and
    level offset (in 8-bit levels) are logged."""
    model.eval()
    roads = ("NNAPI", "HiAI") if kind == "joint" else ("",)
    ours, bic, rows = [[] for _ in roads], [], [[] for _ in roads]
    with torch.no_grad():
        for name, inp, target in held.items:
            x = torch.from_numpy(inp)[None] if inp.ndim == 3 else torch.from_numpy(inp)[None, None]
            outs = model(x)
            t = torch.from_numpy(target)[None, None]
            bic.append(held.bicubic[name])
            for r in range(len(roads)):
                out = torch.round(outs[:, r:r + 1] * 255.0) / 255.0
                ours[r].append(psnr(out, t))
                rows[r].append("%s %+.2f (%+.2f)" % (name.split(":")[-1][:12], ours[r][-1] - bic[-1],
                                                     255.0 * float((out - t).mean())))
    if logf is not None:
        for r, road_name in enumerate(roads):
            if road_name:
                log(logf, "  %s road: held-out PSNR %.3f dB (+%.3f)" % (
                    road_name, float(np.mean(ours[r])), float(np.mean(ours[r])) - float(np.mean(bic))))
            log(logf, "  gain (level offset) per picture: " + ", ".join(rows[r]))
    model.train()
    # For the joint run: the mean of the two roads.
    return float(np.mean(ours)), float(np.mean(bic))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=("engine", "lite-main", "lite-degrade", "hiai", "joint"))
    ap.add_argument("out")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--frames", help="directory of decoded video frames (video_frames.py) to train on too")
    ap.add_argument("--init", action="store_true",
                    help="start from the networks the tree embeds (sr_model_container/model, "
                         "sr_lite/networks) instead of from random weights")
    ap.add_argument("--lr", type=float, help="peak learning rate (default 1e-3 engine, 2e-3 lite; "
                                             "with --init a tenth of that)")
    ap.add_argument("--eval-every", type=float, default=10.0, help="minutes between checks")
    ap.add_argument("--loss", choices=("mse", "log-mse", "log-picture-mse"), default="mse",
                    help="mse: the batch's mean squared error; log-mse: the mean over the patches of "
                         "the logarithm of each patch's error (PSNR per patch), which weights smooth "
                         "patches, whose error is small, as much as detailed ones; log-picture-mse: "
                         "the mean over the batch's pictures (--group patches each) of the logarithm "
                         "of their patches' mean error, as the evaluation averages PSNR per picture")
    ap.add_argument("--group", type=int, default=4,
                    help="patches per picture in a batch for log-picture-mse")
    ap.add_argument("--held-crop", type=int, default=0, choices=range(len(photos.NATIVE_CROPS)),
                    help="which native crop size of the held-out pictures the checks use "
                         "(0: 1280x720, 1: 1920x1080, the degrade network's size)")
    ap.add_argument("--patch", type=int, default=LR_PATCH, help="input patch side")
    ap.add_argument("--level-only", action="store_true",
                    help="only correct the level of OUT/<net>.pt (see correct_level) and save it again")
    ap.add_argument("--level-target", type=float, default=0.0,
                    help="with --level-only: the modelled mean offset (8-bit levels) to correct to, "
                         "for a road measured brighter or darker than its model (evaluate.py on the "
                         "training pictures); 0 by default")
    ap.add_argument("--hiai-weight", type=float, default=1.0,
                    help="joint: weight of the HiAI road's loss beside the NNAPI road's (1)")
    ap.add_argument("--anchor", type=float, default=0.0,
                    help="joint with --init: weight of the NNAPI road's departure from what the "
                         "starting networks give on each patch (relative to their error there)")
    ap.add_argument("--level-weight", type=float, default=0.0,
                    help="weight of the squared mean error of each patch (the level offset), "
                         "added to the loss relative to the patch's squared error")
    args = ap.parse_args()
    minutes = args.minutes or {"engine": 75.0, "lite-main": 35.0, "lite-degrade": 28.0,
                               "hiai": 45.0, "joint": 30.0}[args.net]
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    logf = open(os.path.join(args.out, args.net + ".log"), "a")
    kind = args.net if args.net in ("engine", "hiai", "joint") else "lite"
    t0 = time.time()
    if args.frames:
        photos.set_frames_dir(args.frames)
    data = Pictures(photos.TRAIN + photos.frame_names(), kind, TRAIN_SCALES)
    held = Pictures(photos.HELD_OUT, kind, crop=photos.NATIVE_CROPS[args.held_crop])
    log(logf, "%s: %d training pictures, %d held out, data ready in %.0f s; training %.1f min"
        % (args.net, len(data.items), len(held.items), time.time() - t0, minutes))
    if args.level_only and kind == "joint":
        sys.exit("--level-only does not take the joint run")
    if args.level_only:
        state = torch.load(os.path.join(args.out, args.net + ".pt"))
        if kind == "lite":
            model = LiteRoad(8 if args.net == "lite-main" else 4)
        elif kind == "hiai":
            model = HiAIRoad(state["width"])
        else:
            model = EngineRoad(state["width"])
            model.main.quant = state["quant"]
        model.load_state_dict(state["state"])
        p, b = evaluate(model, kind, held, logf)
        log(logf, "before the level correction: held-out PSNR %.3f dB (bicubic %.3f, +%.3f)" % (p, b, p - b))
        correct_level(model, data, rng, logf, level_target=args.level_target / 255.0)
        p, b = evaluate(model, kind, held, logf)
        log(logf, "after the level correction: held-out PSNR %.3f dB (bicubic %.3f, +%.3f)" % (p, b, p - b))
        save(model, args, kind, state["step"])
        return

    quantised = False
    if kind == "joint":
        model = JointRoad()
        float_share, lr0 = 0.6, 1e-3
        if args.init:
            # The common entry's networks with their quantisation: quantised
            # from the first step, so that the NNAPI road keeps its ranges.
            state = exported.engine_state()
            model.load_state_dict(state["state"])
            model.main.quant = state["quant"]
            float_share, quantised = 0.0, True
    elif kind in ("engine", "hiai"):
        # The HiAI road runs its networks unquantised: float all the time.
        model = EngineRoad() if kind == "engine" else HiAIRoad()
        float_share = 0.6 if kind == "engine" else 1.0
        lr0 = 1e-3
        if args.init and kind == "hiai":
            model.load_state_dict(exported.hiai_state()["state"])
        elif args.init:
            # The embedded networks were fine-tuned quantised; a shorter
            # float phase moves them to the new pictures, then the ranges
            # are calibrated again.
            model.load_state_dict(exported.engine_state()["state"])
            float_share = 0.4
    else:
        model = LiteRoad(8 if args.net == "lite-main" else 4)
        float_share = 1.0
        lr0 = 2e-3
        if args.init:
            model.load_state_dict(exported.lite_state(os.path.join(
                exported.ROOT, "sr_lite", "networks", args.net[5:] + ".tflite"))["state"])
    if args.init:
        lr0 *= 0.1
        p, b = evaluate(model, kind, held, logf)
        log(logf, "start from the embedded networks: held-out PSNR %.3f dB (bicubic %.3f, +%.3f)"
            % (p, b, p - b))
    if args.lr:
        lr0 = args.lr
    anchor = None
    if args.anchor:
        if kind != "joint" or not args.init:
            sys.exit("--anchor takes the joint run with --init")
        # The starting networks, frozen: the NNAPI road is held near what it
        # gives now while the HiAI road's loss moves the shared weights.
        anchor = copy.deepcopy(model).eval()
        for q in anchor.parameters():
            q.requires_grad_(False)
    opt = torch.optim.Adam(model.parameters(), lr=lr0)
    start = time.time()
    budget = minutes * 60.0
    next_eval = start + args.eval_every * 60.0
    step, running = 0, 0.0
    while True:
        elapsed = time.time() - start
        if elapsed >= budget:
            break
        frac = elapsed / budget
        if not quantised and frac >= float_share:
            model.main.quant = calibrate(model, data, rng)
            quantised = True
            opt = torch.optim.Adam(model.parameters(), lr=lr0 * 0.2)
            log(logf, "step %d: quantisation calibrated: %s" % (step, {
                k: (round(v[0], 6), v[1]) for k, v in model.main.quant.items()}))
            p, b = evaluate(model, kind, held, logf)
            log(logf, "step %d: quantised held-out PSNR %.3f dB (bicubic %.3f)" % (step, p, b))
        if quantised:
            phase = (frac - float_share) / (1.0 - float_share)
            lr = lr0 * 0.2 * (0.5 + 0.5 * math.cos(math.pi * phase))
        else:
            phase = frac / float_share
            lr = lr0 * (0.05 + 0.95 * 0.5 * (1.0 + math.cos(math.pi * phase)))
        # Adam's first steps move every weight by about the learning rate;
        # a short warm-up keeps them from undoing a trained start.
        lr *= min(1.0, (step + 1) / WARMUP_STEPS)
        for g in opt.param_groups:
            g["lr"] = lr
        group = args.group if args.loss == "log-picture-mse" else 1
        x, t = data.batch(rng, args.batch, args.patch, group)
        out = model(x)
        if kind == "joint":
            loss = (patch_loss(out[:, 0:1], t, args.loss, args.level_weight, group)
                    + args.hiai_weight * patch_loss(out[:, 1:2], t, args.loss, args.level_weight, group))
            if anchor is not None:
                loss = loss + args.anchor * anchor_loss(out[:, 0:1], anchor, x, t)
        else:
            loss = patch_loss(out, t, args.loss, args.level_weight, group)
        opt.zero_grad()
        loss.backward()
        opt.step()
        with torch.no_grad():
            mse = float(F.mse_loss(out, t.expand_as(out)))
        running = 0.98 * running + 0.02 * mse if step else mse
        step += 1
        if step % 100 == 0:
            log(logf, "step %d: loss %.6f (%.2f dB) lr %.2e, %.1f min" % (
                step, running, 10 * math.log10(1 / running), lr, (time.time() - start) / 60))
        if time.time() >= next_eval:
            next_eval += args.eval_every * 60.0
            p, b = evaluate(model, kind, held, logf)
            log(logf, "step %d: held-out PSNR %.3f dB (bicubic %.3f, +%.3f)" % (step, p, b, p - b))
            save(model, args, kind, step)
    p, b = evaluate(model, kind, held, logf)
    log(logf, "final step %d: held-out PSNR %.3f dB (bicubic %.3f, +%.3f); %.1f min" % (
        step, p, b, p - b, (time.time() - start) / 60))
    save(model, args, kind, step)


def correct_level(model, data, rng, logf, patch=256, level_target=0.0):
    """Takes the mean level offset of the modelled road over the training
    pictures (one patch of each) off the network's output. A libsrlite
    network's last layer adds its bias to the output luma unchanged, so the
    offset comes off that bias. The engine's output passes through tanh, the
    low-frequency blend and the 8-bit quantisation first, so the skip
    convolution's bias (added to the output before tanh) is moved by secant
    steps on the measured offset."""
    model.eval()
    patches = []
    for _, inp, target in data.items:
        h, w = inp.shape
        ph, pw = min(patch, h), min(patch, w)
        y, x = rng.randrange(0, h - ph + 1), rng.randrange(0, w - pw + 1)
        patches.append((torch.from_numpy(np.ascontiguousarray(inp[y:y + ph, x:x + pw]))[None, None],
                        torch.from_numpy(np.ascontiguousarray(target[2 * y:2 * y + 2 * ph, 2 * x:2 * x + 2 * pw]))))

    def offset():
        """The mean offset over the patches, less the target."""
        with torch.no_grad():
            return float(np.mean([float((torch.round(model(a) * 255.0) / 255.0 - t).mean())
                                  for a, t in patches])) - level_target

    d = offset()
    log(logf, "level correction: mean offset %+.3f levels over %d training patches (target %+.3f)"
        % (255.0 * (d + level_target), len(patches), 255.0 * level_target))
    with torch.no_grad():
        if isinstance(model, LiteRoad):
            model.net.y1x1.bias.sub_(d)
        else:
            bias = model.main.skip.bias
            step, moved = 0.5 / 255.0, 0.0
            for _ in range(4):
                if abs(d) < 0.01 / 255.0:
                    break
                bias.add_(step)
                moved += step
                d2 = offset()
                slope = (d2 - d) / step
                log(logf, "  skip bias %+.5f: offset %+.3f levels" % (moved, 255.0 * (d2 + level_target)))
                step, d = (-d2 / slope if slope > 0 else -step), d2
            if abs(d) >= 0.01 / 255.0:
                bias.add_(step)
                moved += step
                d = offset()
            log(logf, "  skip bias moved by %+.5f" % moved)
    log(logf, "level correction: mean offset now %+.3f levels" % (255.0 * (offset() + level_target)))
    model.train()


# Below about a quarter level of RMS error a patch is as good as the 8-bit
# output can make it; the floor keeps log-mse from chasing perfectly flat
# patches.
LOG_MSE_FLOOR = (0.25 / 255.0) ** 2


def patch_loss(out, t, kind, level_weight, group=1):
    """The training loss of a batch of output and target patches (B, 1, H, W);
    for log-picture-mse the batch holds runs of group patches of one picture."""
    err = out - t
    mse = (err ** 2).mean(dim=(1, 2, 3))
    level = err.mean(dim=(1, 2, 3)) ** 2
    per_patch = mse + level_weight * level
    if kind == "log-mse":
        return torch.log(per_patch + LOG_MSE_FLOOR).mean()
    if kind == "log-picture-mse":
        return torch.log(per_patch.view(-1, group).mean(dim=1) + LOG_MSE_FLOOR).mean()
    return per_patch.mean()


def anchor_loss(out, anchor, x, t):
    """The NNAPI road's departure from the frozen starting networks' output on
    the same patches, per patch relative to the starting output's own squared
    error (as log-mse weighs a patch's error): a departure as large as that
    error costs as much as the log-MSE would at most gain or lose by it."""
    with torch.no_grad():
        ref = EngineRoad.forward(anchor, x[:, 0:1])
        err = ((ref - t) ** 2).mean(dim=(1, 2, 3))
    d = ((out - ref) ** 2).mean(dim=(1, 2, 3))
    return (d / (err + LOG_MSE_FLOOR)).mean()


def save(model, args, kind, step):
    state = {"net": args.net, "step": step, "state": model.state_dict()}
    if kind in ("engine", "hiai", "joint"):
        state["quant"] = model.main.quant
        state["width"] = model.main.width
    path = os.path.join(args.out, args.net + ".pt")
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
