#!/usr/bin/python3
"""Fixtures of the ops the CPU runs as loops (recurrent layers, gathers,
cumulative sums, batched and broadcast products), with numpy references.

Run with Debian's /usr/bin/python3 (python3-numpy):
    /usr/bin/python3 tools/hnq-model/gen_loop_fixtures.py inference/core/interpreter/tests/data

Writes models in the form of gen_engine_fixtures.py (<case>.json,
<case>.<tensor>.bin) listed in loop_cases.txt. Recurrences are computed in
float64 and rounded once; their tolerances cover the engine's sigmoid and
tanh kernels and float32 sums. Copies, cumulative sums in the engine's order
and index arithmetic are exact.
"""
import sys

import numpy as np

from gen_engine_fixtures import Model, f32, write_cases

RNG = np.random.default_rng(20261216)


def rand(shape, lo=-1.0, hi=1.0):
    return f32(RNG.uniform(lo, hi, size=shape))


def i32(values):
    return np.asarray(values, dtype=np.int32)


def sig(v):
    return 1.0 / (1.0 + np.exp(-v))


def lstm_ref(X, W, R, B, H, directions, h0=None, c0=None):
    """Y [S, ND, Bt, H], Yh and Yc [ND, Bt, H] in float64. Gate rows of W, R
    and B per direction: input, output, forget, candidate."""
    S, Bt, _ = X.shape
    Y = np.zeros((S, directions, Bt, H))
    Yh = np.zeros((directions, Bt, H))
    Yc = np.zeros((directions, Bt, H))
    x64 = X.astype(np.float64)
    for d in range(directions):
        w, r, b = (a[d].astype(np.float64) for a in (W, R, B))
        h = np.zeros((Bt, H)) if h0 is None else h0[d].astype(np.float64)
        c = np.zeros((Bt, H)) if c0 is None else c0[d].astype(np.float64)
        for t in (range(S) if d == 0 else range(S - 1, -1, -1)):
            g = x64[t] @ w.T + h @ r.T + b
            i, o, f, cand = sig(g[:, :H]), sig(g[:, H:2 * H]), sig(g[:, 2 * H:3 * H]), np.tanh(g[:, 3 * H:])
            c = f * c + i * cand
            h = o * np.tanh(c)
            Y[t, d] = h
        Yh[d], Yc[d] = h, c
    return Y, Yh, Yc


def rnn_ref(X, W, R, B, H, directions, h0=None):
    S, Bt, _ = X.shape
    Y = np.zeros((S, directions, Bt, H))
    Yh = np.zeros((directions, Bt, H))
    for d in range(directions):
        w, r, b = (a[d].astype(np.float64) for a in (W, R, B))
        h = np.zeros((Bt, H)) if h0 is None else h0[d].astype(np.float64)
        for t in (range(S) if d == 0 else range(S - 1, -1, -1)):
            h = np.tanh(X[t].astype(np.float64) @ w.T + h @ r.T + b)
            Y[t, d] = h
        Yh[d] = h
    return Y, Yh


# Sigmoid and tanh kernels against float64, through several steps. The
# states lie in (-1, 1) and may lie near 0, where a ulp count means nothing:
# an absolute bound.
# Measured worst: 1.1e-4 (RNN), 6.6e-5 (LSTM).
RECURRENT_ULP = "abs:4e-4"


