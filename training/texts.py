#!/usr/bin/python3
"""Word lists and sentence makers for the synthesized keyword data.

The keyword is "computer" unless VOK_KEYWORD names another phrase (train.sh --keyword); for another
phrase its forms, its phoneme spellings and its sound-alikes are made from the phrase itself (see
use_keyword below and kwphones.py)."""
import os
import random
import re

KEYWORD = " ".join(os.environ.get("VOK_KEYWORD", "computer").lower().split())
# Share of training negatives (espeak-ng voices) synthesized from a sound-alike phoneme string.
CLOSE_PHONEME_SHARE = 0.08

# Ways to say the keyword on its own; punctuation changes espeak-ng's intonation.
KEYWORD_FORMS = ["computer", "computer.", "computer!", "computer?", "computer,", "Computer", "computer..."]

# Pronunciations of the keyword as espeak-ng phonemes ([[...]] input), for training only: accents the
# training voices do not have (vowels, stress, yod, flapped or glottal t, rhotic end).
KEYWORD_PHONEMES = [
    "k@mpj'u:t3", "k@mpj'u:ta#", "k0mpj'u:t3", "kVmpj'u:t3", "k@mp'u:t3", "k@mpj'u:t@", "kampj'u:ta",
    "k'0mpju:t3", "k@mpj'u:R3", "k@mpj'u:?@", "kOmpj'u:t@r", "k@mp'u:ta#", "kUmpj'u:t3", "k@mpj'u:t3r",
    "k0mp'ju:t@", "k@mpj'u:d3",
]
# Close non-keywords in phonemes (commuter, completer, competer, computing, compute, commuter).
CLOSE_PHONEMES = ["k@mj'u:t3", "k@mpl'i:t3", "k@mp'i:t3", "k@mpj'u:tIN", "k@mpj'u:t", "k@mj'u:ta#",
                  "k@mpl'i:ta#", "k@mp'o:z3"]

# Carriers synthesized in one piece with the keyword at the end ("hey computer").
JOINT_PREFIXES = [
    "hey", "ok", "okay", "hello", "hi", "yo", "right", "so", "oh", "please", "well", "now",
    "alright", "excuse me", "hey there", "listen", "um", "good morning", "say", "and",
]
# Carriers synthesized separately and placed before the keyword with a pause.
SEPARATE_PREFIXES = [
    "hey", "ok", "well then", "so tell me", "right then", "excuse me", "listen to me", "oh dear",
    "good evening", "I was wondering", "one more thing", "you know what",
]
# Requests that follow the keyword.
SUFFIXES = [
    "lights on", "lights off", "what time is it", "play some music", "turn off the lights",
    "what is the weather like", "set a timer for five minutes", "stop", "call mom", "volume up",
    "next song", "open the door", "tell me a joke", "how tall is mount everest", "add milk to the list",
    "turn up the heat", "what is on my calendar", "remind me at six", "pause", "read the news",
    "start the dishwasher", "lock the front door", "how far is the moon", "wake me up at seven",
    "what day is it today", "cancel that", "show me the camera", "dim the lights please",
]

# Words that sound like the keyword, or share a part of it.
CLOSE_WORDS = [
    "commuter", "compute", "competitor", "computation", "commuting", "peter", "consumer",
    "computing", "computed", "commute", "commuters", "compete", "competing", "completer",
    "composer", "composure", "comfort", "commuted", "computational", "recruiter", "scooter",
    "tutor", "neuter", "pewter", "amputee", "cucumber", "puter", "compuserve", "compost",
    "companion", "company", "commotion", "commander", "commentator", "communist", "community",
    "commune", "computes", "deputy", "dispute", "repute", "imputed", "counter", "cooper",
    "copper", "compass", "complete", "compiler", "compressor", "compactor", 
    "commit her", "calm peter", "come to her", "compote",
]
CLOSE_CARRIERS = [
    "{w}", "{w}.", "hey {w}", "ok {w}", "the {w}", "a {w}", "my {w}", "{w} lights on",
    "hey {w} what time is it", "that {w} was late", "I saw the {w} today", "we need to {w} this",
    "ask the {w}", "ok {w} play some music", "where is the {w}", "hello {w}",
]

