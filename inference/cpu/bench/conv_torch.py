#!/usr/bin/python3
"""The torch column of hnq_conv_bench: one float32 convolution on the given
shape and thread count through each route torch offers for it, and the
fastest route's time.

The routes: aten.convolution.out into one reused output tensor (a fresh
output per call would make torch pay first-touch page faults here),
torch.nn.functional.conv2d, and aten.mkldnn_convolution (oneDNN; for some
shapes, the 1x1 among them, the other two take a slower native path). Each
route's result is checked against conv2d's first result, then timed call by
call after warm-up calls. Prints the fastest route's median seconds per call
and the route's name:

  <seconds> <route>

  conv_torch.py IC OC H W K STRIDE PAD DEPTHWISE THREADS [RUNS]
"""
import statistics
import sys
import time

import torch


def median_seconds(call, runs):
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main(argv):
    ic, oc, h, w, k, stride, pad, depthwise, threads = (int(a) for a in argv[:9])
    runs = int(argv[9]) if len(argv) > 9 else 7
    torch.set_num_threads(threads)
    torch.manual_seed(1)
    groups = ic if depthwise else 1
    x = torch.randn(1, ic, h, w)
    weight = torch.randn(oc, ic // groups, k, k)
    bias = torch.randn(oc)
    with torch.no_grad():
        y = torch.nn.functional.conv2d(x, weight, bias, stride, pad, 1, groups)
        out = torch.empty_like(y)

        def reused_output():
            torch.ops.aten.convolution.out(x, weight, bias, [stride, stride], [pad, pad], [1, 1], False,
                                           [0, 0], groups, out=out)
            return out

        def conv2d():
            return torch.nn.functional.conv2d(x, weight, bias, stride, pad, 1, groups)

        def mkldnn():
            return torch.ops.aten.mkldnn_convolution(x, weight, bias, [pad, pad], [stride, stride], [1, 1], groups)

        routes = {"convolution.out": reused_output, "conv2d": conv2d}
        if torch.backends.mkldnn.is_available():
            routes["mkldnn_convolution"] = mkldnn
        medians = {}
        for name, call in routes.items():
            if not torch.allclose(call(), y, rtol=1e-4, atol=1e-3):
                sys.exit(f"the {name} route disagrees with conv2d")
            medians[name] = median_seconds(call, runs)
    best = min(medians, key=medians.get)
    print(f"{medians[best]:.9f} {best}")
    for name, seconds in medians.items():
        print(f"{name}: {seconds:.9f} s", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
