#!/usr/bin/python3
"""Candidate streaming networks for the keyword, trained and measured alike.

  cand.py train --arch dense|tcn|gru|lstm [--minutes M] [--threads T]   -> out/cand_<arch>/
  cand.py eval  --arch ...                                              -> out/cand_<arch>/eval.json

Every candidate maps the front end's 40 mel magnitudes, one frame per 10 ms, to
[log p(other), log p(keyword)] per frame, causally, so it runs frame by frame in the module:
  dense  the current model's network: per-frame projection 40 -> 32, a 5-frame convolution,
         then one InnerProduct over an 80-frame window (Framer + InnerProduct layers);
  tcn    a depthwise-separable convolution stack over the frames: projection 40 -> C, then blocks
         of a depthwise convolution (5 taps, dilations 1, 2, 4, 8, 16) and a pointwise one, with
         residuals; receptive field 125 frames (streaming Conv layers with groups and dilations);
  gru    projection 40 -> 32, a GRU of 64 units, a 64 -> 2 output (GRU layer, one step a frame);
  lstm   the same with an LSTM of 48 units.
Training is the recipe of train.py (labels, perturbations, batches a quarter positive, mined
negatives), within a time budget: the number of steps comes from the measured time of the first
steps. Progress lines show the time left; the loss is plotted to out/cand_<arch>/loss.png.

Measurement (the same for every candidate): the score is the mean keyword log-probability of the
last 6 frames; each held-out clip, and each 30 s piece of the negative stream, runs from a fresh
state (silence before it); a detection is a frame at or over the threshold, after which 1 s passes
before the next one counts. Thresholds for 1 and 0.5 false alarms per hour come from the held-out
negative audio of the training synthesizers; the festival clips are measured at those thresholds
only and never choose anything.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as Fn

import common
import train as T

F = common.MEL_BANDS
SMOOTH = 6
REFRACTORY = 100
PIECE = 3000


# ---------------------------------------------------------------------------------------------
# Networks: seq(x) maps (B, T, 40) normalised log-mel frames to (B, T - R + 1, 2) log-probs, the
# outputs of the frames with a full receptive field R (R - 1 frames of history before the first).

class Dense(nn.Module):
    def __init__(self, proj=32, conv=5, conv_width=32, frames=80, hidden=64):
        super().__init__()
        self.net = T.Net(frames, hidden, proj, 0.1, conv, conv_width, 0)
        self.R = frames + conv - 1
        self.frames = frames

    def seq(self, x, floor_n):
        n = self.net
        z = torch.relu(n.p(x)) - torch.relu(n.p(floor_n))
        z = n.c2(torch.relu(T.conv_frames(z, n.c1, n.conv))) - n.c2(torch.relu(n.c1.bias))
        H, P2 = n.l0.weight.shape[0], z.shape[2]
        w = n.l0.weight.view(H, self.frames, P2).permute(0, 2, 1)
        h = Fn.conv1d(z.transpose(1, 2), w, n.l0.bias).transpose(1, 2)
        h = n.drop(torch.relu(h))
        h = n.drop(torch.relu(n.l1(h)))
        return torch.log_softmax(n.l2(h), dim=-1)

    def macs(self):
        n = self.net
        return sum(m.weight.numel() for m in (n.p, n.c1, n.c2, n.l0, n.l1, n.l2))


class TCN(nn.Module):
    def __init__(self, ch=48, k=5, dilations=(1, 2, 4, 8, 16), hidden=48):
        super().__init__()
        self.p = nn.Linear(F, ch)
        self.dw = nn.ModuleList([nn.Conv1d(ch, ch, k, dilation=d, groups=ch) for d in dilations])
        self.pw = nn.ModuleList([nn.Conv1d(ch, ch, 1) for _ in dilations])
        self.h = nn.Linear(ch, hidden)
        self.o = nn.Linear(hidden, 2)
        self.k, self.dil = k, dilations
        self.R = 1 + sum((k - 1) * d for d in dilations)
        self.drop = nn.Dropout(0.1)

    def seq(self, x, floor_n):
        z = (torch.relu(self.p(x)) - torch.relu(self.p(floor_n))).transpose(1, 2)     # (B, C, T)
        for dw, pw, d in zip(self.dw, self.pw, self.dil):
            y = torch.relu(pw(dw(z)))
            z = y + z[:, :, (self.k - 1) * d:]
        h = self.drop(torch.relu(self.h(z.transpose(1, 2))))
        return torch.log_softmax(self.o(h), dim=-1)

    def macs(self):
        return self.p.weight.numel() + sum(m.weight.numel() for m in self.dw) + \
            sum(m.weight.numel() for m in self.pw) + self.h.weight.numel() + self.o.weight.numel()


class Recurrent(nn.Module):
    def __init__(self, kind="gru", proj=32, hidden=64, frames=200):
        super().__init__()
        self.kind = kind
        self.p = nn.Linear(F, proj)
        self.rnn = (nn.GRU if kind == "gru" else nn.LSTM)(proj, hidden, batch_first=True)
        self.o = nn.Linear(hidden, 2)
        self.R = frames            # training windows; in use the state runs on (from silence after a reset)

    def seq(self, x, floor_n, full=False):
        z = torch.relu(self.p(x)) - torch.relu(self.p(floor_n))
        h, _ = self.rnn(z)
        out = torch.log_softmax(self.o(h), dim=-1)
        return out if full else out[:, self.R - 1:]

    def macs(self):
        return self.p.weight.numel() + sum(p.numel() for n, p in self.rnn.named_parameters() if "weight" in n) + \
            self.o.weight.numel()


def make(arch):
    if arch == "dense":
        return Dense()
    if arch == "dense16":
        return Dense(proj=16, conv_width=16, hidden=32)
    if arch == "tcn":
        return TCN()
    if arch == "gru":
        return Recurrent("gru", 32, 64)
    if arch == "lstm":
        return Recurrent("lstm", 32, 48)
    raise SystemExit(f"unknown arch {arch}")


def n_weights(net):
    return sum(p.numel() for p in net.parameters())


# ---------------------------------------------------------------------------------------------

def load_train():
    feats = np.load(os.path.join(common.CACHE, "feat_train.npy"), mmap_mode="r")
    fmeta = common.load_json(os.path.join(common.CACHE, "feat_train.json"))
    clips = common.load_json(os.path.join(common.CACHE, "train_clips.json"))
    return feats, fmeta, clips


def normalise(feats):
    xl = np.maximum(feats, np.float32(common.CLIP_MIN))
    np.log(xl, out=xl)
    acc, acc2 = np.zeros(F), np.zeros(F)
    for k in range(0, len(xl), 1 << 20):
        part = xl[k:k + (1 << 20)].astype(np.float64)
        acc += part.sum(axis=0)
        acc2 += (part * part).sum(axis=0)
    mu = (acc / len(xl)).astype(np.float32)
    sd = (np.sqrt(np.maximum(acc2 / len(xl) - (acc / len(xl)) ** 2, 0)) + 1e-3).astype(np.float32)
    xl -= mu
    xl /= sd
    return xl, mu, sd


def fmt_s(s):
    s = int(s)
    return f"{s // 60}m{s % 60:02d}s"


def cmd_train(args):
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    out = os.path.join(common.OUT, f"cand_{args.arch}")
    os.makedirs(out, exist_ok=True)
    feats, fmeta, clips = load_train()
    net = make(args.arch)
    R = net.R
    lab = T.frame_labels(clips, fmeta["clip_frame_offsets"], fmeta["clip_frames"], len(feats), 0, 8)
    xl, mu, sd = normalise(feats)
    xn = torch.from_numpy(xl)
    floor_n = torch.from_numpy(((np.log(common.CLIP_MIN) - mu) / sd).astype(np.float32))
    n_val = len(clips) // 20
    val_start = fmeta["clip_frame_offsets"][len(clips) - n_val]
    idx_all = np.arange(R - 1, len(feats))
    tr_idx, va_idx = idx_all[idx_all < val_start], idx_all[idx_all >= val_start + R]
    pos_tr, neg_tr = tr_idx[lab[tr_idx] == 1], tr_idx[lab[tr_idx] == 0]
    pos_va, neg_va = va_idx[lab[va_idx] == 1], va_idx[lab[va_idx] == 0][::20]
    offs = torch.arange(-(R - 1), 1)
    aug_args = argparse.Namespace(stretch=0.15, warp=2.0, mask=0.5)

    def windows(t, aug):
        if aug:
            return T.augment(xn, t, offs, sd, floor_n, aug_args)
        return xn[torch.as_tensor(t)[:, None] + offs[None, :]]

    def last(w):
        return net.seq(w, floor_n)[:, -1]

    def scores(t, chunk=4096):
        net.eval()
        with torch.no_grad():
            s = torch.cat([last(windows(t[i:i + chunk], False))[:, 1] for i in range(0, len(t), chunk)])
        net.train()
        return s.numpy()

    opt = torch.optim.Adam(net.parameters(), lr=args.lr, weight_decay=1e-5)
    nll = nn.NLLLoss()
    bp = args.batch // 4
    budget = args.minutes * 60
    pos_va, neg_va = pos_va[:: max(1, len(pos_va) // 2000)], neg_va[:: max(1, len(neg_va) // 4000)]
    # The schedule follows the time budget: warm-up over the first 5 %, then a cosine decay; negatives
    # are mined at 45, 60, 75 and 90 % of the budget, half of each later batch from them.
    mine_at = [0.45, 0.6, 0.75, 0.9]
    t0 = time.time()
    hard, losses, step = None, [], 0
    print(f"{args.arch}: R {R} frames, {n_weights(net)} weights, {net.macs() * 2 / 1e6:.4f} MFLOP/frame; "
          f"{len(pos_tr)} positive and {len(neg_tr)} negative training frames; budget {fmt_s(budget)}", flush=True)
    t_eval = 0.0
    while True:
        frac = (time.time() - t0 - t_eval) / budget
        if frac >= 1:
            break
        lr = args.lr * (0.04 + 0.96 * frac / 0.05 if frac < 0.05 else 0.5 * (1 + np.cos(np.pi * (frac - 0.05) / 0.95)))
        for g in opt.param_groups:
            g["lr"] = lr
        if mine_at and frac >= mine_at[0]:
            mine_at.pop(0)
            cand = rng.choice(neg_tr, min(args.mine_sample, len(neg_tr)), replace=False)
            k = args.mine_sample // 20
            hard = cand[np.argpartition(-scores(cand), k)[:k]]
        pt = rng.choice(pos_tr, bp)
        if hard is None:
            nt = rng.choice(neg_tr, args.batch - bp)
        else:
            nh = args.batch // 2
            nt = np.concatenate([rng.choice(neg_tr, args.batch - bp - nh), rng.choice(hard, nh)])
        t = np.concatenate([pt, nt])
        y = torch.from_numpy(np.concatenate([np.ones(len(pt)), np.zeros(len(nt))]).astype(np.int64))
        loss = nll(last(windows(t, True)), y)
        opt.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        losses.append(loss.item())
        if step % 250 == 0:
            te = time.time()
            sp, sn = scores(pos_va), scores(neg_va)
            t_eval += time.time() - te
            el = time.time() - t0
            print(f"{args.arch} step {step} loss {np.mean(losses[-250:]):.4f} lr {lr:.2e} val pos>0.5 "
                  f"{(sp > np.log(0.5)).mean():.4f} neg>0.5 {(sn > np.log(0.5)).mean():.5f} "
                  f"elapsed {fmt_s(el)} left {fmt_s(max(0.0, budget - (el - t_eval)))}", flush=True)
        step += 1
    total = step
    torch.save({"arch": args.arch, "state": net.state_dict(), "mu": mu, "sd": sd, "steps": total,
                "train_s": time.time() - t0}, os.path.join(out, "net.pt"))
    plot_loss(losses, os.path.join(out, "loss.png"), args.arch)
    print(f"{args.arch}: trained {total} steps in {fmt_s(time.time() - t0)}", flush=True)


def plot_loss(losses, path, title):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    k = 50
    sm = np.convolve(losses, np.ones(k) / k, "valid") if len(losses) > k else losses
    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.plot(sm)
    ax.set_yscale("log")
    ax.set_xlabel("step")
    ax.set_ylabel(f"training loss (mean of {k})")
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


# ---------------------------------------------------------------------------------------------
# Measurement

def load_net(arch):
    ck = torch.load(os.path.join(common.OUT, f"cand_{arch}", "net.pt"), weights_only=False)
    net = make(arch)
    net.load_state_dict(ck["state"])
    net.eval()
    return net, ck


def run_scores(net, feats_list, mu, sd, batch=64):
    """Smoothed keyword score per frame of each item, every item from a fresh state (silence before)."""
    floor_raw = np.full(F, np.float32(common.CLIP_MIN), np.float32)
    floor_n = torch.from_numpy(((np.log(common.CLIP_MIN) - mu) / sd).astype(np.float32))
    out = [None] * len(feats_list)
    order = np.argsort([len(f) for f in feats_list])
    pad = net.R - 1 if not isinstance(net, Recurrent) else 0
    with torch.no_grad():
        for s in range(0, len(order), batch):
            ids = order[s:s + batch]
            L = max(len(feats_list[i]) for i in ids)
            X = np.tile(floor_raw, (len(ids), pad + L, 1))
            for r, i in enumerate(ids):
                X[r, pad:pad + len(feats_list[i])] = feats_list[i]
            X = (np.log(np.maximum(X, np.float32(common.CLIP_MIN))) - mu) / sd
            X = torch.from_numpy(X.astype(np.float32))
            if isinstance(net, Recurrent):
                y = net.seq(X, floor_n, full=True)[:, :, 1].numpy()
            else:
                y = net.seq(X, floor_n)[:, :, 1].numpy()
            for r, i in enumerate(ids):
                v = y[r, :len(feats_list[i])]
                c = np.cumsum(np.concatenate([np.zeros(SMOOTH - 1) + v[0], v]))
                out[i] = ((c[SMOOTH - 1:] - np.concatenate([[0], c[:-SMOOTH]])[:len(v)]) / SMOOTH).astype(np.float32)
    return out


def detections(score, thr):
    hits = np.nonzero(score >= thr)[0]
    d, nxt = [], -1
    for j in hits:
        if j >= nxt:
            d.append(int(j))
            nxt = j + REFRACTORY
    return d


def split_items(name):
    clips = common.load_json(os.path.join(common.CACHE, f"{name}_clips.json"))
    fm = common.load_json(os.path.join(common.CACHE, f"feat_{name}.json"))
    feats = np.load(os.path.join(common.CACHE, f"feat_{name}.npy"), mmap_mode="r")
    return clips, [np.asarray(feats[o:o + n]) for o, n in zip(fm["clip_frame_offsets"], fm["clip_frames"])]


def stream_pieces():
    f = np.load(os.path.join(common.CACHE, "feat_stream_neg.npy"), mmap_mode="r")
    return [np.asarray(f[s:s + PIECE]) for s in range(0, len(f), PIECE)], len(f) / 100 / 3600


def found(clip, dets):
    lo, hi = common.frame_of_sample_end(max(0, clip["kw_start"])), common.frame_of_sample_end(clip["kw_end"]) + 50
    return any(lo <= j <= hi for j in dets)


def breakdown(clips, hit, key):
    out = {}
    for c, h in zip(clips, hit):
        k = key(c)
        a = out.setdefault(str(k), [0, 0])
        a[0] += 1
        a[1] += not h
    return {k: {"n": n, "miss": round(m / n, 4)} for k, (n, m) in sorted(out.items())}


def position_of(c):
    p = c.get("position") or ""
    return "inside a sentence" if p == "inside" else ("at the end, request follows" if "request" in p else "at the end")


def snr_of(c):
    if c["noise"] == "clean":
        return "clean"
    return f"{c['noise']} {int(c['snr'])} dB"


def measure(score_fn, tag):
    """Miss rates at 1 and 0.5 false alarms per hour; score_fn(list of feature arrays) -> scores."""
    test_clips, test_feats = split_items("test")
    pieces, stream_h = stream_pieces()
    neg_idx = [i for i, c in enumerate(test_clips) if c["kind"] == "neg"]
    pos_idx = [i for i, c in enumerate(test_clips) if c["kind"] == "pos"]
    neg_h = stream_h + sum(test_clips[i]["length"] for i in neg_idx) / 16000 / 3600
    t0 = time.time()
    s_test = score_fn(test_feats)
    s_stream = score_fn(pieces)
    fest = os.path.exists(os.path.join(common.CACHE, "feat_fest.npy"))
    if fest:
        fest_clips, fest_feats = split_items("fest")
        s_fest = score_fn(fest_feats)
    # False alarms per hour against the threshold: the peaks of every negative item.
    negs = [s_test[i] for i in neg_idx] + s_stream
    grid = sorted(set(np.round(np.concatenate([[-30.0], -np.exp(np.linspace(np.log(20), np.log(1e-4), 300))]), 6)))

    def fa(thr):
        return sum(len(detections(s, thr)) for s in negs) / neg_h

    res = {"tag": tag, "negative_hours": round(neg_h, 3), "positives": len(pos_idx), "score_s": round(time.time() - t0, 1),
           "points": {}}
    for target in (1.0, 0.5):
        thr = grid[-1]
        for t in reversed(grid):
            if fa(t) > target:
                break
            thr = t
        p = {"threshold": thr, "fa_per_hour": round(fa(thr), 3)}
        pc = [test_clips[i] for i in pos_idx]
        hit = [found(test_clips[i], detections(s_test[i], thr)) for i in pos_idx]
        p["miss"] = round(1 - np.mean(hit), 4)
        p["by_engine"] = breakdown(pc, hit, lambda c: c.get("engine"))
        p["by_voice"] = breakdown(pc, hit, lambda c: c.get("voice"))
        p["by_position"] = breakdown(pc, hit, position_of)
        p["by_noise"] = breakdown(pc, hit, lambda c: c["noise"])
        p["by_noise_snr"] = breakdown(pc, hit, snr_of)
        p["by_reverb"] = breakdown(pc, hit, lambda c: "reverb" if c.get("reverb") else "dry")
        p["by_channel"] = breakdown(pc, hit, lambda c: c.get("channel"))
        if fest:
            fp = [i for i, c in enumerate(fest_clips) if c["kind"] == "pos"]
            fh = [found(fest_clips[i], detections(s_fest[i], thr)) for i in fp]
            fc = [fest_clips[i] for i in fp]
            p["festival_miss"] = round(1 - np.mean(fh), 4)
            p["festival_by_voice"] = breakdown(fc, fh, lambda c: c.get("voice"))
            p["festival_by_position"] = breakdown(fc, fh, position_of)
            fn = [i for i, c in enumerate(fest_clips) if c["kind"] == "neg"]
            p["festival_neg_fa"] = sum(len(detections(s_fest[i], thr)) for i in fn)
            p["festival_neg_hours"] = round(sum(fest_clips[i]["length"] for i in fn) / 16000 / 3600, 3)
        res["points"][str(target)] = p
        print(f"{tag}: {target} FA/h -> threshold {thr:.4f} (measured {p['fa_per_hour']:.2f}/h on {neg_h:.2f} h): "
              f"miss {100 * p['miss']:.1f} %" + (f", festival miss {100 * p['festival_miss']:.1f} %" if fest else ""),
              flush=True)
    return res


def cmd_eval(args):
    torch.set_num_threads(args.threads)
    net, ck = load_net(args.arch)
    res = measure(lambda fl: run_scores(net, fl, ck["mu"], ck["sd"]), args.arch)
    res.update({"weights": n_weights(net), "mflop_per_frame": round(net.macs() * 2 / 1e6, 4),
                "receptive_frames": net.R if not isinstance(net, Recurrent) else None,
                "steps": ck["steps"], "train_s": round(ck["train_s"], 1)})
    common.save_json(os.path.join(common.OUT, f"cand_{args.arch}", "eval.json"), res)


def cmd_export(args):
    """The dense candidate as the module's layer list: out/model.json and weights, for calibrate.py
    and pack.py (the other candidates need the module's Conv, GRU or LSTM layers in the packer)."""
    if args.arch not in ("dense", "dense16"):
        raise SystemExit("export: only the dense candidates pack through pack.py")
    net, ck = load_net(args.arch)
    ex = T.Exported(net.net, ck["mu"], ck["sd"], net.frames).eval()
    layers = ex.layers(common.OUT)
    n_params = sum(int(np.prod(L["weight_shape"])) + int(np.prod(L["bias_shape"]))
                   for L in layers if L["type"] == "InnerProduct")
    clips = common.load_json(os.path.join(common.CACHE, "train_clips.json"))
    kw = [common.frame_of_sample_end(c["kw_end"]) - common.frame_of_sample_end(c["kw_start"]) for c in clips
          if c["kind"] == "pos" and c.get("position") == "alone"]
    fm = common.load_json(os.path.join(common.CACHE, "feat_train.json"))
    desc = {
        "keyword": "computer", "keyword_count": 1, "keyword_frames": int(np.median(kw or [60])),
        "feature": {"bands": F, "hop_samples": common.HOP_SAMPLES, "sample_rate": common.SAMPLE_RATE,
                    "front_end": fm["backend"]},
        "input": {"name": "mel", "shape": [1, F], "dtype": "float32"},
        "output": {"name": "scores", "shape": [1, 2], "dtype": "float32",
                   "meaning": "per keyword k: float 2k unused (log p(other)), float 2k+1 the keyword's score"},
        "layers": layers, "parameters": n_params, "weight_bytes": 4 * n_params, "score_anchors": None,
        "model_info": {"keyword": "computer", "version": "2", "front_end": "vok5 mel 40"},
        "training": {"candidate": args.arch, "steps": ck["steps"], "train_seconds": round(ck["train_s"], 1),
                     "input_mean": ck["mu"].tolist(), "input_std": ck["sd"].tolist()},
    }
    common.save_json(os.path.join(common.OUT, "model.json"), desc)
    import scoring
    fl = split_items("test")[1][:20]
    a = run_scores(net, fl, ck["mu"], ck["sd"])
    nn_ = scoring.NumpyNet(os.path.join(common.OUT, "model.json"))
    d = 0.0
    for f, s in zip(fl, a):
        raw = nn_.scores(f)[:, 1]
        c = np.cumsum(np.concatenate([np.zeros(SMOOTH - 1) + raw[0], raw]))
        sm = (c[SMOOTH - 1:] - np.concatenate([[0], c[:-SMOOTH]])[:len(raw)]) / SMOOTH
        d = max(d, float(np.nanmax(np.abs(sm[SMOOTH:] - s[SMOOTH:]))))
    print(f"export: {n_params} weights; the module's layer order scores as the candidate within {d:.2e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cmd", choices=["train", "eval", "export"])
    ap.add_argument("--arch", required=True)
    ap.add_argument("--minutes", type=float, default=40)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--batch", type=int, default=1024)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--mine-sample", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    common.ensure_dirs()
    return {"train": cmd_train, "eval": cmd_eval, "export": cmd_export}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
