#!/usr/bin/python3
"""Exports conv_gru.onnx, a small streaming keyword model, with the framework's own outputs.

Needs Debian's python3-torch and python3-onnx (run with /usr/bin/python3); CI does not run it:
the files it writes are kept beside it and tests/tools/onnx2vok_test.py reads them.

The model reads a stream of 40 mel magnitudes per frame, [1, T, 40], and for every frame from
the fifth on gives [other, keyword] log-probabilities, [T - 4, 1, 2]:
    log(clip) -> Conv1d over the time axis (40 bands in, 8 channels, 5 frames, causal: no
    padding) -> ReLU -> GRU (12 units) over time -> Linear (2) -> LogSoftmax.
Writes conv_gru.onnx, conv_gru_input.npy (float32 [T, 40]) and conv_gru_expected.npy
(float32 [T - 4, 2]: the output for frames 4 .. T - 1).
"""

import os

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))


class ConvGru(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv1d(40, 8, kernel_size=5)
        self.gru = torch.nn.GRU(8, 12)
        self.out = torch.nn.Linear(12, 2)

    def forward(self, x):                             # [1, T, 40]
        x = torch.log(torch.clamp(x, min=1e-4))
        x = torch.relu(self.conv(x.transpose(1, 2)))  # [1, 8, T - 4]
        y, _ = self.gru(x.permute(2, 0, 1))           # [T - 4, 1, 12]
        return torch.log_softmax(self.out(y), dim=-1)  # [T - 4, 1, 2]


def main():
    torch.manual_seed(20240611)
    model = ConvGru().eval()
    rng = np.random.default_rng(20240611)
    frames = 60
    feats = np.exp(rng.normal(0, 2, (frames, 40))).astype(np.float32)
    x = torch.from_numpy(feats).unsqueeze(0)
    with torch.no_grad():
        want = model(x).numpy().reshape(frames - 4, 2)
    path = os.path.join(HERE, "conv_gru.onnx")
    torch.onnx.export(model, (x,), path, input_names=["features"], output_names=["scores"],
                      dynamic_axes={"features": {1: "frames"}, "scores": {0: "steps"}}, opset_version=13,
                      do_constant_folding=True)
    np.save(os.path.join(HERE, "conv_gru_input.npy"), feats)
    np.save(os.path.join(HERE, "conv_gru_expected.npy"), want.astype(np.float32))


if __name__ == "__main__":
    main()
