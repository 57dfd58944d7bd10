"""What the two SR roads do around their networks, in torch, so that training
and the checks measure the picture the road really makes.

Both roads are modelled on the picture's luma as the output is finally read:
the BT.601 luma 0.299 R + 0.587 G + 0.114 B of the RGB that comes out. The
colour the roads add (chroma of the low-resolution picture) leaves that luma
unchanged to within 1e-4, so only the luma path matters.

Engine road (libSRQIV, NNAPI accelerator, channel count 1, no folding):
  stage 1   Y = 0.2567882 R + 0.504129 G + 0.0979062 B + 0.0625 in half floats
            (medium precision; stage1_bytes), stored as a byte
            (BT.601 studio range; the networks committed before were trained
            with 0.252882 for red, which left Y 1.5 % short on red and white).
  input     the Y bytes with an 8-sample mirrored border (edge repeated),
            quantised with scale 1/255 and zero point 0.
  network   4 output channels per low-resolution position, channel 2 dy + dx
            for output pixel (2x + dx, 2y + dy), quantised 8-bit ("outmap").
  stage 3   y = tanh(dequantised output); blocks of 4 x 4 input samples whose
            summed gradient energy is at most (4/76)^2 are blended
            y = y w + (2 Y_nn - 1)(1 - w) with w = 50/255 and Y_nn the nearest
            stage-1 byte; luma = 0.58215 y + 0.50938125, stored as a half float
            (toward zero).
HiAI road (libSRQIV on a Kirin NPU, channel count 1):
  stage 1   as the engine road's, but kept in the half-float stage buffer
            (R16G16B16A16_FLOAT): the half-float sum of stage1_bytes without
            the byte rounding (stage1_half).
  input     those half floats with the same 8-sample mirrored border.
  network   unquantised: the NPU runs it in half floats.
  kernel    the crop is centred on both axes (kernel_crop(centred=True)).
  stage 3   y = tanh(network output), no low-frequency blend and no
            dequantisation; luma = 0.58215 y + 0.50938125, stored as a half
            float (toward zero) (hiai_output_luma).
Orientation: stage 1 draws the input texture with a vertical flip when the
caller gives no texture transform (the SR filter gives none), so the stage-1
buffer, and with it the network, holds the texture's rows in reverse order;
stage 3 flips them back. A picture uploaded first row first (as the host
tool uploads it) therefore reaches the engine's network upside down
(network_rows); a texture with its first row at the bottom, as GL draws
pictures, reaches it upright. libsrlite's passes keep the texture's order.
Training sees both through its flipped patches; the checks model it.
Lite road (libsrlite):
  input     Y = 0.257 R + 0.504 G + 0.098 B + 16/255 in half floats (medium
            precision), stored as a float.
  network   4 output channels, channel 2 dy + dx, float32.
  combine   luma = output (read as a half float, toward zero) - 0.0730353
            (the chroma pass's constant).
"""
import numpy as np
import torch
import torch.nn.functional as F

BORDER = 8
LOWFREQ_K = 3.844675124951942e-6
LOWFREQ_THRESHOLD = np.float32(np.float32(4.0) * np.float32(0.013157895)) ** 2
LOWFREQ_WEAK = 50.0 / 255.0
LITE_OFFSET = (0.299 * 18.624008 + 0.587 * 18.623993 + 0.114 * 18.624023) / 255.0


def luma601(rgb):
    """BT.601 luma of 8-bit RGB (..., 3) as floats in 0..1."""
    rgb = rgb.astype(np.float32) / 255.0
    return rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114


def half_toward_zero(x):
    """float32 array -> the nearest half float toward zero, as float32."""
    x = np.asarray(x, np.float32)
    h = x.astype(np.float16)
    h = np.where(np.abs(h.astype(np.float32)) > np.abs(x), np.nextafter(h, np.float16(0)), h)
    return h.astype(np.float32)


def half(x):
    """float32 array -> the nearest half float (ties to even), as float32."""
    return np.asarray(x, np.float32).astype(np.float16).astype(np.float32)


STAGE1_Y = (0.2567882, 0.504129, 0.0979062, 0.0625)


def stage1_bytes(rgb):
    """The engine's stage-1 Y of 8-bit RGB, as the byte the stage buffer
    holds. The stage computes in medium precision, which the GPU runs in half
    floats: the texel arrives as a half float (Mesa converts the 8-bit texel
    toward zero), the constants and each product and sum are half floats
    (ties to even), and the result is rounded to the byte. This matches
    Mesa's bytes far better than single precision (1.1 % of the bytes one
    level off instead of 4.7 %, and no bias instead of 0.045 levels too
    bright)."""
    y = stage1_half(rgb)
    return np.clip(np.floor(y * np.float32(255.0) + np.float32(0.5)), 0, 255).astype(np.uint8)


def stage1_half(rgb):
    """The HiAI road's stage-1 Y of 8-bit RGB: the half float the stage's
    medium-precision sum leaves (stage1_bytes before its byte rounding), as
    the half-float stage buffer holds it; floats in 0..1."""
    t = [half_toward_zero(rgb[..., k].astype(np.float32) / np.float32(255.0)) for k in range(3)]
    c = [half(np.float32(v)) for v in STAGE1_Y]
    y = half(t[0] * c[0])
    y = half(y + half(t[1] * c[1]))
    y = half(y + half(t[2] * c[2]))
    return half(y + c[3])


