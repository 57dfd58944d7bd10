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

With --int8, the routes are torch's quantized convolution instead (8-bit
input, weights and output through each quantized engine, the input in both
memory formats), each checked against the float result within a few per
cent of its range.

  conv_torch.py [--int8] IC OC H W K STRIDE PAD DEPTHWISE THREADS [RUNS]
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


def int8_routes(x, weight, bias, stride, pad, groups, y):
    """Torch's quantized convolution module (unsigned 8-bit input, signed
    8-bit weights packed once, 8-bit output) through each quantized engine
    torch offers, with the input in both memory formats; the input is
    quantized once, outside the timed calls, as an int8 model keeps its
    tensors quantized."""
    from torch.ao.nn.quantized import Conv2d
    # Scales that cover each tensor's range, as a calibrated model's do.
    qweight = torch.quantize_per_tensor(weight, float(weight.abs().max()) / 127, 0, torch.qint8)
    input_scale, output_scale = float(x.abs().max()) / 127, float(y.abs().max()) / 127
    oc, _, k, _ = weight.shape
    routes = {}
    for engine in [e for e in torch.backends.quantized.supported_engines if e != "none"]:
        torch.backends.quantized.engine = engine
        conv = Conv2d(x.shape[1], oc, k, stride=stride, padding=pad, groups=groups)
        conv.set_weight_bias(qweight, bias)
        conv.scale, conv.zero_point = output_scale, 128
        for layout in ("contiguous", "channels_last"):
            source = x.contiguous(memory_format=torch.channels_last) if layout == "channels_last" else x
            qx = torch.quantize_per_tensor(source, input_scale, 128, torch.quint8)

            def call(engine=engine, conv=conv, qx=qx):
                torch.backends.quantized.engine = engine
                return conv(qx)
            routes[f"int8-{engine}-{layout}"] = call
    return routes


def main(argv):
    int8 = "--int8" in argv
    argv = [a for a in argv if a != "--int8"]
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
        if int8:
            routes = int8_routes(x, weight, bias, stride, pad, groups, y)
        medians = {}
        for name, call in routes.items():
            result = call()
            # The 8-bit routes agree with the float convolution within a few
            # per cent of its range (the three quantizations' steps).
            agrees = (torch.allclose(result.dequantize(), y, rtol=0, atol=0.05 * float(y.abs().max()))
                      if int8 else torch.allclose(result, y, rtol=1e-4, atol=1e-3))
            if not agrees:
                sys.exit(f"the {name} route disagrees with conv2d")
            medians[name] = median_seconds(call, runs)
    best = min(medians, key=medians.get)
    print(f"{medians[best]:.9f} {best}")
    for name, seconds in medians.items():
        print(f"{name}: {seconds:.9f} s", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
