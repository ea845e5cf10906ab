#!/usr/bin/python3
"""Trains the keyword network on the front end's mel features and exports it.

Network (the runtime's layer types, in the order the engine runs them), with --proj P:
  Clip(min 1e-6) -> Log -> InnerProduct(40 -> P) -> Relu -> InnerProduct(P -> P, minus silence)
  -> Framer(N frames, shift 1, zero history) -> InnerProduct(N*P -> H) -> Relu -> InnerProduct(H -> H)
  -> Relu -> InnerProduct(H -> 2) -> LogSoftmax
with --conv K a convolution over the last K projected frames comes before the window's Framer:
  ... InnerProduct(P -> P, minus silence) -> Framer(K, zero history) -> InnerProduct(K*P -> C) -> Relu
  -> InnerProduct(C -> P2, zero on silence) -> Framer(N, zero history) -> ...
and with --proj 0 the window of raw frames goes straight to the first InnerProduct:
  Framer(N, zero history) -> Clip -> Log -> InnerProduct(N*40 -> H) -> Relu -> ... -> LogSoftmax
Output per frame: [log p(other), log p(keyword)]; float 1 is the keyword's score.

Labels: the frames that have just heard the end of the keyword are positive, the rest of the keyword
and the moments right after it are left out of the loss, everything else is negative.
Augmentation (training windows only): level, speaking rate, vocal tract length, time and band masks.

Writes out/model.json (layer list with shapes, normalisation folded into the first InnerProduct),
out/*.npy weights and out/model.onnx (the function of one window of raw frames).
"""
import os

# numpy's BLAS threads spin between calls and starve torch's; training needs no numpy BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import sys
import time
import warnings

import numpy as np
import torch
import torch.nn as nn

import common

IGNORE_AFTER = 25                 # frames up to je+25 are left out of the loss (je: first frame that heard the end)


def frame_labels(clips, offsets, counts, total, pos_before, pos_after):
    lab = np.zeros(total, np.int8)
    for c, o, n in zip(clips, offsets, counts):
        if c["kind"] != "pos":
            continue
        je = common.frame_of_sample_end(c["kw_end"])
        js = common.frame_of_sample_end(max(0, c["kw_start"]))
        lo = lambda a: o + max(0, min(n, a))
        lab[lo(js): lo(je + IGNORE_AFTER + 1)] = -1
        lab[lo(je - pos_before): lo(je + pos_after + 1)] = 1
    return lab


class Net(nn.Module):
    """Window network: the whole window of normalised log-mel frames -> log-probs."""

    def __init__(self, n_frames, hidden, proj=0, dropout=0.1, conv=1, conv_width=64, conv_out=0):
        super().__init__()
        self.proj, self.conv = proj, conv if proj else 1
        if proj:
            # Per-frame projection shared by every frame of the window (a 1-frame convolution); its
            # output is measured from what silence gives, so the window's zero history reads as silence.
            self.p = nn.Linear(common.MEL_BANDS, proj)
            n_in = n_frames * proj
            if self.conv > 1:
                # Then a convolution over the last `conv` projected frames, also measured from silence.
                self.conv_out = conv_out or proj
                self.c1 = nn.Linear(conv * proj, conv_width)
                self.c2 = nn.Linear(conv_width, self.conv_out)
                n_in = n_frames * self.conv_out
        else:
            n_in = n_frames * common.MEL_BANDS
        self.l0 = nn.Linear(n_in, hidden)
        self.l1 = nn.Linear(hidden, hidden)
        self.l2 = nn.Linear(hidden, 2)
        self.drop = nn.Dropout(dropout)

    def frame_features(self, w, floor_n):
        """(B, N + conv - 1, 40) normalised frames -> (B, N * width) window input of l0."""
        if self.proj:
            w = torch.relu(self.p(w)) - torch.relu(self.p(floor_n))[None, None, :]
            if self.conv > 1:
                w = self.c2(torch.relu(conv_frames(w, self.c1, self.conv))) - \
                    self.c2(torch.relu(self.c1.bias))[None, None, :]
        return w.reshape(len(w), -1)

    def forward(self, w, floor_n):
        h = self.drop(torch.relu(self.l0(self.frame_features(w, floor_n))))
        h = self.drop(torch.relu(self.l1(h)))
        return torch.log_softmax(self.l2(h), dim=-1)


