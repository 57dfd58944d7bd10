"""The trained networks, with the quantisation the NNAPI accelerator applies
to the engine's main network modelled by fake quantisation.

Engine main network (channel count 1; every convolution 3 x 3, padding 1,
so the bordered input and the output have the same size and the receptive
field reaches 6 samples, inside the 8-sample border and the 8 overlap rows of
a folded input):
  inmap -> conv1 (1 -> F, ReLU) -> conv2 (F -> F, ReLU)
        -> dcnn (F -> F, ReLU; weights predicted by the kernel network)
        -> conv3 (F -> F, ReLU) -> conv4 (F -> F, ReLU) -> tail (F -> 4)
  inmap -> skip (1 -> 4)
  outmap = tail + skip
Kernel network (half floats on the device): the back end's crop of the frame
  -> k1 (3 x 3, stride 2, 1 -> 8, ReLU) -> k2 (3 x 3, stride 2, 8 -> 16, ReLU)
  -> global average -> predict (1 x 1, 16 -> G, bias): the DCNN weights,
  in the order the back end reads them (see dcnn_from_kernel_output).
Lite networks: the topology libsrlite fixes (channel width C = 8 main, 4
degrade), NHWC depth-to-space order.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

INV127_5 = 0.007843138
# The single-precision factor the accelerator multiplies the largest weight
# magnitude by (1/127.5).
INV127_5_F32 = float(np.float32(1.0 / 127.5))


# ---------------------------------------------------------------- fake quant
class _RoundSTE(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        # Half away from zero, as the accelerator rounds quantised weights
        # and as its fixed-point requantisation rounds.
        return torch.sign(x) * torch.floor(x.abs() + 0.5)

    @staticmethod
    def backward(ctx, g):
        return g


class _TruncSTE(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        return torch.trunc(x)

    @staticmethod
    def backward(ctx, g):
        return g


def fq_activation(x, scale, zp, relu):
    """8-bit unsigned activation as the accelerator stores it."""
    lo = float(zp) if relu else 0.0
    q = torch.clamp(_RoundSTE.apply(x / scale) + zp, lo, 255.0)
    return (q - zp) * scale


def fq_weight_per_channel(w, truncate=False):
    """Signed 8-bit, one scale per output channel (max |w| / 127.5)."""
    m = w.detach().abs().flatten(1).max(dim=1).values.clamp_min(1e-12)
    s = (m * torch.tensor(INV127_5_F32 if not truncate else INV127_5, dtype=m.dtype)).view(-1, 1, 1, 1)
    r = _TruncSTE.apply(w / s) if truncate else _RoundSTE.apply(w / s)
    return torch.clamp(r, -128, 127) * s, s.view(-1)


def fq_weight_per_tensor(w):
    """Unsigned 8-bit with one scale and zero point (convolutions with one
    input channel)."""
    m, M = float(w.detach().min()), float(w.detach().max())
    if m > 0:
        s, z = M / 255.0, 0.0
    elif M < 0:
        s, z = -m / 255.0, 255.0
    else:
        s = (M - m) / 255.0
        z = math.floor(-m / s)
    z = 255.0 if z > 254 else (0.0 if z < 1 else z)
    q = torch.clamp(_RoundSTE.apply(w / s) + z, 0, 255)
    return (q - z) * s, torch.tensor([s])


def fq_bias(b, in_scale, w_scales):
    s = in_scale * w_scales
    return _TruncSTE.apply(b / s) * s


def bilinear_taps(dy, dx):
    """3 x 3 taps of bilinear doubling for output sub-pixel (dy, dx): 9, 3, 3, 1
    sixteenths of the input sample and its neighbours on the sub-pixel's side."""
    def axis(d, o):
        return 3.0 if o == 0 else (1.0 if o == (1 if d else -1) else 0.0)
    t = torch.zeros(3, 3)
    for oy in (-1, 0, 1):
        for ox in (-1, 0, 1):
            t[oy + 1, ox + 1] = axis(dy, oy) * axis(dx, ox) / 16.0
    return t


