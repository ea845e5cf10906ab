#!/usr/bin/python3
"""Joins trained keyword networks into one VOK5 model with several keywords, each with its own level,
and measures it through the module.

  combine.py pack --models out/a/model.json out/b/model.json -o out/multi/multi.vok [--vokpack PATH]
  combine.py eval --model out/multi/multi.vok --caches cache/a cache/b [--vokrun PATH] [--levels 75]

pack: each calibrated network (model.json + weights, with its smoothing) runs on the same mel
vector beside the others; a Concat joins their outputs, so keyword k's score is float 2k+1 of the
model's output and its anchors are its own network's. The networks share nothing, so the model
costs what its networks cost together.

eval: for each keyword's held-out data (its positive stream and its negative stream), vokrun runs
the joined model with every keyword at the level given, and each detection is counted for the
keyword index vokrun reports: keyword k's misses on its own positive stream, and its false alarms
everywhere else (the other keywords' audio included). Writes <model dir>/eval_multi.json.
"""
import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import common
import pack
import scoring

LINE = re.compile(r"^(\d+\.\d+) s: keyword (\d+)")


def prefixed(desc, k, base):
    """pack.description of one network with its tensor and layer names under k<k>_ (the input stays
    "mel") and its weight files as paths relative to nothing (absolute)."""
    d = pack.description(desc)
    ren = lambda n: n if n == "mel" else f"k{k}_{n}"
    tensors = []
    for t in d["tensors"]:
        if t["name"] == "mel":
            continue
        t = dict(t, name=ren(t["name"]))
        if "data" in t:
            t["data"] = os.path.abspath(os.path.join(base, t["data"]))
        tensors.append(t)
    layers = []
    for L in d["layers"]:
        L = dict(L, inputs=[ren(n) for n in L["inputs"]], outputs=[ren(n) for n in L["outputs"]])
        if "name" in L:
            L["name"] = ren(L["name"])
        layers.append(L)
    return tensors, layers, ren(d["output"])


def cmd_pack(args):
    descs = [common.load_json(p) for p in args.models]
    for p, d in zip(args.models, descs):
        if not d.get("score_anchors"):
            raise SystemExit(f"combine: {p} has no score anchors yet (run calibrate.py)")
        if d["keyword_count"] != 1:
            raise SystemExit(f"combine: {p} holds {d['keyword_count']} keywords; join single-keyword networks")
    if not 2 <= len(descs) <= 8:
        raise SystemExit("combine: from 2 to 8 networks")
    tensors = [{"name": "mel", "shape": descs[0]["input"]["shape"]}]
    layers, outs = [], []
    for k, (p, d) in enumerate(zip(args.models, descs)):
        t, L, o = prefixed(d, k, os.path.dirname(os.path.abspath(p)))
        tensors += t
        layers += L
        outs.append(o)
    layers.append({"type": "Concat", "inputs": outs, "outputs": ["scores"], "axis": 1})
    keywords = [d["keyword"] for d in descs]
    desc = {
        "format": "vokpack-1",
        "keyword_count": len(descs),
        # One value for the model: the longest keyword's (where a detection's start is put).
        "keyword_frames": max(d["keyword_frames"] for d in descs),
        "anchors": [d["score_anchors"][0] for d in descs],
        "info": {"keywords": keywords, "version": "1", "front_end": "vok5 mel 40"},
        "tensors": tensors, "input": "mel", "output": "scores", "layers": layers,
    }
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    path = os.path.splitext(args.output)[0] + "_vokpack.json"
    common.save_json(path, desc)
    r = subprocess.run([args.vokpack, path, "-o", args.output])
    if r.returncode != 0:
        raise SystemExit(f"combine: vokpack failed ({r.returncode})")
    params = sum(d["parameters"] for d in descs)
    common.save_json(os.path.splitext(args.output)[0] + ".json",
                     {"keywords": keywords, "parameters": params, "sources": [os.path.abspath(p) for p in args.models],
                      "anchors": desc["anchors"]})
    print(f"packed {args.output} ({os.path.getsize(args.output)} bytes): keywords {keywords}, {params} weights")


