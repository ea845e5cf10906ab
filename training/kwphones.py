#!/usr/bin/python3
"""The keyword's own sounds: its espeak-ng phonemes, and sound-alike negatives made from them.

espeak-ng spells a phrase in its phoneme mnemonics (`espeak-ng -q -x`, e.g. "h'eI r'oUb0t"), which
it also reads back as input inside [[...]]. A sound-alike is the keyword's phoneme string with one
phoneme replaced by a near one (voicing, place, a neighbouring vowel) or dropped; those are
synthesized from phoneme input. Vocabulary words whose phonemes lie closest to each word of the
keyword are the sound-alikes in text (for the synthesizers without phoneme input).
"""
import functools
import re
import subprocess

# Longest first, so the tokenizer takes "aI@" before "aI".
MULTI = sorted(["aI@", "aU@", "i@3", "eI", "oU", "aI", "aU", "OI", "i:", "u:", "3:", "A:", "O:", "e@", "I@",
                "U@", "@L", "@5", "tS", "dZ", "0@", "O@", "A@", "I2", "i@", "aa", "a#", "e#", "@2", "o@"],
               key=len, reverse=True)
VOWELS = {"@", "3", "a", "e", "E", "i", "I", "o", "O", "u", "U", "V", "0", "A", "aa", "a#", "e#", "@2", "I2",
          "3:", "A:", "O:", "i:", "u:", "eI", "oU", "aI", "aU", "OI", "e@", "I@", "U@", "@L", "@5", "0@",
          "O@", "A@", "i@", "o@", "aI@", "aU@", "i@3"}
# Near sounds: each phoneme with those it is most often heard as.
NEAR = {
    "p": ["b", "t", "k"], "b": ["p", "d", "m"], "t": ["d", "k", "p"], "d": ["t", "g", "n"],
    "k": ["g", "t", "p"], "g": ["k", "d"], "f": ["v", "T", "s"], "v": ["f", "b", "D"], "T": ["f", "s", "D"],
    "D": ["v", "z", "d"], "s": ["z", "S", "T"], "z": ["s", "Z"], "S": ["s", "tS"], "Z": ["z", "dZ"],
    "tS": ["S", "dZ", "t"], "dZ": ["tS", "Z", "d"], "m": ["n", "b"], "n": ["m", "N", "d"], "N": ["n"],
    "l": ["r", "w"], "r": ["l", "w"], "w": ["r", "v"], "j": ["i:"], "h": ["f"],
    "@": ["I", "V", "a"], "3": ["@", "3:", "a#"], "3:": ["3", "e@"], "a": ["E", "V", "aa"], "aa": ["a", "A:"],
    "a#": ["@", "3"], "E": ["I", "a", "eI"], "e": ["E", "eI"], "I": ["i:", "E", "@"], "i": ["I", "i:"],
    "i:": ["I", "eI"], "0": ["O:", "V", "oU"], "O:": ["0", "oU"], "V": ["@", "0", "a"], "U": ["u:", "@"],
    "u:": ["U", "oU"], "A:": ["a", "0"], "eI": ["E", "aI", "i:"], "oU": ["O:", "aU", "u:"],
    "aI": ["eI", "OI", "a"], "aU": ["oU", "a"], "OI": ["aI", "oU"], "e@": ["3:", "eI"], "I@": ["i:", "e@"],
    "U@": ["u:", "O:"], "@L": ["l", "oU"], "0@": ["O:"], "O@": ["O:"], "A@": ["A:"], "i@": ["I@"],
}


@functools.lru_cache(maxsize=None)
def phonemes(text, voice="en-us"):
    out = subprocess.run(["espeak-ng", "-q", "-x", "-v", voice, text], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout.decode()
    return " ".join(out.split())


def tokens(ph):
    """Phoneme string -> list of (stress mark, phoneme) and " " word breaks."""
    out, i, stress = [], 0, ""
    while i < len(ph):
        c = ph[i]
        if c in "'," :
            stress, i = c, i + 1
            continue
        if c == " ":
            out.append(" ")
            i += 1
            continue
        m = next((t for t in MULTI if ph.startswith(t, i)), c)
        out.append(stress + m)
        stress, i = "", i + len(m)
    return out


def join(toks):
    return re.sub(" +", " ", "".join(toks)).strip()


def sound_alikes(ph, limit=40):
    """One phoneme replaced by a near one, or dropped (not the only vowel of a word): phoneme strings."""
    toks = tokens(ph)
    out = []
    for i, t in enumerate(toks):
        if t == " ":
            continue
        mark, p = (t[0], t[1:]) if t[0] in "'," else ("", t)
        for q in NEAR.get(p, []):
            out.append(join(toks[:i] + [mark + q] + toks[i + 1:]))
        a = max([j + 1 for j in range(i) if toks[j] == " "] or [0])
        b = min([j for j in range(i, len(toks)) if toks[j] == " "] or [len(toks)])
        if p not in VOWELS or sum(x.lstrip("',") in VOWELS for x in toks[a:b]) > 1:
            out.append(join(toks[:i] + toks[i + 1:]))
    seen, res = {ph}, []
    for s in out:
        if s and s not in seen:
            seen.add(s)
            res.append(s)
    return res[:limit]


def distance(a, b):
    """Edit distance between two phoneme strings (stress ignored), in phonemes."""
    x = [t.lstrip("',") for t in tokens(a) if t != " "]
    y = [t.lstrip("',") for t in tokens(b) if t != " "]
    d = list(range(len(y) + 1))
    for i in range(1, len(x) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(y) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (x[i - 1] != y[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(y)]


def batch_phonemes(words, voice="en-us"):
    """Phonemes of many words with one espeak-ng process (one clause per line)."""
    text = "\n".join(w + "." for w in words) + "\n"
    out = subprocess.run(["espeak-ng", "-q", "-x", "-v", voice, "--stdin"], input=text.encode(),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
    lines = [" ".join(l.split()) for l in out.splitlines() if l.strip()]
    return dict(zip(words, lines)) if len(lines) == len(words) else {w: phonemes(w, voice) for w in words}


def close_words(keyword, vocabulary, per_word=6):
    """Vocabulary words whose phonemes lie closest to a word of the keyword (never the word itself)."""
    vocab = sorted({w for w in vocabulary if " " not in w and w.isalpha()})
    ph = batch_phonemes(vocab)
    res = []
    for kw in keyword.split():
        if not kw.isalpha():
            continue
        kp = phonemes(kw)
        near = sorted((distance(kp, p), w) for w, p in ph.items() if w != kw)
        res += [w for d, w in near[:per_word] if d <= max(2, len(tokens(kp)) // 2)]
    return sorted(set(res))
