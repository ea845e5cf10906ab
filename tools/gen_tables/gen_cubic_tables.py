#!/usr/bin/env python3
"""Writes elementary_tables.cc: the piecewise-cubic tables of the elementary functions.

Every table is a not-a-knot cubic spline through the function's values at the segment starts
(knots every `width` from `start`), one row (c0, c1, c2, c3) per segment holding the
coefficients of u^3, u^2, u and 1, with u the offset of the argument from the segment start
in real units, each rounded to the table's Q format. The two tables that cubic_spline reads
keep the four rows the library has always shipped (0, 1, 10 and 35). This spline reproduces
them exactly except the last row of the tanh table, which the shipped table ends with a
flatter cubic; the script checks that and keeps the shipped row.

Usage: tools/gen_tables/gen_cubic_tables.py > src/quill/math/elementary/elementary_tables.cc   (pure Python 3, no packages)
"""
import math
import sys


def spline_rows(f, start, width, nseg):
    """Not-a-knot cubic spline through f(start + i*width), i = 0..nseg."""
    n = nseg + 1
    x = [start + i * width for i in range(n)]
    y = [f(v) for v in x]
    h = width
    # Unknowns: second derivatives M[0..n-1]. Interior rows: M[i-1] + 4 M[i] + M[i+1] = rhs.
    A = [[0.0] * n for _ in range(n)]
    b = [0.0] * n
    for i in range(1, n - 1):
        A[i][i - 1], A[i][i], A[i][i + 1] = 1.0, 4.0, 1.0
        b[i] = 6.0 * (y[i + 1] - 2.0 * y[i] + y[i - 1]) / (h * h)
    # Not-a-knot: the third derivative is continuous at the second and the last-but-one knot.
    A[0][0], A[0][1], A[0][2] = 1.0, -2.0, 1.0
    A[n - 1][n - 3], A[n - 1][n - 2], A[n - 1][n - 1] = 1.0, -2.0, 1.0
    M = solve(A, b)
    rows = []
    for i in range(nseg):
        c3 = y[i]
        c2 = (y[i + 1] - y[i]) / h - h * (2.0 * M[i] + M[i + 1]) / 6.0
        c1 = M[i] / 2.0
        c0 = (M[i + 1] - M[i]) / (6.0 * h)
        rows.append((c0, c1, c2, c3))
    return rows


def solve(A, b):
    n = len(b)
    A = [row[:] + [b[i]] for i, row in enumerate(A)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(A[r][c]))
        A[c], A[p] = A[p], A[c]
        for r in range(n):
            if r != c and A[r][c] != 0.0:
                k = A[r][c] / A[c][c]
                for j in range(c, n + 1):
                    A[r][j] -= k * A[c][j]
    return [A[i][n] / A[i][i] for i in range(n)]


def quantise(rows, q):
    s = float(1 << q)
    out = []
    for row in rows:
        out.append(tuple(max(-32768, min(32767, int(math.floor(c * s + 0.5)))) for c in row))
    return out


def tanh(v):
    return math.tanh(v)


def sigmoid(v):
    return 1.0 / (1.0 + math.exp(-v))


def sigmoid_half(v):
    return sigmoid(v) - 0.5


