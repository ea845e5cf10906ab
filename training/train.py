#!/usr/bin/python3
"""Trains the keyword network on the front end's mel features and exports it.

Network (the runtime's layer types, in the order the engine runs them):
  Clip(min 1e-6) -> Log -> Framer(N frames, shift 1) -> InnerProduct(N*40 -> H) -> Relu
  -> InnerProduct(H -> H) -> Relu -> InnerProduct(H -> 2) -> LogSoftmax
Output per frame: [log p(other), log p(keyword)]; float 1 is the keyword's score.

Labels: the frames that have just heard the end of the keyword are positive, the rest of the keyword
and the moments right after it are left out of the loss, everything else is negative.

Writes out/model.json (layer list with shapes, normalisation folded into the first InnerProduct),
out/*.npy weights and out/model.onnx.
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

POS_BEFORE, POS_AFTER = 3, 6      # positive frames: je-3 .. je+6 (je: first frame that heard the end)
IGNORE_AFTER = 25                 # frames je+7 .. je+25 are left out of the loss


def frame_labels(clips, offsets, counts, total):
    lab = np.zeros(total, np.int8)
    for c, o, n in zip(clips, offsets, counts):
        if c["kind"] != "pos":
            continue
        je = common.frame_of_sample_end(c["kw_end"])
        js = common.frame_of_sample_end(max(0, c["kw_start"]))
        lo = lambda a: o + max(0, min(n, a))
        lab[lo(js): lo(je + IGNORE_AFTER + 1)] = -1
        lab[lo(je - POS_BEFORE): lo(je + POS_AFTER + 1)] = 1
    return lab


class Net(nn.Module):
    def __init__(self, n_in, hidden):
        super().__init__()
        self.l0 = nn.Linear(n_in, hidden)
        self.l1 = nn.Linear(hidden, hidden)
        self.l2 = nn.Linear(hidden, 2)
        self.drop = nn.Dropout(0.1)

    def forward(self, x):
        h = self.drop(torch.relu(self.l0(x)))
        h = self.drop(torch.relu(self.l1(h)))
        return torch.log_softmax(self.l2(h), dim=-1)


class Exported(nn.Module):
    """The deployed function: raw mel magnitudes of N stacked frames (oldest first) -> log-probs."""

    def __init__(self, net, mu, sd, n_frames):
        super().__init__()
        mu_t = np.tile(mu, n_frames).astype(np.float32)
        sd_t = np.tile(sd, n_frames).astype(np.float32)
        W0 = net.l0.weight.detach().numpy() / sd_t[None, :]
        b0 = net.l0.bias.detach().numpy() - W0 @ mu_t
        self.l0 = nn.Linear(W0.shape[1], W0.shape[0])
        self.l0.weight.data = torch.from_numpy(W0.astype(np.float32))
        self.l0.bias.data = torch.from_numpy(b0.astype(np.float32))
        self.l1, self.l2 = net.l1, net.l2

    def forward(self, x):
        h = torch.log(torch.clamp(x, min=common.CLIP_MIN))
        h = torch.relu(self.l0(h))
        h = torch.relu(self.l1(h))
        return torch.log_softmax(self.l2(h), dim=-1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=common.CONTEXT_FRAMES)
    ap.add_argument("--hidden", type=int, default=48)
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--mine-steps", type=int, default=8000)
    ap.add_argument("--batch", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    common.ensure_dirs()
    t0 = time.time()

    feats = np.load(os.path.join(common.CACHE, "feat_train.npy"))
    fmeta = common.load_json(os.path.join(common.CACHE, "feat_train.json"))
    clips = common.load_json(os.path.join(common.CACHE, "train_clips.json"))
    N = args.frames
    lab = frame_labels(clips, fmeta["clip_frame_offsets"], fmeta["clip_frames"], len(feats))
    logf = np.log(np.maximum(feats, np.float32(common.CLIP_MIN))).astype(np.float32)
    mu, sd = logf.mean(axis=0), logf.std(axis=0) + 1e-3
    xn = torch.from_numpy((logf - mu) / sd)
    floor_n = torch.from_numpy(((np.log(common.CLIP_MIN) - mu) / sd).astype(np.float32))
    del logf

    # Hold back the last 5 % of clips for validation.
    n_val = len(clips) // 20
    val_start = fmeta["clip_frame_offsets"][len(clips) - n_val]
    idx_all = np.arange(N - 1, len(feats))
    tr_idx, va_idx = idx_all[idx_all < val_start], idx_all[idx_all >= val_start + N]
    pos_tr = tr_idx[lab[tr_idx] == 1]
    neg_tr = tr_idx[lab[tr_idx] == 0]
    pos_va = va_idx[lab[va_idx] == 1]
    neg_va = va_idx[lab[va_idx] == 0][:: 5]
    print(f"frames {len(feats)}: train pos {len(pos_tr)} neg {len(neg_tr)}; val pos {len(pos_va)} neg {len(neg_va)}",
          flush=True)
    offs = torch.arange(-(N - 1), 1)

    def windows(t, augment):
        w = xn[torch.as_tensor(t)[:, None] + offs[None, :]]           # (B, N, 40)
        if augment:
            # Level change of up to +-6 dB in the log domain, keeping the front end's floor.
            g = torch.empty(len(t), 1, 1).uniform_(-0.7, 0.7) / torch.from_numpy(sd)[None, None, :]
            w = torch.maximum(w + g, floor_n[None, None, :])
        return w.reshape(len(t), -1)

    net = Net(N * common.MEL_BANDS, args.hidden)
    opt = torch.optim.Adam(net.parameters(), lr=2e-3, weight_decay=1e-5)
    total_steps = args.steps + args.mine_steps
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=2e-3, total_steps=total_steps, pct_start=0.1)
    nll = nn.NLLLoss()

    def evaluate():
        net.eval()
        with torch.no_grad():
            sp = torch.cat([net(windows(pos_va[i:i + 8192], False))[:, 1] for i in range(0, len(pos_va), 8192)])
            sn = torch.cat([net(windows(neg_va[i:i + 8192], False))[:, 1] for i in range(0, len(neg_va), 8192)])
        net.train()
        return float((sp > np.log(0.5)).float().mean()), float((sn > np.log(0.5)).float().mean())

    def mine(pool_size=100000, sample=2000000):
        """Negatives the network currently likes best, from a random sample of the negative frames."""
        cand = rng.choice(neg_tr, min(sample, len(neg_tr)), replace=False)
        net.eval()
        sc = []
        with torch.no_grad():
            for i in range(0, len(cand), 32768):
                sc.append(net(windows(cand[i:i + 32768], False))[:, 1])
        net.train()
        sc = torch.cat(sc).numpy()
        top = np.argpartition(-sc, pool_size)[:pool_size]
        return cand[top]

    hard = None
    bp = args.batch // 4
    t_train = time.time()
    for step in range(total_steps):
        if step >= args.steps and (step - args.steps) % 1000 == 0:
            hard = mine()
        pt = rng.choice(pos_tr, bp)
        if hard is None:
            nt = rng.choice(neg_tr, args.batch - bp)
        else:
            nt = np.concatenate([rng.choice(neg_tr, args.batch - 2 * bp), rng.choice(hard, bp)])
        t = np.concatenate([pt, nt])
        y = torch.from_numpy(np.concatenate([np.ones(len(pt)), np.zeros(len(nt))]).astype(np.int64))
        out = net(windows(t, True))
        loss = nll(out, y)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % 500 == 0 or step == total_steps - 1:
            tp, fp = evaluate()
            print(f"step {step} loss {loss.item():.4f} val: pos>0.5 {tp:.4f} neg>0.5 {fp:.5f} "
                  f"({time.time() - t_train:.0f}s)", flush=True)
    train_s = time.time() - t_train

    # Export: normalisation folded into the first layer.
    net.eval()
    ex = Exported(net, mu, sd, N).eval()
    with torch.no_grad():
        tt = va_idx[:: max(1, len(va_idx) // 2000)]
        raw = torch.from_numpy(feats[tt[:, None] + np.arange(-(N - 1), 1)[None, :]].reshape(len(tt), -1))
        diff = (ex(raw) - net(windows(tt, False))).abs().max().item()
    print(f"folded export differs from the trained net by {diff:.2e}")
    weights = {"ip0": ex.l0, "ip1": ex.l1, "ip2": ex.l2}
    # The Framer comes first and starts from zero history: right after a reset (or the silence gate)
    # the window is full at once, the missing frames reading as silence (zeros, clipped to the floor),
    # so a keyword said right at the start is scored like one said after a pause. Clip and Log are
    # per element, so on the window they compute what they would on each frame.
    win = [1, N, common.MEL_BANDS]
    layers = [{"type": "Framer", "frame_len": N, "shift": 1, "layout": 0, "fill_mode": 2,
               "input_shape": [1, common.MEL_BANDS], "output_shape": win},
              {"type": "Clip", "min": common.CLIP_MIN, "max": 3.4028234663852886e38,
               "input_shape": win, "output_shape": win},
              {"type": "Log", "input_shape": win, "output_shape": win}]
    for i, (name, lin) in enumerate(weights.items()):
        W = lin.weight.detach().numpy().astype(np.float32)
        b = lin.bias.detach().numpy().astype(np.float32)
        np.save(os.path.join(common.OUT, f"{name}_weight.npy"), W)
        np.save(os.path.join(common.OUT, f"{name}_bias.npy"), b)
        layers.append({"type": "InnerProduct", "weight": f"{name}_weight.npy", "bias": f"{name}_bias.npy",
                       "weight_shape": list(W.shape), "bias_shape": list(b.shape),
                       "input_shape": [1, W.shape[1]], "output_shape": [1, W.shape[0]]})
        layers.append({"type": "Relu" if i < 2 else "LogSoftmax",
                       "input_shape": [1, W.shape[0]], "output_shape": [1, W.shape[0]]})
    n_params = sum(int(np.prod(L["weight_shape"])) + int(np.prod(L["bias_shape"]))
                   for L in layers if L["type"] == "InnerProduct")
    kw_frames = int(np.median([common.frame_of_sample_end(c["kw_end"]) - common.frame_of_sample_end(c["kw_start"])
                               for c in clips if c["kind"] == "pos" and len(c["texts"]) >= 1
                               and c["texts"][0].strip(".,!?").lower() == "computer"] or [60]))
    desc = {
        "keyword": "computer",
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
        "model_info": {"keyword": "computer", "version": "1", "front_end": "vok5 mel 40"},
        "training": {"steps": total_steps, "batch": args.batch, "seed": args.seed, "train_seconds": round(train_s, 1),
                     "positive_frames": [-POS_BEFORE, POS_AFTER], "train_frames": int(len(feats)),
                     "input_mean": mu.tolist(), "input_std": sd.tolist()},
    }
    old = os.path.join(common.OUT, "model.json")
    common.save_json(old, desc)

    # The framework's own evaluator (scoring.NumpyNet, the runtime's layer order) must agree with torch.
    import scoring
    seg = feats[val_start: val_start + 3000]
    ns = scoring.NumpyNet(old).scores(seg)[N - 1:]
    with torch.no_grad():
        w = seg[np.arange(N - 1, len(seg))[:, None] + np.arange(-(N - 1), 1)[None, :]].reshape(len(seg) - N + 1, -1)
        ts = ex(torch.from_numpy(w)).numpy()
    print(f"numpy evaluator vs torch export: max difference {np.abs(ns - ts).max():.2e}")

    # ONNX: the input is the Framer's window, N frames of 40 raw magnitudes, oldest first, flattened.
    onnx_path = os.path.join(common.OUT, "model.onnx")
    warnings.filterwarnings("ignore", category=UserWarning)
    torch.onnx.export(ex, torch.ones(1, N * common.MEL_BANDS), onnx_path, opset_version=13,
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
    for k, v in {"vok.framer.frame_len": str(N), "vok.framer.shift": "1", "vok.framer.frame_dim": str(common.MEL_BANDS),
                 "vok.framer.fill_mode": "zero_history",
                 "vok.input": "frames holds frame_len stacked front-end vectors, oldest first",
                 "vok.keyword": "computer"}.items():
        p = m.metadata_props.add()
        p.key, p.value = k, v
    onnx.checker.check_model(m)
    onnx.save(m, onnx_path)
    print(f"params {n_params} ({4 * n_params / 1024:.0f} KiB), ops {[n.op_type for n in m.graph.node]}")
    print(f"training {train_s:.0f}s, total {time.time() - t0:.0f}s")


if __name__ == "__main__":
    sys.exit(main())