def lstm():
    # Bidirectional with initial states and all three outputs (S = 4, Bt = 2,
    # H = 5: one four-lane group and one more unit); unidirectional from zero
    # states; and a single step (the in-order loop runs no iteration).
    m = Model()
    S, Bt, I, H = 4, 2, 3, 5
    X = rand((S, Bt, I))
    h0, c0 = rand((2, Bt, H), -0.5, 0.5), rand((2, Bt, H), -0.5, 0.5)
    W, R, B = rand((2, 4 * H, I), -0.7, 0.7), rand((2, 4 * H, H), -0.7, 0.7), rand((2, 4 * H), -0.3, 0.3)
    m.input("x", [S, Bt, I], "NCHW")
    m.input("h0", [2, Bt, H], "NCHW")
    m.input("c0", [2, Bt, H], "NCHW")
    for name, a in (("w", W), ("r", R), ("b", B)):
        m.const(name, a)
    m.op("LSTM", "bi", ["x", "w", "r", "b", "h0", "c0"], ["bi_y", "bi_yh", "bi_yc"], "LSTMParams",
         {"outputChannels": H})
    m.const("w1", W[1:])
    m.const("r1", R[1:])
    m.const("b1", B[1:])
    m.op("LSTM", "uni", ["x", "w1", "r1", "b1"], ["uni_y", "uni_yh", "uni_yc"], "LSTMParams", {"outputChannels": H})
    X1 = rand((1, 3, I))
    m.input("x1", [1, 3, I], "NCHW")
    m.op("LSTM", "one", ["x1", "w1", "r1", "b1"], ["one_y", "one_yh", "one_yc"], "LSTMParams",
         {"outputChannels": H})
    by, byh, byc = lstm_ref(X, W, R, B, H, 2, h0, c0)
    uy, uyh, uyc = lstm_ref(X, W[1:], R[1:], B[1:], H, 1)
    oy, oyh, oyc = lstm_ref(X1, W[1:], R[1:], B[1:], H, 1)
    u = RECURRENT_ULP
    return m, {"x": X, "h0": h0, "c0": c0, "x1": X1}, {
        "bi_y": (by, u), "bi_yh": (byh, u), "bi_yc": (byc, u), "uni_y": (uy, u), "uni_yh": (uyh, u),
        "uni_yc": (uyc, u), "one_y": (oy, u), "one_yh": (oyh, u), "one_yc": (oyc, u)}


def rnn():
    # Bidirectional with an initial state (S = 5, Bt = 3, H = 3: fewer units
    # than a lane group; the bias row is not a multiple of 4), and
    # unidirectional from zero.
    m = Model()
    S, Bt, I, H = 5, 3, 4, 3
    X = rand((S, Bt, I))
    h0 = rand((2, Bt, H), -0.5, 0.5)
    W, R, B = rand((2, H, I), -0.8, 0.8), rand((2, H, H), -0.8, 0.8), rand((2, H), -0.3, 0.3)
    m.input("x", [S, Bt, I], "NCHW")
    m.input("h0", [2, Bt, H], "NCHW")
    for name, a in (("w", W), ("r", R), ("b", B)):
        m.const(name, a)
    m.op("RNN", "bi", ["x", "w", "r", "b", "h0"], ["bi_y", "bi_yh"], "LSTMParams", {"outputChannels": H})
    m.const("w1", W[:1])
    m.const("r1", R[:1])
    m.const("b1", B[:1])
    m.op("RNN", "uni", ["x", "w1", "r1", "b1"], ["uni_y", "uni_yh"], "LSTMParams", {"outputChannels": H})
    by, byh = rnn_ref(X, W, R, B, H, 2, h0)
    uy, uyh = rnn_ref(X, W[:1], R[:1], B[:1], H, 1)
    u = RECURRENT_ULP
    return m, {"x": X, "h0": h0}, {"bi_y": (by, u), "bi_yh": (byh, u), "uni_y": (uy, u), "uni_yh": (uyh, u)}


def tensor_data(a):
    a = f32(a)
    return {"dims": list(a.shape), "floats": [float(v) for v in a.ravel()]}


def lstm_params():
    # The parameter-table form: X [Bt, S, 1, I] and Y [Bt, S, 1, H]. One op
    # with separate input and recurrent weights (gates input, forget,
    # output, candidate) and a bias of 8H values (two halves summed); one
    # with everything packed in the input weights (gates input, forget,
    # candidate, output; the bias after both weight blocks).
    m = Model()
    Bt, S, I, H = 2, 4, 3, 5
    X = rand((Bt, S, 1, I))
    m.input("x", [Bt, S, 1, I], "NCHW")
    Wsep, Rsep, Bsep = rand((4, H, I), -0.7, 0.7), rand((4, H, H), -0.7, 0.7), rand((8 * H,), -0.3, 0.3)
    m.op("LSTM", "separate", ["x"], ["y_sep"], "LSTMParams",
         {"outputChannels": H, "x10": tensor_data(Wsep.reshape(4 * H, I)),
          "x12": tensor_data(Rsep.reshape(4 * H, H)), "x14": tensor_data(Bsep)})
    Wp, Rp, Bp = rand((4, H, I), -0.7, 0.7), rand((4, H, H), -0.7, 0.7), rand((4 * H,), -0.3, 0.3)
    packed = np.concatenate([Wp.ravel(), Rp.ravel(), Bp, np.zeros(4 * H, np.float32)])
    packed_data = {"dims": [(H + I + 2) * 4 * H], "floats": [float(v) for v in packed]}
    m.op("LSTM", "packed", ["x"], ["y_packed"], "LSTMParams", {"outputChannels": H, "x10": packed_data})

    def reorder(blocks, order):
        # Loop-form gate order: input, output, forget, candidate.
        return np.concatenate([blocks[k] for k in order])

    seq = np.transpose(X[:, :, 0, :], (1, 0, 2))
    b_sep = (Bsep[:4 * H].astype(np.float64) + Bsep[4 * H:]).reshape(4, H)
    ys, _, _ = lstm_ref(seq, reorder(Wsep, (0, 2, 1, 3))[None], reorder(Rsep, (0, 2, 1, 3))[None],
                        reorder(b_sep, (0, 2, 1, 3)).reshape(1, 4 * H), H, 1)
    yp, _, _ = lstm_ref(seq, reorder(Wp, (0, 3, 1, 2))[None], reorder(Rp, (0, 3, 1, 2))[None],
                        reorder(Bp.reshape(4, H), (0, 3, 1, 2)).reshape(1, 4 * H), H, 1)
    to_out = lambda y: np.transpose(y[:, 0], (1, 0, 2))[:, :, None, :]
    u = RECURRENT_ULP
    return m, {"x": X}, {"y_sep": (to_out(ys), u), "y_packed": (to_out(yp), u)}


