#!/usr/bin/python3
"""Framework-side scoring of the exported network and a model of the host's detection loop.

`NumpyNet` evaluates out/model.json + the .npy weights exactly in the layer order the runtime runs
(Clip -> Log -> Framer -> InnerProduct/Relu ... -> LogSoftmax), in float32. `detect` replays the
engine and host: the score of frame j exists once the Framer holds frames j-N+1..j of the current run;
a threshold crossing is a detection, after which the host resets, so the front end and the Framer
start again at the next non-silent 10 ms buffer.
"""
import json
import os

import numpy as np

import common


class NumpyNet:
    def __init__(self, desc_path=None):
        desc_path = desc_path or os.path.join(common.OUT, "model.json")
        self.desc = common.load_json(desc_path)
        base = os.path.dirname(desc_path)
        self.layers = []
        for L in self.desc["layers"]:
            L = dict(L)
            if L["type"] == "InnerProduct":
                L["W"] = np.load(os.path.join(base, L["weight"])).astype(np.float32)
                L["b"] = np.load(os.path.join(base, L["bias"])).astype(np.float32)
            self.layers.append(L)
        # Frames a fresh run needs before its first score, and frames after which a fresh run's
        # scores equal those of a longer run (its Framers hold only frames of the run itself).
        self.frame_len = 1 + sum(L["frame_len"] - 1 for L in self.layers
                                 if L["type"] == "Framer" and L["fill_mode"] != 2)
        self.warmup = 1 + sum(L["frame_len"] - 1 for L in self.layers if L["type"] == "Framer")

    def scores(self, feats, chunk=32768):
        """(n_frames, 2) outputs of one continuous run; rows before the first full window are NaN.
        Long runs go in chunks, each with the rows of history its windows need."""
        feats = np.asarray(feats, np.float32)
        n, W = len(feats), self.warmup - 1
        if n <= chunk:
            return self._scores(feats)
        parts = []
        for s in range(0, n, chunk):
            e = min(n, s + chunk)
            a = max(0, s - W)
            parts.append(self._scores(feats[a:e])[s - a:])
        return np.concatenate(parts)

    def _scores(self, feats, batch=65536):
        """One run, all at once.

        Layers run in order over the whole run; a Framer turns rows into windows of its last
        frame_len rows (row layout, oldest first) and delays the first output by frame_len - 1.
        """
        x = np.asarray(feats, np.float32)
        n = len(x)
        first = 0                       # first row with a full history
        for L in self.layers:
            if L["type"] == "Framer":
                N = L["frame_len"]
                pad = 0
                if L["fill_mode"] == 2:
                    # As if N - 1 zero frames came before the run.
                    pad = N - 1
                    x = np.concatenate([np.zeros((pad,) + x.shape[1:], np.float32), x])
                else:
                    first += N - 1
                out = np.full((n, N * x.shape[1]), np.nan, np.float32)
                for s in range(first, n, batch):
                    e = min(n, s + batch)
                    idx = pad + np.arange(s, e)[:, None] - (N - 1) + np.arange(N)[None, :]
                    out[s:e] = x[idx].reshape(e - s, -1)
                x = out
            else:
                y = np.full((n,) + self._out_shape(L, x), np.nan, np.float32)
                for s in range(first, n, batch):
                    e = min(n, s + batch)
                    y[s:e] = self._layer(L, x[s:e])
                x = y
        return x

    @staticmethod
    def _out_shape(L, x):
        return (L["W"].shape[0],) if L["type"] == "InnerProduct" else x.shape[1:]

    @staticmethod
    def _pointwise(L, x):
        if L["type"] == "Clip":
            return np.clip(x, np.float32(L["min"]), np.float32(L["max"]))
        if L["type"] == "Log":
            return np.log(x).astype(np.float32)
        raise ValueError(L["type"])

    def _layer(self, L, h):
        t = L["type"]
        if t == "InnerProduct":
            return (h @ L["W"].T + L["b"]).astype(np.float32)
        if t == "Relu":
            return np.maximum(h, 0)
        if t == "LogSoftmax":
            m = h.max(axis=1, keepdims=True)
            z = h - m
            return (z - np.log(np.exp(z).sum(axis=1, keepdims=True))).astype(np.float32)
        if t in ("Clip", "Log"):
            return self._pointwise(L, h)
        raise ValueError(t)


def nonsilent_buffers(samples):
    """Per 160-sample buffer: does the engine's silence gate open on it (truncated RMS >= 1)?"""
    x = np.asarray(samples)
    nb = len(x) // common.HOP_SAMPLES
    b = x[: nb * common.HOP_SAMPLES].astype(np.float64).reshape(nb, common.HOP_SAMPLES)
    return np.floor(np.sqrt((b * b).mean(axis=1))) >= 1


def first_open(nonsilent, b):
    """The first buffer from b on that opens the silence gate (None: every buffer does)."""
    if nonsilent is None:
        return b
    while b < len(nonsilent) and not nonsilent[b]:
        b += 1
    return b


def detect(score, thr, frame_len, nonsilent=None):
    """Frames at which the host sees a detection, with a reset after each one.

    score: per-frame keyword score of one continuous run (NaN where no window exists).
    nonsilent: per-buffer gate flags (see nonsilent_buffers); None means every buffer opens the gate.
    Frame j is produced when buffer j+2 arrives; a run starting at buffer B scores frames from B+N-1.
    """
    n = len(score)
    hit = np.nonzero(np.nan_to_num(score, nan=-np.inf) >= thr)[0]
    if len(hit) == 0:
        return []

    dets = []
    start = first_open(nonsilent, 0) + frame_len - 1
    while True:
        k = int(np.searchsorted(hit, start, side="left"))
        if k >= len(hit):
            break
        j = int(hit[k])
        dets.append(j)
        start = first_open(nonsilent, j + 3) + frame_len - 1   # reset after buffer j+2
        if start >= n:
            break
    return dets


def detect_run(net, feats, score, thr, nonsilent=None):
    """Like detect, but exact for networks whose Framers start from zero history: after every reset
    the first frames of the new run are scored afresh (their windows hold zeros, not the frames
    before the reset); later frames take the continuous run's scores, which are then the same."""
    n = len(score)

    cont = np.nan_to_num(score, nan=-np.inf) >= thr
    hits = np.nonzero(cont)[0]
    dets = []
    B = first_open(nonsilent, 0)
    while B < n:
        end = min(n, B + net.warmup)
        fresh = score[B:end] if B == 0 else net.scores(feats[B:end])[:, 1]
        f = np.nonzero(np.nan_to_num(fresh, nan=-np.inf) >= thr)[0]
        if len(f):
            j = B + int(f[0])
        else:
            k = int(np.searchsorted(hits, end))
            if k >= len(hits):
                break
            j = int(hits[k])
        dets.append(j)
        B = first_open(nonsilent, j + 3)      # reset after buffer j + 2; the next run starts at an open buffer
    return dets


def keyword_window(kw_start, kw_end):
    """Frames in which a detection counts as finding the keyword (from its start to 0.5 s after its end)."""
    return common.frame_of_sample_end(max(kw_start, 0)), common.frame_of_sample_end(kw_end) + 50
