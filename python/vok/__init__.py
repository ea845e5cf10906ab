"""Python bindings of the vok keyword-detection module (libvok.so), through its C interface.

    import numpy as np, vok
    det = vok.Detector("data/computer/computer.bin")      # a path, or the model's bytes
    for d in det.process(samples_int16):                   # 16 kHz mono int16, any length
        print(d.time, d.keyword, d.level)
    det.level = 60                                         # every keyword; det.set_level(k, n) for one
    det.reset()

    feats = vok.MelFrontEnd().features(samples_int16)      # (frames, 40) float32 mel magnitudes

The library is found, in this order: the `library` argument, the VOK_LIB environment variable,
the installed prefix next to this package (PREFIX/lib/libvok.so), the source tree's build/, then
the system's library path.
"""
import ctypes
import ctypes.util
import json
import os
from collections import namedtuple

__all__ = ["Detector", "Detection", "MelFrontEnd", "VokError", "load_library", "SAMPLE_RATE"]

SAMPLE_RATE = 16000
BUFFER_SAMPLES = 160          # 10 ms: the buffers a host feeds
MAX_KEYWORDS = 8
_PROPERTY_MODEL = 0x10006
_PARAM_LEVEL = 4
_PARAM_RESET = 5
_PARAM_KEYWORD_LEVEL = 0x100
_PARAM_DETECTIONS = 0x101
_VOK5_MAGIC = 0x564F4B35
_GET_MODEL_INFO = 11          # engine parameter: copy of the model-information text
_FEATURE_STATE_BYTES = 5248
_FEATURE_NUM_CONSUMED = 12    # u32 after the u64 frame count and the u32 sample count
_MEL_BANDS = 40


class VokError(RuntimeError):
    """A call into the module failed (the module's log says why)."""


Detection = namedtuple("Detection", "keyword time start_frame detected_frame level")
Detection.__doc__ = """One keyword detection: its index, the time in seconds (end of the buffer that brought it,
from the start of the audio given since the detector was made or reset), its start and detected
frames as the module counts them, and the level of its best confidence."""


# ---- The C records (vok/dorn_v2.h) -----------------------------------------------------------

class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("actual_len", ctypes.c_uint32), ("max_len", ctypes.c_uint32)]


class _Property(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("pad", ctypes.c_uint32), ("payload", _Buffer)]


class _PropertyList(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("pad", ctypes.c_uint32), ("props", ctypes.POINTER(_Property))]


class _Stream(ctypes.Structure):
    _fields_ = [("host", ctypes.c_uint8 * 16), ("buffers", ctypes.POINTER(_Buffer)),
                ("num_buffers", ctypes.c_uint32), ("pad", ctypes.c_uint32)]


class _KeywordDetection(ctypes.Structure):
    _fields_ = [("keyword", ctypes.c_uint32), ("detected", ctypes.c_uint32), ("start_frame", ctypes.c_int32),
                ("detected_frame", ctypes.c_int32), ("threshold_level", ctypes.c_int32),
                ("best_level", ctypes.c_int32), ("current_level", ctypes.c_int32),
                ("best_confidence_q20", ctypes.c_int32)]


class _Detections(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("keywords", _KeywordDetection * MAX_KEYWORDS)]


class _Module(ctypes.Structure):
    _fields_ = [("vtbl", ctypes.c_void_p), ("stage2", ctypes.c_void_p)]


_MODULE_P = ctypes.POINTER(_Module)
_PROCESS = ctypes.CFUNCTYPE(ctypes.c_uint32, _MODULE_P, ctypes.POINTER(ctypes.POINTER(_Stream)), ctypes.c_void_p)
_END = ctypes.CFUNCTYPE(ctypes.c_uint32, _MODULE_P)
_PARAM = ctypes.CFUNCTYPE(ctypes.c_uint32, _MODULE_P, ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER(_Buffer))


class _Vtbl(ctypes.Structure):
    _fields_ = [("process", _PROCESS), ("end", _END), ("set_param", _PARAM), ("get_param", _PARAM),
                ("set_properties", ctypes.c_void_p), ("get_properties", ctypes.c_void_p)]


