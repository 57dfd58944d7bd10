#!/usr/bin/python3
"""Measures the SR roads end to end: each picture is reduced by 2 (PIL's
antialiased bicubic), upscaled by 2 through the real road by the host tool
(orvia-host sr: the SR filter plug-in, libSRQIV with the NNAPI-accelerator
back end on the NNAPI substitute, with --hiai also libSRQIV with the HiAI
back end on the NPU toolkit substitute, or libsrlite, GL on Mesa), and compared
with the original: luma PSNR and SSIM (BT.601 luma of the 8-bit RGB), beside
PIL's bilinear and bicubic doubling of the same reduced picture; also RGB
PSNR and SSIM, Cb / Cr PSNR, the gain in luma PSNR over bicubic (mean and
smallest over the pictures) and the offset of the mean luma level.

  evaluate.py [DIR] [--build BUILD] [--work WORK] [--own-size | --native] [--lib-dir DIR]
              [--hiai | --hiai-only] [--roads engine,lite]

Without DIR: the photographs held out from training (photos.py). Each picture
is evaluated at two sizes, because libsrlite chooses its network by the input
area: "main" (Lanczos-scaled so the reduced picture has at most 307,200
pixels: libsrlite's main network) and "degrade" (scaled so it has more: its
degrade network); the engine road runs at both. With --own-size the pictures
are taken as they are (cropped to multiples of 8), and libsrlite's network is
whichever their size selects. With --native each picture gives its centre
crops of 1280x720 and 1920x1080 at its own resolution (as video frames come;
the 640x360 half takes libsrlite's main network, the 960x540 one its degrade
network); pictures smaller than a crop are left out of that size.

The engine road runs with the device configuration of the main job
(tools/orvia-host/devices/mediatek_nnapi.sh), its HiAI road with that of a
Kirin phone (tools/orvia-host/devices/kirin_hiai.sh). The host tool has no option to
choose libsrlite's network; the picture size is what chooses it.
"""
import argparse
import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photos  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEVICE_CONFIG = os.path.join(ROOT, "tools", "orvia-host", "devices", "mediatek_nnapi.sh")
KIRIN_CONFIG = os.path.join(ROOT, "tools", "orvia-host", "devices", "kirin_hiai.sh")
LITE_MAIN_MAX_AREA = 307200


def rgb(img):
    return np.asarray(img.convert("RGB"), dtype=np.float64)


def luma(img):
    a = rgb(img)
    return a[..., 0] * 0.299 + a[..., 1] * 0.587 + a[..., 2] * 0.114


def measures(out, ref):
    """Per-picture measures of an RGB output (0..255 floats) against the
    original: luma (BT.601) PSNR and SSIM, RGB PSNR and SSIM (mean of the
    three channels'), Cb and Cr PSNR (BT.601 full range), and the offset of
    the mean luma level."""
    y = lambda a: a[..., 0] * 0.299 + a[..., 1] * 0.587 + a[..., 2] * 0.114
    cb = lambda a: a[..., 0] * -0.168736 + a[..., 1] * -0.331264 + a[..., 2] * 0.5
    cr = lambda a: a[..., 0] * 0.5 + a[..., 1] * -0.418688 + a[..., 2] * -0.081312
    yo, yr = y(out), y(ref)
    return {"luma": psnr(yo, yr), "ssim": ssim(yo, yr), "rgb": psnr(out, ref),
            "rgb_ssim": float(np.mean([ssim(np.ascontiguousarray(out[..., c]), np.ascontiguousarray(ref[..., c]))
                                       for c in range(3)])),
            "cb": psnr(cb(out), cb(ref)), "cr": psnr(cr(out), cr(ref)),
            "offset": float(np.mean(yo) - np.mean(yr))}


def psnr(a, b):
    mse = float(np.mean((a - b) ** 2))
    return 10.0 * math.log10(255.0 ** 2 / max(mse, 1e-12))


def ssim(a, b):
    """Mean SSIM of two planes (0..255): 11 x 11 Gaussian window, sigma 1.5,
    K1 0.01, K2 0.03, over the positions the window fits. The window is
    separable, so it is applied as two 11-tap passes in double precision."""
    g = np.exp(-((np.arange(11, dtype=np.float64) - 5) ** 2) / (2 * 1.5 ** 2))
    g = g / g.sum()

    def f(t):
        h, w = t.shape
        rows = sum(g[k] * t[:, k:w - 10 + k] for k in range(11))
        return sum(g[k] * rows[k:h - 10 + k, :] for k in range(11))

    x, y = np.asarray(a, np.float64), np.asarray(b, np.float64)
    mx, my = f(x), f(y)
    sxx = f(x * x) - mx * mx
    syy = f(y * y) - my * my
    sxy = f(x * y) - mx * my
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    m = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(m.mean())