class _HalfTowardZeroSTE(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        m, e = torch.frexp(x.abs())
        ulp = torch.pow(2.0, torch.clamp(e - 1, min=-14).to(x.dtype) - 10.0)
        return torch.sign(x) * torch.floor(x.abs() / ulp) * ulp

    @staticmethod
    def backward(ctx, g):
        return g


def half_output(x):
    """The stage-3 output texture's half float, as Mesa stores a float there
    (toward zero: on average half a unit of the last place darker, 0.03 to 0.06
    levels). The RGB channels are stored so; their luma is modelled as stored
    so too, which has the same mean effect."""
    return _HalfTowardZeroSTE.apply(x)


LITE_Y = (0.257, 0.504, 0.098, 16.0 / 255.0)


def lite_luma(rgb):
    """libsrlite's network input: the Y pass's luma as a float. The pass
    computes in medium precision (half floats on the GPU, the texel converted
    toward zero), as stage1_bytes models it."""
    t = [half_toward_zero(rgb[..., k].astype(np.float32) / np.float32(255.0)) for k in range(3)]
    c = [half(np.float32(v)) for v in LITE_Y]
    y = half(t[0] * c[0])
    y = half(y + half(t[1] * c[1]))
    y = half(y + half(t[2] * c[2]))
    return half(y + c[3])


def network_rows(x):
    """A picture in the row order the engine's network sees it when it was
    uploaded first row first (and back: the order is its own inverse).
    Takes (H, W, C) arrays or (..., H, W) tensors."""
    if isinstance(x, np.ndarray):
        return np.ascontiguousarray(x[::-1])
    return x.flip(-2)


def bordered(y_bytes):
    """(B, 1, h, w) float bytes -> (B, 1, h + 16, w + 16), mirrored border with
    the edge repeated (symmetric reflection)."""
    x = y_bytes
    left = x[..., :, :BORDER].flip(-1)
    right = x[..., :, -BORDER:].flip(-1)
    x = torch.cat([left, x, right], dim=-1)
    top = x[..., :BORDER, :].flip(-2)
    bottom = x[..., -BORDER:, :].flip(-2)
    return torch.cat([top, x, bottom], dim=-2)


def lowfreq_weight(y_bytes):
    """The stage-3 blend weight per low-resolution sample, (B, 1, h, w): 1 in
    4 x 4 blocks with enough gradient energy, 50/255 elsewhere."""
    i = y_bytes.double()
    g = torch.zeros_like(i)
    g[..., :, 1:-1] = LOWFREQ_K * (i[..., :, 2:] - i[..., :, :-2]) ** 2
    g[..., 1:-1, :] += LOWFREQ_K * (i[..., 2:, :] - i[..., :-2, :]) ** 2
    s = F.avg_pool2d(g.float(), 4) * 16.0
    strong = (s > float(LOWFREQ_THRESHOLD)).float()
    w = strong + (1.0 - strong) * LOWFREQ_WEAK
    return w.repeat_interleave(4, dim=-2).repeat_interleave(4, dim=-1)


def depth_to_space(x):
    """(B, 4, h, w) with channel 2 dy + dx -> (B, 1, 2h, 2w)."""
    return F.pixel_shuffle(x, 2)


def engine_output_luma(o, y_bytes):
    """Stage 3 of the engine road: dequantised network output o (B, 4, h, w)
    and the stage-1 bytes (B, 1, h, w) -> output luma (B, 1, 2h, 2w)."""
    y = torch.tanh(depth_to_space(o))
    w = lowfreq_weight(y_bytes)
    w2 = w.repeat_interleave(2, dim=-2).repeat_interleave(2, dim=-1)
    nn_y = (y_bytes / 255.0).repeat_interleave(2, dim=-2).repeat_interleave(2, dim=-1)
    y = y * w2 + (nn_y * 2.0 - 1.0) * (1.0 - w2)
    return half_output(y * 0.58215 + 0.50938125)


def hiai_output_luma(o):
    """Stage 3 of the HiAI road: the plain output program on the network
    output o (B, 4, h, w), no blend -> output luma (B, 1, 2h, 2w)."""
    return half_output(torch.tanh(depth_to_space(o)) * 0.58215 + 0.50938125)


def lite_output_luma(o):
    """The combine pass reads the network output in medium precision (a half
    float, toward zero) and adds the chroma pass's constant."""
    return depth_to_space(half_output(o)) - LITE_OFFSET


def kernel_crop(inp_bordered, scale=0.5, centred=False):
    """The kernel network's input as the back end cuts it from the bordered
    model input (values already / 255): int(scale Y) rows centred vertically,
    int(scale X) columns from the picture's left edge (the NNAPI road) or,
    with centred, centred horizontally too (the HiAI road)."""
    hb, wb = inp_bordered.shape[-2:]
    h, w = hb - 2 * BORDER, wb - 2 * BORDER
    hk, wk = int(scale * h), int(scale * w)
    top = (hb - hk) // 2
    left = (wb - wk) // 2 if centred else BORDER
    return inp_bordered[..., top:top + hk, left:left + wk]