DETERMINERS = ["the", "a", "my", "your", "this", "that", "our", "their", "every", "some", "one", "his", "her"]
ADJECTIVES = [
    "big", "small", "red", "green", "old", "new", "quiet", "loud", "happy", "sad", "bright", "dark",
    "warm", "cold", "quick", "slow", "little", "heavy", "empty", "full", "strange", "simple", "yellow",
    "blue", "tired", "busy", "clean", "broken", "early", "late", "young", "gentle", "funny", "serious",
    "wooden", "famous", "tiny", "huge", "soft", "sharp", "lovely", "careful", "noisy", "modern",
]
NOUNS = [
    "dog", "cat", "house", "car", "tree", "window", "garden", "kitchen", "table", "chair", "river",
    "mountain", "city", "street", "teacher", "doctor", "child", "friend", "mother", "father", "sister",
    "brother", "book", "letter", "phone", "radio", "music", "coffee", "breakfast", "dinner", "morning",
    "evening", "weekend", "holiday", "train", "bus", "station", "office", "meeting", "market", "shop",
    "bread", "water", "sun", "rain", "snow", "wind", "bird", "horse", "story", "song", "picture",
    "camera", "lamp", "door", "key", "box", "bottle", "glass", "plate", "boat", "island", "forest",
    "village", "bridge", "road", "map", "clock", "window", "printer", "keyboard", "screen", "monitor",
    "tablet", "laptop", "television", "speaker", "neighbour", "farmer", "pilot", "driver", "singer",
    "painter", "student", "manager", "engineer", "baker", "player", "team", "game", "ticket", "party",
    "museum", "library", "hospital", "airport", "hotel", "restaurant", "school", "question", "answer",
    "problem", "idea", "plan", "number", "minute", "hour", "week", "year", "price", "money", "paper",
]
VERBS_T = [
    "saw", "found", "bought", "liked", "opened", "closed", "painted", "washed", "carried", "visited",
    "cleaned", "fixed", "moved", "sold", "watched", "heard", "called", "helped", "followed", "built",
    "wanted", "needed", "forgot", "remembered", "lost", "kept", "brought", "took", "made", "cooked",
    "read", "wrote", "sent", "paid", "played", "drew", "checked", "counted", "measured", "packed",
]
VERBS_I = [
    "slept", "laughed", "arrived", "left", "waited", "smiled", "talked", "walked", "ran", "sang",
    "danced", "worked", "stayed", "listened", "returned", "stopped", "started", "cried", "jumped",
    "swam", "called back", "moved away", "came home", "went out", "sat down", "stood up",
]
ADVERBS = [
    "quickly", "slowly", "yesterday", "today", "again", "later", "early", "carefully", "quietly",
    "at last", "every day", "last night", "this morning", "on monday", "in the evening", "twice",
    "for an hour", "after lunch", "before noon", "all day", "very softly", "right away",
]
PREPOSITIONS = ["in", "on", "near", "behind", "under", "beside", "across", "outside", "inside", "by", "from", "to"]
NAMES = ["anna", "tom", "maria", "james", "sophie", "david", "lucy", "oliver", "emma", "jack",
         "mister brown", "doctor lee", "the captain", "grandma", "uncle bob", "the neighbours"]
PRONOUNS = ["I", "you", "we", "they", "she", "he", "somebody", "nobody", "everyone"]
NUMBERS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
           "twelve", "fifteen", "twenty", "thirty", "fifty", "a hundred"]

EVERYDAY = [
    "what time does the shop close", "could you pass me the salt please", "I think it will rain later",
    "the meeting has been moved to thursday", "let us go for a walk in the park", "have you seen my keys",
    "the train was twenty minutes late", "turn left at the next corner", "I would like a cup of tea",
    "she plays the piano every evening", "the children are playing in the garden", "dinner is almost ready",
    "please close the window it is cold", "we are out of milk again", "my phone battery is nearly empty",
    "can you hear me now", "the weather was lovely last weekend", "he fixed the bicycle yesterday",
    "they moved to a new house in june", "the film starts at eight o clock", "I left my umbrella at work",
    "how much does this cost", "the printer is out of paper", "the keyboard is missing a key",
    "my laptop needs a new battery", "the screen is too bright", "open the curtains please",
    "the dog wants to go outside", "let me check my calendar", "that sounds like a good plan",
    "we should leave before the traffic", "the soup needs more salt", "where did you park the car",
    "the library opens at nine", "thank you very much for your help", "I will call you back later",
    "what are you doing this weekend", "the kettle is boiling", "the baby is finally asleep",
    "it is your turn to wash the dishes", "turn the music down a little", "the bus stop is over there",
    "I forgot to buy bread", "shall we order a pizza tonight", "the garden needs watering",
    "my brother works in a hospital", "the museum is closed on mondays", "put the books on the shelf",
    "the lights are on in the kitchen", "what is the weather like tomorrow", "play some music please",
    "set an alarm for seven", "good morning how did you sleep", "see you tomorrow then",
    "the office is on the third floor", "I need to charge my phone", "the computation took all night",
    "my commute takes an hour", "the competitor lowered the price", "a consumer survey came out today",
    "peter is a piano teacher", "commuting by train is faster",
]