def conv_frames(z, lin, k):
    """lin applied at each step to the last k frames of z, oldest first (a Framer's rows, then an
    InnerProduct): (B, T, P) -> (B, T - k + 1, out). Computed as a convolution."""
    C, P = lin.weight.shape[0], z.shape[2]
    w = lin.weight.view(C, k, P).permute(0, 2, 1)                       # (C, P, k), tap 0 the oldest
    return torch.nn.functional.conv1d(z.transpose(1, 2), w, lin.bias).transpose(1, 2)


def fold_linear(lin, mu, sd):
    """Linear layer on normalised input -> the same function of the raw (log) input."""
    W = lin.weight.detach().numpy() / sd[None, :]
    b = lin.bias.detach().numpy() - W @ mu
    return W.astype(np.float32), b.astype(np.float32)


def augment(xn, t, offs, sd, floor_n, args):
    """Windows ending at frames t, perturbed: level, speaking rate (time stretch anchored at the newest
    frame), vocal tract length (a band shift growing towards the high bands) and masks."""
    B, N, F = len(t), len(offs), common.MEL_BANDS
    tt = torch.as_tensor(t)
    if args.stretch > 0:
        r = torch.empty(B, 1).uniform_(1 - args.stretch, 1 + args.stretch)
        pos = tt[:, None].double() + offs[None, :].double() * r.double()
        pos = torch.clamp(pos, min=0)
        lo = torch.floor(pos).long()
        fr = (pos - lo).float()[:, :, None]
        hi = torch.minimum(lo + 1, tt[:, None])
        w = xn[lo] * (1 - fr) + xn[hi] * fr
    else:
        w = xn[tt[:, None] + offs[None, :]]
    if args.warp > 0:
        s = torch.empty(B, 1).uniform_(-args.warp, args.warp)
        band = torch.arange(F, dtype=torch.float32)[None, :]
        q = torch.clamp(band + s * torch.clamp(band / 10, max=1), 0, F - 1)       # (B, F)
        ql = torch.floor(q).long()
        qh = torch.clamp(ql + 1, max=F - 1)
        qf = (q - ql)[:, None, :]
        w = torch.gather(w, 2, ql[:, None, :].expand(B, N, F)) * (1 - qf) + \
            torch.gather(w, 2, qh[:, None, :].expand(B, N, F)) * qf
    sd_t = torch.from_numpy(sd)[None, None, :]
    g = torch.empty(B, 1, 1).uniform_(-0.7, 0.7) / sd_t
    w = torch.maximum(w + g, floor_n[None, None, :])
    if args.mask > 0:
        # One time mask (up to 10 frames) and one band mask (up to 4 bands) on a share of the windows.
        m = torch.rand(B) < args.mask
        ts = torch.randint(0, N, (B,))
        tw = torch.randint(1, 11, (B,))
        k = torch.arange(N)[None, :]
        tm = m[:, None] & (k >= ts[:, None]) & (k < ts[:, None] + tw[:, None])
        fs = torch.randint(0, F, (B,))
        fw = torch.randint(1, 5, (B,))
        f = torch.arange(F)[None, :]
        fm = (torch.rand(B) < args.mask)[:, None] & (f >= fs[:, None]) & (f < fs[:, None] + fw[:, None])
        w = w.masked_fill(tm[:, :, None] | fm[:, None, :], 0.0)
    return w


