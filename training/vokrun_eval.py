#!/usr/bin/python3
"""Measures a packed model through the module (tools/vokrun) at several levels, on the held-out
clips and negative stream of the training synthesizers and on the festival clips.

  vokrun_eval.py --model data/computer/computer.bin --vokrun build/tools/vokrun/vokrun --levels 50,75,90

For each level: false alarms per hour (held-out negative clips and the negative stream, as the host
sees them: detection, reset), misses on the held-out positive clips and the festival positive clips,
broken down like cand.py's measurement. Writes out/vokrun_<name>.json.
"""
import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import cand
import common
import gen_data

LINE = re.compile(r"^(\d+\.\d+) s: keyword")


def wavs(name):
    clips = common.load_json(os.path.join(common.CACHE, f"{name}_clips.json"))
    audio = np.load(os.path.join(common.CACHE, f"{name}_audio.npy"), mmap_mode="r")
    d = os.path.join(common.CACHE, f"{name}_wav")
    os.makedirs(d, exist_ok=True)
    paths = []
    for i, cl in enumerate(clips):
        p = os.path.join(d, f"clip{i:05d}.wav")
        if not os.path.exists(p):
            gen_data.write_wav(p, audio[cl["offset"]: cl["offset"] + cl["length"]])
        paths.append(p)
    return clips, paths


def run(vokrun, model, wav, level):
    out = subprocess.run([vokrun, model, wav, "--level", str(level)], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"vokrun failed on {wav}: {out.stderr.strip()}")
    return [int(round(float(m.group(1)) * 100)) - 3 for m in map(LINE.match, out.stdout.splitlines()) if m]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--vokrun", required=True)
    ap.add_argument("--levels", default="50,75,90")
    ap.add_argument("--workers", type=int, default=6)
    ap.add_argument("--name", default=None)
    args = ap.parse_args()
    name = args.name or os.path.splitext(os.path.basename(args.model))[0]
    test_clips, test_wavs = wavs("test")
    fest = os.path.exists(os.path.join(common.CACHE, "fest_clips.json"))
    fest_clips, fest_wavs = wavs("fest") if fest else ([], [])
    stream = os.path.join(common.CACHE, "stream_neg.wav")
    streams = common.load_json(os.path.join(common.CACHE, "streams.json"))
    neg_h = streams["neg_seconds"] / 3600 + sum(c["length"] for c in test_clips if c["kind"] == "neg") / 16000 / 3600
    res = {"model": args.model, "negative_hours": round(neg_h, 3), "levels": {}}
    for level in [int(x) for x in args.levels.split(",")]:
        with ThreadPoolExecutor(args.workers) as ex:
            sf = ex.submit(run, args.vokrun, args.model, stream, level)
            td = list(ex.map(lambda p: run(args.vokrun, args.model, p, level), test_wavs))
            fd = list(ex.map(lambda p: run(args.vokrun, args.model, p, level), fest_wavs))
            sd = sf.result()
        fa = (len(sd) + sum(len(d) for d, c in zip(td, test_clips) if c["kind"] == "neg")) / neg_h
        pc = [c for c in test_clips if c["kind"] == "pos"]
        hit = [cand.found(c, d) for c, d in zip(test_clips, td) if c["kind"] == "pos"]
        r = {"fa_per_hour": round(fa, 3), "miss": round(1 - np.mean(hit), 4),
             "by_engine": cand.breakdown(pc, hit, lambda c: c.get("engine")),
             "by_voice": cand.breakdown(pc, hit, lambda c: c.get("voice")),
             "by_position": cand.breakdown(pc, hit, cand.position_of),
             "by_noise_snr": cand.breakdown(pc, hit, cand.snr_of),
             "by_reverb": cand.breakdown(pc, hit, lambda c: "reverb" if c.get("reverb") else "dry"),
             "by_channel": cand.breakdown(pc, hit, lambda c: c.get("channel"))}
        if fest:
            fc = [c for c in fest_clips if c["kind"] == "pos"]
            fh = [cand.found(c, d) for c, d in zip(fest_clips, fd) if c["kind"] == "pos"]
            r["festival_miss"] = round(1 - np.mean(fh), 4)
            r["festival_by_voice"] = cand.breakdown(fc, fh, lambda c: c.get("voice"))
            r["festival_by_position"] = cand.breakdown(fc, fh, cand.position_of)
        res["levels"][str(level)] = r
        print(f"{name} level {level}: {fa:.2f} FA/h on {neg_h:.2f} h, miss {100 * r['miss']:.1f} %"
              + (f", festival miss {100 * r['festival_miss']:.1f} %" if fest else ""), flush=True)
    common.save_json(os.path.join(common.OUT, f"vokrun_{name}.json"), res)


if __name__ == "__main__":
    sys.exit(main())