def contains_keyword(s: str) -> bool:
    return re.search(r"\b" + re.escape(KEYWORD) + r"\b", s.lower()) is not None


def random_sentence(rng: random.Random) -> str:
    """A random sentence that never contains the keyword."""
    while True:
        s = _any_sentence(rng)
        if not contains_keyword(s):
            return s


def _any_sentence(rng: random.Random) -> str:
    t = rng.randrange(9)
    d, a, n = rng.choice(DETERMINERS), rng.choice(ADJECTIVES), rng.choice(NOUNS)
    d2, n2 = rng.choice(DETERMINERS), rng.choice(NOUNS)
    subj = rng.choice([f"{d} {a} {n}", f"{d} {n}", rng.choice(NAMES), rng.choice(PRONOUNS)])
    if t == 0:
        s = f"{subj} {rng.choice(VERBS_T)} {d2} {n2} {rng.choice(ADVERBS)}"
    elif t == 1:
        s = f"{subj} {rng.choice(VERBS_I)} {rng.choice(PREPOSITIONS)} {d2} {n2}"
    elif t == 2:
        s = f"{subj} {rng.choice(VERBS_T)} {rng.choice(NUMBERS)} {n2}s"
    elif t == 3:
        s = f"did {subj} see {d2} {rng.choice(ADJECTIVES)} {n2}"
    elif t == 4:
        s = rng.choice(EVERYDAY)
    elif t == 5:
        s = f"{subj} {rng.choice(VERBS_I)} and {rng.choice(PRONOUNS)} {rng.choice(VERBS_I)}"
    elif t == 6:
        w = rng.choice(CLOSE_WORDS)
        s = f"{subj} {rng.choice(VERBS_T)} {d2} {w} {rng.choice(ADVERBS)}"
    elif t == 7:
        # A loose string of words: unusual rhythm, many phoneme contexts.
        pool = NOUNS + ADJECTIVES + VERBS_T + ADVERBS
        s = " ".join(rng.choice(pool) for _ in range(rng.randrange(3, 8)))
    else:
        s = f"{rng.choice(EVERYDAY)} {rng.choice(['and', 'but', 'so', 'because'])} {subj} {rng.choice(VERBS_I)}"
    return s


def close_phrase(rng: random.Random) -> str:
    while True:
        s = rng.choice(CLOSE_CARRIERS).format(w=rng.choice(CLOSE_WORDS))
        if not contains_keyword(s):
            return s


# The keyword inside running speech: words right before it and right after it.
IMPERATIVES = [
    "turn on the", "turn off the", "turn the", "restart the", "switch on the", "switch off the", "open the",
    "check the", "clean the", "fix the", "unplug the", "update the", "move the", "reset the", "lock the",
    "ask the", "tell the", "use the", "shut down the", "wake up the", "look at the", "listen to the",
]
QUESTIONS = [
    "where is the", "where is my", "is the", "is your", "did you fix the", "who broke the", "why is the",
    "how old is the", "can you hear the", "have you seen my", "what happened to the", "do you like the",
    "how much was the", "when did the", "does the",
]
AFTER_PHRASES = [
    "is slow today", "off", "on", "please", "now", "right now", "was broken yesterday", "again",
    "is making a strange noise", "needs a new battery", "in the kitchen", "for me", "and the printer",
    "is on the table", "before you leave", "after dinner", "crashed again", "is too loud", "was expensive",
    "is still running", "and go to bed", "then call me", "when you can", "is new", "works fine",
]
MORE_NOUNS = [
    "apple", "banana", "orange", "potato", "carpet", "pillow", "blanket", "ladder", "hammer", "bucket",
    "jacket", "basket", "pocket", "candle", "mirror", "button", "engine", "tunnel", "castle", "planet",
    "rocket", "dragon", "tiger", "rabbit", "monkey", "pencil", "folder", "wallet", "garage", "balcony",
]


