#!/usr/bin/python3
"""False alarms per hour on negative audio that calibration never saw, counted through the module.

  fresh_negatives.py [--seed 4242] [--hours 2] [--model out/<keyword>.vok] [--vokrun PATH] [--level 75]

The anchors are calibrated on the held-out negative audio, so on that audio level 75 gives about one
false alarm per hour by construction. This synthesizes a new negative stream of the held-out kind
(held-out voices and settings, the same mix of ordinary sentences and sound-alikes) from another
seed, runs it through vokrun as a host would (reset after each detection) and reports what fires.
Audio goes to <cache>/fresh_<seed>/ (its own utterance cache), the report to out/fresh_negatives.json.
"""
import argparse
import multiprocessing as mp
import os
import random
import re
import subprocess
import sys
import time

import numpy as np

import common
import gen_data


def make_stream(voices, seed, hours, workers, where):
    """Writes where/stream.wav and returns the clip index (offset, length, texts, voice, noise) and
    the stream's length in seconds."""
    planner = gen_data.Planner(voices, "test", random.Random(seed))
    clips = [planner.negative_clip() for _ in range(int(hours * 3600 / 3.1))]   # ~3.1 s a clip
    with mp.Pool(workers) as pool:
        list(pool.imap_unordered(gen_data.run_job, list(planner.jobs.values()), chunksize=8))
    mixer = gen_data.Mixer(list(planner.jobs.keys()), seed)
    audio, index = gen_data.negative_stream(clips, planner, workers, mixer, seed, 300000)
    gen_data.write_wav(os.path.join(where, "stream.wav"), audio)
    return index, len(audio) / common.SAMPLE_RATE


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=4242)
    ap.add_argument("--hours", type=float, default=2.0)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--model", default=common.MODEL_FILE)
    ap.add_argument("--vokrun", default=os.path.join(common.HERE, "..", "build", "tools", "vokrun", "vokrun"))
    ap.add_argument("--level", type=int, default=75)
    args = ap.parse_args()
    t0 = time.time()
    where = os.path.join(common.CACHE, f"fresh_{args.seed}")
    os.makedirs(where, exist_ok=True)
    voices = common.load_json(os.path.join(common.CACHE, "voices.json"))
    # The utterances of this stream are cached apart from the training and held-out ones.
    common.CACHE = where
    index, seconds = make_stream(voices, args.seed, args.hours, args.workers, where)
    r = subprocess.run([args.vokrun, args.model, os.path.join(where, "stream.wav"), "--level", str(args.level)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"fresh_negatives: vokrun failed ({r.returncode}): {r.stderr.strip()}")
    alarms = []
    starts = np.array([c["offset"] for c in index])
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([0-9.]+) s: keyword", line)
        if m:
            t = float(m.group(1))
            c = index[int(np.searchsorted(starts, t * common.SAMPLE_RATE, side="right")) - 1]
            alarms.append({"time_s": t, "texts": c["texts"], "voice": c["voice"], "noise": c["noise"]})
    hours = seconds / 3600
    report = {"seed": args.seed, "hours": round(hours, 3), "level": args.level, "model": args.model,
              "false_alarms": len(alarms), "fa_per_hour": round(len(alarms) / hours, 3), "alarms": alarms,
              "seconds": round(time.time() - t0, 1)}
    common.save_json(os.path.join(common.OUT, "fresh_negatives.json"), report)
    print(f"fresh negative audio ({hours:.2f} h, seed {args.seed}), level {args.level}: {len(alarms)} false alarms, "
          f"{len(alarms) / hours:.2f} per hour")
    for a in alarms:
        print(f"  {a['time_s']:.2f} s: {' | '.join(a['texts'])} ({a['voice']}, {a['noise']})")


if __name__ == "__main__":
    sys.exit(main())
