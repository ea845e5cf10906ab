#!/usr/bin/python3
"""Turns the generated audio into mel features with the module's front end (vokfeat).

Each clip is run through a fresh front end, as after a reset. The streams are cut into pieces that
start on a 160-sample boundary and overlap by 320 samples, so their frames are exactly those of one
continuous run. Writes cache/feat_<name>.npy (float32 (frames, 40)) and cache/feat_<name>.json.
"""
import argparse
import multiprocessing as mp
import os
import sys
import time

import numpy as np

import common
import vokfeat

BACKEND = "auto"
AUDIO = None


def init_worker(backend, audio_path):
    global BACKEND, AUDIO
    BACKEND = backend
    AUDIO = np.load(audio_path, mmap_mode="r")


def clip_features(span):
    off, length = span
    return vokfeat.features(np.asarray(AUDIO[off: off + length]), BACKEND)


def run(name, spans, audio_path, backend, workers):
    with mp.Pool(workers, initializer=init_worker, initargs=(backend, audio_path)) as pool:
        feats = pool.map(clip_features, spans, chunksize=32)
    return feats


def stream_spans(n_samples, frames_per_piece=20000):
    total = (n_samples - common.FRAME_SAMPLES) // common.HOP_SAMPLES + 1
    spans = []
    for f0 in range(0, total, frames_per_piece):
        nf = min(frames_per_piece, total - f0)
        spans.append((f0 * common.HOP_SAMPLES, (nf - 1) * common.HOP_SAMPLES + common.FRAME_SAMPLES))
    return spans


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", default="auto", choices=["auto", "lib", "ref"])
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--only", nargs="*", default=None)
    args = ap.parse_args()
    backend_name = vokfeat.backend_name(args.backend)
    print(f"front end: {backend_name}", flush=True)
    for name in ["train", "test", "stream_neg", "stream_pos", "fest"]:
        if args.only and name not in args.only:
            continue
        t0 = time.time()
        if name.startswith("stream"):
            audio_path = os.path.join(common.CACHE, f"{name}.npy")
            n = len(np.load(audio_path, mmap_mode="r"))
            spans = stream_spans(n)
        else:
            audio_path = os.path.join(common.CACHE, f"{name}_audio.npy")
            if not os.path.exists(audio_path):
                continue
            clips = common.load_json(os.path.join(common.CACHE, f"{name}_clips.json"))
            spans = [(c["offset"], c["length"]) for c in clips]
        feats = run(name, spans, audio_path, args.backend, args.workers)
        counts = [len(f) for f in feats]
        allf = np.concatenate(feats).astype(np.float32)
        np.save(os.path.join(common.CACHE, f"feat_{name}.npy"), allf)
        offs = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(int).tolist()
        meta = {"backend": backend_name, "frames": int(len(allf)),
                "clip_frame_offsets": offs if not name.startswith("stream") else [0],
                "clip_frames": counts if not name.startswith("stream") else [int(len(allf))],
                "seconds": round(time.time() - t0, 1)}
        common.save_json(os.path.join(common.CACHE, f"feat_{name}.json"), meta)
        print(f"{name}: {len(allf)} frames ({len(allf) / 360000:.2f} h) in {meta['seconds']}s", flush=True)


if __name__ == "__main__":
    sys.exit(main())