def _plain_sentence(rng: random.Random) -> str:
    """A random sentence without sound-alikes of the keyword (for the words around it)."""
    while True:
        s = random_sentence(rng)
        if not any(w in s for w in CLOSE_WORDS):
            return s


def _lead_words(rng: random.Random) -> str:
    """A few words that end a phrase: the tail of a random sentence."""
    w = _plain_sentence(rng).split()
    k = rng.randrange(1, min(5, len(w)) + 1)
    return " ".join(w[-k:])


def _tail_words(rng: random.Random) -> str:
    w = _plain_sentence(rng).split()
    k = rng.randrange(1, min(6, len(w)) + 1)
    return " ".join(w[:k])


def words_around(rng: random.Random):
    """(words before, words after) the keyword, for a sentence with the keyword inside it."""
    t = rng.randrange(6)
    d = rng.choice(DETERMINERS)
    if t == 0:
        before = rng.choice(IMPERATIVES)
    elif t == 1:
        before = rng.choice(QUESTIONS)
    elif t == 2:
        before = f"{rng.choice(NAMES + PRONOUNS)} {rng.choice(VERBS_T)} {d} {rng.choice(ADJECTIVES + [''])}".strip()
    elif t == 3:
        before = d
    elif t == 4:
        before = f"{_lead_words(rng)} {rng.choice(['and', 'so', 'but', 'then', 'with', 'near'])} {d}"
    else:
        before = f"{_lead_words(rng)} {rng.choice(PREPOSITIONS)} {d}"
    a = rng.randrange(5)
    if a == 0:
        after = rng.choice(AFTER_PHRASES)
    elif a == 1:
        after = f"{rng.choice(VERBS_I)} {rng.choice(ADVERBS)}"
    elif a == 2:
        after = f"is {rng.choice(ADJECTIVES)} {rng.choice(ADVERBS + [''])}".strip()
    elif a == 3:
        after = f"{rng.choice(VERBS_T)} {rng.choice(DETERMINERS)} {rng.choice(NOUNS + MORE_NOUNS)}"
    else:
        after = _tail_words(rng)
    return before, after


def use_keyword(phrase):
    """Forms, phoneme spellings and sound-alikes of another keyword phrase, made from the phrase itself:
    its espeak-ng phonemes in every accent of the training voices are the positive spellings; each
    with one phoneme replaced by a near one or dropped is a sound-alike negative (phoneme input); the
    vocabulary words nearest in phonemes to each of its words, and each of its words alone (for a
    phrase of several), are the sound-alikes in text."""
    global KEYWORD, KEYWORD_FORMS, KEYWORD_PHONEMES, CLOSE_PHONEMES, CLOSE_WORDS, CLOSE_PHONEME_SHARE
    import kwphones
    KEYWORD = " ".join(phrase.lower().split())
    KEYWORD_FORMS = [KEYWORD, KEYWORD + ".", KEYWORD + "!", KEYWORD + "?", KEYWORD + ",",
                     KEYWORD.capitalize(), KEYWORD + "..."]
    accents = ["en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-us-nyc"]
    KEYWORD_PHONEMES = sorted({kwphones.phonemes(KEYWORD, v) for v in accents})
    CLOSE_PHONEMES = sorted({a for p in KEYWORD_PHONEMES for a in kwphones.sound_alikes(p)} -
                            set(KEYWORD_PHONEMES))
    vocab = NOUNS + ADJECTIVES + VERBS_T + VERBS_I + MORE_NOUNS + CLOSE_WORDS + ADVERBS
    words = [w for w in KEYWORD.split() if len(w) >= 3] if len(KEYWORD.split()) > 1 else []
    CLOSE_WORDS = sorted(set(kwphones.close_words(KEYWORD, vocab) + words))
    CLOSE_PHONEME_SHARE = 0.15


if KEYWORD != "computer":
    use_keyword(KEYWORD)
