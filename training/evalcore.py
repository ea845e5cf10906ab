#!/usr/bin/python3
"""Held-out evaluation sets and the metrics shared by calibrate.py and evaluate.py.

A backend turns each evaluation item (a held-out clip, the long negative stream, the positive
stream) into detection frames for a threshold: the "numpy" backend scores cached features with the
exported network and replays the host loop (scoring.detect); the "vokrun" backend (evaluate.py) runs
the module itself. Metrics are computed from detection frames only, so both are judged alike.
"""
import os

import numpy as np

import common
import scoring


def level_to_score(level, anchors):
    """Threshold score of a level, as the engine maps it (anchors at levels 24, 49, 74)."""
    a, b, c = (np.float32(v) for v in anchors)
    if level <= 49:
        return float(b + np.float32(49 - level) * (a - b) / np.float32(25))
    if level <= 74:
        return float(b + np.float32(level - 49) * (c - b) / np.float32(25))
    return float(c + np.float32(level - 74) * (np.float32(0) - c) / np.float32(26))


class HeldOut:
    """Scores and gate flags of every held-out item, for the numpy backend."""

    def __init__(self, net, progress=None):
        self.net = net
        self.N = net.frame_len
        c = common.CACHE
        clips = common.load_json(os.path.join(c, "test_clips.json"))
        fm = common.load_json(os.path.join(c, "feat_test.json"))
        feats = np.load(os.path.join(c, "feat_test.npy"))
        audio = np.load(os.path.join(c, "test_audio.npy"), mmap_mode="r")
        self.clips = clips
        self.feature_backend = fm["backend"]
        self.clip_scores, self.clip_gate, self.clip_feats = [], [], []
        it = zip(clips, fm["clip_frame_offsets"], fm["clip_frames"])
        if progress:
            it = progress(it, total=len(clips), desc="held-out clips")
        for cl, o, n in it:
            self.clip_feats.append(feats[o:o + n])
            self.clip_scores.append(net.scores(feats[o:o + n])[:, 1])
            self.clip_gate.append(scoring.nonsilent_buffers(audio[cl["offset"]: cl["offset"] + cl["length"]]))
        self.neg_stream_feats = np.load(os.path.join(c, "feat_stream_neg.npy"))
        self.pos_stream_feats = np.load(os.path.join(c, "feat_stream_pos.npy"))
        self.neg_stream_scores = net.scores(self.neg_stream_feats)[:, 1]
        self.neg_stream_gate = scoring.nonsilent_buffers(np.load(os.path.join(c, "stream_neg.npy"), mmap_mode="r"))
        self.pos_stream_scores = net.scores(self.pos_stream_feats)[:, 1]
        self.pos_stream_gate = scoring.nonsilent_buffers(np.load(os.path.join(c, "stream_pos.npy"), mmap_mode="r"))
        streams = common.load_json(os.path.join(c, "streams.json"))
        self.pos_keywords = streams["pos_keywords"]
        self.neg_stream_hours = streams["neg_seconds"] / 3600
        self.pos_stream_hours = streams["pos_seconds"] / 3600
        self.neg_clip_hours = sum(cl["length"] for cl in clips if cl["kind"] == "neg") / 16000 / 3600

    # Detections of the numpy backend.
    def clip_detections(self, thr):
        return [scoring.detect_run(self.net, f, s, thr, g)
                for f, s, g in zip(self.clip_feats, self.clip_scores, self.clip_gate)]

    def neg_stream_detections(self, thr):
        return scoring.detect_run(self.net, self.neg_stream_feats, self.neg_stream_scores, thr, self.neg_stream_gate)

    def pos_stream_detections(self, thr):
        return scoring.detect_run(self.net, self.pos_stream_feats, self.pos_stream_scores, thr, self.pos_stream_gate)


def clip_metrics(clips, dets):
    """Miss rate over positive clips; false alarms in negative clips and outside keyword windows."""
    n_pos = misses = fa_neg = fa_pos = 0
    for cl, d in zip(clips, dets):
        if cl["kind"] == "pos":
            n_pos += 1
            lo, hi = scoring.keyword_window(cl["kw_start"], cl["kw_end"])
            inside = [j for j in d if lo <= j <= hi]
            misses += not inside
            fa_pos += len(d) - len(inside)
        else:
            fa_neg += len(d)
    return {"positives": n_pos, "misses": misses, "miss_rate": misses / max(1, n_pos),
            "fa_neg_clips": fa_neg, "fa_pos_clips": fa_pos}


def stream_metrics(keywords, dets):
    wins = [scoring.keyword_window(k["kw_start"], k["kw_end"]) for k in keywords]
    found = [False] * len(wins)
    fa = 0
    for j in dets:
        hit = False
        for i, (lo, hi) in enumerate(wins):
            if lo <= j <= hi:
                found[i] = hit = True
                break
        fa += not hit
    return {"keywords": len(wins), "found": int(sum(found)), "miss_rate": 1 - sum(found) / max(1, len(wins)),
            "false_alarms": fa}
