#!/usr/bin/python3
"""Synthesizes the keyword data set with espeak-ng and sox, deterministically from a seed.

Stages (each cached under cache/):
  1. voice probe: which voice+variant combinations espeak-ng really renders differently;
  2. synthesis: one espeak-ng | sox process per utterance (espeak-ng drifts between syntheses in
     one process), 16 kHz mono 16-bit, run on a pool of workers;
  3. assembly: clips of noise + speech with known keyword positions for the train and held-out
     splits, a long negative stream for false alarms per hour and a positive stream with keywords
     at known times.

Outputs: cache/<split>_audio.npy (int16, clips back to back), cache/<split>_clips.json,
cache/stream_neg.npy, cache/stream_pos.npy, cache/streams.json, cache/voices.json.
"""
import argparse
import hashlib
import json
import multiprocessing as mp
import os
import random
import subprocess
import sys
import time
import wave

import numpy as np

import common
import texts

LANGS = ["en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-us-nyc",
         "en-029", "en-gb-x-gbcwmd"]
HELDOUT_LANGS = {"en-029", "en-gb-x-gbcwmd"}
HELDOUT_VARIANT_SHARE = 0.2
VARIANT_DIR = "/usr/lib/x86_64-linux-gnu/espeak-ng-data/voices/!v"
# Speeds (words per minute) and pitches (0-99): the held-out split uses values between the training ones.
TRAIN_SPEEDS = [115, 130, 145, 160, 175, 190, 205, 220]
TEST_SPEEDS = [123, 138, 153, 168, 183, 198, 213]
TRAIN_PITCHES = [10, 25, 40, 55, 70, 85]
TEST_PITCHES = [18, 33, 48, 62, 78]
TRIM_DB = -35.0
WORKERS = 6

# flite's English voices (kal and kal16 are one speaker at two rates); rms is held out. Rate is
# flite's duration stretch, pitch its f0 target (heard by the diphone voices only; sox's perturbation
# below changes every voice's pitch).
FLITE_VOICES = ["kal", "kal16", "awb", "slt", "rms"]
FLITE_HELDOUT = {"rms"}
FLITE_TRAIN_STRETCH = [0.8, 0.9, 1.0, 1.1, 1.25]
FLITE_TEST_STRETCH = [0.85, 0.95, 1.05, 1.18]
FLITE_TRAIN_F0 = [0, 0, 90, 110, 130, 160]
FLITE_TEST_F0 = [0, 100, 120, 145]
# festival's voices: the test of a synthesizer family training never hears (never used to choose).
FESTIVAL_VOICES = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]
FESTIVAL_STRETCH = [0.9, 1.0, 1.1]
# Share of voices: espeak-ng voices are many (every variant), flite's few, so a voice draw first picks
# the synthesizer.
ENGINE_SHARE = {"espeak": 0.55, "flite": 0.45}
# Speaker perturbation with sox (share of utterances, then uniform ranges; the held-out split draws
# from the same ranges): speed a scales pitch and formants (vocal tract length), tempo the rate.
PERTURB_SHARE = {"espeak": 0.4, "flite": 0.8, "festival": 0.0}
VTL_RANGE = (0.88, 1.14)
TEMPO_RANGE = (0.85, 1.2)
# Where the keyword stands in positive clips: a share inside a sentence (words right before and after
# it, one synthesis); the rest alone, after a carrier or after a pause, half followed by a request.
POSITION_SHARE = {"inside": 0.4}


# ---------------------------------------------------------------------------------------------
# Synthesis

def synth_cmd(text, voice, speed, pitch, gap):
    return (["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-g", str(gap), "--stdout", text],
            ["sox", "-D", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
             "-t", "wav", "-"])


def perturb_effects(job):
    """sox effects of a job's speaker perturbation: `speed` scales pitch and formants together (a
    vocal-tract-length and pitch change, and the rate with them), `tempo` then sets the speaking rate."""
    fx = []
    a, t = job.get("vtl", 1.0), job.get("tempo", 1.0)
    if a != 1.0:
        fx += ["speed", f"{a:.3f}"]
    if t != 1.0:
        fx += ["tempo", "-s", f"{t:.3f}"]
    return fx