class Exported(nn.Module):
    """The deployed function: raw mel magnitudes of N stacked frames (oldest first) -> log-probs,
    with the input normalisation folded into the first linear layer."""

    def __init__(self, net, mu, sd, n_frames):
        super().__init__()
        self.N, self.proj, self.conv = n_frames, net.proj, net.conv
        if net.proj:
            Wp, bp = fold_linear(net.p, mu, sd)
            self.p = self._linear(Wp, bp)
            # What silence (every band at the floor) gives after the projection and Relu.
            silence = np.full(common.MEL_BANDS, np.log(np.float32(common.CLIP_MIN)), np.float32)
            self.register_buffer("silence", torch.relu(torch.from_numpy(Wp @ silence + bp)).float())
            self.l0 = net.l0
            if self.conv > 1:
                self.c1 = net.c1
                # The second convolution layer gives zero on silence: its bias absorbs what silence gives.
                W2 = net.c2.weight.detach().numpy()
                self.c2 = self._linear(W2, -(W2 @ np.maximum(net.c1.bias.detach().numpy(), 0)).astype(np.float32))
        else:
            W0, b0 = fold_linear(net.l0, np.tile(mu, n_frames), np.tile(sd, n_frames))
            self.l0 = self._linear(W0, b0)
        self.l1, self.l2 = net.l1, net.l2

    @staticmethod
    def _linear(W, b):
        lin = nn.Linear(W.shape[1], W.shape[0])
        lin.weight.data = torch.from_numpy(W)
        lin.bias.data = torch.from_numpy(b)
        return lin

    def forward(self, x):
        h = torch.log(torch.clamp(x, min=common.CLIP_MIN))
        if self.proj:
            h = h.reshape(h.shape[0], self.N + self.conv - 1, common.MEL_BANDS)
            h = torch.relu(self.p(h)) - self.silence
            if self.conv > 1:
                h = self.c2(torch.relu(conv_frames(h, self.c1, self.conv)))
            h = h.reshape(h.shape[0], -1)
        h = torch.relu(self.l0(h))
        h = torch.relu(self.l1(h))
        return torch.log_softmax(self.l2(h), dim=-1)

    def layers(self, out_dir):
        """The runtime's layer list (model.json), saving the weights next to it."""
        F, N = common.MEL_BANDS, self.N

        def ip(name, W, b, width_in):
            W, b = np.asarray(W, np.float32), np.asarray(b, np.float32)
            np.save(os.path.join(out_dir, f"{name}_weight.npy"), W)
            np.save(os.path.join(out_dir, f"{name}_bias.npy"), b)
            return {"type": "InnerProduct", "weight": f"{name}_weight.npy", "bias": f"{name}_bias.npy",
                    "weight_shape": list(W.shape), "bias_shape": list(b.shape),
                    "input_shape": [1, width_in], "output_shape": [1, W.shape[0]]}

        def act(t, n):
            return {"type": t, "input_shape": [1, n], "output_shape": [1, n]}

        def params(lin):
            return lin.weight.detach().numpy(), lin.bias.detach().numpy()

        clip = {"type": "Clip", "min": common.CLIP_MIN, "max": 3.4028234663852886e38}
        if self.proj:
            # Clip -> Log -> projection -> Relu -> minus silence, per frame; then the Framer starts
            # from zero history, which is what silence gives, so right after a reset (or the silence
            # gate) the window is full at once and the missing frames read as silence.
            P = self.proj
            layers = [dict(clip, input_shape=[1, F], output_shape=[1, F]),
                      {"type": "Log", "input_shape": [1, F], "output_shape": [1, F]},
                      ip("proj", *params(self.p), F), act("Relu", P),
                      ip("silence", np.eye(P, dtype=np.float32), -self.silence.numpy(), P)]
            if self.conv > 1:
                K, C, P2 = self.conv, self.c1.weight.shape[0], self.c2.weight.shape[0]
                layers += [{"type": "Framer", "frame_len": K, "shift": 1, "layout": 0, "fill_mode": 2,
                            "input_shape": [1, P], "output_shape": [1, K, P]},
                           ip("conv1", *params(self.c1), K * P), act("Relu", C),
                           ip("conv2", *params(self.c2), C)]
                P = P2
            layers.append({"type": "Framer", "frame_len": N, "shift": 1, "layout": 0, "fill_mode": 2,
                           "input_shape": [1, P], "output_shape": [1, N, P]})
            width = N * P
        else:
            # The Framer comes first and starts from zero history: right after a reset (or the silence
            # gate) the window is full at once, the missing frames reading as silence (zeros, clipped
            # to the floor). Clip and Log are per element, so on the window they compute what they
            # would on each frame.
            win = [1, N, F]
            layers = [{"type": "Framer", "frame_len": N, "shift": 1, "layout": 0, "fill_mode": 2,
                       "input_shape": [1, F], "output_shape": win},
                      dict(clip, input_shape=win, output_shape=win),
                      {"type": "Log", "input_shape": win, "output_shape": win}]
            width = N * F
        for i, lin in enumerate((self.l0, self.l1, self.l2)):
            layers.append(ip(f"ip{i}", *params(lin), width))
            width = lin.weight.shape[0]
            layers.append(act("Relu" if i < 2 else "LogSoftmax", width))
        return layers