CELL_OUTPUTS = ("i", "cs", "f", "o", "ci", "co", "h")


def block_cell_ref(x, cs_prev, h_prev, w, b, clip, forget_bias, peep=None):
    g = np.concatenate([x, h_prev], axis=1).astype(np.float64) @ w.astype(np.float64) + b
    H = h_prev.shape[1]
    g0, g1, g2, g3 = g[:, :H], g[:, H:2 * H], g[:, 2 * H:3 * H], g[:, 3 * H:]
    cp = cs_prev.astype(np.float64)
    if peep is not None:
        wci, wcf, wco = (p.astype(np.float64) for p in peep)
        i, f = sig(g0 + cp * wci), sig(g2 + forget_bias + cp * wcf)
    else:
        i, f = sig(g0), sig(g2 + forget_bias)
    ci = np.tanh(g1)
    cs = ci * i + cp * f
    if clip > 0:
        cs = np.clip(cs, -abs(clip), abs(clip))
    o = sig(g3 + cs * wco) if peep is not None else sig(g3)
    co = np.tanh(cs)
    return dict(zip(CELL_OUTPUTS, (i, cs, f, o, ci, co, co * o)))


def lstm_block_cell():
    # Without a parameter table (clip 3, forget bias 1), with peepholes and a
    # clip that bites (Bt = 3: the peephole weights meet every batch row),
    # and with clipping off.
    m = Model()
    Bt, I, H = 3, 4, 5
    x, cs, h = rand((Bt, I)), rand((Bt, H), -3.0, 3.0), rand((Bt, H))
    w, b = rand((I + H, 4 * H), -1.5, 1.5), rand((4 * H,), -0.5, 0.5)
    peep = [rand((H,), -1.0, 1.0) for _ in range(3)]
    for name, a in (("x", x), ("cs_prev", cs), ("h_prev", h)):
        m.input(name, list(a.shape), "NCHW")
    for name, a in [("w", w), ("b", b)] + [("p%d" % k, p) for k, p in enumerate(peep)]:
        m.const(name, a)
    ins = ["x", "cs_prev", "h_prev", "w", "p0", "p1", "p2", "b"]
    outs = {}
    for tag, params, ref in (
            ("def", None, block_cell_ref(x, cs, h, w, b, 3.0, 1.0)),
            ("peep", {"x4": 0.75, "x6": 0.5, "x8": True}, block_cell_ref(x, cs, h, w, b, 0.75, 0.5, peep)),
            ("noclip", {"x4": 0.0, "x6": 0.0}, block_cell_ref(x, cs, h, w, b, 0.0, 0.0))):
        names = ["%s_%s" % (tag, o) for o in CELL_OUTPUTS]
        if params is None:
            m.op("LSTMBlockCell", tag, ins, names)
        else:
            m.op("LSTMBlockCell", tag, ins, names, "OpParams90", params)
        for o, n in zip(CELL_OUTPUTS, names):
            outs[n] = (ref[o], 8192)
    # One step of the loop form from zero states equals the cell with the
    # same weights (columns of [W^T; R^T] in the cell's gate order input,
    # candidate, forget, output), no forget bias and no clip: both against
    # one reference.
    W1, R1, B1 = rand((1, 4 * H, I), -0.8, 0.8), rand((1, 4 * H, H), -0.8, 0.8), rand((1, 4 * H), -0.3, 0.3)
    m.input("x_seq", [1, Bt, I], "NCHW")
    for name, a in (("lw", W1), ("lr", R1), ("lb", B1)):
        m.const(name, a)
    m.op("LSTM", "step", ["x_seq", "lw", "lr", "lb"], ["step_y", "step_yh", "step_yc"], "LSTMParams",
         {"outputChannels": H})
    blocks = [slice(g * H, (g + 1) * H) for g in (0, 3, 2, 1)]  # loop order i, o, f, c -> cell order i, c, f, o
    wcell = np.concatenate([np.concatenate([W1[0][b].T, R1[0][b].T], axis=0) for b in blocks], axis=1)
    bcell = np.concatenate([B1[0][b] for b in blocks])
    m.const("wcell", wcell)
    m.const("bcell", bcell)
    zeros = np.zeros((Bt, H), np.float32)
    m.input("zero_state", [Bt, H], "NCHW")
    m.op("LSTMBlockCell", "cell", ["x_cell", "zero_state", "zero_state", "wcell", "p0", "p1", "p2", "bcell"],
         ["cell_%s" % o for o in CELL_OUTPUTS], "OpParams90", {"x4": 0.0, "x6": 0.0})
    x_step = rand((Bt, I))
    m.input("x_cell", [Bt, I], "NCHW")
    step_y, _, step_c = lstm_ref(x_step[None], W1, R1, B1, H, 1)
    outs["step_y"] = (step_y, RECURRENT_ULP)
    outs["step_yc"] = (step_c, RECURRENT_ULP)
    outs["cell_h"] = (step_y[0, 0], RECURRENT_ULP)
    outs["cell_cs"] = (step_c[0], RECURRENT_ULP)
    return m, {"x": x, "cs_prev": cs, "h_prev": h, "x_seq": x_step[None], "zero_state": zeros, "x_cell": x_step}, outs