def to_16k(wav_bytes, fx):
    cmd = ["sox", "-D", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
           "-t", "wav", "-"] + fx
    if fx:
        cmd += ["rate", "16000"]
    s = subprocess.run(cmd, input=wav_bytes, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return read_wav_bytes(s.stdout)


def synth(job):
    """Runs one synthesizer process (and sox) per utterance; returns the 16 kHz samples (int16)."""
    engine = job.get("engine", "espeak")
    if engine == "espeak":
        e_cmd, _ = synth_cmd(job["text"], job["voice"], job["speed"], job["pitch"], job.get("gap", 0))
        raw = subprocess.run(e_cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    elif engine == "flite":
        import tempfile
        with tempfile.NamedTemporaryFile(suffix=".wav") as f:
            cmd = ["flite", "-voice", job["voice"], "--setf", f"duration_stretch={job['speed']:.3f}"]
            if job.get("pitch"):
                cmd += ["--setf", f"int_f0_target_mean={job['pitch']}"]
            subprocess.run(cmd + ["-t", job["text"], "-o", f.name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            raw = open(f.name, "rb").read()
    elif engine == "festival":
        import tempfile
        with tempfile.NamedTemporaryFile(suffix=".wav") as f:
            # Rate through the duration stretch; festival's own voices, never trained on.
            scm = f"(voice_{job['voice']}) (Parameter.set 'Duration_Stretch {job['speed']:.3f})"
            subprocess.run(["text2wave", "-eval", scm, "-o", f.name], input=job["text"].encode(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            raw = open(f.name, "rb").read()
    else:
        raise ValueError(engine)
    return to_16k(raw, perturb_effects(job))


def read_wav_bytes(data):
    import io
    with wave.open(io.BytesIO(data)) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").copy()


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def job_key(job):
    parts = [job["text"], job["voice"], job["speed"], job["pitch"], job.get("gap", 0)]
    if job.get("engine", "espeak") != "espeak" or job.get("vtl", 1.0) != 1.0 or job.get("tempo", 1.0) != 1.0:
        parts += [job.get("engine", "espeak"), job.get("vtl", 1.0), job.get("tempo", 1.0)]
    k = json.dumps(parts)
    return hashlib.sha1(k.encode()).hexdigest()[:20]


def run_job(job):
    path = os.path.join(common.CACHE, "wav", job["key"][:2], job["key"] + ".npy")
    if os.path.exists(path):
        return job["key"]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    x = synth(job)
    np.save(path + ".tmp.npy", x)
    os.replace(path + ".tmp.npy", path)
    return job["key"]


def load_utt(key):
    return np.load(os.path.join(common.CACHE, "wav", key[:2], key + ".npy"))


def trim(x, db=TRIM_DB):
    """Speech span [start, end) in samples by 10 ms block energy, relative to the loudest block."""
    n = len(x) // 160
    if n == 0:
        return 0, len(x)
    blocks = x[: n * 160].astype(np.float64).reshape(n, 160)
    rms = np.sqrt((blocks ** 2).mean(axis=1))
    if rms.max() <= 0:
        return 0, 0
    on = np.nonzero(rms >= rms.max() * 10 ** (db / 20))[0]
    return int(on[0] * 160), int((on[-1] + 1) * 160)


def log_bands(x):
    """Mean-removed log energies in 40 log-spaced bands, 25 ms windows every 10 ms (for alignment)."""
    n = max(1, (len(x) - 400) // 160 + 1)
    x = np.concatenate([x, np.zeros(max(0, 400 - len(x)))])
    fr = np.stack([x[i * 160: i * 160 + 400] for i in range(n)]) * np.hanning(400)
    p = np.abs(np.fft.rfft(fr, 512)) ** 2
    edges = np.unique(np.geomspace(3, 257, 41).astype(int))
    m = np.log(np.stack([p[:, a:b].sum(1) for a, b in zip(edges[:-1], edges[1:])], 1) + 1e3)
    return m - m.mean(0)


def aligned_end(ref, full):
    """Samples into `full` at which `ref` (a spoken prefix of it) ends: open-end dynamic time warping."""
    A, B = log_bands(ref), log_bands(full)
    C = np.sqrt(((A[:, None, :] - B[None, :, :]) ** 2).sum(-1))
    n, m = C.shape
    D = np.full((n + 1, m + 1), np.inf)
    D[0, 0] = 0.0
    for i in range(1, n + 1):
        row, prev = D[i], D[i - 1]
        step = np.minimum(prev[:-1], prev[1:]) + C[i - 1]        # diagonal or vertical step into column j
        for j in range(1, m + 1):
            row[j] = min(step[j - 1], row[j - 1] + C[i - 1, j - 1])
    return int(np.argmin(D[n, 1:])) * 160 + 400


# ---------------------------------------------------------------------------------------------
# Voice probe

def list_variants():
    names = sorted(f for f in os.listdir(VARIANT_DIR) if " " not in f)
    return names


def echo_of(variant):
    """(delay ms, amount) of a variant's echo line, or (0, 0)."""
    try:
        with open(os.path.join(VARIANT_DIR, variant), errors="replace") as f:
            for line in f:
                p = line.split()
                if len(p) >= 3 and p[0] == "echo":
                    return int(p[1]), int(p[2])
    except OSError:
        pass
    return 0, 0


def probe_one(args):
    voice, variant = args
    v = voice if variant is None else f"{voice}+{variant}"
    x = synth({"text": texts.KEYWORD, "voice": v, "speed": 160, "pitch": 50})
    s, e = trim(x)
    return voice, variant, hashlib.sha1(x.tobytes()).hexdigest(), (e - s) / 16000.0, float(np.abs(x).max())


def probe_voices(pool):
    path = os.path.join(common.CACHE, "voices.json")
    if os.path.exists(path):
        return common.load_json(path)
    variants = list_variants()
    jobs = [(l, None) for l in LANGS] + [(l, v) for l in LANGS for v in variants]
    res = pool.map(probe_one, jobs, chunksize=4)
    base = {r[0]: r for r in res if r[1] is None}
    combos, dropped = [], []
    for lang in LANGS:
        seen = {base[lang][2]}
        for r in res:
            if r[0] != lang or r[1] is None:
                continue
            _, var, h, dur, peak = r
            why = None
            if h in seen:
                why = "no change"          # variant ignored or identical to another
            elif dur > 1.8 * base[lang][3] or dur < 0.5 * base[lang][3]:
                why = f"duration {dur:.2f}s vs {base[lang][3]:.2f}s"
            elif peak < 500:
                why = "nearly silent"
            if why:
                dropped.append([lang, var, why])
                continue
            seen.add(h)
            combos.append({"lang": lang, "variant": var, "voice": f"{lang}+{var}", "echo": echo_of(var)})
        combos.append({"lang": lang, "variant": None, "voice": lang, "echo": [0, 0]})
    rng = random.Random(1234)
    kept = sorted({c["variant"] for c in combos if c["variant"]})
    heldout_vars = sorted(rng.sample(kept, max(1, int(len(kept) * HELDOUT_VARIANT_SHARE))))
    for c in combos:
        c["engine"] = "espeak"
        c["split"] = ("test" if c["lang"] in HELDOUT_LANGS or c["variant"] in heldout_vars else "train")
    for v in FLITE_VOICES:
        combos.append({"lang": "flite", "variant": v, "voice": v, "echo": [0, 0], "engine": "flite",
                       "split": "test" if v in FLITE_HELDOUT else "train"})
    for v in FESTIVAL_VOICES:
        combos.append({"lang": "festival", "variant": v, "voice": v, "echo": [0, 0], "engine": "festival",
                       "split": "festival"})
    out = {"combos": combos, "dropped": dropped, "heldout_variants": heldout_vars,
           "heldout_langs": sorted(HELDOUT_LANGS)}
    common.save_json(path, out)
    return out


# ---------------------------------------------------------------------------------------------
# Job planning (all randomness from the seed)

class Planner:
    def __init__(self, voices, split, rng):
        self.voices = [c for c in voices["combos"] if c["split"] == split]
        self.by_engine = {}
        for c in self.voices:
            self.by_engine.setdefault(c.get("engine", "espeak"), []).append(c)
        self.split = split
        self.rng = rng
        self.speeds = TRAIN_SPEEDS if split == "train" else TEST_SPEEDS
        self.pitches = TRAIN_PITCHES if split == "train" else TEST_PITCHES
        self.jobs = {}

    def voice(self):
        engines = sorted(self.by_engine)
        w = [ENGINE_SHARE.get(e, 1.0) for e in engines]
        e = self.rng.choices(engines, weights=w)[0]
        return self.rng.choice(self.by_engine[e])

    def settings(self, c):
        """(speed, pitch, vtl, tempo) of one speaker: synthesizer settings, then sox's perturbation."""
        rng, eng = self.rng, c.get("engine", "espeak")
        if eng == "espeak":
            speed, pitch = rng.choice(self.speeds), rng.choice(self.pitches)
        elif eng == "flite":
            tr = self.split == "train"
            speed = rng.choice(FLITE_TRAIN_STRETCH if tr else FLITE_TEST_STRETCH)
            pitch = rng.choice(FLITE_TRAIN_F0 if tr else FLITE_TEST_F0) if c["voice"].startswith("kal") else 0
        else:
            speed, pitch = rng.choice(FESTIVAL_STRETCH), 0
        vtl = tempo = 1.0
        if rng.random() < PERTURB_SHARE[eng]:
            vtl = round(rng.uniform(*VTL_RANGE), 3)
            tempo = round(rng.uniform(*TEMPO_RANGE), 3)
        return speed, pitch, vtl, tempo

    def speaker(self):
        """A voice with its settings, kept for every segment of one clip."""
        c = self.voice()
        return c, self.settings(c)

    def utt(self, text, voice=None):
        c, (speed, pitch, vtl, tempo) = voice or self.speaker()
        job = {"text": text, "voice": c["voice"], "speed": speed, "pitch": pitch,
               "gap": self.rng.choice([0, 0, 1, 3]) if c.get("engine", "espeak") == "espeak" else 0,
               "echo": c["echo"], "engine": c.get("engine", "espeak"), "vtl": vtl, "tempo": tempo}
        job["key"] = job_key(job)
        self.jobs[job["key"]] = job
        return job

    def keyword_form(self, voice=None):
        rng = self.rng
        espeak = voice is None or voice[0].get("engine", "espeak") == "espeak"
        if self.split == "train" and espeak and rng.random() < 0.5:
            return f"[[{rng.choice(texts.KEYWORD_PHONEMES)}]]{rng.choice(['', '', '.', '?', '!'])}"
        return rng.choice(texts.KEYWORD_FORMS)

    def positive_clip(self):
        """Keyword-ending segment, optional separate prefix and suffix; or the keyword inside a
        sentence, with words right before and after it (POSITION_SHARE)."""
        rng = self.rng
        voice = self.speaker()
        segs = []
        r = rng.random()
        if r < POSITION_SHARE["inside"]:
            before, after = texts.words_around(rng)
            kw = self.utt(f"{before} {texts.KEYWORD}", voice)          # the keyword's end: this one's end
            full = self.utt(f"{before} {texts.KEYWORD} {after}", voice)
            clip = {"kind": "pos", "segs": [full["key"]], "kw_seg": 0, "kw_ref": kw["key"], "position": "inside"}
            if rng.random() < 0.2:
                clip["segs"].append(self.utt(texts.random_sentence(rng), voice)["key"])
            return clip
        r = (r - POSITION_SHARE["inside"]) / (1 - POSITION_SHARE["inside"])
        if r < 0.4:
            kw = self.utt(self.keyword_form(voice), voice)
            position = "alone"
        elif r < 0.75:
            kw = self.utt(f"{rng.choice(texts.JOINT_PREFIXES)} {self.keyword_form(voice)}", voice)
            position = "after carrier"
        else:
            segs.append(self.utt(rng.choice(texts.SEPARATE_PREFIXES), voice))
            kw = self.utt(self.keyword_form(voice), voice)
            position = "after pause"
        segs.append(kw)
        if rng.random() < 0.5:
            segs.append(self.utt(rng.choice(texts.SUFFIXES + [texts.random_sentence(rng)]), voice))
            position += ", request follows"
        return {"kind": "pos", "segs": [s["key"] for s in segs], "kw_seg": segs.index(kw), "position": position}

    def negative_clip(self):
        rng = self.rng
        r = rng.random()
        if r < 0.05:
            return {"kind": "neg", "segs": [], "kw_seg": -1}
        voice = self.speaker()
        n = 1 if rng.random() < 0.7 else 2
        segs = []
        for _ in range(n):
            if self.split == "train" and voice[0].get("engine", "espeak") == "espeak" and rng.random() < texts.CLOSE_PHONEME_SHARE:
                w = f"[[{rng.choice(texts.CLOSE_PHONEMES)}]]"
                segs.append(self.utt(rng.choice(texts.CLOSE_CARRIERS).format(w=w), voice))
                continue
            text = texts.close_phrase(rng) if rng.random() < 0.4 else texts.random_sentence(rng)
            segs.append(self.utt(text, voice))
        return {"kind": "neg", "segs": [s["key"] for s in segs], "kw_seg": -1}


# ---------------------------------------------------------------------------------------------
# Noise and mixing

def colored_noise(rng, n, kind):
    if kind == "white":
        return rng.standard_normal(n)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / 16000)
    f[0] = f[1]
    if kind == "pink":
        spectrum /= np.sqrt(f)
    else:  # brown, with the lowest frequencies cut so it stays bounded
        spectrum /= np.maximum(f, 20.0)
    y = np.fft.irfft(spectrum, n)
    return y


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)))) if len(x) else 0.0


MIXER = None


def set_mixer(babble_keys, seed):
    global MIXER
    MIXER = Mixer(babble_keys, seed)


def mix_pool(workers, mixer):
    return mp.Pool(workers, initializer=set_mixer, initargs=(mixer.babble_keys, mixer.seed))


class Mixer:
    def __init__(self, babble_keys, seed):
        self.babble_keys = babble_keys
        self.seed = seed

    def babble(self, rng, n):
        y = np.zeros(n)
        for _ in range(rng.integers(BABBLE_TALKERS[0], BABBLE_TALKERS[1] + 1)):
            x = load_utt(self.babble_keys[rng.integers(len(self.babble_keys))]).astype(np.float64)
            s, e = trim(x)
            x = x[s:e]
            if len(x) == 0:
                continue
            x = x / (rms(x) + 1e-9)
            reps = int(np.ceil(n / len(x))) + 1
            x = np.tile(x, reps)
            off = rng.integers(len(x) - n + 1)
            y += x[off: off + n]
        return y

    def noise(self, rng, n, kind):
        if kind == "babble":
            return self.babble(rng, n)
        return colored_noise(rng, n, kind)


NOISE_SHARE = {"clean": 0.15, "white": 0.12, "pink": 0.15, "brown": 0.1, "babble": 0.48}
SNR_DB = [30, 20, 15, 10, 5]
BABBLE_SNR_DB = [20, 10, 5, 3, 0]
BABBLE_TALKERS = (3, 12)
# Room reverberation (sox reverb on the speech, before the noise) and band-limited channels (on
# everything): their shares of the clips.
REVERB_SHARE = 0.3
CHANNEL_SHARE = {"full": 0.7, "telephone": 0.15, "far": 0.15}


def pick_noise(rng):
    kinds = list(NOISE_SHARE)
    kind = str(rng.choice(kinds, p=[NOISE_SHARE[k] for k in kinds]))
    snr = float(rng.choice(BABBLE_SNR_DB if kind == "babble" else SNR_DB))
    return kind, snr


def sox_float(y, fx):
    """Runs float samples (16 kHz) through sox effects; the result has y's length."""
    cmd = ["sox", "-D", "-t", "f32", "-r", "16000", "-c", "1", "-", "-t", "f32", "-"] + fx
    out = subprocess.run(cmd, input=np.asarray(y, "<f4").tobytes(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    z = np.frombuffer(out, "<f4").astype(np.float64)
    if len(z) < len(y):
        z = np.concatenate([z, np.zeros(len(y) - len(z))])
    return z[: len(y)]


def reverb_fx(rng):
    return ["reverb", str(int(rng.uniform(20, 90))), str(int(rng.uniform(20, 80))), str(int(rng.uniform(30, 100))),
            "100", str(int(rng.uniform(0, 20)))]


def channel_fx(rng, kind):
    if kind == "telephone":
        return ["rate", "8000", "sinc", f"{int(rng.uniform(250, 400))}-{int(rng.uniform(3000, 3500))}", "rate", "16000"]
    # Far-field-like: the highs fall off, the lowest frequencies too.
    return ["highpass", str(int(rng.uniform(80, 250))), "lowpass", str(int(rng.uniform(2000, 5000)))]


def assemble_clip(args):
    """Builds one clip: noise lead, segments with pauses, noise tail. Returns samples and labels."""
    clip, idx, seed = args
    mixer = MIXER
    rng = np.random.default_rng([seed, idx])
    pieces, pos = [], 0
    lead = int(rng.uniform(0.25, 1.0) * 16000)
    pieces.append(np.zeros(lead))
    pos = lead
    kw_start = kw_end = -1
    speech_spans = []
    for i, key in enumerate(clip["segs"]):
        x = load_utt(key).astype(np.float64)
        s0, e = trim(x)
        s = max(0, s0 - 160)
        e2 = min(len(x), e + 320)
        seg = x[s:e2]
        if i == clip["kw_seg"]:
            delay, amount = clip["echo"]
            corr = int(min(delay, 250) * 16) if amount >= 10 else 0
            if clip.get("kw_ref"):
                # The keyword inside a sentence: where the same voice's "<words before> computer" ends,
                # found by aligning that utterance with the sentence.
                ref = load_utt(clip["kw_ref"]).astype(np.float64)
                rs, re_ = trim(ref)
                e = min(e, s0 + min(re_ - rs, aligned_end(ref[rs:re_], x[s0:e])))
            kw_end = pos + (e - s) - corr
            kw_start = pos  # for joint carriers this is the carrier's start
        speech_spans.append((pos, pos + len(seg)))
        pieces.append(seg)
        pos += len(seg)
        if i + 1 < len(clip["segs"]):
            g = int(rng.uniform(0.05, 0.4) * 16000)
            pieces.append(np.zeros(g))
            pos += g
    tail = int(rng.uniform(0.3, 0.8) * 16000)
    pieces.append(np.zeros(tail))
    y = np.concatenate(pieces)
    speech = np.concatenate([y[a:b] for a, b in speech_spans]) if speech_spans else np.zeros(0)
    level_db = rng.uniform(-38, -14)
    target = 32768 * 10 ** (level_db / 20)
    sr = rms(speech)
    if sr > 0:
        y *= target / sr
    kind, snr = pick_noise(rng)
    if not clip["segs"] and kind == "clean":
        kind = "pink"
    reverb = bool(rng.random() < REVERB_SHARE) and bool(clip["segs"])
    if reverb:
        y = sox_float(y / 32768, reverb_fx(rng)) * 32768
        sr2 = rms(y)
        if sr2 > 0 and sr > 0:
            y *= rms(speech * target / sr) / sr2
    if kind != "clean":
        nz = mixer.noise(rng, len(y), kind)
        nz *= (target / 10 ** (snr / 20)) / (rms(nz) + 1e-9)
        y += nz
    chans = list(CHANNEL_SHARE)
    channel = str(rng.choice(chans, p=[CHANNEL_SHARE[c] for c in chans]))
    if channel != "full":
        y = sox_float(np.clip(y / 32768, -1, 1), channel_fx(rng, channel)) * 32768
    y = np.clip(np.round(y), -32768, 32767).astype(np.int16)
    meta = {"kind": clip["kind"], "noise": kind, "snr": snr if kind != "clean" else None,
            "reverb": reverb, "channel": channel, "position": clip.get("position"),
            "engine": clip.get("engine"),
            "level_db": round(level_db, 1), "kw_start": int(kw_start), "kw_end": int(kw_end),
            "voice": clip.get("voice"), "texts": clip.get("texts")}
    return y, meta


def build_split(workers, planner, clips, mixer, seed, name):
    for c in clips:
        c["echo"] = planner.jobs[c["segs"][c["kw_seg"]]]["echo"] if c["kw_seg"] >= 0 else [0, 0]
        c["voice"] = planner.jobs[c["segs"][0]]["voice"] if c["segs"] else None
        c["engine"] = planner.jobs[c["segs"][0]]["engine"] if c["segs"] else None
        c["texts"] = [planner.jobs[k]["text"] for k in c["segs"]]
    with mix_pool(workers, mixer) as pool:
        out = pool.map(assemble_clip, [(c, i, seed) for i, c in enumerate(clips)], chunksize=16)
    audio, metas, off = [], [], 0
    for y, m in out:
        m["offset"], m["length"] = off, len(y)
        off += len(y)
        audio.append(y)
        metas.append(m)
    np.save(os.path.join(common.CACHE, f"{name}_audio.npy"), np.concatenate(audio))
    common.save_json(os.path.join(common.CACHE, f"{name}_clips.json"), metas)
    return metas


def negative_stream(clips, planner, workers, mixer, seed, first_index):
    """Negative clips assembled back to back: (int16 samples, per-clip index with offset, length,
    texts, voice, noise, snr). Clip i draws its noise from the seed and first_index + i."""
    for c in clips:
        c["echo"] = [0, 0]
        c["voice"] = planner.jobs[c["segs"][0]]["voice"] if c["segs"] else None
        c["engine"] = planner.jobs[c["segs"][0]]["engine"] if c["segs"] else None
        c["texts"] = [planner.jobs[k]["text"] for k in c["segs"]]
    with mix_pool(workers, mixer) as pool:
        out = pool.map(assemble_clip, [(c, first_index + i, seed) for i, c in enumerate(clips)], chunksize=16)
    index, off = [], 0
    for y, m in out:
        index.append({"offset": off, "length": len(y), "texts": m["texts"], "voice": m["voice"],
                      "noise": m["noise"], "snr": m["snr"], "engine": m["engine"]})
        off += len(y)
    return np.concatenate([y for y, _ in out]), index


def build_streams(test_metas, neg_stream_clips, workers, mixer, seed, planner):
    """Long negative stream (for false alarms per hour) and a positive stream with known keyword times."""
    neg, neg_index = negative_stream(neg_stream_clips, planner, workers, mixer, seed, 100000)
    np.save(os.path.join(common.CACHE, "stream_neg.npy"), neg)
    write_wav(os.path.join(common.CACHE, "stream_neg.wav"), neg)
    # Positive stream: held-out positive clips, each followed by a held-out negative clip.
    audio = np.load(os.path.join(common.CACHE, "test_audio.npy"))
    pos_clips = [m for m in test_metas if m["kind"] == "pos"]
    neg_clips = [m for m in test_metas if m["kind"] == "neg"]
    pieces, kws, off = [], [], 0
    for i, m in enumerate(pos_clips[:400]):
        y = audio[m["offset"]: m["offset"] + m["length"]]
        kws.append({"kw_start": off + m["kw_start"], "kw_end": off + m["kw_end"]})
        pieces.append(y)
        off += len(y)
        n = neg_clips[i % len(neg_clips)]
        pieces.append(audio[n["offset"]: n["offset"] + n["length"]])
        off += n["length"]
    posstream = np.concatenate(pieces)
    np.save(os.path.join(common.CACHE, "stream_pos.npy"), posstream)
    write_wav(os.path.join(common.CACHE, "stream_pos.wav"), posstream)
    info = {"neg_seconds": len(neg) / 16000, "pos_seconds": len(posstream) / 16000, "pos_keywords": kws,
            "neg_clips": neg_index}
    common.save_json(os.path.join(common.CACHE, "streams.json"), info)
    return info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--train-pos", type=int, default=16000)
    ap.add_argument("--train-neg", type=int, default=26000)
    ap.add_argument("--test-pos", type=int, default=1500)
    ap.add_argument("--test-neg", type=int, default=2500)
    ap.add_argument("--stream-minutes", type=float, default=90.0)
    ap.add_argument("--fest-pos", type=int, default=1000, help="festival positive clips (final measurement only)")
    ap.add_argument("--fest-neg", type=int, default=300)
    ap.add_argument("--workers", type=int, default=WORKERS)
    args = ap.parse_args()
    common.ensure_dirs()
    t0 = time.time()
    timings = {}
    with mp.Pool(args.workers) as pool:
        voices = probe_voices(pool)
        timings["probe_s"] = round(time.time() - t0, 1)
        ntr = sum(c["split"] == "train" for c in voices["combos"])
        print(f"voices: {ntr} train and {len(voices['combos']) - ntr} held-out voice/variant combinations, "
              f"{len(voices['dropped'])} dropped", flush=True)

        rng = random.Random(args.seed)
        tr = Planner(voices, "train", random.Random(rng.random()))
        te = Planner(voices, "test", random.Random(rng.random()))
        train_clips = [tr.positive_clip() for _ in range(args.train_pos)] + \
                      [tr.negative_clip() for _ in range(args.train_neg)]
        random.Random(args.seed + 1).shuffle(train_clips)
        test_clips = [te.positive_clip() for _ in range(args.test_pos)] + \
                     [te.negative_clip() for _ in range(args.test_neg)]
        # The negative stream: held-out negative speech of about the requested length (~3.1 s a clip).
        n_stream = int(args.stream_minutes * 60 / 3.1)
        stream_clips = [te.negative_clip() for _ in range(n_stream)]
        fe = Planner(voices, "festival", random.Random(rng.random()))
        fest_clips = [fe.positive_clip() for _ in range(args.fest_pos)] + \
                     [fe.negative_clip() for _ in range(args.fest_neg)]
        jobs = list(tr.jobs.values()) + list(te.jobs.values()) + list(fe.jobs.values())
        t1 = time.time()
        done = 0
        for _ in pool.imap_unordered(run_job, jobs, chunksize=8):
            done += 1
            if done % 5000 == 0:
                print(f"  synthesized {done}/{len(jobs)} ({time.time() - t1:.0f}s)", flush=True)
        timings["synth_s"] = round(time.time() - t1, 1)
        print(f"synthesis: {len(jobs)} utterances in {timings['synth_s']}s", flush=True)

    t2 = time.time()
    tr_babble = [k for k, j in tr.jobs.items()
                 if texts.KEYWORD not in j["text"].lower() and "[[" not in j["text"]]
    te_babble = [k for k, j in te.jobs.items() if texts.KEYWORD not in j["text"].lower()]
    train_metas = build_split(args.workers, tr, train_clips, Mixer(tr_babble, args.seed), args.seed, "train")
    test_metas = build_split(args.workers, te, test_clips, Mixer(te_babble, args.seed + 1), args.seed + 1, "test")
    info = build_streams(test_metas, stream_clips, args.workers, Mixer(te_babble, args.seed + 2), args.seed + 2, te)
    fest_metas = build_split(args.workers, fe, fest_clips, Mixer(te_babble, args.seed + 3), args.seed + 3, "fest")
    timings["assemble_s"] = round(time.time() - t2, 1)
    summary = {
        "seed": args.seed,
        "utterances": len(jobs),
        "train_clips": len(train_metas), "train_pos": sum(m["kind"] == "pos" for m in train_metas),
        "train_hours": round(sum(m["length"] for m in train_metas) / 16000 / 3600, 2),
        "test_clips": len(test_metas), "test_pos": sum(m["kind"] == "pos" for m in test_metas),
        "test_hours": round(sum(m["length"] for m in test_metas) / 16000 / 3600, 2),
        "neg_stream_hours": round(info["neg_seconds"] / 3600, 2),
        "fest_clips": len(fest_metas), "fest_pos": sum(m["kind"] == "pos" for m in fest_metas),
        "pos_stream_hours": round(info["pos_seconds"] / 3600, 2),
        "pos_stream_keywords": len(info["pos_keywords"]),
        "timings": timings, "total_s": round(time.time() - t0, 1),
    }
    common.save_json(os.path.join(common.CACHE, "data_summary.json"), summary)
    print(json.dumps(summary, indent=1))


if __name__ == "__main__":
    sys.exit(main())
