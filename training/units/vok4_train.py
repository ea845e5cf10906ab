#!/usr/bin/python3
"""The VOK4 "computer" model: features as the module computes them, a per-frame unit-score
network (PyTorch), the decoder record from the alignments' duration statistics, the level table
from held-out negative audio, the vokpack description and the evaluation through vokrun.

Steps (cache and output directories from the command line):
  features   <cache>/feat_<split>.npz: every clip through vok4_features.stream_features
  train      <out>/net.pt, per-frame unit accuracy
  hmm        the decoder description from the training alignments
  calibrate  keyword scores of the held-out clips, level table, framework detections at level 75
  pack       <out>/vok4.json + weights, <out>/computer4.bin through vokpack
  vokrun     every held-out clip through vokrun (fresh detector per clip), compared with the framework
"""
import argparse
import json
import multiprocessing as mp
import os
import re
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vok4_features as F  # noqa: E402
from hmm import Hmm  # noqa: E402
from vok4_data import NUM_UNITS, FILLER  # noqa: E402

CTX = 31            # frames per window (Framer, filled before the first pass)
CENTRE = 15         # the window's label frame: its middle one
CLIP_MIN, CLIP_MAX = 0.0, 60.0
DUR_WEIGHT = 0.1    # duration scores: this times the log of the smoothed duration histogram
HOLD = 8            # frames the score may stay below its peak before the detection fires


def load_split(cache, split):
    d = np.load(os.path.join(cache, split + ".npz"))
    with open(os.path.join(cache, split + "_meta.json")) as f:
        meta = json.load(f)
    a, o = d["audio"], d["offsets"]
    return [a[o[i]:o[i + 1]] for i in range(len(o) - 1)], meta


def _feat(x):
    f, g = F.stream_features(x)
    return np.clip(f, CLIP_MIN, CLIP_MAX), g


def features(cache, split, workers):
    path = os.path.join(cache, f"feat_{split}.npz")
    if not os.path.exists(path):
        clips, _ = load_split(cache, split)
        with mp.Pool(workers) as pool:
            res = pool.map(_feat, clips, chunksize=16)
        lens = np.array([len(f) for f, _ in res])
        np.savez(path, feats=np.concatenate([f for f, _ in res]), lens=lens, gate=np.array([g for _, g in res]))
    d = np.load(path)
    allf, lens = d["feats"], d["lens"]
    offs = np.concatenate([[0], np.cumsum(lens)])
    return [allf[offs[i]:offs[i + 1]] for i in range(len(lens))], d["gate"]


def frame_labels(meta, gate, n):
    """Unit label of feature frame f (samples [160 (gate + f), ... + 480)), by its centre."""
    lab = np.full(n, FILLER, np.int64)
    if meta["units"]:
        c = (np.arange(n) + gate) * 160 + 240
        for u, (s, e) in enumerate(meta["units"]):
            lab[(c >= s) & (c < e)] = u
    return lab


def windows(feats):
    """[n - CTX + 1, 40 * CTX] channel-major windows (the Framer's column layout), oldest first."""
    n = len(feats)
    if n < CTX:
        return np.zeros((0, 40 * CTX), np.float32)
    idx = np.arange(n - CTX + 1)[:, None] + np.arange(CTX)[None, :]
    return feats[idx].transpose(0, 2, 1).reshape(-1, 40 * CTX)


class Net:
    def __init__(self, hidden, torch):
        nn = torch.nn
        self.torch = torch
        self.model = nn.Sequential(nn.Linear(40 * CTX, hidden), nn.ReLU(), nn.Linear(hidden, hidden), nn.ReLU(),
                                   nn.Linear(hidden, NUM_UNITS + 1), nn.LogSoftmax(dim=1))