class _InfoRequest(ctypes.Structure):
    _fields_ = [("key", ctypes.c_char_p), ("dest", ctypes.c_void_p), ("capacity", ctypes.c_int32),
                ("pad", ctypes.c_int32)]


# ---- The library ----------------------------------------------------------------------------

_LIBS = {}


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    env = os.environ.get("VOK_LIB")
    if env:
        yield env
    # PREFIX/lib/python3/dist-packages/vok -> PREFIX/lib/libvok.so
    yield os.path.normpath(os.path.join(here, "..", "..", "..", "libvok.so"))
    # The source tree: python/vok -> build/libvok.so
    yield os.path.normpath(os.path.join(here, "..", "..", "build", "libvok.so"))
    found = ctypes.util.find_library("vok")
    if found:
        yield found


def load_library(path=None):
    """The module's shared library (ctypes.CDLL), loaded once per path."""
    paths = [path] if path else list(_candidates())
    for p in paths:
        if p in _LIBS:
            return _LIBS[p]
        if os.path.sep in p and not os.path.exists(p):
            continue
        try:
            lib = ctypes.CDLL(p)
        except OSError:
            continue
        lib.dorn_v2_init.argtypes = [_MODULE_P, ctypes.POINTER(_PropertyList)]
        lib.dorn_v2_init.restype = ctypes.c_uint32
        lib.vok5_get.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
                                 ctypes.POINTER(ctypes.c_uint32)]
        lib.vok5_get.restype = ctypes.c_int32
        lib.vok5_feature_init.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.c_void_p, ctypes.c_uint32]
        lib.vok5_feature_init.restype = ctypes.c_int32
        lib.vok5_feature_process.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32,
                                             ctypes.c_uint32]
        lib.vok5_feature_process.restype = ctypes.c_int32
        _LIBS[p] = lib
        return lib
    raise VokError("libvok.so not found (looked at %s); set VOK_LIB or build the library" % ", ".join(paths))


