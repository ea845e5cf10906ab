#!/usr/bin/python3
"""espeak-ng through its library interface: synthesized samples plus the synthesizer's own
phoneme and word events with their sample positions (libespeak-ng.so.1 through ctypes).

One synthesizer per process: call `synth` from worker processes that run a single job each
(espeak-ng's output drifts slightly when one process synthesizes many utterances).
"""
import ctypes
import numpy as np

AUDIO_OUTPUT_SYNCHRONOUS = 2
INITIALIZE_PHONEME_EVENTS = 0x0001
EVENT_WORD, EVENT_END, EVENT_MSG_TERMINATED, EVENT_PHONEME, EVENT_SAMPLERATE = 1, 5, 6, 7, 8
RATE, PITCH, WORDGAP = 1, 3, 7
POS_CHARACTER = 1
CHARS_UTF8 = 1


class Event(ctypes.Structure):
    class Id(ctypes.Union):
        _fields_ = [("number", ctypes.c_int), ("name", ctypes.c_char_p), ("string", ctypes.c_char * 8)]
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", Id)]


CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.POINTER(Event))
_LIB = None
_RATE = None
_CHUNKS, _EVENTS = [], []


@CALLBACK
def _on_synth(wav, n, events):
    if n > 0 and wav:
        _CHUNKS.append(np.ctypeslib.as_array(wav, shape=(n,)).copy())
    i = 0
    while True:
        e = events[i]
        if e.type == 0:
            break
        if e.type == EVENT_PHONEME:
            _EVENTS.append(("ph", e.sample, e.id.string.decode("ascii", "replace"), e.text_position))
        elif e.type == EVENT_WORD:
            _EVENTS.append(("word", e.sample, e.text_position, e.length))
        i += 1
    return 0


def _lib():
    global _LIB, _RATE
    if _LIB is None:
        lib = ctypes.CDLL("libespeak-ng.so.1")
        lib.espeak_Initialize.restype = ctypes.c_int
        lib.espeak_Initialize.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        _RATE = lib.espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, None, INITIALIZE_PHONEME_EVENTS)
        if _RATE <= 0:
            raise OSError("espeak_Initialize failed")
        lib.espeak_SetSynthCallback.argtypes = [CALLBACK]
        lib.espeak_SetSynthCallback(_on_synth)
        lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
        lib.espeak_SetParameter.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.espeak_Synth.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p]
        _LIB = lib
    return _LIB


def synth(text, voice, speed, pitch, gap=0):
    """Returns (samples int16 at the synthesizer's rate, rate, events); events are
    ("ph", sample, mnemonic, text_position) and ("word", sample, text_position, length)."""
    lib = _lib()
    del _CHUNKS[:], _EVENTS[:]
    if lib.espeak_SetVoiceByName(voice.encode()) != 0:
        raise ValueError(f"voice {voice} refused")
    lib.espeak_SetParameter(RATE, int(speed), 0)
    lib.espeak_SetParameter(PITCH, int(pitch), 0)
    lib.espeak_SetParameter(WORDGAP, int(gap), 0)
    b = text.encode("utf-8") + b"\0"
    if lib.espeak_Synth(b, len(b), 0, POS_CHARACTER, 0, CHARS_UTF8, None, None) != 0:
        raise OSError("espeak_Synth failed")
    lib.espeak_Synchronize()
    wav = np.concatenate(_CHUNKS) if _CHUNKS else np.zeros(0, np.int16)
    return wav.astype(np.int16), _RATE, list(_EVENTS)


if __name__ == "__main__":
    import sys
    w, r, ev = synth(" ".join(sys.argv[1:]) or "hey computer lights on", "en-us", 160, 50)
    print(r, len(w))
    for e in ev:
        print(e)
