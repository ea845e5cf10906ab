#!/usr/bin/python3
"""Copies the packed VOK4 model to data/computer4/computer4.bin with a held-out sample
(data/computer4/sample.wav): the first held-out positive clip in which vokrun, at the model's
level 75, detects the keyword within the keyword's span plus 0.5 s. Nothing is shipped when no
clip qualifies."""
import argparse
import json
import os
import shutil
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vok4_train import load_split, _vokrun  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--vokrun", required=True)
    ap.add_argument("--dest", required=True)
    a = ap.parse_args()
    model = os.path.join(a.out, "computer4.bin")
    clips, meta = load_split(a.cache, "test")
    for x, m in zip(clips, meta):
        if not m["units"] or m["noise"] == "clean" or len(x) > 4 * 16000:
            continue
        dets = _vokrun((a.vokrun, model, x, 75))
        s, e = m["units"][0][0] / 16000, m["units"][-1][1] / 16000
        if len(dets) == 1 and s <= dets[0] <= e + 0.5:
            os.makedirs(a.dest, exist_ok=True)
            shutil.copy(model, os.path.join(a.dest, "computer4.bin"))
            with wave.open(os.path.join(a.dest, "sample.wav"), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(16000)
                w.writeframes(np.asarray(x, "<i2").tobytes())
            print(f"shipped: '{m['text']}' ({m['voice']}, {m['noise']} {m['snr']} dB), detected at {dets[0]:.2f} s")
            return
    print("no held-out clip with exactly one detection on the keyword: nothing shipped")


if __name__ == "__main__":
    main()
