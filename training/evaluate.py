#!/usr/bin/python3
"""Evaluates the keyword model on the held-out split across sensitivity levels.

  evaluate.py [--backend numpy|vokrun] [--levels 0:100:1]

numpy:  the training framework's view: the exported network (out/model.json) scores the cached
        front-end features and the host loop is replayed (threshold crossing = detection, then reset).
vokrun: the module itself: tools/vokrun runs the packed model (--packed) over the held-out WAV files
        at each level and its detections are judged by the same rules.

Reports miss rate (held-out positive clips and the positive stream) and false alarms per hour (long
negative stream and held-out negative clips) per level; writes out/eval_<backend>.json,
out/det_curve_<backend>.png and out/score_example.png.
"""
import argparse
import os

# Scoring makes many small products: more BLAS threads than this spin and slow everything down.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "4")

import re
import subprocess
import sys
import time

import numpy as np

import common
import evalcore
import scoring

try:
    from tqdm import tqdm
except ImportError:  # progress display only
    def tqdm(it, **kw):
        return it


class NumpyBackend:
    name = "numpy"

    def __init__(self, model):
        self.ho = evalcore.HeldOut(scoring.NumpyNet(model), progress=tqdm)

    def run(self, level, thr):
        ho = self.ho
        return ho.clip_detections(thr), ho.neg_stream_detections(thr), ho.pos_stream_detections(thr)


class VokrunBackend:
    """Runs tools/vokrun over WAV files of the held-out audio; detection frames from its output lines."""
    name = "vokrun"
    LINE = re.compile(r"^(\d+\.\d+) s: keyword")

    def __init__(self, vokrun, packed):
        if not (vokrun and os.path.exists(vokrun)):
            raise SystemExit(f"evaluate: vokrun not found at {vokrun!r} (build tools/vokrun, pass --vokrun)")
        if not (packed and os.path.exists(packed)):
            raise SystemExit(f"evaluate: packed model not found at {packed!r} (pack out/model.json, pass --packed)")
        self.vokrun, self.packed = vokrun, packed
        self.clips = common.load_json(os.path.join(common.CACHE, "test_clips.json"))
        self.clip_wavs = self._write_clip_wavs()
        self.seconds_audio = self.seconds_module = 0.0

    def _write_clip_wavs(self):
        import gen_data
        d = os.path.join(common.CACHE, "test_wav")
        os.makedirs(d, exist_ok=True)
        audio = np.load(os.path.join(common.CACHE, "test_audio.npy"), mmap_mode="r")
        paths = []
        for i, cl in enumerate(self.clips):
            p = os.path.join(d, f"clip{i:05d}.wav")
            if not os.path.exists(p):
                gen_data.write_wav(p, audio[cl["offset"]: cl["offset"] + cl["length"]])
            paths.append(p)
        return paths

    def detections(self, wav, level):
        out = subprocess.run([self.vokrun, self.packed, wav, "--level", str(level)], capture_output=True,
                             text=True)
        if out.returncode != 0:
            raise SystemExit(f"evaluate: vokrun failed on {wav}: {out.stderr.strip()}")
        dets = []
        for line in out.stdout.splitlines():
            m = self.LINE.match(line)
            if m:
                # Reported at the end of the 10 ms buffer b that completed frame b - 2.
                dets.append(int(round(float(m.group(1)) * 100)) - 3)
            m2 = re.search(r"([\d.]+) s of audio, .* \(([\d.]+) s processing\)", line)
            if m2:
                self.seconds_audio += float(m2.group(1))
                self.seconds_module += float(m2.group(2))
        return dets

    def run(self, level, thr, workers=8):
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(workers) as ex:
            # The long streams first, so they overlap with the clips.
            neg_f = ex.submit(self.detections, os.path.join(common.CACHE, "stream_neg.wav"), level)
            pos_f = ex.submit(self.detections, os.path.join(common.CACHE, "stream_pos.wav"), level)
            clip_dets = list(tqdm(ex.map(lambda p: self.detections(p, level), self.clip_wavs),
                                  total=len(self.clip_wavs), desc=f"vokrun level {level}", leave=False))
            return clip_dets, neg_f.result(), pos_f.result()


def is_confusable(texts_):
    """Does a negative item contain one of the sound-alike words?"""
    import texts as T
    words = set(T.CLOSE_WORDS)
    for t in texts_ or []:
        low = " " + t.lower().strip(".,!?") + " "
        if "[[" in low or any(f" {w} " in low.replace(".", " ").replace(",", " ") for w in words):
            return True
    return False


