#!/usr/bin/python3
"""The module's mel front end from Python.

`LibFrontEnd` runs the module's front end through the vok bindings (vok.MelFrontEnd, over
build/libvok.so or the path in VOK_LIB) the way the engine does. `reference_features` is a numpy model of the same pipeline, used to
check the library and as a stand-in while the library cannot produce vectors.

    feats = features(samples_int16)          # (n_frames, 40) float32, library when it works
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))  # the tree's bindings
import vok  # noqa: E402

MEL_BANDS = 40
FRAME = 480
HOP = 160
FFT = 512


def default_lib_path():
    return os.environ.get("VOK_LIB", os.path.join(HERE, "..", "build", "libvok.so"))


class FrontEndUnavailable(RuntimeError):
    pass


class LibFrontEnd:
    """The library's front end through the vok bindings (python/vok)."""

    def __init__(self, path=None):
        path = path or default_lib_path()
        if not os.path.exists(path):
            raise FrontEndUnavailable(f"no library at {path}")
        try:
            self.fe = vok.MelFrontEnd(os.path.abspath(path))
        except vok.VokError as e:
            raise FrontEndUnavailable(str(e))
        self.path = path

    def process(self, samples):
        """Runs a fresh front end over the samples; returns (n_frames, 40) float32."""
        try:
            return self.fe.features(np.ascontiguousarray(samples, dtype=np.int16))
        except vok.VokError as e:
            raise FrontEndUnavailable(str(e))


# ---------------------------------------------------------------------------------------------
# numpy reference of the same pipeline

def hamming_window():
    n = np.arange(FRAME)
    return (np.floor(8192 * (0.54 - 0.46 * np.cos(2 * np.pi * n / 479))) / 8192).astype(np.float32)


def mel_filterbank():
    """(40, 257) float32 matrix of the triangular filters (weights rounded to six decimals)."""
    mel = lambda f: 1127.0 * np.log(1 + f / 700.0)
    imel = lambda m: 700.0 * (np.exp(m / 1127.0) - 1)
    edges = imel(np.linspace(0, mel(8000.0), 42))
    edges[0], edges[41] = 0.0, 8000.0
    fk = np.arange(FFT // 2 + 1) * 16000.0 / FFT
    fb = np.zeros((MEL_BANDS, FFT // 2 + 1), np.float32)
    starts, lens = [], []
    for m in range(MEL_BANDS):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        ks = [k for k in range(len(fk)) if lo < fk[k] <= hi]
        starts.append(ks[0])
        lens.append(len(ks))
        for k in ks:
            w = (fk[k] - lo) / (c - lo) if fk[k] <= c else (hi - fk[k]) / (hi - c)
            fb[m, k] = np.float32(float(f"{w:.6f}"))
    return fb, starts, lens


_WINDOW = hamming_window()
_FB, _STARTS, _LENS = mel_filterbank()


def reference_features(samples):
    x = np.asarray(samples, dtype=np.int16)
    if len(x) < FRAME:
        return np.zeros((0, MEL_BANDS), np.float32)
    n = (len(x) - FRAME) // HOP + 1
    idx = np.arange(n)[:, None] * HOP + np.arange(FRAME)[None, :]
    frames = (x[idx].astype(np.float32) * np.float32(2.0 ** -15)) * _WINDOW
    spectrum = np.fft.rfft(frames.astype(np.float64), n=FFT, axis=1)[:, : FFT // 2]
    mag = np.abs(spectrum).astype(np.float32)
    return (mag @ _FB[:, : FFT // 2].T).astype(np.float32)


# ---------------------------------------------------------------------------------------------

_LIB = None


def library():
    """The library front end if it produces vectors, else None."""
    global _LIB
    if _LIB is None:
        try:
            fe = LibFrontEnd()
            probe = (np.sin(np.arange(1600) * 0.05) * 3000).astype(np.int16)
            got = fe.process(probe)
            if got.shape != (8, MEL_BANDS):
                raise FrontEndUnavailable(f"library gave {got.shape[0]} frames for 1600 samples")
            _LIB = fe
        except (FrontEndUnavailable, OSError, AttributeError, vok.VokError) as e:
            print(f"vokfeat: library front end unavailable ({e})", file=sys.stderr)
            _LIB = False
    return _LIB or None


def features(samples, backend="auto"):
    """(n_frames, 40) float32 mel magnitudes; backend 'lib', 'ref' or 'auto' (library if it works)."""
    if backend == "ref":
        return reference_features(samples)
    lib = library()
    if lib is None:
        if backend == "lib":
            raise FrontEndUnavailable("library front end unavailable")
        return reference_features(samples)
    return lib.process(samples)


def backend_name(backend="auto"):
    if backend == "ref":
        return "numpy-reference"
    return "libvok" if library() is not None else "numpy-reference"


def compare(samples):
    """Largest relative difference between the library and the reference over one signal."""
    a = library().process(samples)
    b = reference_features(samples)
    assert a.shape == b.shape, (a.shape, b.shape)
    return float(np.max(np.abs(a - b) / (np.abs(b) + 1e-6 * np.abs(b).max() + 1e-12)))


if __name__ == "__main__":
    fb, starts, lens = mel_filterbank()
    print("starts", starts)
    print("lens", lens, sum(lens))
    print("window", (_WINDOW[:4] * 8192).tolist(), (_WINDOW[238:242] * 8192).tolist())
    print("first weights", fb[0, 1:3].tolist(), fb[1, 2:5].tolist())
    rng = np.random.default_rng(0)
    sig = (rng.standard_normal(16000) * 2000).astype(np.int16)
    lib = library()
    if lib is not None:
        print("library:", lib.path, "max relative difference to reference:", compare(sig))
