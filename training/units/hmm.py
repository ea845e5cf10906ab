#!/usr/bin/python3
"""The keyword decoder of a VOK4 model (the HmmOP layer) in numpy, as the module runs it: the
segmental lattice over unit scores, the filler running mean, the keyword score of the final units
and the peak-picking decision. Paths of many clips run side by side (one row per clip)."""
import numpy as np

NEG = np.float32(-1e10)


class Hmm:
    def __init__(self, desc, num_columns):
        self.units = desc["units"]
        self.M = len(self.units)
        self.J = num_columns
        self.W = desc["ring_len"]
        self.K = desc["max_duration"]
        self.min_dur = desc.get("min_duration", 0)
        self.finals = desc["finals"]
        self.hold = desc.get("hold_frames", 0)

    def scores(self, x):
        """x: [B, T, J] float32 frame scores -> [B, T] keyword score and keyword start per frame."""
        x = np.asarray(x, np.float32)
        B, T, _ = x.shape
        M, W, K = self.M, self.W, self.K
        W1, K1 = W + 1, K + 1
        H = np.zeros((M, W, B), np.float32)
        G = np.zeros((K1, B), np.float32)
        # lattice: score, run score, sub-segments, segments, duration
        Fs = np.full((M, W1, B), NEG, np.float32)
        Fa = np.zeros((M, W1, B), np.float32)
        Fn = np.zeros((M, W1, B), np.int32)
        Fk = np.full((M, W1, B), -2000, np.int32)
        Fd = np.full((M, W1, B), -1000, np.int32)
        best_out = np.full((B, T), NEG, np.float32)
        start_out = np.full((B, T), -1, np.int32)
        for t in range(T):
            H[:, t % W, :] = x[:, t, :M].T
            f = x[:, t, M:].max(axis=1) if self.J > M else np.full(B, NEG, np.float32)
            if t == 0:
                G[0] = f
            else:
                G[t % K1] = (f + G[(t - 1) % K1] * np.float32(t)) / np.float32(t + 1)
            for u, unit in enumerate(self.units):
                L, Lmax = unit["min_len"], unit["max_len"]
                c = t % W1
                cs = np.full(B, NEG, np.float32)
                ca, cn, ck, cd = Fa[u, c].copy(), Fn[u, c].copy(), Fk[u, c].copy(), Fd[u, c].copy()
                best = np.full(B, NEG, np.float32)
                dsc = unit.get("dur_scores") or [0.0] * (Lmax - L + 1)
                # segment sums grow from the newest frame backwards (the module adds the same
                # frames from the oldest on: the two differ by float rounding only)
                tot = np.zeros(B, np.float32)
                for k in range(min(L - 1, t + 1)):
                    tot = tot + H[u, (t - k) % W]
                for d in range(L, Lmax + 1):
                    s = t - d + 1
                    if s < 0:
                        break
                    tot = tot + H[u, s % W]
                    seg = tot / np.float32(d) + np.float32(dsc[d - L])
                    if unit.get("can_start"):
                        if s > 0:
                            cand = (seg + G[(s - 1) % K1]) * np.float32(0.5)
                            nseg = 2
                        else:
                            cand, nseg = seg, 1
                        m = cand > best
                        cs[m], ca[m], cn[m], ck[m], cd[m], best[m] = cand[m], cand[m], d, nseg, d, cand[m]
                    if s >= 1:
                        for p in unit.get("preds", []):
                            pc = (t - d) % W1
                            prev = Fs[p, pc]
                            ok = prev != NEG
                            if p == u:
                                raise NotImplementedError("self loops are not used by this recipe")
                            k = Fk[p, pc]
                            kf = k.astype(np.float32)
                            cand = (seg + prev * kf) / (kf + np.float32(1))
                            m = ok & (cand > best)
                            cs[m], ca[m], cn[m], ck[m] = cand[m], seg[m], 1, k[m] + 1
                            cd[m], best[m] = Fd[p, pc][m] + d, cand[m]
                Fs[u, c], Fa[u, c], Fn[u, c], Fk[u, c], Fd[u, c] = cs, ca, cn, ck, cd
            best = np.full(B, NEG, np.float32)
            bstart = np.full(B, -1, np.int32)
            for e in self.finals:
                c = t % W1
                dur = Fd[e, c]
                ok = (dur >= self.min_dur) & (dur < K)
                start = t - dur + 1
                sc = Fs[e, c].copy()
                kf = Fk[e, c].astype(np.float32)
                corr = ok & (start != 0)
                with np.errstate(all="ignore"):
                    g = G[np.mod(start - 1, K1), np.arange(B)]
                    sc2 = (sc * kf - g) / (kf - np.float32(1))
                sc = np.where(corr, sc2, sc)
                m = ok & (sc > best)
                best[m], bstart[m] = sc[m], start[m]
            best_out[:, t], start_out[:, t] = best, bstart
        return best_out, start_out

    def decide(self, best, threshold):
        """First detection of one clip's score sequence: (frame, peak, start-free) or None."""
        thr = np.float32(threshold)
        peak, state, countdown = NEG, 0, 0
        for t, b in enumerate(best):
            if state == 0:
                if b > thr:
                    countdown, state = self.hold, 1
                if b > peak:
                    peak = b
            else:
                if b < peak:
                    countdown -= 1
                    if countdown < 1 or b < thr:
                        return t, float(peak)
                else:
                    peak, countdown = b, self.hold
                    if self.hold < 1 or b < thr:
                        return t, float(peak)
        return None