def _int16_samples(samples):
    """A C-contiguous int16 view (or copy) of the samples, and its address."""
    try:
        import numpy as np
    except ImportError:  # plain buffers still work
        np = None
    if np is not None and isinstance(samples, np.ndarray):
        if samples.dtype != np.int16:
            raise TypeError("samples must be int16 (16-bit PCM), not %s" % samples.dtype)
        x = np.ascontiguousarray(samples.reshape(-1))
        return x, x.ctypes.data, x.size
    mv = memoryview(samples)
    if mv.format not in ("h", "<h") or mv.itemsize != 2:
        raise TypeError("samples must be 16-bit PCM (int16), not format %r" % mv.format)
    buf = (ctypes.c_int16 * max(mv.nbytes // 2, 1)).from_buffer_copy(mv.tobytes() or b"\0\0")
    return buf, ctypes.addressof(buf), mv.nbytes // 2


# ---- Detector -------------------------------------------------------------------------------

class Detector:
    """One module instance over one model, driven as a host drives it: 10 ms buffers through the
    operation table, every keyword's detection read after each, a reset after each detection (so
    that later keywords are found too; auto_reset=False keeps the latch)."""

    def __init__(self, model, library=None, auto_reset=True):
        self._lib = load_library(library)
        if isinstance(model, (bytes, bytearray, memoryview)):
            data = bytes(model)
            self.model_path = None
        else:
            with open(os.fspath(model), "rb") as f:
                data = f.read()
            self.model_path = os.fspath(model)
        if not data:
            raise VokError("the model is empty")
        # The blob is writable host memory, 8-byte aligned, kept alive as long as the instance.
        self._blob = (ctypes.c_uint64 * ((len(data) + 7) // 8))()
        ctypes.memmove(self._blob, data, len(data))
        self._blob_size = len(data)
        self._module = _Module()
        prop = _Property(_PROPERTY_MODEL, 0, _Buffer(ctypes.addressof(self._blob), len(data), len(data)))
        props = _PropertyList(1, 0, ctypes.pointer(prop))
        if self._lib.dorn_v2_init(ctypes.byref(self._module), ctypes.byref(props)) != 0:
            raise VokError("the module refused the model (set VOK_LOG=error or run vokinspect to see why)")
        self._ops = ctypes.cast(self._module.vtbl, ctypes.POINTER(_Vtbl)).contents
        self._open = True
        self.auto_reset = auto_reset
        self._buffer = (ctypes.c_int16 * BUFFER_SAMPLES)()
        self._audio = _Buffer(ctypes.addressof(self._buffer), 0, 0)
        self._stream = _Stream()
        self._stream.buffers = ctypes.pointer(self._audio)
        self._stream.num_buffers = 1
        self._input = (ctypes.POINTER(_Stream) * 1)(ctypes.pointer(self._stream))
        self._dets = _Detections()
        self._reply = _Buffer(ctypes.addressof(self._dets), 0, ctypes.sizeof(self._dets))
        self._pending = []   # samples short of a whole buffer, kept for the next call
        self._fed = 0
        self.keyword_count = self._read_detections().count

    # -- lifetime
    def close(self):
        """Ends the instance; further calls raise VokError."""
        if getattr(self, "_open", False):
            self._ops.end(ctypes.byref(self._module))
            self._open = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _check(self):
        if not self._open:
            raise VokError("the detector is closed")

    # -- parameters
    def _param(self, op, pid, words):
        arr = (ctypes.c_uint32 * len(words))(*words)
        buf = _Buffer(ctypes.addressof(arr), ctypes.sizeof(arr), ctypes.sizeof(arr))
        if op(ctypes.byref(self._module), pid, None, ctypes.byref(buf)) != 0:
            raise VokError("parameter 0x%x refused" % pid)
        return list(arr)

    def level_of(self, keyword):
        """The sensitivity level (0-99) of one keyword."""
        self._check()
        return self._param(self._ops.get_param, _PARAM_KEYWORD_LEVEL, [keyword, 0])[1]

    def set_level(self, keyword, level):
        """Sets one keyword's sensitivity level (0-99; higher is stricter)."""
        self._check()
        if not 0 <= int(level) <= 99:
            raise ValueError("level must be 0 to 99, not %r" % level)
        if not 0 <= int(keyword) < self.keyword_count:
            raise ValueError("the model has %d keyword(s), not keyword %r" % (self.keyword_count, keyword))
        pid = _PARAM_LEVEL if keyword == 0 else _PARAM_KEYWORD_LEVEL
        self._param(self._ops.set_param, pid, [int(keyword), int(level)])

    @property
    def level(self):
        """Keyword 0's sensitivity level; setting it sets every keyword's."""
        return self.level_of(0)

    @level.setter
    def level(self, value):
        for k in range(self.keyword_count):
            self.set_level(k, value)

    def reset(self):
        """Back to the state after init (levels kept); times count from here again."""
        self._check()
        if self._ops.set_param(ctypes.byref(self._module), _PARAM_RESET, None, None) != 0:
            raise VokError("reset refused")
        self._pending = []
        self._fed = 0

    # -- model information
    @property
    def info_text(self):
        """The model-information text the model carries (VOK5), or None."""
        self._check()
        magic = ctypes.c_uint32.from_address(ctypes.addressof(self._blob)).value
        if magic != _VOK5_MAGIC:
            return None
        dest = ctypes.create_string_buffer(self._blob_size)
        req = _InfoRequest(None, ctypes.cast(dest, ctypes.c_void_p), len(dest), 0)
        n = ctypes.c_uint32(0)
        state = ctypes.addressof(self._blob) + 16
        if self._lib.vok5_get(state, _GET_MODEL_INFO, ctypes.byref(req), ctypes.sizeof(req), ctypes.byref(n)) != 0:
            return None
        if n.value == 0:
            return None
        return dest.raw.rstrip(b"\0").decode("utf-8", "replace")

    @property
    def info(self):
        """The model information as a dict (empty when there is none or it is not JSON)."""
        text = self.info_text
        try:
            value = json.loads(text) if text else {}
        except ValueError:
            return {}
        return value if isinstance(value, dict) else {}

    @property
    def generation(self):
        magic = bytes(ctypes.string_at(ctypes.addressof(self._blob), 4))
        return {b"5KOV": "VOK5", b"4KOV": "VOK4", b"LYR3": "LYR3"}.get(magic, "unknown")

    # -- audio
    def _read_detections(self):
        if self._ops.get_param(ctypes.byref(self._module), _PARAM_DETECTIONS, None, ctypes.byref(self._reply)) != 0:
            raise VokError("reading the detections failed")
        return self._dets

    def _feed(self, address, n, out):
        ctypes.memmove(self._buffer, address, 2 * n)
        self._audio.actual_len = self._audio.max_len = 2 * n
        if self._ops.process(ctypes.byref(self._module), self._input, None) != 0:
            raise VokError("processing failed at %.3f s" % (self._fed / SAMPLE_RATE))
        self._fed += n
        d = self._read_detections()
        found = False
        for k in range(min(d.count, MAX_KEYWORDS)):
            e = d.keywords[k]
            if e.detected:
                found = True
                out.append(Detection(e.keyword, self._fed / SAMPLE_RATE, e.start_frame, e.detected_frame,
                                     e.best_level))
        if found and self.auto_reset:
            fed = self._fed
            self.reset()
            self._fed = fed

    def process(self, samples):
        """Feeds 16 kHz mono int16 samples (numpy array or any int16 buffer), 10 ms at a time;
        returns the detections they brought. A tail short of 10 ms waits for the next call
        (flush() feeds it)."""
        self._check()
        keep, base, n = _int16_samples(samples)
        out = []
        pos = 0
        if self._pending:
            need = BUFFER_SAMPLES - len(self._pending)
            take = min(need, n)
            head = (ctypes.c_int16 * take).from_address(base)[:] if take else []
            self._pending += head
            pos = take
            if len(self._pending) == BUFFER_SAMPLES:
                tmp = (ctypes.c_int16 * BUFFER_SAMPLES)(*self._pending)
                self._pending = []
                self._feed(ctypes.addressof(tmp), BUFFER_SAMPLES, out)
        while n - pos >= BUFFER_SAMPLES:
            self._feed(base + 2 * pos, BUFFER_SAMPLES, out)
            pos += BUFFER_SAMPLES
        if pos < n:
            self._pending += (ctypes.c_int16 * (n - pos)).from_address(base + 2 * pos)[:]
        del keep
        return out

    def flush(self):
        """Feeds the samples held back from the last call as one short buffer."""
        self._check()
        out = []
        if self._pending:
            tmp = (ctypes.c_int16 * len(self._pending))(*self._pending)
            n = len(self._pending)
            self._pending = []
            self._feed(ctypes.addressof(tmp), n, out)
        return out


# ---- The mel front end ----------------------------------------------------------------------

class MelFrontEnd:
    """The newest engine's front end on its own: 40 mel magnitudes per 10 ms hop (480-sample
    window), exactly as the module computes them for its network."""

    def __init__(self, library=None):
        self._lib = load_library(library)
        self._state = (ctypes.c_uint64 * (_FEATURE_STATE_BYTES // 8))()
        self._handle = ctypes.c_void_p()
        self._out = (ctypes.c_float * _MEL_BANDS)()

    def features(self, samples):
        """(frames, 40) float32 for the samples, from a fresh front end."""
        import numpy as np
        keep, base, n = _int16_samples(samples)
        rc = self._lib.vok5_feature_init(ctypes.byref(self._handle), None, None,
                                         ctypes.cast(self._state, ctypes.c_void_p), _FEATURE_STATE_BYTES)
        if rc != 0:
            raise VokError("vok5_feature_init returned %d" % rc)
        consumed = ctypes.c_uint32.from_address(self._handle.value + _FEATURE_NUM_CONSUMED)
        proc, h, out = self._lib.vok5_feature_process, self._handle, self._out
        frames = []
        pos = 0
        while pos < n:
            rc = proc(h, out, base + 2 * pos, _MEL_BANDS * 4, 2 * (n - pos))
            if rc == 0:
                frames.append(np.frombuffer(out, dtype=np.float32).copy())
            elif rc != 2:
                raise VokError("vok5_feature_process returned %d" % rc)
            if consumed.value == 0:
                raise VokError("vok5_feature_process consumed no samples")
            pos += consumed.value
        del keep
        return np.stack(frames) if frames else np.zeros((0, _MEL_BANDS), np.float32)