def train(args, feats, gates, meta, out):
    import torch
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    # windows are cut batch by batch from the clips' frames laid end to end
    frames, starts, Y, base = [], [], [], 0
    for f, g, m in zip(feats, gates, meta):
        if len(f) < CTX:
            continue
        frames.append(f)
        starts.append(base + np.arange(len(f) - CTX + 1))
        Y.append(frame_labels(m, g, len(f))[CENTRE:CENTRE + len(f) - CTX + 1])
        base += len(f)
    allf = np.concatenate(frames).astype(np.float32)
    starts = np.concatenate(starts)
    Y = np.concatenate(Y)
    mean = allf.mean(axis=0).astype(np.float32)
    scale = np.float32(1.0 / (allf - mean).std())
    allf_t = torch.from_numpy((allf - mean) * scale)
    starts_t = torch.from_numpy(starts)
    offs_t = torch.arange(CTX)

    def batch(idx):
        w = allf_t[starts_t[idx][:, None] + offs_t[None, :]]     # [B, CTX, 40]
        return w.transpose(1, 2).reshape(len(idx), -1)            # channel-major, as the Framer's columns
    Yt = torch.from_numpy(Y)
    unit_idx = torch.from_numpy(np.flatnonzero(Y != FILLER))
    counts = np.bincount(Y, minlength=NUM_UNITS + 1)
    print(f"train: {len(Y)} frames, per unit {counts.tolist()}")
    net = Net(args.hidden, torch).model
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    steps = args.steps
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps)
    g = torch.Generator().manual_seed(args.seed)
    lossf = torch.nn.NLLLoss()
    t0 = time.time()
    for step in range(steps):
        # a share of each batch from keyword-unit frames, the rest from all frames
        npos = int(args.batch * args.unit_share)
        idx = torch.cat([unit_idx[torch.randint(0, len(unit_idx), (npos,), generator=g)],
                         torch.randint(0, len(Yt), (args.batch - npos,), generator=g)])
        xb = batch(idx)
        # level (a constant on every log band) and a little noise on the features
        xb = xb + (torch.rand(len(xb), 1, generator=g) - 0.5) * 0.6 * scale + 0.05 * torch.randn(xb.shape, generator=g)
        loss = lossf(net(xb), Yt[idx])
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % 500 == 0 or step == steps - 1:
            print(f"step {step} loss {loss.item():.4f} ({time.time() - t0:.0f} s)", flush=True)
    net.eval()
    with torch.no_grad():
        pred = torch.cat([net(batch(torch.arange(i, min(i + 65536, len(Yt))))).argmax(1)
                          for i in range(0, len(Yt), 65536)]).numpy()
    acc = {u: float(np.mean(pred[Y == u] == u)) for u in range(NUM_UNITS + 1)}
    print("train frame accuracy per unit", acc)
    torch.save({"state": net.state_dict(), "mean": mean, "scale": float(scale), "hidden": args.hidden},
               os.path.join(out, "net.pt"))
    return acc


def load_net(out):
    import torch
    ck = torch.load(os.path.join(out, "net.pt"))
    net = Net(ck["hidden"], torch).model
    net.load_state_dict(ck["state"])
    net.eval()
    return net, ck["mean"], np.float32(ck["scale"])


def frame_scores(net, mean, scale, feats):
    """The framework's unit scores of one clip: [frames - CTX + 1, 5] (HmmOP frame t = window
    ending at feature frame t + CTX - 1)."""
    import torch
    w = windows(feats).reshape(-1, 40, CTX) - mean[None, :, None]
    with torch.no_grad():
        return net(torch.from_numpy((w * scale).reshape(len(w), -1).astype(np.float32))).numpy()