def plot_loss(losses, val, mine_from, path):
    """Training loss (per step and its running mean) and the validation rates, into a PNG."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (a0, a1) = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    x = np.arange(len(losses))
    a0.plot(x, losses, lw=0.3, alpha=0.4, label="loss per step")
    k = max(1, min(100, len(losses) // 20))
    a0.plot(x[k - 1:], np.convolve(losses, np.ones(k) / k, mode="valid"), lw=1.2, label=f"mean of {k} steps")
    a0.set_yscale("log")
    a0.set_ylabel("loss (NLL)")
    if mine_from < len(losses):
        for a in (a0, a1):
            a.axvline(mine_from, color="grey", ls=":", lw=1)
        a0.text(mine_from, a0.get_ylim()[1], " hard negatives from here", va="top", fontsize=8)
    a0.legend(fontsize=8)
    if val:
        s, tp, fp = zip(*val)
        # Rates of zero drawn at 1e-5 (the log axis has no zero).
        a1.plot(s, np.maximum(1 - np.array(tp), 1e-5), "o-", ms=3, label="validation: keyword frames below 0.5")
        a1.plot(s, np.maximum(fp, 1e-5), "s-", ms=3, label="validation: other frames above 0.5")
        a1.set_yscale("log")
        a1.legend(fontsize=8)
    a1.set_xlabel("step")
    fig.suptitle(f"training of the '{common.KEYWORD}' network")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=common.CONTEXT_FRAMES)
    ap.add_argument("--hidden", type=int, default=64)
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--mine-steps", type=int, default=8000)
    ap.add_argument("--batch", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--proj", type=int, default=32, help="per-frame projection width (0: none)")
    ap.add_argument("--conv", type=int, default=5, help="frames of the convolution after the projection (1: none)")
    ap.add_argument("--conv-width", type=int, default=32, help="channels inside the convolution")
    ap.add_argument("--conv-out", type=int, default=0, help="channels out of the convolution (0: --proj)")
    ap.add_argument("--hard-share", type=float, default=0.5, help="share of each batch from mined negatives")
    ap.add_argument("--hard-pos-share", type=float, default=0.0,
                    help="share of each batch's positives from the positives the network scores lowest")
    ap.add_argument("--dropout", type=float, default=0.1)
    ap.add_argument("--stretch", type=float, default=0.15, help="time stretch of up to +-this share")
    ap.add_argument("--warp", type=float, default=2.0, help="band shift of up to +-this many bands")
    ap.add_argument("--mask", type=float, default=0.5, help="share of windows with a time and a band mask")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--pos-before", type=int, default=0, help="positive frames start this many before je")
    ap.add_argument("--pos-after", type=int, default=8, help="positive frames end this many after je")
    args = ap.parse_args()
    if not 0 <= args.hard_share <= 0.75 or not 0 <= args.hard_pos_share <= 1:
        ap.error("--hard-share must lie in [0, 0.75] (a quarter of each batch is positive), --hard-pos-share in [0, 1]")
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    common.ensure_dirs()
    t0 = time.time()

    feats = np.load(os.path.join(common.CACHE, "feat_train.npy"), mmap_mode="r")
    fmeta = common.load_json(os.path.join(common.CACHE, "feat_train.json"))
    clips = common.load_json(os.path.join(common.CACHE, "train_clips.json"))
    N = args.frames
    R = N + (args.conv - 1 if args.proj else 0)      # raw frames one score depends on
    lab = frame_labels(clips, fmeta["clip_frame_offsets"], fmeta["clip_frames"], len(feats),
                       args.pos_before, args.pos_after)
    # Normalised log magnitudes, computed in place (the training set is a few GB).
    xl = np.maximum(feats, np.float32(common.CLIP_MIN))
    np.log(xl, out=xl)
    acc, acc2 = np.zeros(common.MEL_BANDS), np.zeros(common.MEL_BANDS)
    for k in range(0, len(xl), 1 << 20):
        part = xl[k:k + (1 << 20)].astype(np.float64)
        acc += part.sum(axis=0)
        acc2 += (part * part).sum(axis=0)
    mu = (acc / len(xl)).astype(np.float32)
    sd = (np.sqrt(np.maximum(acc2 / len(xl) - (acc / len(xl)) ** 2, 0)) + 1e-3).astype(np.float32)
    xl -= mu
    xl /= sd
    xn = torch.from_numpy(xl)
    floor_n = torch.from_numpy(((np.log(common.CLIP_MIN) - mu) / sd).astype(np.float32))

    # Hold back the last 5 % of clips for validation.
    n_val = len(clips) // 20
    val_start = fmeta["clip_frame_offsets"][len(clips) - n_val]
    idx_all = np.arange(R - 1, len(feats))
    tr_idx, va_idx = idx_all[idx_all < val_start], idx_all[idx_all >= val_start + R]
    pos_tr = tr_idx[lab[tr_idx] == 1]
    neg_tr = tr_idx[lab[tr_idx] == 0]
    pos_va = va_idx[lab[va_idx] == 1]
    neg_va = va_idx[lab[va_idx] == 0][:: 5]
    print(f"frames {len(feats)}: train pos {len(pos_tr)} neg {len(neg_tr)}; val pos {len(pos_va)} neg {len(neg_va)}",
          flush=True)
    offs = torch.arange(-(R - 1), 1)

    def windows(t, aug):
        if aug:
            return augment(xn, t, offs, sd, floor_n, args)
        return xn[torch.as_tensor(t)[:, None] + offs[None, :]]           # (B, N, 40)

    net = Net(N, args.hidden, args.proj, args.dropout, args.conv, args.conv_width, args.conv_out)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr, weight_decay=1e-5)
    total_steps = args.steps + args.mine_steps
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=total_steps, pct_start=0.1)
    nll = nn.NLLLoss()

    def keyword_scores(t, chunk=8192):
        """log p(keyword) of the unperturbed windows ending at frames t, in evaluation mode."""
        net.eval()
        with torch.no_grad():
            sc = torch.cat([net(windows(t[i:i + chunk], False), floor_n)[:, 1] for i in range(0, len(t), chunk)])
        net.train()
        return sc.numpy()

    def evaluate():
        sp, sn = keyword_scores(pos_va, 4096), keyword_scores(neg_va, 4096)
        return float((sp > np.log(0.5)).mean()), float((sn > np.log(0.5)).mean())

    def mine(pool_size=100000, sample=2000000):
        """Negatives the network currently likes best, from a random sample of the negative frames."""
        cand = rng.choice(neg_tr, min(sample, len(neg_tr)), replace=False)
        return cand[np.argpartition(-keyword_scores(cand), pool_size)[:pool_size]]

    def mine_pos(share=0.25):
        """The positive frames the network currently scores lowest."""
        k = int(len(pos_tr) * share)
        return pos_tr[np.argpartition(keyword_scores(pos_tr), k)[:k]]

    hard = hard_pos = None
    bp = args.batch // 4
    t_train = time.time()
    losses, val = [], []

    def eta(done):
        el = time.time() - t_train
        m, s = divmod(int(round(el / done * (total_steps - done))), 60)
        return f"{100 * done / total_steps:.0f} %, about {m} min {s} s left"

    for step in range(total_steps):
        if step >= args.steps and (step - args.steps) % 1000 == 0:
            hard = mine()
            if args.hard_pos_share > 0:
                hard_pos = mine_pos()
        if hard_pos is None:
            pt = rng.choice(pos_tr, bp)
        else:
            nhp = int(round(bp * args.hard_pos_share))
            pt = np.concatenate([rng.choice(pos_tr, bp - nhp), rng.choice(hard_pos, nhp)])
        if hard is None:
            nt = rng.choice(neg_tr, args.batch - bp)
        else:
            nh = int(round(args.batch * args.hard_share))
            nt = np.concatenate([rng.choice(neg_tr, args.batch - bp - nh), rng.choice(hard, nh)])
        t = np.concatenate([pt, nt])
        y = torch.from_numpy(np.concatenate([np.ones(len(pt)), np.zeros(len(nt))]).astype(np.int64))
        out = net(windows(t, True), floor_n)
        loss = nll(out, y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        losses.append(loss.item())
        if step % 500 == 0 or step == total_steps - 1:
            tp, fp = evaluate()
            val.append((step, tp, fp))
            print(f"step {step} loss {loss.item():.4f} val: pos>0.5 {tp:.4f} neg>0.5 {fp:.5f} "
                  f"({time.time() - t_train:.0f}s, {eta(step + 1)})", flush=True)
        elif step % 100 == 0:
            print(f"step {step}/{total_steps} loss {np.mean(losses[-100:]):.4f} ({eta(step + 1)})", flush=True)
    train_s = time.time() - t_train
    plot_loss(losses, val, args.steps, os.path.join(common.OUT, "train_loss.png"))

    # Export: normalisation folded into the first layer.
    net.eval()
    ex = Exported(net, mu, sd, N).eval()
    with torch.no_grad():
        tt = va_idx[:: max(1, len(va_idx) // 2000)]
        raw = torch.from_numpy(feats[tt[:, None] + np.arange(-(R - 1), 1)[None, :]].reshape(len(tt), -1))
        diff = (ex(raw) - net(windows(tt, False), floor_n)).abs().max().item()
    print(f"folded export differs from the trained net by {diff:.2e}")
    layers = ex.layers(common.OUT)
    n_params = sum(int(np.prod(L["weight_shape"])) + int(np.prod(L["bias_shape"]))
                   for L in layers if L["type"] == "InnerProduct")
    kw_frames = int(np.median([common.frame_of_sample_end(c["kw_end"]) - common.frame_of_sample_end(c["kw_start"])
                               for c in clips if c["kind"] == "pos" and len(c["texts"]) >= 1
                               and c["texts"][0].strip(".,!?").lower() == common.KEYWORD] or [60]))
    desc = {
        "keyword": common.KEYWORD,
        "keyword_count": 1,
        "keyword_frames": kw_frames,
        "feature": {"bands": common.MEL_BANDS, "hop_samples": common.HOP_SAMPLES, "sample_rate": common.SAMPLE_RATE,
                    "front_end": fmeta["backend"]},
        "input": {"name": "mel", "shape": [1, common.MEL_BANDS], "dtype": "float32"},
        "output": {"name": "scores", "shape": [1, 2], "dtype": "float32",
                   "meaning": "per keyword k: float 2k unused (log p(other)), float 2k+1 the keyword's score"},
        "layers": layers,
        "parameters": n_params,
        "weight_bytes": 4 * n_params,
        "score_anchors": None,
        "model_info": {"keyword": common.KEYWORD, "version": "1", "front_end": "vok5 mel 40"},
        "training": {"options": vars(args), "steps": total_steps, "batch": args.batch, "seed": args.seed, "train_seconds": round(train_s, 1),
                     "positive_frames": [-args.pos_before, args.pos_after], "train_frames": int(len(feats)),
                     "input_mean": mu.tolist(), "input_std": sd.tolist()},
    }
    old = os.path.join(common.OUT, "model.json")
    common.save_json(old, desc)

    # The framework's own evaluator (scoring.NumpyNet, the runtime's layer order) must agree with torch.
    import scoring
    seg = feats[val_start: val_start + 3000]
    ns = scoring.NumpyNet(old).scores(seg)[R - 1:]
    with torch.no_grad():
        w = seg[np.arange(R - 1, len(seg))[:, None] + np.arange(-(R - 1), 1)[None, :]].reshape(len(seg) - R + 1, -1)
        ts = ex(torch.from_numpy(w)).numpy()
    print(f"numpy evaluator vs torch export: max difference {np.abs(ns - ts).max():.2e}")

    # ONNX: the input is the Framer's window, N frames of 40 raw magnitudes, oldest first, flattened.
    onnx_path = os.path.join(common.OUT, "model.onnx")
    warnings.filterwarnings("ignore", category=UserWarning)
    torch.onnx.export(ex, torch.ones(1, R * common.MEL_BANDS), onnx_path, opset_version=13,
                      input_names=["frames"], output_names=["scores"])
    import onnx
    m = onnx.load(onnx_path)
    # Constants (the Clip floor) become initializers, so the graph holds only computing operators.
    for node in [n for n in m.graph.node if n.op_type == "Constant"]:
        t = onnx.TensorProto()
        t.CopyFrom(node.attribute[0].t)
        t.name = node.output[0]
        m.graph.initializer.append(t)
        m.graph.node.remove(node)
    for k, v in {"vok.framer.frame_len": str(R), "vok.framer.shift": "1", "vok.framer.frame_dim": str(common.MEL_BANDS),
                 "vok.framer.fill_mode": "zero_history",
                 "vok.input": "frames holds frame_len stacked front-end vectors, oldest first",
                 "vok.keyword": common.KEYWORD}.items():
        p = m.metadata_props.add()
        p.key, p.value = k, v
    onnx.checker.check_model(m)
    onnx.save(m, onnx_path)
    print(f"params {n_params} ({4 * n_params / 1024:.0f} KiB), ops {[n.op_type for n in m.graph.node]}")
    print(f"training {train_s:.0f}s, total {time.time() - t0:.0f}s")


if __name__ == "__main__":
    sys.exit(main())
