#!/usr/bin/python3
"""Data for the VOK4 unit model: espeak-ng speech (library interface, so every phoneme comes with
its sample position), mixed with noise, with per-frame unit labels from the phoneme events.

Units of the keyword: 0 = k @, 1 = m p, 2 = j u:, 3 = t and the final vowel; every other frame
(other speech, noise, silence) is the filler unit 4. The recorded phoneme segments of each
keyword give the duration statistics of the decoder.

Outputs under the cache directory: <split>.npz (int16 audio back to back, clip offsets, frame
labels at 10 ms, keyword sample span) and <split>_meta.json (text, voice, noise, unit spans).
"""
import argparse
import json
import multiprocessing as mp
import os
import random
import sys

import numpy as np
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import texts  # noqa: E402
import gen_data  # noqa: E402  (voice lists, speeds, pitches, noise colours)

KW_UNITS = [["k"], ["@"], ["m"], ["p"], ["j"], ["u:"]]  # first six phonemes, then t and the vowel
UNIT_OF_PHONEME = [0, 0, 1, 1, 2, 2]
NUM_UNITS = 4
FILLER = NUM_UNITS
VARIANTS = ["", "+m1", "+m3", "+m5", "+m7", "+f1", "+f2", "+f3", "+f4", "+klatt", "+klatt2", "+john",
            "+max", "+paul", "+linda", "+Andy", "+Gene", "+Mike"]
HELDOUT_VARIANTS = {"+m5", "+f4", "+klatt2", "+Gene"}


def synth_job(job):
    import espeak_align
    w, rate, ev = espeak_align.synth(job["text"], job["voice"], job["speed"], job["pitch"])
    x = resample_poly(w.astype(np.float64), 160, 441) if rate == 22050 else \
        resample_poly(w.astype(np.float64), 16000, rate)
    scale = 16000.0 / rate
    kw = None
    if job["kw_pos"] >= 0:
        pos, n = job["kw_pos"], len("computer")
        ph = [(s, p) for (k, s, p, tp) in [e for e in ev if e[0] == "ph"] if pos <= tp < pos + n]
        allph = [e[1] for e in ev if e[0] == "ph"] + [len(w)]
        names = [p for _, p in ph]
        if len(ph) >= 7 and names[:6] == ["k", "@", "m", "p", "j", "u:"]:
            starts = [s for s, _ in ph]
            last = starts[-1]
            end = min([a for a in allph if a > last] + [len(w)])
            # unit spans in 16 kHz samples: [start, end) of each of the four units
            bounds = [starts[0], starts[2], starts[4], starts[6], end]
            kw = [[int(round(bounds[u] * scale)), int(round(bounds[u + 1] * scale))] for u in range(NUM_UNITS)]
    return np.clip(np.round(x), -32768, 32767).astype(np.int16), kw


def make_jobs(split, n_pos, n_neg, rng):
    langs = [l for l in gen_data.LANGS if (l in gen_data.HELDOUT_LANGS) == (split == "test")]
    variants = [v for v in VARIANTS if (v in HELDOUT_VARIANTS) == (split == "test")]
    speeds = gen_data.TEST_SPEEDS if split == "test" else gen_data.TRAIN_SPEEDS
    pitches = gen_data.TEST_PITCHES if split == "test" else gen_data.TRAIN_PITCHES
    jobs = []
    for i in range(n_pos + n_neg):
        voice = rng.choice(langs) + rng.choice(variants)
        if i < n_pos:
            r = rng.random()
            if r < 0.3:
                pre, post = "", ""
            elif r < 0.7:
                pre, post = rng.choice(texts.JOINT_PREFIXES) + " ", ""
            else:
                pre, post = (rng.choice(texts.JOINT_PREFIXES) + " ") if rng.random() < 0.5 else "", \
                    ", " + rng.choice(texts.SUFFIXES)
            text = pre + "computer" + post
            kw_pos = len(pre) + 1
        else:
            text = texts.close_phrase(rng) if rng.random() < 0.4 else texts.random_sentence(rng)
            kw_pos = -1
        jobs.append({"text": text, "voice": voice, "speed": rng.choice(speeds), "pitch": rng.choice(pitches),
                     "kw_pos": kw_pos})
    return jobs