def derive_hmm(meta):
    """Units, predecessors, duration scores, finals and the keyword length limits from the
    training alignments (unit segment lengths in 10 ms frames)."""
    durs = [[] for _ in range(NUM_UNITS)]
    totals = []
    for m in meta:
        if not m["units"]:
            continue
        ds = [max(1, int(round((e - s) / 160))) for s, e in m["units"]]
        for u, d in enumerate(ds):
            durs[u].append(d)
        totals.append(sum(ds))
    units, stats = [], []
    for u in range(NUM_UNITS):
        d = np.array(durs[u])
        lo = max(2, int(np.floor(np.percentile(d, 1))) - 1)
        hi = int(np.ceil(np.percentile(d, 99))) + 2
        hist = np.array([np.sum(d == k) for k in range(lo, hi + 1)], np.float64)
        sm = np.convolve(np.pad(hist, 2, mode="edge"), np.ones(5) / 5, mode="valid") + 1.0
        dsc = DUR_WEIGHT * np.log(sm / sm.max())
        units.append({"min_len": lo, "max_len": hi, "can_start": u == 0, "preds": [] if u == 0 else [u - 1],
                      "dur_scores": [round(float(v), 5) for v in dsc]})
        stats.append({"unit": u, "n": int(len(d)), "median": float(np.median(d)), "p1": float(np.percentile(d, 1)),
                      "p99": float(np.percentile(d, 99))})
    W = max(u["max_len"] for u in units)
    K = sum(u["max_len"] for u in units) + 1
    tot = np.array(totals)
    min_dur = max(4, int(np.floor(np.percentile(tot, 0.5))) - 2)
    desc = {"units": units, "finals": [NUM_UNITS - 1], "ring_len": W, "max_duration": K,
            "min_duration": min_dur, "hold_frames": HOLD}
    return desc, {"units": stats, "keyword_frames_median": float(np.median(tot)), "count": int(len(tot))}


def keyword_scores(hmm, net, mean, scale, feats):
    sc = [frame_scores(net, mean, scale, f) for f in feats]
    T = max(len(s) for s in sc)
    B = len(sc)
    x = np.full((B, T, NUM_UNITS + 1), -20.0, np.float32)
    for i, s in enumerate(sc):
        x[i, :len(s)] = s
    best = np.empty((B, T), np.float32)
    for i in range(0, B, 1024):
        best[i:i + 1024], _ = hmm.scores(x[i:i + 1024])
    return [best[i, :len(s)] for i, s in enumerate(sc)]


def detections(hmm, net, mean, scale, clips, thr, first_best=None):
    """Detection times (s) of each clip as vokrun sees them: a fresh detector per clip, reset after
    each detection (normalisation, front end and network start again at the next buffer)."""
    times = [[] for _ in clips]
    r0 = {i: 0 for i in range(len(clips))}
    best = first_best
    while r0:
        ids = sorted(r0)
        feats = {}
        for i in ids:
            feats[i] = _feat(clips[i][r0[i] * 160:])
        if best is None:
            todo = [i for i in ids if len(feats[i][0]) >= CTX]
            sc = keyword_scores(hmm, net, mean, scale, [feats[i][0] for i in todo]) if todo else []
            best = dict(zip(todo, sc))
        else:
            best = {i: best[i] for i in ids}
        nxt = {}
        for i in ids:
            if i not in best or len(best[i]) == 0:
                continue
            # The engine reports a detection as soon as the decoder's peak is above its threshold
            # (the hold only delays the decoder's own flag), and the host resets right then.
            over = np.flatnonzero(best[i] > np.float32(thr))
            if len(over) == 0:
                continue
            blk = feats[i][1] + int(over[0]) + CTX + 1   # the block whose pass saw it (0-based from r0)
            times[i].append(round((r0[i] + blk + 1) * 0.01, 2))
            nxt[i] = r0[i] + blk + 1
        r0, best = nxt, None
    return times


def level_table(neg_max, hours):
    """Thresholds of levels 0-99 from the highest keyword score of each held-out negative clip:
    level 75 lets about 1 false alarm per hour through, level 50 about 3, level 25 about 10,
    level 0 about 30; levels in between linearly in score, 99 just above every negative."""
    m = np.sort(np.asarray(neg_max, np.float64))[::-1]

    def thr_for(rate):
        k = int(round(rate * hours))
        if k >= len(m):
            return float(m[-1]) - 0.01
        return float((m[k] + m[k - 1]) / 2) if k > 0 else float(m[0]) + 0.01

    anchors = [(0, thr_for(30)), (25, thr_for(10)), (50, thr_for(3)), (75, thr_for(1)), (99, float(m[0]) + 0.02)]
    levels, vals = zip(*anchors)
    vals = np.maximum.accumulate(np.array(vals) + np.arange(len(vals)) * 1e-6)
    table = np.interp(np.arange(100), levels, vals).astype(np.float32)
    for i in range(1, 100):
        if table[i] <= table[i - 1]:
            table[i] = np.nextafter(table[i - 1], np.float32(1))
    return table, dict(anchors)