class OrdinarySplit:
    """False alarms per hour on negative audio without sound-alike words (most everyday speech)."""

    def __init__(self, clips, streams):
        self.clip_ord = [cl["kind"] == "neg" and not is_confusable(cl["texts"]) for cl in clips]
        index = streams.get("neg_clips") or []
        self.starts = np.array([c["offset"] for c in index])
        self.stream_ord = [not is_confusable(c["texts"]) for c in index]
        secs = sum(cl["length"] for cl, o in zip(clips, self.clip_ord) if o)
        secs += sum(c["length"] for c, o in zip(index, self.stream_ord) if o)
        self.hours = secs / 16000 / 3600

    def fa_per_hour(self, clip_dets, neg_dets):
        n = sum(len(d) for d, o in zip(clip_dets, self.clip_ord) if o)
        for j in neg_dets:
            k = int(np.searchsorted(self.starts, common.frame_end_sample(j), side="right")) - 1
            n += bool(self.stream_ord[k]) if 0 <= k < len(self.stream_ord) else 0
        return n / self.hours if self.hours else float("nan")


def false_alarm_texts(clips, clip_dets, streams, neg_dets):
    """What was said where the detector fired on negative audio."""
    out = []
    for cl, d in zip(clips, clip_dets):
        if cl["kind"] == "neg" and d:
            out.append({"where": "negative clip", "texts": cl["texts"], "voice": cl["voice"], "noise": cl["noise"]})
    index = streams.get("neg_clips") or []
    starts = np.array([c["offset"] for c in index])
    for j in neg_dets:
        if len(starts):
            c = index[int(np.searchsorted(starts, common.frame_end_sample(j), side="right")) - 1]
            out.append({"where": "negative stream", "frame": j, "texts": c["texts"], "voice": c["voice"],
                        "noise": c["noise"]})
    return out


def parse_levels(s):
    if ":" in s:
        a, b, c = (int(v) for v in s.split(":"))
        return list(range(a, b, c))
    return [int(v) for v in s.split(",")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", default="numpy", choices=["numpy", "vokrun"])
    ap.add_argument("--model", default=os.path.join(common.OUT, "model.json"))
    ap.add_argument("--levels", default="0:100:1")
    ap.add_argument("--vokrun", default=os.path.join(common.HERE, "..", "build", "tools", "vokrun", "vokrun"))
    ap.add_argument("--packed", default=common.MODEL_FILE)
    args = ap.parse_args()
    t0 = time.time()
    desc = common.load_json(args.model)
    anchors = desc["score_anchors"][0]
    be = NumpyBackend(args.model) if args.backend == "numpy" else VokrunBackend(args.vokrun, args.packed)
    clips = common.load_json(os.path.join(common.CACHE, "test_clips.json"))
    streams = common.load_json(os.path.join(common.CACHE, "streams.json"))
    neg_hours = streams["neg_seconds"] / 3600
    neg_clip_hours = sum(cl["length"] for cl in clips if cl["kind"] == "neg") / 16000 / 3600
    ordinary = OrdinarySplit(clips, streams)
    # With the module as backend, the framework's own detections are computed beside it for comparison.
    ref = NumpyBackend(args.model) if args.backend == "vokrun" else None
    agreement = []
    rows = []
    for level in tqdm(parse_levels(args.levels), desc="levels"):
        thr = evalcore.level_to_score(level, anchors)
        clip_dets, neg, pos = be.run(level, thr)
        if ref is not None:
            rc, rn, rp = ref.run(level, thr)
            same = sum(a == b for a, b in zip(clip_dets, rc))
            agreement.append({"level": level, "clips_identical": same, "clips": len(rc),
                              "neg_stream_identical": neg == rn, "pos_stream_identical": pos == rp,
                              "module_detections": sum(map(len, clip_dets)) + len(neg) + len(pos),
                              "framework_detections": sum(map(len, rc)) + len(rn) + len(rp)})
            print(f"level {level}: module and framework agree on {same}/{len(rc)} clips, "
                  f"negative stream {neg == rn}, positive stream {pos == rp}")
        cm = evalcore.clip_metrics(clips, clip_dets)
        sm = evalcore.stream_metrics(streams["pos_keywords"], pos)
        fa = len(neg) + cm["fa_neg_clips"]
        rows.append({"level": level, "threshold": thr, "miss_rate": cm["miss_rate"], "misses": cm["misses"],
                     "fa_per_hour": fa / (neg_hours + neg_clip_hours),
                     "fa_per_hour_stream": len(neg) / neg_hours, "fa_neg_clips": cm["fa_neg_clips"],
                     "fa_per_hour_ordinary_speech": ordinary.fa_per_hour(clip_dets, neg),
                     "fa_in_positive_clips": cm["fa_pos_clips"],
                     "pos_stream_miss_rate": sm["miss_rate"], "pos_stream_false_alarms": sm["false_alarms"],
                     "clip_detections": clip_dets if args.backend == "vokrun" or level == 75 else None,
                     "neg_stream_detections": neg if level == 75 else None})
    summary = {"backend": be.name, "anchors": anchors, "negative_hours": neg_hours + neg_clip_hours,
               "ordinary_speech_hours": ordinary.hours,
               "positives": rows[0]["misses"] / rows[0]["miss_rate"] if rows[0]["miss_rate"] else None,
               "levels": [{k: v for k, v in r.items() if k not in ("clip_detections", "neg_stream_detections")}
                          for r in rows]}
    if isinstance(be, VokrunBackend) and be.seconds_audio:
        summary["real_time_factor"] = be.seconds_module / be.seconds_audio
        summary["agreement_with_framework"] = agreement
    d75 = next((r for r in rows if r["level"] == 75), None)
    if d75:
        summary["default_level"] = {k: v for k, v in d75.items()
                                    if k not in ("clip_detections", "neg_stream_detections")}
        summary["default_level"]["false_alarm_texts"] = false_alarm_texts(
            clips, d75["clip_detections"], streams, d75.get("neg_stream_detections") or [])
        print(f"level 75: miss {d75['miss_rate']:.4f} ({d75['misses']} of held-out positives), "
              f"FA/h {d75['fa_per_hour']:.2f} (stream {d75['fa_per_hour_stream']:.2f}, "
              f"ordinary speech {d75['fa_per_hour_ordinary_speech']:.2f}), "
              f"positive stream miss {d75['pos_stream_miss_rate']:.4f} with {d75['pos_stream_false_alarms']} FA")
    common.save_json(os.path.join(common.OUT, f"eval_{be.name}.json"), summary)
    if isinstance(be, VokrunBackend):
        common.save_json(os.path.join(common.OUT, "eval_vokrun_detections.json"),
                         {str(r["level"]): r["clip_detections"] for r in rows})
    plot(rows, be, anchors, desc)
    print(f"evaluation ({be.name}) took {time.time() - t0:.0f}s")


def plot(rows, be, anchors, desc):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fa = np.array([r["fa_per_hour"] for r in rows])
    miss = np.array([r["miss_rate"] for r in rows])
    fig, ax = plt.subplots(figsize=(7, 5))
    ax.plot(np.maximum(fa, 0.05), 100 * miss, ".-", label="all held-out negatives (with sound-alikes)")
    fo = np.array([r["fa_per_hour_ordinary_speech"] for r in rows])
    ax.plot(np.maximum(fo, 0.05), 100 * miss, ".--", alpha=0.6, label="negatives without sound-alike words")
    ax.legend(fontsize=8)
    for r in rows:
        if r["level"] in (0, 24, 49, 74, 75, 90, 99):
            ax.annotate(str(r["level"]), (max(r["fa_per_hour"], 0.05), 100 * r["miss_rate"]), fontsize=8,
                        xytext=(4, 4), textcoords="offset points")
    ax.set_xscale("log")
    ax.set_xlabel("false alarms per hour (held-out negative audio; 0 drawn at 0.05)")
    ax.set_ylabel("miss rate, % (held-out positive clips)")
    ax.set_title(f"'{common.KEYWORD}' detector across levels ({be.name}); labels: level")
    ax.axvline(1.0, color="grey", lw=0.5)
    ax.axhline(10.0, color="grey", lw=0.5)
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(common.OUT, f"det_curve_{be.name}.png"), dpi=100)
    plt.close(fig)
    if isinstance(be, NumpyBackend):
        plot_example(be.ho, anchors)


