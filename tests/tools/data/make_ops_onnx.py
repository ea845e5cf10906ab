#!/usr/bin/python3
"""Exports ops.onnx, a small keyword model on stacked frames that uses the tensor operators
(BatchNormalization, Mul/Add/Sub/Div with constants, Reshape, Transpose, Slice, ReduceMean,
Concat, Flatten), with the framework's own outputs.

Needs Debian's python3-torch and python3-onnx (run with /usr/bin/python3); CI does not run it:
the files it writes are kept beside it and tests/tools/onnx2vok_test.py reads them.

The model reads the last 6 frames of 40 mel magnitudes, [1, 240] (oldest first), and gives
[other, keyword] log-probabilities, [1, 2]:
    log(clip) -> [1, 6, 40] -> transpose [1, 40, 6] -> BatchNorm1d (40 bands) -> * w + b
    (per band) -> mean over the frames [1, 40]; beside it the last two frames [1, 2, 40] ->
    (x - m) / s -> flatten [1, 80]; concat [1, 120] -> Linear (2) -> LogSoftmax.
Writes ops.onnx, ops_input.npy (float32 [T, 40], a feature stream) and ops_expected.npy
(float32 [T - 5, 2]: the output for the windows ending at frames 5 .. T - 1).
"""

import os

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = 6


class Ops(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = torch.nn.BatchNorm1d(40)
        self.w = torch.nn.Parameter(torch.randn(40, 1) * 0.5)
        self.b = torch.nn.Parameter(torch.randn(40, 1) * 0.1)
        self.out = torch.nn.Linear(120, 2)

    def forward(self, x):                                   # [1, 240]
        x = torch.log(torch.clamp(x, min=1e-4))
        f = x.reshape(1, FRAMES, 40)
        a = self.norm(f.transpose(1, 2)) * self.w + self.b  # [1, 40, 6]
        a = a.mean(dim=2)                                    # [1, 40]
        last = (f[:, FRAMES - 2:, :] - 0.5) / 2.0            # [1, 2, 40]
        y = torch.cat([a, torch.flatten(last, 1)], dim=1)    # [1, 120]
        return torch.log_softmax(self.out(y), dim=-1)


def main():
    torch.manual_seed(20240612)
    model = Ops()
    with torch.no_grad():  # statistics that are not the identity
        model.norm.running_mean.copy_(torch.randn(40) * 0.5)
        model.norm.running_var.copy_(torch.rand(40) + 0.5)
        model.norm.weight.copy_(torch.randn(40) * 0.3 + 1.0)
        model.norm.bias.copy_(torch.randn(40) * 0.2)
    model.eval()
    rng = np.random.default_rng(20240612)
    steps = 40
    feats = np.exp(rng.normal(0, 2, (steps, 40))).astype(np.float32)
    windows = np.stack([feats[t - FRAMES + 1:t + 1].reshape(-1) for t in range(FRAMES - 1, steps)])
    with torch.no_grad():
        want = np.concatenate([model(torch.from_numpy(w).unsqueeze(0)).numpy() for w in windows])
    path = os.path.join(HERE, "ops.onnx")
    torch.onnx.export(model, (torch.from_numpy(windows[:1]),), path, input_names=["features"],
                      output_names=["scores"], opset_version=13, do_constant_folding=True)
    np.save(os.path.join(HERE, "ops_input.npy"), feats)
    np.save(os.path.join(HERE, "ops_expected.npy"), want.astype(np.float32))


if __name__ == "__main__":
    main()