def pack(out, net, mean, scale, hmm_desc, table, vokpack):
    W = [p.detach().numpy().astype("<f4") for p in net.parameters()]
    w1, b1, w2, b2, w3, b3 = W
    w1 = (w1 * scale).astype("<f4")
    for name, a in zip(["fc1_w", "fc1_b", "fc2_w", "fc2_b", "fc3_w", "fc3_b", "mean"],
                       [w1, b1, w2, b2, w3, b3, mean.astype("<f4")]):
        np.save(os.path.join(out, name + ".npy"), a)
    desc = {
        "format": "vokpack-1", "generation": "VOK4", "frame_samples": 160, "level": 75,
        "level_table": [float(v) for v in table],
        "position": {"scale": 1, "start_offset": 0, "end_offset": 0, "end_extra": 0},
        "info": {"name": "computer4", "keyword": "computer", "version": "1",
                 "units": "k@ mp ju: t+vowel, filler"},
        "tensors": [{"name": n, "data": n + ".npy"} for n in
                    ["mean", "fc1_w", "fc1_b", "fc2_w", "fc2_b", "fc3_w", "fc3_b"]],
        "layers": [
            {"name": "mfcc", "type": "Feature", "inputs": ["pcm"], "outputs": ["logmel"], "mode": 1},
            {"name": "floor", "type": "Clip", "inputs": ["logmel"], "outputs": ["clipped"], "min": CLIP_MIN, "max": CLIP_MAX},
            {"name": "window", "type": "Framer", "inputs": ["clipped"], "outputs": ["win"], "frame_len": CTX,
             "layout": "columns"},
            {"name": "norm", "type": "InputNorm", "inputs": ["win", "mean"], "outputs": ["normed"]},
            {"name": "fc1", "type": "InnerProduct", "inputs": ["normed", "fc1_w", "fc1_b"], "outputs": ["h1"]},
            {"type": "Relu", "inputs": ["h1"], "outputs": ["r1"], "in_place": True},
            {"name": "fc2", "type": "InnerProduct", "inputs": ["r1", "fc2_w", "fc2_b"], "outputs": ["h2"]},
            {"type": "Relu", "inputs": ["h2"], "outputs": ["r2"], "in_place": True},
            {"name": "fc3", "type": "InnerProduct", "inputs": ["r2", "fc3_w", "fc3_b"], "outputs": ["logits"]},
            {"name": "units", "type": "LogSoftmax", "inputs": ["logits"], "outputs": ["unit_scores"], "axis": 1},
            dict({"name": "kw", "type": "HmmOP", "inputs": ["unit_scores"], "outputs": ["scores"]}, **hmm_desc),
        ],
        "output": "scores",
    }
    path = os.path.join(out, "vok4.json")
    with open(path, "w") as f:
        json.dump(desc, f, indent=1)
    subprocess.run([vokpack, path, "-o", os.path.join(out, "computer4.bin")], check=True)


DET = re.compile(r"^([0-9.]+) s: keyword 0")


