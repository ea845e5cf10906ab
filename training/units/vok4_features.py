#!/usr/bin/python3
"""What a VOK4 model's front end computes from a clip, as the module computes it: the engine's
level normalisation (the loudest sample of the first non-zero 10 ms buffer after init or reset
maps to 8192, later samples scaled by the same factor and saturated to 16 bits), then the
Feature layer in mode 1 (log mel power of the unscaled samples, its leading-silence gate with
threshold 0). `check` compares the numpy model with the library's own `mfcc_process`.
"""
import ctypes
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import vokfeat  # noqa: E402  (window and filterbank shared with the newest engine's front end)

BUF = 160
_FB = vokfeat._FB[:, :256].T.astype(np.float32).copy()   # (256, 40)
_WIN = vokfeat._WINDOW


def normalise(x, buf=BUF):
    """The engine's level normalisation of a stream fed in `buf`-sample buffers."""
    x = np.asarray(x, np.int64)
    nz = np.flatnonzero(x)
    if len(nz) == 0:
        return x.astype(np.int16)
    b0 = (nz[0] // buf) * buf
    peak = int(np.max(np.abs(x[b0:b0 + buf])))
    y = x.copy()
    num = x[b0:] * 32768
    d = 4 * peak
    q = np.sign(num) * (np.abs(num) // d)
    y[b0:] = np.clip(q, -32768, 32767)
    return y.astype(np.int16)


def gate_blocks(x, threshold=0):
    """Index of the first 160-sample block the leading-silence gate lets through (or None)."""
    n = len(x) // 160
    if n == 0:
        return None
    blocks = x[: n * 160].reshape(n, 160).astype(np.float64)
    ms = np.sum(blocks * blocks, axis=1) * 0.00625
    ok = np.flatnonzero(np.floor(np.sqrt(ms)) > threshold)
    return int(ok[0]) if len(ok) else None


def logmel(x):
    """Mode 1 frames of a block-aligned signal (no gate): frame f from samples [160 f, 160 f + 480)."""
    x = np.asarray(x, np.float32)
    n = (len(x) - 480) // 160 + 1
    if n <= 0:
        return np.zeros((0, 40), np.float32)
    idx = np.arange(n)[:, None] * 160 + np.arange(480)[None, :]
    fr = x[idx] * _WIN
    bins = np.fft.rfft(fr.astype(np.float64), n=512, axis=1)[:, :256]
    power = (bins.real ** 2 + bins.imag ** 2).astype(np.float32)
    with np.errstate(divide="ignore"):
        return np.log(power @ _FB).astype(np.float32)


def stream_features(samples):
    """(features, first block) of a clip fed to a freshly initialised engine: the normalised
    samples through the gate and the mode-1 front end. Feature frame f is computed on the pass of
    block first + f + 2."""
    y = normalise(samples)
    n = len(y) // 160
    y = y[: n * 160]
    g = gate_blocks(y)
    if g is None:
        return np.zeros((0, 40), np.float32), n
    return logmel(y[g * 160:]), g


class LibMfcc:
    """The library's extractor (mfcc_new / mfcc_init / mfcc_process, mode 1)."""
    SIZE = 10720

    def __init__(self, lib_path, mode=1):
        self.lib = ctypes.CDLL(lib_path)
        self.buf = (ctypes.c_uint8 * (self.SIZE + 4096))()
        base = ctypes.addressof(self.buf)
        self.state = ctypes.c_void_p(base + (-base) % 64)
        size = ctypes.c_int(self.SIZE + 4096 - 64)
        self.lib.mfcc_new.restype = ctypes.c_void_p
        self.lib.mfcc_new.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_int]
        if not self.lib.mfcc_new(self.state, ctypes.byref(size), mode, 0):
            raise OSError("mfcc_new refused the buffer")
        self.lib.mfcc_init.argtypes = [ctypes.c_void_p]
        self.lib.mfcc_process.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.lib.mfcc_init(self.state)

    def process(self, samples):
        self.lib.mfcc_init(self.state)
        x = np.ascontiguousarray(samples, np.int16)
        out = np.zeros(40, np.float32)
        rows = []
        for b in range(len(x) // 160):
            blk = x[b * 160:(b + 1) * 160]
            if self.lib.mfcc_process(self.state, blk.ctypes.data, out.ctypes.data) == 0:
                rows.append(out.copy())
        return np.array(rows, np.float32).reshape(-1, 40)


def check(lib_path, clips):
    """Largest difference between the numpy front end and the library's on normalised clips."""
    lib = LibMfcc(lib_path)
    worst, frames = 0.0, 0
    for x in clips:
        y = normalise(x)
        ref, _ = stream_features(x)
        got = lib.process(y)
        if got.shape != ref.shape:
            raise SystemExit(f"front end check: library gave {got.shape}, numpy model {ref.shape}")
        fin = np.isfinite(ref) & np.isfinite(got)
        if not np.array_equal(np.isfinite(ref), np.isfinite(got)):
            raise SystemExit("front end check: minus infinity in different frames")
        if fin.any():
            worst = max(worst, float(np.max(np.abs(ref[fin] - got[fin]))))
        frames += len(ref)
    return worst, frames
