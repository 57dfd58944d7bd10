#!/usr/bin/env python3
"""Writes the AVS3 decoder's default neural-codec model file.

The network is constructed, not trained: its layers form an exact
orthonormal transform pair, so a stream made by our encoder (which runs the
same analysis layers) decodes to the signal it was made from, within the
quantiser's noise.

Main codec (1024 spectral lines <-> latent of 2 channels x 512 positions):
  analysis  Conv1D, kernel 2, stride 2, 1 -> 2 channels, the Haar pair
            latent(0, t) = (x[2t] + x[2t+1]) / sqrt 2
            latent(1, t) = (x[2t] - x[2t+1]) / sqrt 2
  synthesis transposed Conv1D, kernel 3, stride 2, 2 -> 1 channels, its
            inverse (tap 0 gives the even line, tap 1 the odd line).
  medians 0, 0; ten scales 0.0625, 0.25, 0.5 .. 64 (doubling), each with a
  Laplacian CDF of 33 symbols plus the escape, centred on 0 (offset -16).
Hyper codec (latent <-> 2 x 128 values): analysis kernel 4, stride 4 (keeps
  every fourth position; our encoder sends the largest magnitude of the four
  values instead, which the decoder only uses to choose CDFs); synthesis two
  transposed layers, kernel 3, stride 2, repeating each value over four
  positions (the scale of the main values it covers). Its two CDFs give the
  value 0 (an all-zero region) 0.9 of the range and the others a share
  decaying as exp(-(k - 1) / 3).

The file format is the decoder's: little-endian int16 counts and layer
descriptions, float32 weights (tap-major, K x A x B, A and B swapped for
transposed layers), medians, the scale table, CDF sizes, offsets and the
CDFs as int32.

NumPy checks that synthesis(analysis(x)) = x before the file is written.

    python3 tools/av3a-model/gen_av3a_model.py tools/av3a-model/av3a_model.bin
"""
import struct
import sys

import numpy as np

S = np.float32(1.0 / np.sqrt(2.0))


class Writer:
    def __init__(self):
        self.out = bytearray()

    def i16(self, v):
        self.out += struct.pack('<h', int(v))

    def f32(self, v):
        self.out += struct.pack('<f', float(np.float32(v)))

    def layer(self, stride, activation, weights, transposed):
        k, a, b = weights.shape
        cin, cout = (b, a) if transposed else (a, b)
        for v in (0, stride, 0, activation, k, cin, cout):
            self.i16(v)
        for v in weights.reshape(-1):
            self.f32(v)

    def codec(self, analysis, synthesis, medians, scales, cdfs, offsets):
        self.i16(len(analysis))
        for l in analysis:
            self.layer(*l)
        self.i16(len(synthesis))
        for l in synthesis:
            self.layer(*l)
        for m in medians:
            self.f32(m)
        if scales is not None:
            self.i16(len(scales))
            for s in scales:
                self.f32(s)
        for c in cdfs:
            self.i16(len(c))
        for o in offsets:
            self.i16(o)
        for c in cdfs:
            for v in c:
                self.out += struct.pack('<i', int(v))


def quantised_cdf(p):
    """CDF over len(p) symbols in 1/65536, every symbol at least 1."""
    n = len(p)
    p = np.asarray(p, dtype=np.float64) / np.sum(p)
    cdf, acc = [], 0
    for k in range(n):
        cdf.append(acc)
        w = int(np.floor(p[k] * (65536 - n) + 0.5)) + 1
        w = min(w, 65536 - (n - k - 1) - acc)
        acc += w
    cdf.append(65536)
    return cdf


def laplacian_cdf(symbols, scale, centre):
    k = np.arange(symbols + 1)
    return quantised_cdf(np.exp(-np.abs(k - centre) / scale))


def zero_heavy_cdf(symbols, zero_share, scale):
    k = np.arange(1, symbols + 1)
    tail = np.exp(-(k - 1) / scale)
    tail = tail / tail.sum() * (1.0 - zero_share)
    return quantised_cdf(np.concatenate(([zero_share], tail)))


def main_layers():
    # Forward weights: (tap, in, out).
    fold = np.zeros((2, 1, 2), np.float32)
    fold[0, 0, 0], fold[1, 0, 0] = S, S
    fold[0, 0, 1], fold[1, 0, 1] = S, -S
    # Transposed weights: (tap, out, in).
    unfold = np.zeros((3, 1, 2), np.float32)
    unfold[0, 0, 0], unfold[0, 0, 1] = S, S
    unfold[1, 0, 0], unfold[1, 0, 1] = S, -S
    return fold, unfold


def check_inverse(fold, unfold):
    rng = np.random.default_rng(1)
    x = rng.standard_normal(1024).astype(np.float32)
    pairs = x.reshape(512, 2)
    latent = np.einsum('tk,ko->ot', pairs, fold[:, 0, :])
    back = np.zeros_like(pairs)
    for tap in range(2):
        back[:, tap] = np.einsum('ot,o->t', latent, unfold[tap, 0, :])
    err = np.max(np.abs(back.reshape(-1) - x))
    assert err < 1e-5, err


def build():
    fold, unfold = main_layers()
    check_inverse(fold, unfold)
    w = Writer()
    scales = [0.0625, 0.25] + [0.5 * 2 ** k for k in range(8)]
    w.codec(analysis=[(2, 1, fold, False)],
            synthesis=[(2, 1, unfold, True)],
            medians=[0.0, 0.0],
            scales=scales,
            cdfs=[laplacian_cdf(33, s, 16) for s in scales],
            offsets=[-16] * len(scales))
    down = np.zeros((4, 2, 2), np.float32)
    down[0, 0, 0] = down[0, 1, 1] = 1.0
    up = np.zeros((3, 2, 2), np.float32)
    for o in range(2):
        up[0, o, o] = up[1, o, o] = 1.0
    w.codec(analysis=[(4, 1, down, False)],
            synthesis=[(2, 1, up, True), (2, 0, up, True)],
            medians=[0.0, 0.0],
            scales=None,
            cdfs=[zero_heavy_cdf(16, 0.9, 3.0) for _ in range(2)],
            offsets=[0, 0])
    return bytes(w.out)


def main():
    data = build()
    if len(sys.argv) > 1:
        with open(sys.argv[1], 'wb') as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)


if __name__ == '__main__':
    main()
