"""The engine's main network in integer arithmetic as NNAPI defines its 8-bit
operations (numpy), written from NNAPI's quantised CONV_2D and ADD and the
accelerator's weight and bias quantisation, independently of the NNAPI
substitute; check_road.py --stages compares the substitute's output codes
with it.

  - weights with one input channel: unsigned 8-bit with one scale and zero
    point (range over all weights, scale = range x 1/255 in single precision,
    zero point = floor(-min / scale)), the code from one fused multiply-add
    w x (1/scale) + zero point, rounded half away from zero;
  - other weights: signed 8-bit per output channel, scale = max |w| x 1/127.5
    (single precision), code = w / scale rounded half away from zero;
  - biases: 32-bit, b / (input scale x weight scale) truncated toward zero;
  - convolution: exact integer sums over the taps inside the input (padding
    is the input's zero point), requantised by the real multiplier
    input scale x weight scale / output scale as a 31-bit fixed-point
    multiplier and shift (rounding doubling high multiply, rounding shift),
    plus the output zero point, clamped to the activation's range;
  - ADD: both inputs shifted left by 20 and rescaled to twice the larger
    input scale, summed and rescaled to the output.
"""
import numpy as np

F32 = np.float32
K255 = F32(1.0 / 255.0)
K127 = F32(1.0 / 127.5)


def round_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def quant_per_tensor(w):
    w = w.astype(F32)
    m, big = F32(w.min()), F32(w.max())
    if m > 0 and big > 0:
        s, z = F32(big * K255), 0.0
    elif m < 0 and big < 0:
        s, z = F32(m * -K255), 255.0
    else:
        s = F32((big - m) * K255)
        z = float(np.floor(F32(-m / s)))
    z = 255.0 if z > 254 else (0.0 if z < 1 else z)
    r = F32(F32(1.0) / s)
    q = (w.astype(np.float64) * np.float64(r) + z).astype(F32)  # one rounding, as a fused multiply-add
    return np.clip(round_away(q.astype(np.float64)), 0, 255).astype(np.int64), s, int(z)


def quant_per_channel(w):
    w = w.astype(F32)
    m = np.maximum(F32(-1.0), np.abs(w).reshape(w.shape[0], -1).max(1))
    s = (m * K127).astype(F32)
    q = (w / s.reshape(-1, *([1] * (w.ndim - 1)))).astype(F32)
    return np.clip(round_away(q.astype(np.float64)), -128, 127).astype(np.int64), s


def quantize_multiplier(m):
    if m == 0:
        return 0, 0
    q, shift = np.frexp(m)
    fixed = int(np.floor(q * (1 << 31) + 0.5))
    if fixed == (1 << 31):
        fixed //= 2
        shift += 1
    if shift < -31:
        return 0, 0
    return fixed, int(shift)


def multiply_by_quantized_multiplier(x, mult, shift):
    x = np.asarray(x, np.int64)
    left, right = max(shift, 0), max(-shift, 0)
    x = np.clip(x * (1 << left), -2 ** 31, 2 ** 31 - 1)
    t = x * np.int64(mult)
    t = t + np.where(t >= 0, 1 << 30, 1 - (1 << 30))
    high = np.where(t >= 0, t // (1 << 31), -((-t) // (1 << 31)))
    if right == 0:
        return high
    mask = (1 << right) - 1
    return (high >> right) + ((high & mask) > (mask >> 1) + (high < 0))


def conv3x3(qx, zx, sx, qw, zw, sw, bias, so, zo, relu, per_channel):
    """qx (C, H, W) codes, qw (O, C, 3, 3) codes, padding 1."""
    c, h, w = qx.shape
    o_count = qw.shape[0]
    xp = np.zeros((c, h + 2, w + 2), np.int64)
    xp[:, 1:-1, 1:-1] = qx - zx
    sw = np.broadcast_to(np.asarray(sw, F32), (o_count,))
    acc = np.zeros((o_count, h * w), np.int64)
    for ky in range(3):
        for kx in range(3):
            acc += (qw[:, :, ky, kx] - zw) @ xp[:, ky:ky + h, kx:kx + w].reshape(c, -1)
    out = np.zeros((o_count, h, w), np.int64)
    for o in range(o_count):
        product = F32(F32(sw[o]) * F32(sx))
        if per_channel:
            b = int(np.trunc(F32(F32(bias[o]) / product)))
        else:
            b = int(np.trunc(F32(F32(bias[o]) * F32(F32(1.0) / product))))
        mult, shift = quantize_multiplier(float(sx) * float(sw[o]) / float(so))
        v = multiply_by_quantized_multiplier(acc[o] + b, mult, shift).reshape(h, w) + zo
        out[o] = np.clip(v, zo if relu else 0, 255)
    return out


def add(qa, sa, za, qb, sb, zb, so, zo):
    left = 20
    twice = 2.0 * max(sa, sb)
    m1, s1 = quantize_multiplier(sa / twice)
    m2, s2 = quantize_multiplier(sb / twice)
    mo, smo = quantize_multiplier(twice / ((1 << left) * so))
    total = (multiply_by_quantized_multiplier((qa - za) * (1 << left), m1, s1) +
             multiply_by_quantized_multiplier((qb - zb) * (1 << left), m2, s2))
    return np.clip(multiply_by_quantized_multiplier(total, mo, smo) + zo, 0, 255)


def main_network(inp, state, quant, dcnn_codes, dcnn_scales):
    """Output codes (4, H, W) of the main network for the bordered input bytes
    inp (H, W), the float weights of `state` (train.py's names), the
    activation quantisation `quant` and the DCNN weights as the road
    quantised them (codes (F, F, 3, 3), per-channel scales)."""
    weight = lambda k: state[k].detach().numpy().astype(F32)
    q = {k: (F32(v[0]), int(v[1])) for k, v in quant.items()}
    s_in = F32(1.0 / 255.0)
    x0 = inp[None].astype(np.int64)

    def layer(name, x, sx, zx, relu):
        w = weight("main.%s.weight" % name)
        per_channel = w.shape[1] != 1
        if per_channel:
            qw, sw = quant_per_channel(w)
            zw = 0
        else:
            qw, sw, zw = quant_per_tensor(w)
        so, zo = q[name]
        return conv3x3(x, zx, sx, qw, zw, sw, weight("main.%s.bias" % name), so, zo, relu, per_channel), so, zo

    x, sx, zx = layer("conv1", x0, s_in, 0, True)
    x, sx, zx = layer("conv2", x, sx, zx, True)
    so, zo = q["dcnn"]
    x = conv3x3(x, zx, sx, dcnn_codes, 0, dcnn_scales, weight("main.dcnn_bias"), so, zo, True, True)
    sx, zx = so, zo
    x, sx, zx = layer("conv3", x, sx, zx, True)
    x, sx, zx = layer("conv4", x, sx, zx, True)
    t, st, zt = layer("tail", x, sx, zx, False)
    k, sk, zk = layer("skip", x0, s_in, 0, False)
    so, zo = q["outmap"]
    return add(t, float(st), zt, k, float(sk), zk, float(so), zo)