def plot_example(ho, anchors):
    """Score over time for a stretch of the positive stream, with the level-75 detections marked."""
    import matplotlib.pyplot as plt
    thr = evalcore.level_to_score(75, anchors)
    dets = ho.pos_stream_detections(thr)
    # The first keyword (from the fourth on) found at the default level.
    kw = ho.pos_keywords[3]
    for k in ho.pos_keywords[3:]:
        lo_k, hi_k = scoring.keyword_window(k["kw_start"], k["kw_end"])
        if any(lo_k <= j <= hi_k for j in dets):
            kw = k
            break
    lo = max(0, common.frame_of_sample_end(kw["kw_start"]) - 150)
    hi = lo + 600
    s = ho.pos_stream_scores[lo:hi]
    t = np.arange(lo, hi) / 100.0
    audio = np.load(os.path.join(common.CACHE, "stream_pos.npy"), mmap_mode="r")
    x = np.asarray(audio[lo * 160: hi * 160 + 320]).astype(np.float32)
    fig, (a0, a1) = plt.subplots(2, 1, figsize=(10, 5), sharex=True)
    a0.plot(lo / 100.0 + np.arange(len(x)) / 16000.0, x, lw=0.3)
    a0.set_ylabel("samples")
    for k in ho.pos_keywords:
        if lo * 160 <= k["kw_end"] <= hi * 160:
            a0.axvspan(k["kw_start"] / 16000, k["kw_end"] / 16000, color="orange", alpha=0.2)
    a1.plot(t, np.maximum(s, -20), lw=0.8, label="keyword score (log p)")
    a1.axhline(thr, color="r", lw=0.8, ls="--", label=f"level 75 threshold {thr:.3f}")
    for j in dets:
        if lo <= j < hi:
            a1.axvline(j / 100.0, color="g", lw=1.2)
            a1.annotate("detection", (j / 100.0, thr), color="g", fontsize=8)
    a1.set_ylim(-20.5, 0.5)
    a1.set_xlabel("time in the positive stream, s (frame end)")
    a1.set_ylabel("score")
    a1.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(common.OUT, "score_example.png"), dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