def detections(vokrun, model, wav, levels):
    cmd = [vokrun, model, wav] + [a for lv in levels for a in ("--level", lv)]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"vokrun failed on {wav}: {out.stderr.strip()}")
    return [(int(round(float(m.group(1)) * 100)) - 3, int(m.group(2)))
            for m in map(LINE.match, out.stdout.splitlines()) if m]


def cmd_eval(args):
    info = common.load_json(os.path.splitext(args.model)[0] + ".json")
    K = len(info["keywords"])
    if len(args.caches) != K:
        raise SystemExit(f"combine: the model has {K} keywords, {len(args.caches)} caches given")
    res = {"model": args.model, "keywords": info["keywords"], "levels": {}}
    for level in args.levels.split(","):
        lv = [f"{k}={level}" for k in range(K)]
        jobs = []
        for c in args.caches:
            jobs += [os.path.join(c, "stream_pos.wav"), os.path.join(c, "stream_neg.wav")]
        with ThreadPoolExecutor(args.workers) as ex:
            dets = list(ex.map(lambda w: detections(args.vokrun, args.model, w, lv), jobs))
        hits = [0] * K
        found_total = [0] * K
        fa = [0] * K
        hours = 0.0
        cross = [[0] * K for _ in range(K)]      # cross[a][b]: keyword b detected on keyword a's keywords
        for a, c in enumerate(args.caches):
            st = common.load_json(os.path.join(c, "streams.json"))
            hours += (st["pos_seconds"] + st["neg_seconds"]) / 3600
            wins = [scoring.keyword_window(w["kw_start"], w["kw_end"]) for w in st["pos_keywords"]]
            found_total[a] += len(wins)
            got = [False] * len(wins)
            for f, b in dets[2 * a]:
                inside = [i for i, (lo, hi) in enumerate(wins) if lo <= f <= hi]
                if b == a and inside:
                    for i in inside:
                        got[i] = True
                else:
                    fa[b] += 1
                    if inside:
                        cross[a][b] += 1
            hits[a] += sum(got)
            for f, b in dets[2 * a + 1]:
                fa[b] += 1
        r = {"hours": round(hours, 3), "per_keyword": []}
        for k in range(K):
            r["per_keyword"].append({"keyword": info["keywords"][k], "level": int(level),
                                     "keywords_in_its_stream": found_total[k],
                                     "miss_rate": round(1 - hits[k] / max(1, found_total[k]), 4),
                                     "false_alarms": fa[k], "fa_per_hour": round(fa[k] / hours, 3),
                                     "detected_on_other_keywords": sum(cross[a][k] for a in range(K) if a != k)})
            p = r["per_keyword"][-1]
            print(f"keyword {k} '{p['keyword']}' level {level}: miss {100 * p['miss_rate']:.1f} % of "
                  f"{p['keywords_in_its_stream']}, {p['false_alarms']} false alarms in {hours:.2f} h "
                  f"({p['fa_per_hour']:.2f}/h; {p['detected_on_other_keywords']} on the other keywords)", flush=True)
        res["levels"][level] = r
    common.save_json(os.path.join(os.path.dirname(os.path.abspath(args.model)), "eval_multi.json"), res)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("pack")
    p.add_argument("--models", nargs="+", required=True)
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--vokpack", default=os.path.join(common.HERE, "..", "build", "tools", "vokpack", "vokpack"))
    e = sub.add_parser("eval")
    e.add_argument("--model", required=True)
    e.add_argument("--caches", nargs="+", required=True)
    e.add_argument("--vokrun", default=os.path.join(common.HERE, "..", "build", "tools", "vokrun", "vokrun"))
    e.add_argument("--levels", default="75")
    e.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    return cmd_pack(args) if args.cmd == "pack" else cmd_eval(args)


if __name__ == "__main__":
    sys.exit(main())
