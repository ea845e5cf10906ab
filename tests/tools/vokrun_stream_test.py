"""vokrun as a streaming host: flat memory whatever the length and rate, detections printed as
the audio arrives through a pipe (raw PCM on standard input), a truncated file reported, and
its exit codes. Needs only Debian's python3.

  vokrun_stream_test.py VOKRUN SOURCE_DIR VOKPACK
"""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

VOKRUN = SRC = VOKPACK = None


def write_wav(path, seconds, rate=16000, channels=1):
    """Low white noise, written a second at a time (the block repeats)."""
    rnd = random.Random(7)
    block = struct.pack(f"<{rate * channels}h", *(rnd.randint(-600, 600) for _ in range(rate * channels)))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        for _ in range(seconds):
            w.writeframesraw(block)


def wav_pcm(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return w.readframes(w.getnframes())


def peak_kb(args):
    """Runs vokrun --stats: its exit status, standard output and its own peak memory."""
    r = subprocess.run(args + ["--stats"], capture_output=True, text=True)
    kb = [int(l.split()[3]) for l in r.stderr.splitlines() if l.startswith("vokrun: peak memory ")]
    return r.returncode, kb[0] if kb else -1, r.stdout


class Streaming(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.demo = os.path.join(SRC, "data/demo/vok5_demo.bin")
        self.sample = os.path.join(SRC, "data/demo/sample.wav")

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_memory_stays_flat(self):
        # One hour at 16 kHz (115 MB) and three minutes of 44.1 kHz stereo against ten seconds
        # of each: the peak differs by less than 4 MB (reading the whole file would add its size).
        cases = [("hour16k", 3600, 16000, 1), ("minutes44k", 180, 44100, 2)]
        for name, seconds, rate, channels in cases:
            with self.subTest(name):
                long_path, short_path = self.path(name + ".wav"), self.path(name + "_short.wav")
                write_wav(long_path, seconds, rate, channels)
                write_wav(short_path, 10, rate, channels)
                rc, long_kb, out = peak_kb([VOKRUN, self.demo, long_path])
                self.assertEqual(rc, 0)
                self.assertIn(f"{seconds:.2f} s of audio", out)
                rc, short_kb, _ = peak_kb([VOKRUN, self.demo, short_path])
                self.assertEqual(rc, 0)
                print(f"{name}: peak {long_kb} KB for {seconds} s, {short_kb} KB for 10 s")
                self.assertGreater(short_kb, 0)
                self.assertLess(long_kb - short_kb, 4096)
                os.remove(long_path)

    def test_pipe_detections_arrive_as_the_audio_does(self):
        # The demo sample's words end at 0.96, 3.59 and 6.25 s. A shell pipe writes the first
        # 4.5 s of raw PCM, waits, then writes the rest: the first two detections must be out
        # while the writer still sleeps, the third after it.
        raw = self.path("sample.raw")
        with open(raw, "wb") as f:
            f.write(wav_pcm(self.sample))
        first = 4 * 32000 + 16000
        pause = 4.0
        writer = f"(head -c {first} '{raw}'; sleep {pause}; tail -c +{first + 1} '{raw}')"
        t0 = time.monotonic()
        p = subprocess.Popen(["sh", "-c", f"{writer} | '{VOKRUN}' '{self.demo}' - --raw"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        arrivals = []
        for line in p.stdout:
            arrivals.append((time.monotonic() - t0, line.strip()))
        err = p.stderr.read()
        p.wait()
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(p.returncode, 0, err)
        detections = [(t, line) for t, line in arrivals if ": keyword 0 from" in line]
        self.assertEqual(len(detections), 3, arrivals)
        self.assertLess(detections[1][0], pause - 0.5, arrivals)
        self.assertGreater(detections[2][0], pause, arrivals)
        self.assertTrue(detections[0][1].startswith("0.960 s: keyword 0 from "), detections[0])
        self.assertIn("7.98 s of audio, 3 detections", arrivals[-1][1])

    def test_raw_file_matches_the_wav(self):
        raw = self.path("sample.raw")
        with open(raw, "wb") as f:
            f.write(wav_pcm(self.sample))
        from_raw = subprocess.run([VOKRUN, self.demo, raw, "--raw"], capture_output=True, text=True)
        from_wav = subprocess.run([VOKRUN, self.demo, self.sample], capture_output=True, text=True)
        self.assertEqual(from_raw.returncode, 0, from_raw.stderr)
        strip = lambda out: [l for l in out.splitlines() if "keyword" in l]
        self.assertEqual(strip(from_raw.stdout), strip(from_wav.stdout))
        self.assertEqual(len(strip(from_raw.stdout)), 3)

    def test_graph_model_detections_at_their_buffers(self):
        # The VOK4 demo has no silence gate and frames of its own: its detections are placed at
        # the end of the buffer that brought them.
        r = subprocess.run([VOKRUN, os.path.join(SRC, "data/demo/vok4_demo.bin"), self.sample], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        times = [l.split(" s:")[0] for l in r.stdout.splitlines() if ": keyword 0 from" in l]
        self.assertEqual(times, ["0.920", "3.600", "6.260"])

    def test_truncated_file_is_reported(self):
        with open(self.sample, "rb") as f:
            data = f.read()
        cut = self.path("cut.wav")
        with open(cut, "wb") as f:
            f.write(data[:44 + 2 * 16000 * 2])  # the header, then 2 s of the 7.98 s
        r = subprocess.run([VOKRUN, self.demo, cut], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"vokrun: warning: .*cut\.wav is truncated: its header promises \d+ bytes of "
                                   r"audio, the file holds 64000")
        self.assertIn("2.00 s of audio, 1 detection,", r.stdout)

    def test_every_keyword_and_its_level(self):
        # Two keywords of constant confidence: keyword 0 at -5 (below every level's threshold),
        # keyword 1 at -0.5 (above level 75's, -0.96; below level 99's, -0.04).
        desc = {"keyword_count": 2, "keyword_frames": 10, "anchors": [[-3.0, -2.0, -1.0]] * 2,
                "tensors": [{"name": "features", "shape": [1, 40]}, {"name": "w", "shape": [4, 40], "fill": 0},
                            {"name": "b", "shape": [4], "values": [0, -5, 0, -0.5]}],
                "input": "features", "output": "scores",
                "layers": [{"name": "fc", "type": "InnerProduct", "inputs": ["features", "w", "b"],
                            "outputs": ["scores"]}]}
        with open(self.path("two.json"), "w") as f:
            json.dump(desc, f)
        model = self.path("two.bin")
        subprocess.run([VOKPACK, self.path("two.json"), "-o", model], check=True, capture_output=True)
        cases = [([], 66), (["--level", "1=99"], 0), (["--level", "99"], 0), (["--level", "0=0"], 66),
                 (["--level", "0=0", "--level", "1=99"], 0)]
        for levels, count in cases:
            with self.subTest(" ".join(levels)):
                r = subprocess.run([VOKRUN, model, self.sample] + levels, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = [l for l in r.stdout.splitlines() if ": keyword " in l]
                self.assertEqual(len(lines), count, r.stdout)
                self.assertTrue(all(": keyword 1 from " in l for l in lines), lines[:3])
        r = subprocess.run([VOKRUN, model, self.sample, "--level", "2=50"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("the model has 2 keywords", r.stderr)

    def test_progress_bar_only_on_a_terminal(self):
        # A 70 s file: a bar on a terminal (util-linux `script` provides one), none on a pipe.
        audio = self.path("minute.wav")
        write_wav(audio, 70)
        r = subprocess.run([VOKRUN, self.demo, audio], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("%", r.stderr)
        if not shutil.which("script"):
            self.skipTest("no `script` to give vokrun a terminal")
        cmd = "'%s' '%s' '%s' > /dev/null" % (VOKRUN, self.demo, audio)
        r = subprocess.run(["script", "-qec", cmd, "/dev/null"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("[" + "#" * 40 + "] 100% 70 of 70 s", r.stdout)
        self.assertIn("  0% 0 of 70 s", r.stdout)

    def test_exit_codes(self):
        cases = [
            ([VOKRUN, "--help"], 0),
            ([VOKRUN], 2),
            ([VOKRUN, self.demo], 2),
            ([VOKRUN, self.demo, self.sample, "--level", "100"], 2),
            ([VOKRUN, self.demo, self.sample, "--level", "8=50"], 2),
            ([VOKRUN, self.demo, self.sample, "--level", "1=50"], 2),  # the demo has one keyword
            ([VOKRUN, self.demo, self.sample, "--no-such-option"], 2),
            ([VOKRUN, self.demo, self.path("missing.wav")], 1),
            ([VOKRUN, self.path("missing.bin"), self.sample], 1),
            ([VOKRUN, self.demo, self.sample, "--level", "0=60"], 0),
        ]
        for args, code in cases:
            with self.subTest(" ".join(args[1:])):
                r = subprocess.run(args, capture_output=True, text=True)
                self.assertEqual(r.returncode, code, r.stderr)


if __name__ == "__main__":
    VOKRUN, SRC, VOKPACK = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