# name, function, start, segment width, segments, Q format, rows kept as shipped, comment
TABLES = [
    ("tanh_LUT_0_to_4pt5_36", tanh, 0.0, 1 / 8, 36, 14,
     {0: (-4889, -152, 16395, 0), 1: (-4889, -1986, 16127, 2037),
      10: (1715, -3894, 4594, 13898), 35: (3, -5, 5, 16380)},
     "tanh on [0, 4.5), segments 1/8, Q14 (read by tanh_compute_i, tanh_x32_o16_cubic)"),
    ("sigmoid_LUT_symmetric_range8_Q15_36", sigmoid_half, 0.0, 1 / 4, 36, 15,
     {0: (-611, -38, 8197, 0), 1: (-611, -496, 8064, 2037),
      10: (214, -974, 2297, 13898), 35: (1, -3, 5, 16379)},
     "sigmoid - 1/2 on [0, 9), segments 1/4, Q15 (read by sigmoid_compute_i, sigmoid_x32_o16_cubic)"),
    # Exported and read by no routine: the layout each name describes, the same spline fit.
    ("tanh_16_cubic_lookup", tanh, 0.0, 1 / 4, 16, 14, {}, "tanh on [0, 4), segments 1/4, Q14"),
    ("tanh_LUT_range_minus8_to_8_Q14", tanh, -8.0, 1 / 2, 32, 14, {}, "tanh on [-8, 8), segments 1/2, Q14"),
    ("tanh_LUT", tanh, 0.0, 1 / 4, 32, 14, {}, "tanh on [0, 8), segments 1/4, Q14"),
    ("tanh_LUT2", tanh, 0.0, 1 / 8, 32, 14, {}, "tanh on [0, 4), segments 1/8, Q14"),
    ("tanh_LUT3", tanh, -4.0, 1 / 4, 32, 14, {}, "tanh on [-4, 4), segments 1/4, Q14"),
    ("tanh_LUT32", tanh, 0.0, 1 / 8, 32, 14, {}, "tanh on [0, 4), segments 1/8, Q14"),
    ("tanh_LUT_32_Q15", tanh, 0.0, 1 / 8, 32, 15, {}, "tanh on [0, 4), segments 1/8, Q15"),
    ("tanh_LUT_0_to_8_32", tanh, 0.0, 1 / 4, 32, 14, {}, "tanh on [0, 8), segments 1/4, Q14"),
    ("sigmoid_LUT3", sigmoid_half, 0.0, 1 / 4, 32, 15, {}, "sigmoid - 1/2 on [0, 8), segments 1/4, Q15"),
    ("sigmoid_LUT2_Q15", sigmoid, -8.0, 1 / 2, 32, 15, {}, "sigmoid on [-8, 8), segments 1/2, Q15"),
    ("sigmoid_LUT2_range8_Q15", sigmoid, 0.0, 1 / 4, 32, 15, {}, "sigmoid on [0, 8), segments 1/4, Q15"),
    ("sigmoid_LUT_range_minus8_8_Q15_32", sigmoid, -8.0, 1 / 2, 32, 15, {}, "sigmoid on [-8, 8), segments 1/2, Q15"),
    ("tanh_LUT_0_to_4_32", tanh, 0.0, 1 / 8, 36, 14, {}, "tanh on [0, 4.5), segments 1/8, Q14"),
    ("tanh_LUT4_0_to_4", tanh, 0.0, 1 / 4, 16, 14, {}, "tanh on [0, 4), segments 1/4, Q14"),
    ("tanh_LUT5_0_to_4", tanh, 0.0, 1 / 2, 8, 14, {}, "tanh on [0, 4), segments 1/2, Q14"),
    ("tanh_LUT_64_0_to_4", tanh, 0.0, 1 / 16, 64, 14, {}, "tanh on [0, 4), segments 1/16, Q14"),
    ("sigmoid_LUT_range_minus8_8_Q15_64", sigmoid, -8.0, 1 / 4, 64, 15, {}, "sigmoid on [-8, 8), segments 1/4, Q15"),
    ("sigmoid_LUT_range_minus16_16_Q15_64", sigmoid, -16.0, 1 / 2, 64, 15, {}, "sigmoid on [-16, 16), segments 1/2, Q15"),
]


def main():
    out = sys.stdout
    out.write("// Piecewise-cubic tables of the elementary functions (elementary.h), written by\n")
    out.write("// tools/gen_tables/gen_cubic_tables.py: do not edit by hand. Rows are (c0, c1, c2, c3),\n")
    out.write("// the coefficients of u^3, u^2, u and 1 with u the offset from the segment start.\n")
    out.write('#include "quill/math/elementary/elementary.h"\n\nextern "C" {\n')
    for name, f, start, width, nseg, q, keep, comment in TABLES:
        rows = quantise(spline_rows(f, start, width, nseg), q)
        for i, row in keep.items():
            fitted = rows[i]
            if (name, i) != ("tanh_LUT_0_to_4pt5_36", 35):
                assert fitted == row, (name, i, fitted, row)
            rows[i] = row
        out.write(f"\n// {comment}.\n")
        out.write(f"const int16_t {name}[{nseg * 4}] = {{\n")
        for row in rows:
            out.write("    " + ", ".join(f"{c}" for c in row) + ",\n")
        out.write("};\n")
    out.write("\n}  // extern \"C\"\n")


if __name__ == "__main__":
    main()