def mix(speech, rng):
    lead = int(rng.uniform(0.2, 0.7) * 16000)
    tail = int(rng.uniform(0.3, 0.6) * 16000)
    n = lead + len(speech) + tail
    y = np.zeros(n)
    gain = 10 ** (rng.uniform(-12, 0) / 20)
    y[lead:lead + len(speech)] = speech * gain
    kind = rng.choices(["clean", "white", "pink", "brown"], weights=[0.2, 0.25, 0.3, 0.25])[0]
    if kind != "clean":
        snr = rng.choice([30, 20, 15, 10, 5])
        noise = gen_data.colored_noise(np.random.default_rng(rng.randrange(1 << 30)), n, kind)
        sp = speech * gain
        act = sp[np.abs(sp) > 0.05 * np.max(np.abs(sp))] if len(sp) else sp
        s_rms = float(np.sqrt(np.mean(act ** 2))) if len(act) else 1.0
        noise *= s_rms / (float(np.sqrt(np.mean(noise ** 2))) + 1e-9) / 10 ** (snr / 20)
        y += noise
    else:
        snr = None
    return np.clip(np.round(y), -32768, 32767).astype(np.int16), lead, str(kind), snr


def labels_of(n_samples, lead, kw):
    """Unit label per 10 ms feature frame: frame j covers samples [160 j, 160 j + 480); it takes the
    unit whose span holds the frame's centre (160 j + 240)."""
    nf = max(0, (n_samples - 480) // 160 + 1)
    lab = np.full(nf, FILLER, np.int8)
    if kw:
        c = np.arange(nf) * 160 + 240
        for u, (s, e) in enumerate(kw):
            lab[(c >= s + lead) & (c < e + lead)] = u
    return lab


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--train", type=int, nargs=2, default=[3000, 3000], metavar=("POS", "NEG"))
    ap.add_argument("--test", type=int, nargs=2, default=[500, 1500], metavar=("POS", "NEG"))
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    sys.path.insert(0, HERE)
    for split, (npos, nneg), off in (("train", a.train, 0), ("test", a.test, 1)):
        path = os.path.join(a.out, split + ".npz")
        if os.path.exists(path):
            print(f"{split}: cached")
            continue
        rng = random.Random(a.seed * 10 + off)
        jobs = make_jobs(split, npos, nneg, rng)
        with mp.get_context("fork").Pool(a.workers, maxtasksperchild=1) as pool:
            res = pool.map(synth_job, jobs, chunksize=1)
        audio, offs, labs, metas = [], [0], [], []
        for job, (speech, kw) in zip(jobs, res):
            if job["kw_pos"] >= 0 and kw is None:
                continue  # keyword phonemes not as expected: dropped
            y, lead, kind, snr = mix(speech.astype(np.float64), rng)
            audio.append(y)
            offs.append(offs[-1] + len(y))
            labs.append(labels_of(len(y), lead, kw))
            metas.append({**job, "noise": kind, "snr": snr, "lead": lead,
                          "units": [[s + lead, e + lead] for s, e in kw] if kw else None})
        np.savez(path, audio=np.concatenate(audio), offsets=np.array(offs, np.int64),
                 labels=np.concatenate(labs), label_offsets=np.cumsum([0] + [len(l) for l in labs]))
        with open(os.path.join(a.out, split + "_meta.json"), "w") as f:
            json.dump(metas, f)
        npos_kept = sum(1 for m in metas if m["units"])
        print(f"{split}: {len(metas)} clips ({npos_kept} with the keyword), {offs[-1] / 16000 / 3600:.2f} h")


if __name__ == "__main__":
    main()