def loops():
    # Gather with indices known only at run time (one of them outside the
    # data: its rows are zero), GatherV2 on a middle axis, GatherND, CumSum
    # forward / exclusive / reverse, a batched MatMul with a bias-free
    # product per batch and a BinaryOp broadcast through a loop.
    m = Model()
    data = rand((6, 4), -4, 4)
    ids = i32([[5, 0, 2], [7, 1, 5]])
    m.input("ids", [2, 3], "NCHW")
    m.ops[-1]["params"]["dataType"] = 3
    m.const("table", data)
    m.op("Gather", "gather", ["table", "ids"], ["gathered"])
    gathered = np.zeros((2, 3, 4), np.float32)
    for (r, c), v in np.ndenumerate(ids):
        if 0 <= v < 6:
            gathered[r, c] = data[v]
    # Positive, so that the products' sums do not cancel.
    cube = rand((3, 5, 4), 0.5, 4)
    m.input("cube", [3, 5, 4], "NCHW")
    m.const("mid", i32([4, 0, 4, 2]))
    m.const("axis1", i32([1]))
    m.op("GatherV2", "gather_mid", ["cube", "mid", "axis1"], ["gathered_mid"])
    m.const("tuples", i32([[2, 1], [0, 4], [1, 3]]))
    m.op("GatherND", "gather_nd", ["cube", "tuples"], ["gathered_nd"])
    m.const("axis0", i32([0]))
    m.const("axism1", i32([-1]))
    m.op("CumSum", "cumsum", ["cube", "axis0"], ["cum"], "CumSumParams", {})
    m.op("CumSum", "cumsum_ex", ["cube", "axism1"], ["cum_ex"], "CumSumParams", {"exclusive": True})
    m.op("CumSum", "cumsum_rev", ["cube", "axis1"], ["cum_rev"], "CumSumParams", {"reverse": True})
    b = rand((3, 4, 6), 0.5, 1.5)
    m.const("bm", b)
    m.op("MatMul", "bmm", ["cube", "bm"], ["prod"], "MatMulParams", {})
    row = rand((1, 5, 4))
    m.const("row", row)
    m.binary(0, "badd", "cube", "row", "bsum")

    def cumsum(x, axis, exclusive=False, reverse=False):
        # The loop adds slab after slab in float32, as numpy's cumsum does.
        y = np.flip(x, axis) if reverse else x
        s = np.cumsum(y, axis=axis, dtype=np.float32)
        if exclusive:
            s = np.concatenate([np.zeros_like(np.take(s, [0], axis)), np.take(s, range(s.shape[axis] - 1), axis)],
                               axis)
        return np.flip(s, axis) if reverse else s

    # CumSum over int32 data adds integers: signed values beyond 2^24, whose
    # sums a float addition would round and whose bit patterns read as
    # floats would add to something else entirely. Drawn from their own
    # generator so that the other cases' data stay as they were.
    icube = i32(np.random.default_rng(20261217).integers(-(1 << 26), 1 << 26, size=(3, 5, 4)))
    m.input("icube", [3, 5, 4], "NCHW")
    m.ops[-1]["params"]["dataType"] = 3
    m.op("CumSum", "icumsum", ["icube", "axis1"], ["icum"], "CumSumParams", {})
    m.op("CumSum", "icumsum_rev_ex", ["icube", "axis0"], ["icum_rev_ex"], "CumSumParams",
         {"exclusive": True, "reverse": True})

    def icumsum_rev_ex(x, axis):
        y = np.flip(x, axis)
        s = np.cumsum(y, axis=axis, dtype=np.int64)
        s = np.concatenate([np.zeros_like(np.take(s, [0], axis)), np.take(s, range(s.shape[axis] - 1), axis)], axis)
        return i32(np.flip(s, axis))

    prod = np.einsum("bmk,bkn->bmn", cube.astype(np.float64), b.astype(np.float64))
    outs = {
        "gathered": (gathered, 0),
        "gathered_mid": (cube[:, [4, 0, 4, 2], :], 0),
        "gathered_nd": (cube[[2, 0, 1], [1, 4, 3]], 0),
        "cum": (cumsum(cube, 0), 0),
        "cum_ex": (cumsum(cube, 2, exclusive=True), 0),
        "cum_rev": (cumsum(cube, 1, reverse=True), 0),
        "prod": (prod, 64),
        "bsum": (cube + row, 0),
        "icum": (i32(np.cumsum(icube, axis=1, dtype=np.int64)), 0),
        "icum_rev_ex": (icumsum_rev_ex(icube, 0), 0),
    }
    return m, {"ids": ids, "cube": cube, "icube": icube}, outs


