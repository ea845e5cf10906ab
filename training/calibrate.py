#!/usr/bin/python3
"""Chooses the score anchors (levels 24, 49, 74) from held-out false alarms per hour.

False alarms are counted as the host sees them: a threshold crossing is a detection, the host then
resets (front end and network start again at the next non-silent buffer). Negative audio: the long
negative stream plus the held-out negative clips. Level 75 gets about 1 false alarm per hour, levels
49 and 24 about 3 and 10; then the anchors are written to out/model.json.
"""
import argparse
import os

# Scoring makes many small products: more BLAS threads than this spin and slow everything down.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "4")

import sys
import time

import numpy as np

import common
import evalcore
import scoring

TARGETS = {"c": 1.0, "b": 3.0, "a": 10.0}   # false alarms per hour at levels 75 (via c), 49, 24


def fa_per_hour(ho, thr):
    n = len(ho.neg_stream_detections(thr))
    n += sum(len(d) for d, cl in zip(ho.clip_detections(thr), ho.clips) if cl["kind"] == "neg")
    return n / (ho.neg_stream_hours + ho.neg_clip_hours)


def lowest_threshold(ho, target, grid, cache):
    """The most lenient grid threshold from which on every stricter one stays at or under the target."""
    best = grid[-1]
    for t in reversed(grid):           # strict -> lenient
        if t not in cache:
            cache[t] = fa_per_hour(ho, t)
        if cache[t] > target:
            break
        best = t
    return best


def add_smoothing(model_path, k):
    """Appends Framer(k) + an averaging InnerProduct: the score becomes the mean keyword log-probability
    of the last k frames, so a detection needs k frames of confidence instead of one."""
    desc = common.load_json(model_path)
    layers = [L for L in desc["layers"] if not L.get("smoothing")]
    if k > 1:
        base = os.path.dirname(model_path)
        W = np.zeros((2, 2 * k), np.float32)
        W[0, 0::2] = W[1, 1::2] = np.float32(1.0 / k)
        np.save(os.path.join(base, "smooth_weight.npy"), W)
        np.save(os.path.join(base, "smooth_bias.npy"), np.zeros(2, np.float32))
        layers += [{"type": "Framer", "frame_len": k, "shift": 1, "layout": 0, "fill_mode": 0, "smoothing": True,
                    "input_shape": [1, 2], "output_shape": [1, k, 2]},
                   {"type": "InnerProduct", "weight": "smooth_weight.npy", "bias": "smooth_bias.npy",
                    "weight_shape": [2, 2 * k], "bias_shape": [2], "input_shape": [1, 2 * k],
                    "output_shape": [1, 2], "smoothing": True}]
    desc["layers"] = layers
    desc["smoothing_frames"] = k
    common.save_json(model_path, desc)
    note_onnx(os.path.join(os.path.dirname(model_path), "model.onnx"), k)


def note_onnx(path, k):
    """Records the smoothing in the ONNX file's metadata: the graph holds the per-frame network; the
    module's model adds Framer(k, rows, when full) and an InnerProduct averaging the k outputs."""
    if not os.path.exists(path):
        return
    import onnx
    m = onnx.load(path)
    props = {p.key: p.value for p in m.metadata_props}
    props["vok.framer.fill_mode"] = "zero_history"
    props["vok.smoothing_frames"] = str(k)
    del m.metadata_props[:]
    for key, v in props.items():
        p = m.metadata_props.add()
        p.key, p.value = key, v
    onnx.save(m, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=os.path.join(common.OUT, "model.json"))
    ap.add_argument("--smooth", type=int, default=None, help="average the score over this many frames")
    args = ap.parse_args()
    t0 = time.time()
    if args.smooth is not None:
        add_smoothing(args.model, args.smooth)
    net = scoring.NumpyNet(args.model)
    ho = evalcore.HeldOut(net)
    # Thresholds from -30 to -1e-4, denser near 0 (scores are log-probabilities).
    grid = sorted((-np.exp(np.linspace(np.log(30.0), np.log(1e-4), 240))).tolist())
    cache = {}
    t_c = lowest_threshold(ho, TARGETS["c"], grid, cache)
    t_b = lowest_threshold(ho, TARGETS["b"], grid, cache)
    t_a = lowest_threshold(ho, TARGETS["a"], grid, cache)
    # Level 75 maps to 25/26 of the third anchor: put the 1-per-hour threshold there.
    c = t_c * 26.0 / 25.0
    b = min(t_b, c * 1.5)
    a = min(t_a, b * 1.5)
    anchors = [float(np.float32(a)), float(np.float32(b)), float(np.float32(c))]
    desc = common.load_json(args.model)
    desc["score_anchors"] = [anchors]
    checks = {}
    for lvl in (24, 49, 74, 75, 90):
        thr = evalcore.level_to_score(lvl, anchors)
        dets = ho.clip_detections(thr)
        m = evalcore.clip_metrics(ho.clips, dets)
        checks[lvl] = {"threshold": thr, "fa_per_hour": fa_per_hour(ho, thr), "miss_rate": m["miss_rate"]}
        print(f"level {lvl}: threshold {thr:.4f}  FA/h {checks[lvl]['fa_per_hour']:.2f}  miss {m['miss_rate']:.4f}")
    desc["calibration"] = {
        "targets_fa_per_hour": {"level75": TARGETS["c"], "level49": TARGETS["b"], "level24": TARGETS["a"]},
        "negative_hours": ho.neg_stream_hours + ho.neg_clip_hours,
        "levels": checks, "feature_backend": ho.feature_backend,
    }
    common.save_json(args.model, desc)
    print(f"anchors {anchors} ({time.time() - t0:.0f}s)")


if __name__ == "__main__":
    sys.exit(main())