# ---------------------------------------------------------------- engine road
class MainNet(nn.Module):
    def __init__(self, width=32):
        super().__init__()
        self.width = width
        f = width
        self.conv1 = nn.Conv2d(1, f, 3, padding=1)
        self.conv2 = nn.Conv2d(f, f, 3, padding=1)
        self.dcnn_bias = nn.Parameter(torch.zeros(f))
        self.conv3 = nn.Conv2d(f, f, 3, padding=1)
        self.conv4 = nn.Conv2d(f, f, 3, padding=1)
        self.tail = nn.Conv2d(f, 4, 3, padding=1)
        self.skip = nn.Conv2d(1, 4, 3, padding=1)
        with torch.no_grad():
            self.tail.weight.mul_(0.1)
            self.tail.bias.zero_()
            # The skip starts as bilinear doubling of 2 Y - 1 (tanh's argument
            # is close to it over most of the range).
            self.skip.weight.zero_()
            for q in range(4):
                self.skip.weight[q, 0] = 2.0 * bilinear_taps(q // 2, q % 2)
            self.skip.bias.fill_(-1.0)
        self.quant = None  # tensor name -> (scale, zero point) once calibrated

    def _conv(self, name, x, in_scale, relu=True, stats=None):
        conv = getattr(self, name)
        w, b = conv.weight, conv.bias
        if self.quant is not None:
            if w.shape[1] == 1:
                w, ws = fq_weight_per_tensor(w)
                ws = ws.expand(w.shape[0])
            else:
                w, ws = fq_weight_per_channel(w)
            b = fq_bias(b, in_scale, ws)
        y = F.conv2d(x, w, b, padding=1)
        if relu:
            y = F.relu(y)
        if stats is not None:
            stats[name] = y.detach()
        if self.quant is not None:
            s, z = self.quant[name]
            y = fq_activation(y, s, z, relu)
        return y

    def forward(self, inp, dcnn_weights, stats=None):
        """inp: bordered model input (B, 1, H, W) in 0..1 (bytes / 255);
        dcnn_weights: (B, F, F, 3, 3) per sample. Returns the dequantised
        outmap (B, 4, H, W)."""
        s_in = 1.0 / 255.0
        q = self.quant
        sc = (lambda n: q[n][0]) if q is not None else (lambda n: None)
        x = self._conv("conv1", inp, s_in, stats=stats)
        x = self._conv("conv2", x, sc("conv1"), stats=stats)
        b, f = x.shape[0], self.width
        xg = x.reshape(1, b * f, *x.shape[-2:])
        wg = dcnn_weights.reshape(b * f, f, 3, 3)
        y = self._conv_dcnn(xg, wg, sc("conv2"), b, stats)
        x = y.reshape(b, f, *y.shape[-2:])
        x = self._conv("conv3", x, sc("dcnn"), stats=stats)
        x = self._conv("conv4", x, sc("conv3"), stats=stats)
        t = self._conv("tail", x, sc("conv4"), relu=False, stats=stats)
        k = self._conv("skip", inp, s_in, relu=False, stats=stats)
        out = t + k
        if stats is not None:
            stats["outmap"] = out.detach()
        if q is not None:
            s, z = q["outmap"]
            out = fq_activation(out, s, z, False)
        return out

    def _conv_dcnn(self, xg, wg, in_scale, groups, stats):
        b = self.dcnn_bias
        if self.quant is not None:
            w, ws = fq_weight_per_channel(wg, truncate=True)
            bb = fq_bias(b.repeat(groups), in_scale, ws)
        else:
            w, bb = wg, b.repeat(groups)
        y = F.relu(F.conv2d(xg, w, bb, padding=1, groups=groups))
        if stats is not None:
            stats["dcnn"] = y.detach()
        if self.quant is not None:
            s, z = self.quant["dcnn"]
            y = fq_activation(y, s, z, True)
        return y


def dcnn_permutation(width):
    """Index map from the kernel network's output to the weight tensor as the
    accelerator stores it, (out, kh, kw, in) flat: the back end reads the
    output as `in` blocks of `out` rows of kh kw values and writes each block
    transposed (weights[(block I + col) J + row] = output[(block J + row) I + col])."""
    j, i, k = width, 9, width
    perm = np.zeros(j * i * k, dtype=np.int64)
    for block in range(k):
        for row in range(j):
            for col in range(i):
                perm[(block * i + col) * j + row] = (block * j + row) * i + col
    return perm


def dcnn_from_kernel_output(v, perm, width):
    """(B, G) kernel network output -> (B, out, in, 3, 3) torch weights."""
    w = v[:, perm].reshape(v.shape[0], width, 3, 3, width)  # (out, kh, kw, in)
    return w.permute(0, 1, 4, 2, 3)


def kernel_output_from_dcnn(w, perm):
    """Inverse: (out, in, 3, 3) torch weights -> the G output values."""
    nhwc = w.permute(0, 2, 3, 1).reshape(-1)
    v = torch.empty_like(nhwc)
    v[torch.as_tensor(perm)] = nhwc
    return v


class KernelNet(nn.Module):
    def __init__(self, width=32):
        super().__init__()
        self.g = width * width * 9
        self.k1 = nn.Conv2d(1, 8, 3, stride=2, padding=1)
        self.k2 = nn.Conv2d(8, 16, 3, stride=2, padding=1)
        self.predict = nn.Conv2d(16, self.g, 1)
        with torch.no_grad():
            self.predict.weight.zero_()

    def forward(self, crop):
        x = F.relu(self.k1(crop))
        x = F.relu(self.k2(x))
        x = x.mean(dim=(2, 3), keepdim=True)
        return self.predict(x).flatten(1)


# ---------------------------------------------------------------- lite road
def depth_to_space_nhwc(x):
    """TensorFlow Lite DEPTH_TO_SPACE (block 2) on an NCHW tensor: output
    channel c of sub-pixel (dy, dx) is input channel (2 dy + dx) C + c."""
    b, c4, h, w = x.shape
    c = c4 // 4
    x = x.view(b, 2, 2, c, h, w).permute(0, 3, 4, 1, 5, 2)
    return x.reshape(b, c, 2 * h, 2 * w)


class LiteNet(nn.Module):
    """The layers in the model file's order: ecb1.0, conv_haar0, ch_pro0_1.0,
    ch_pro0_2.0, ch_pro0_3.0, conv_ihaar0_1x1, ecb6.0, ecb6_1.0, forUp.0,
    ecb7.0, y1x1.0 (export_lite.py)."""

    def __init__(self, c):
        super().__init__()
        self.c = c
        self.ecb1 = nn.Conv2d(1, c, 5, padding=2)  # depthwise, multiplier C on one channel
        self.haar = nn.Conv2d(c, 2 * c, 2, stride=2)
        self.pro1 = nn.Conv2d(2 * c, 2 * c, 1)
        self.pro2 = nn.Conv2d(2 * c, 2 * c, 3, padding=1)
        self.pro3 = nn.Conv2d(2 * c, 2 * c, 1)
        self.ihaar = nn.Conv2d(2 * c, 4 * c, 1)
        self.ecb6 = nn.Conv2d(c, c, 3, padding=1)
        self.ecb6_1 = nn.Conv2d(c, c, 3, padding=1)
        self.for_up = nn.Conv2d(c, c, 3, padding=1)
        self.ecb7 = nn.Conv2d(c, 2 * c, 3, padding=1)
        self.y1x1 = nn.Conv2d(2 * c, 4, 1)
        with torch.no_grad():
            # Start from bilinear doubling carried by channel 0 (the layers
            # that add into it start small), so that training refines a
            # working upscaler instead of searching for one.
            self.ecb1.weight[0].zero_()
            self.ecb1.weight[0, 0, 2, 2] = 1.0
            self.ecb1.bias[0] = 0.0
            for m in (self.ihaar, self.ecb6_1, self.for_up):
                m.weight.mul_(0.1)
                m.bias.zero_()
            for q in range(4):
                self.ecb7.weight[q].zero_()
                self.ecb7.weight[q, 0] = bilinear_taps(q // 2, q % 2)
                self.ecb7.bias[q] = 0.0
            self.y1x1.weight.mul_(0.1)
            self.y1x1.bias.zero_()
            for q in range(4):
                self.y1x1.weight[q, q] = 1.164

    def layers(self):
        return (self.ecb1, self.haar, self.pro1, self.pro2, self.pro3, self.ihaar,
                self.ecb6, self.ecb6_1, self.for_up, self.ecb7, self.y1x1)

    def forward(self, y):
        r6 = lambda t: torch.clamp(t, 0.0, 6.0)
        x1 = r6(self.ecb1(y))
        x = r6(self.haar(x1))
        x = r6(self.pro1(x))
        x = r6(self.pro2(x))
        x = r6(self.pro3(x))
        x = r6(self.ihaar(x))
        x8 = x1 + depth_to_space_nhwc(x)
        x = r6(self.ecb6(x8))
        x = r6(self.ecb6_1(x))
        x11 = x8 + x
        x = r6(self.for_up(x11))
        x13 = x1 + x
        x = r6(self.ecb7(x13))
        return self.y1x1(x)