def loop_chain():
    # One session on the dynamic allocator: an embedding Gather feeds an LSTM
    # whose sequence goes through a CumSum over time and a batched MatMul;
    # the last hidden state goes through a broadcast add. Every loop's
    # scratch and product buffers are planned among the other ops' memory.
    m = Model()
    S, Bt, V, I, H = 5, 2, 7, 3, 4
    table = rand((V, I))
    ids = i32(RNG.integers(0, V, size=(S, Bt)))
    m.input("ids", [S, Bt], "NCHW")
    m.ops[-1]["params"]["dataType"] = 3
    m.const("table", table)
    m.op("Gather", "embed", ["table", "ids"], ["seq"])
    W, R, B = rand((1, 4 * H, I), -0.8, 0.8), rand((1, 4 * H, H), -0.8, 0.8), rand((1, 4 * H), -0.3, 0.3)
    for name, a in (("w", W), ("r", R), ("b", B)):
        m.const(name, a)
    m.op("LSTM", "lstm", ["seq", "w", "r", "b"], ["y", "yh", "yc"], "LSTMParams", {"outputChannels": H})
    m.const("axis0", i32([0]))
    m.op("CumSum", "acc", ["y", "axis0"], ["acc"], "CumSumParams", {})
    proj = rand((S, 1, H, 2))
    m.const("proj", proj)
    m.op("MatMul", "project", ["acc", "proj"], ["out"], "MatMulParams", {})
    bias = rand((1, 1, H))
    m.const("bias", bias)
    m.binary(0, "shift", "yh", "bias", "state")
    y, yh, yc = lstm_ref(table[ids], W, R, B, H, 1)
    acc = np.cumsum(y, axis=0)
    out = np.einsum("sdbh,sdhk->sdbk", acc, proj.astype(np.float64))
    u = RECURRENT_ULP
    # The cumulative sums and products scale the states' error by up to 5 x 4.
    return m, {"ids": ids}, {"out": (out, "abs:1e-3"), "state": (yh + bias, u), "yc": (yc, u)}


CASES = [("lstm", lstm), ("rnn", rnn), ("lstm_params", lstm_params), ("lstm_block_cell", lstm_block_cell),
         ("loops", loops), ("loop_chain", loop_chain)]


def main():
    write_cases(CASES, sys.argv[1] if len(sys.argv) > 1 else ".", "loop_cases.txt")


if __name__ == "__main__":
    main()