def fit(img, area, larger):
    """Scales a picture so that its half has about `area` pixels (at most, or
    more when `larger`), sizes multiples of 8 and the half at most 1280 wide
    and high."""
    s = math.sqrt(area * 4.0 / (img.width * img.height))
    w, h = int(img.width * s) // 8 * 8, int(img.height * s) // 8 * 8
    while larger and (w // 2) * (h // 2) <= LITE_MAIN_MAX_AREA:
        w, h = w + 8, int(round(h * (w + 8) / w)) // 8 * 8
    while not larger and (w // 2) * (h // 2) > area:
        w, h = w - 8, int(round(h * (w - 8) / w)) // 8 * 8
    if w // 2 > 1280 or h // 2 > 1280:
        raise SystemExit("picture too elongated for the roads: %dx%d" % (img.width, img.height))
    return img.resize((w, h), Image.LANCZOS)


def road_environment(lib_dir):
    env = dict(os.environ)
    # Mesa's software rasteriser takes every core by default; the machine is shared.
    env.setdefault("LP_NUM_THREADS", "1")
    if lib_dir:
        env["LD_LIBRARY_PATH"] = os.path.abspath(lib_dir) + (
            ":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    return env


def run_road(host, filt, lr_path, out_path, env, device=DEVICE_CONFIG, attempts=3):
    """One picture through a road. On a loaded machine the engine may not be
    ready within the host tool's warm-up time, and the filter then passes the
    picture through; such a run is tried again (at most `attempts` runs)."""
    cmd = ["bash", "-c", 'source "$1" && exec "$2" sr --filter "$3" "$4" -o "$5"', "road",
           device, host, filt, lr_path, out_path]
    for attempt in range(attempts):
        r = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if r.returncode == 0 and "upscaled" in r.stdout:
            return Image.open(out_path)
        if r.returncode != 0 or "passed the frame through" not in r.stdout:
            break
    raise SystemExit("road %s failed on %s:\n%s%s" % (filt, lr_path, r.stdout, r.stderr[-2000:]))


def work_dir(path, prefix):
    """The scratch directory `path`, made if missing; without one a new
    directory of its own under the temporary directory, named on stderr so
    that its pictures can be looked at."""
    if path:
        os.makedirs(path, exist_ok=True)
        return path
    path = tempfile.mkdtemp(prefix=prefix)
    print("pictures in %s" % path, file=sys.stderr)
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("dir", nargs="?", help="directory of pictures (default: the held-out photographs)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build directory with bin/orvia-host and lib/ (default build/release)")
    ap.add_argument("--work", help="scratch directory for the pictures (default: a new directory "
                    "under the temporary directory, TMPDIR)")
    ap.add_argument("--own-size", action="store_true", help="take the pictures at their own size")
    ap.add_argument("--native", action="store_true",
                    help="take the pictures' own pixels: centre crops of 1280x720 and 1920x1080 "
                         "(photos.NATIVE_CROPS), not rescaled")
    ap.add_argument("--json", help="also write every picture's measures to this file")
    ap.add_argument("--jobs", type=int, default=2, help="host tool runs at a time (default 2)")
    ap.add_argument("--hiai", action="store_true", help="also run libSRQIV's HiAI road (a Kirin phone)")
    ap.add_argument("--hiai-only", action="store_true",
                    help="run libSRQIV's HiAI road only (beside bilinear and bicubic), e.g. with --lib-dir "
                    "of hiai_entry_mate.sh, where the other roads would not run their own networks")
    ap.add_argument("--roads", default="engine,lite",
                    help="comma-separated roads to run: engine (libSRQIV NNAPI), lite (libsrlite); "
                         "--hiai adds the HiAI road (default engine,lite)")
    ap.add_argument("--lib-dir", help="directory searched first for the roads' libraries (to try "
                    "a libSRQIVMate or libsrlite with other networks than the build's)")
    args = ap.parse_args()
    roads = set(args.roads.split(","))
    if not roads <= {"engine", "lite"}:
        raise SystemExit("--roads: engine and/or lite")
    host = os.path.join(args.build, "bin", "orvia-host")
    if not os.access(host, os.X_OK):
        raise SystemExit("no host tool at %s: build it first" % host)
    args.work = work_dir(args.work, "sr-eval-")
    env = road_environment(args.lib_dir)

    if args.dir:
        names = sorted(f for f in os.listdir(args.dir)
                       if f.lower().endswith((".png", ".jpg", ".jpeg", ".bmp", ".ppm", ".webp")))
        sources = [(os.path.splitext(f)[0], Image.open(os.path.join(args.dir, f)).convert("RGB"))
                   for f in names]
    else:
        sources = [(n, photos.load_rgb(photos.photo_path(n))) for n in photos.HELD_OUT]
    if not sources:
        raise SystemExit("no pictures")

    cases = []  # (set label, name, original picture)
    for name, img in sources:
        if args.native:
            for size in photos.NATIVE_CROPS:
                crop = photos.centre_crop(img, size)
                if crop is not None:
                    cases.append(("%dx%d native" % size, name, crop))
        elif args.own_size:
            cases.append(("own size", name, photos.crop_even(img)))
        else:
            cases.append(("main size", name, fit(img, LITE_MAIN_MAX_AREA * 0.84, False)))
            cases.append(("degrade size", name, fit(img, LITE_MAIN_MAX_AREA * 1.06, True)))

    # The road runs go to a pool; each picture's results are reported as
    # they come.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs))
    pending = []
    for label, name, hr in cases:
        tag = "%s_%dx%d" % (name, hr.width, hr.height)
        lr_path = os.path.join(args.work, tag + "_half.png")
        lr = photos.downscale2(hr)
        lr.save(lr_path)
        lite_net = "libsrlite main" if lr.width * lr.height <= LITE_MAIN_MAX_AREA else "libsrlite degrade"
        runs = {}
        if "engine" in roads and not args.hiai_only:
            runs["libSRQIV NNAPI"] = pool.submit(run_road, host, "sr", lr_path,
                                                 os.path.join(args.work, tag + "_sr.png"), env)
        if "lite" in roads and not args.hiai_only:
            runs[lite_net] = pool.submit(run_road, host, "normal_sr", lr_path,
                                         os.path.join(args.work, tag + "_normal_sr.png"), env)
        if args.hiai or args.hiai_only:
            runs["libSRQIV HiAI"] = pool.submit(run_road, host, "sr", lr_path,
                                                os.path.join(args.work, tag + "_sr_hiai.png"), env, KIRIN_CONFIG)
        pending.append((label, name, hr, lr, runs))

    results = {}  # (method, set) -> list of per-picture measures (measures())
    sizes = {}
    for label, name, hr, lr, runs in pending:
        sizes.setdefault(label, set()).add("%dx%d" % hr.size)
        outputs = {"bilinear (PIL)": lr.resize(hr.size, Image.BILINEAR),
                   "bicubic (PIL)": lr.resize(hr.size, Image.BICUBIC)}
        outputs.update({method: run.result() for method, run in runs.items()})
        ref = rgb(hr)
        for method, out in outputs.items():
            if out.size != hr.size:
                raise SystemExit("%s gave %dx%d for %s, expected %dx%d" % (
                    method, out.width, out.height, name, hr.width, hr.height))
            results.setdefault((method, label), []).append(dict(measures(rgb(out), ref), picture=name))
        bicubic = results[("bicubic (PIL)", label)][-1]
        for method in outputs:
            results[(method, label)][-1]["gain"] = results[(method, label)][-1]["luma"] - bicubic["luma"]
        print("%-14s %-12s %s" % (name, label, "  ".join(
            "%s %.2f (offset %+.2f)" % (m, results[(m, label)][-1]["luma"], results[(m, label)][-1]["offset"])
            for m in outputs)), flush=True)
    pool.shutdown()

    if args.json:
        import json
        with open(args.json, "w") as f:
            json.dump([{"road": m, "set": l, **x} for (m, l), r in results.items() for x in r], f, indent=1)
    labels = list(dict.fromkeys(label for label, _, _ in cases))
    methods = ["bilinear (PIL)", "bicubic (PIL)", "libSRQIV NNAPI", "libSRQIV HiAI", "libsrlite main",
               "libsrlite degrade"]
    for l in labels:
        print()
        print("%s (%s), %d pictures: means over the pictures; gain = luma PSNR over bicubic's, "
              "mean and smallest; level offset = mean output luma minus the original's, mean and largest "
              "in size" % (l, ", ".join(sorted(sizes[l])), len(results[("bicubic (PIL)", l)])))
        print()
        print("| road | luma PSNR dB | luma SSIM | RGB PSNR dB | RGB SSIM | Cb / Cr PSNR dB "
              "| gain dB mean / min | level offset mean / largest |")
        print("|---|---|---|---|---|---|---|---|")
        for m in methods:
            r = results.get((m, l))
            if not r:
                continue
            mean = lambda k: float(np.mean([x[k] for x in r]))
            offsets = [x["offset"] for x in r]
            print("| %s | %.2f | %.4f | %.2f | %.4f | %.2f / %.2f | %+.2f / %+.2f | %+.2f / %.2f |" % (
                m, mean("luma"), mean("ssim"), mean("rgb"), mean("rgb_ssim"), mean("cb"), mean("cr"),
                mean("gain"), min(x["gain"] for x in r), float(np.mean(offsets)),
                max(abs(o) for o in offsets)))

if __name__ == "__main__":
    main()
