#!/usr/bin/python3
"""Paths and constants shared by the training scripts."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
# The keyword phrase (train.sh --keyword); another keyword than "computer" gets its own cache/<name>/
# and out/<name>/ and its model is out/<name>/<name>.vok.
KEYWORD = " ".join(os.environ.get("VOK_KEYWORD", "computer").lower().split())
KEYWORD_NAME = "".join(c if c.isalnum() else "_" for c in KEYWORD)
_sub = () if KEYWORD == "computer" else (KEYWORD_NAME,)
CACHE = os.environ.get("VOK_TRAIN_CACHE", os.path.join(HERE, "cache", *_sub))
OUT = os.environ.get("VOK_TRAIN_OUT", os.path.join(HERE, "out", *_sub))
MODEL_FILE = os.path.join(OUT, KEYWORD_NAME + ".vok")

SAMPLE_RATE = 16000
FRAME_SAMPLES = 480     # front end window
HOP_SAMPLES = 160       # one feature vector per 10 ms
MEL_BANDS = 40

# Network geometry (see train.py); the detector needs it to know when the first score appears.
CONTEXT_FRAMES = 80     # 0.8 s: the whole keyword (median 0.61 s, 95 % under 0.87 s)
CLIP_MIN = 1e-6

# Frame j of a clip covers samples [160 j, 160 j + 480); its last sample is 160 j + 479.
def frame_of_sample_end(sample):
    """Index of the first frame whose window reaches `sample` (the frame that has heard it)."""
    j = -((FRAME_SAMPLES - sample) // HOP_SAMPLES)   # ceil((sample - 480) / 160)
    return max(0, int(j))


def frame_end_sample(j):
    return j * HOP_SAMPLES + FRAME_SAMPLES


def load_json(path):
    with open(path) as f:
        return json.load(f)


def save_json(path, obj):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f, indent=1)
    os.replace(tmp, path)


def ensure_dirs():
    os.makedirs(CACHE, exist_ok=True)
    os.makedirs(OUT, exist_ok=True)
