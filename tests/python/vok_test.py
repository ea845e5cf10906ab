#!/usr/bin/python3
"""The Python bindings (python/vok) on the bundled models, with Debian's python3 and numpy:
detections as vokrun reports them whatever the chunking, levels per keyword and for all,
reset, keyword count and model information, the front end against the module's own frames,
and refusals.

  vok_test.py SOURCE_DIR        (VOK_LIB names the library to test)
"""
import os
import sys
import unittest
import wave

SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
if "VOK_TEST_INSTALLED" not in os.environ:
    sys.path.insert(0, os.path.join(SRC, "python"))
import numpy as np  # noqa: E402
import vok  # noqa: E402


def pcm(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)


COMPUTER = os.path.join(SRC, "data/computer/computer.bin")
DEMO = os.path.join(SRC, "data/demo/vok5_demo.bin")


class Bindings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.computer_audio = pcm(os.path.join(SRC, "data/computer/sample.wav"))
        cls.demo_audio = pcm(os.path.join(SRC, "data/demo/sample.wav"))

    def test_detections_whatever_the_chunking(self):
        # vokrun finds "computer" at 6.010 s (frames 540 to 600, level 80) and the demo's
        # three words at 0.96, 3.59 and 6.25 s.
        cases = [(COMPUTER, self.computer_audio, [(0, 6.01, 540, 600, 80)]),
                 (DEMO, self.demo_audio, [(0, 0.96, 3, 42, 93), (0, 3.59, 224, 263, 84), (0, 6.25, 227, 266, 87)])]
        for model, audio, want in cases:
            for chunk in (len(audio), 160, 1234, 7):
                with self.subTest(model=os.path.basename(model), chunk=chunk):
                    with vok.Detector(model) as d:
                        got = []
                        for i in range(0, len(audio), chunk):
                            got += d.process(audio[i:i + chunk])
                        got += d.flush()
                    self.assertEqual([(g.keyword, round(g.time, 3), g.start_frame, g.detected_frame, g.level)
                                      for g in got], want)

    def test_model_from_bytes_and_information(self):
        with open(COMPUTER, "rb") as f:
            d = vok.Detector(f.read())
        self.assertEqual(d.keyword_count, 1)
        self.assertEqual(d.generation, "VOK5")
        self.assertEqual(d.info["keyword"], "computer")
        self.assertIn('"front_end"', d.info_text)
        self.assertEqual(len(d.process(self.computer_audio)), 1)

    def test_levels_and_reset(self):
        d = vok.Detector(COMPUTER)
        self.assertEqual(d.level, 75)
        d.level = 99                       # strictest: the sample's keyword (level 80) is missed
        self.assertEqual((d.level, d.level_of(0)), (99, 99))
        self.assertEqual(d.process(self.computer_audio), [])
        d.reset()
        d.set_level(0, 60)
        self.assertEqual(d.level, 60)      # kept by reset
        self.assertEqual(len(d.process(self.computer_audio)), 1)
        for bad in ((0, 100), (0, -1), (1, 50)):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                d.set_level(*bad)

    def test_latch_without_auto_reset(self):
        d = vok.Detector(DEMO, auto_reset=False)
        got = d.process(self.demo_audio)
        # The first word latches: every later buffer reports it again, with the same frames.
        self.assertGreater(len(got), 3)
        self.assertEqual({(g.start_frame, g.detected_frame) for g in got}, {(3, 42)})

    def test_front_end_frames(self):
        feats = vok.MelFrontEnd().features(self.demo_audio[:16000])
        self.assertEqual(feats.shape, (98, 40))   # (16000 - 480) / 160 + 1
        self.assertEqual(feats.dtype, np.float32)
        self.assertTrue(np.all(np.isfinite(feats)) and feats.max() > 0)

    def test_refusals(self):
        with self.assertRaises(vok.VokError):
            vok.Detector(b"NOPE" + bytes(60))
        with self.assertRaises(FileNotFoundError):
            vok.Detector(os.path.join(SRC, "no-such-model.bin"))
        d = vok.Detector(DEMO)
        with self.assertRaises(TypeError):
            d.process(np.zeros(160, np.float32))
        d.close()
        with self.assertRaises(vok.VokError):
            d.process(np.zeros(160, np.int16))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
