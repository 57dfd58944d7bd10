#!/usr/bin/python3
"""The torch column of hnq_conv_bench: one float32 convolution through
torch.nn.functional.conv2d's kernel (aten convolution) on the given shape and
thread count, timed call by call into one reused output tensor (a fresh
output per call would make torch pay first-touch page faults here), after
warm-up calls. Prints the median seconds per call.

  conv_torch.py IC OC H W K STRIDE PAD DEPTHWISE THREADS [RUNS]
"""
import statistics
import sys
import time

import torch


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

        def call():
            torch.ops.aten.convolution.out(x, weight, bias, [stride, stride], [pad, pad], [1, 1], False,
                                           [0, 0], groups, out=out)

        call()
        if not torch.allclose(out, y, rtol=1e-4, atol=1e-3):
            sys.exit("the reused-output call disagrees with conv2d")
        call()
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    print(f"{statistics.median(times):.9f}")


if __name__ == "__main__":
    main(sys.argv[1:])