def _vokrun(args):
    vokrun, model, clip, level = args
    r = subprocess.run([vokrun, model, "-", "--raw", "--level", str(level)], input=clip.astype("<i2").tobytes(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return [float(m.group(1)) for m in map(DET.match, r.stdout.decode().splitlines()) if m]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--vokpack", required=True)
    ap.add_argument("--vokrun", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--hidden", type=int, default=128)
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--batch", type=int, default=1024)
    ap.add_argument("--unit-share", type=float, default=0.3)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    res = {}
    t = time.time()
    test_clips, test_meta = load_split(a.cache, "test")
    worst, frames = F.check(a.lib, test_clips[:40])
    res["frontend_check"] = {"clips": 40, "frames": frames, "max_abs_diff_log_mel": worst}
    print(f"front end: numpy model and library mfcc_process differ by at most {worst:.3g} on {frames} frames")
    ftr, gtr = features(a.cache, "train", a.workers)
    fte, gte = features(a.cache, "test", a.workers)
    _, train_meta = load_split(a.cache, "train")
    res["time_features_s"] = round(time.time() - t)
    t = time.time()
    if not os.path.exists(os.path.join(a.out, "net.pt")):
        res["train_frame_accuracy"] = train(a, ftr, gtr, train_meta, a.out)
    res["time_train_s"] = round(time.time() - t)
    net, mean, scale = load_net(a.out)
    hmm_desc, dur_stats = derive_hmm(train_meta)
    res["durations"] = dur_stats
    res["hmm"] = {k: v for k, v in hmm_desc.items() if k != "units"}
    hmm = Hmm(hmm_desc, NUM_UNITS + 1)
    t = time.time()
    best = keyword_scores(hmm, net, mean, scale, fte)
    pos = [i for i, m in enumerate(test_meta) if m["units"]]
    neg = [i for i, m in enumerate(test_meta) if not m["units"]]
    neg_hours = sum(len(test_clips[i]) for i in neg) / 16000 / 3600
    neg_max = [float(best[i].max()) if len(best[i]) else -1e10 for i in neg]
    table, anchors = level_table(neg_max, neg_hours)
    res["level_anchors"] = anchors
    res["time_scores_s"] = round(time.time() - t)
    curve = []
    for lv in (0, 10, 25, 40, 50, 60, 75, 85, 90, 99):
        thr = table[lv]
        miss = np.mean([not (len(best[i]) and best[i].max() > thr) for i in pos])
        fa = sum(1 for v in neg_max if v > thr) / neg_hours
        curve.append({"level": lv, "threshold": float(thr), "miss_rate": float(miss), "false_alarms_per_hour": fa})
    res["curve_framework_peak"] = curve
    print(json.dumps(curve, indent=0))
    pack(a.out, net, mean, scale, hmm_desc, table, a.vokpack)
    t = time.time()
    for lv in (75, 25):
        thr = table[lv]
        fw = detections(hmm, net, mean, scale, test_clips, thr, dict(enumerate(best)))
        with mp.Pool(a.workers) as pool:
            mod = pool.map(_vokrun, [(a.vokrun, os.path.join(a.out, "computer4.bin"), c, lv) for c in test_clips],
                           chunksize=8)
        same = sum(1 for x, y in zip(fw, mod) if x == y)
        found = 0
        for i in pos:
            s, e = test_meta[i]["units"][0][0] / 16000, test_meta[i]["units"][-1][1] / 16000
            found += any(s <= d <= e + 0.5 for d in mod[i])
        res[f"vokrun_level{lv}"] = {
            "positive_clips": len(pos), "missed": len(pos) - found, "miss_rate": 1 - found / len(pos),
            "negative_clips": len(neg), "negative_hours": neg_hours,
            "false_alarms": sum(len(mod[i]) for i in neg),
            "false_alarms_per_hour": sum(len(mod[i]) for i in neg) / neg_hours,
            "false_alarm_texts": [test_meta[i]["text"] for i in neg if mod[i]],
            "clips_same_as_framework": same, "clips": len(test_clips),
            "detections_module": sum(map(len, mod)), "detections_framework": sum(map(len, fw)),
            "differing_clips": [[i, fw[i], mod[i]] for i in range(len(fw)) if fw[i] != mod[i]][:20]}
    res["time_eval_s"] = round(time.time() - t)
    print(json.dumps(res["vokrun_level75"], indent=1))
    with open(os.path.join(a.out, "eval_vok4.json"), "w") as f:
        json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
