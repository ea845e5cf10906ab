#!/usr/bin/python3
"""Packs the trained network (out/model.json + .npy weights) into a VOK5 model with tools/vokpack.

  pack.py [--model out/model.json] [--vokpack build/tools/vokpack/vokpack] [-o out/<keyword>.vok]

Writes out/vokpack.json (the vokpack description) next to the weights and runs vokpack on it.
"""
import argparse
import json
import os
import subprocess
import sys

import common


def description(desc):
    tensors = [{"name": "mel", "shape": desc["input"]["shape"]}]
    layers = []
    cur = "mel"
    for i, L in enumerate(desc["layers"]):
        t = L["type"]
        out = f"t{i}_{t.lower()}"
        if t == "Clip":
            layers.append({"type": "Clip", "inputs": [cur], "outputs": [out], "min": L["min"], "max": L["max"]})
        elif t in ("Log", "Relu"):
            layers.append({"type": t, "inputs": [cur], "outputs": [out], "in_place": cur != "mel"
                           and not desc["layers"][i - 1]["type"] == "Framer"})
        elif t == "Framer":
            layers.append({"type": "Framer", "inputs": [cur], "outputs": [out], "frame_len": L["frame_len"],
                           "shift": L["shift"], "layout": "rows" if L["layout"] == 0 else "columns",
                           "fill_mode": {0: "when_full", 2: "zero_history"}.get(L["fill_mode"], "every_frame")})
        elif t == "InnerProduct":
            w, b = f"l{i}_w", f"l{i}_b"
            tensors += [{"name": w, "data": L["weight"]}, {"name": b, "data": L["bias"]}]
            layers.append({"name": f"ip{i}", "type": "InnerProduct", "inputs": [cur, w, b], "outputs": [out]})
        elif t == "LogSoftmax":
            layers.append({"type": "LogSoftmax", "inputs": [cur], "outputs": [out], "axis": 1})
        else:
            raise SystemExit(f"pack: layer {i} has type {t}, which this packer does not know")
        cur = out
    return {
        "format": "vokpack-1",
        "keyword_count": desc["keyword_count"],
        "keyword_frames": desc["keyword_frames"],
        "anchors": desc["score_anchors"],
        "info": desc["model_info"],
        "tensors": tensors,
        "input": "mel",
        "output": cur,
        "layers": layers,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=os.path.join(common.OUT, "model.json"))
    ap.add_argument("--vokpack", default=os.path.join(common.HERE, "..", "build", "tools", "vokpack", "vokpack"))
    ap.add_argument("-o", "--output", default=common.MODEL_FILE)
    args = ap.parse_args()
    desc = common.load_json(args.model)
    if not desc.get("score_anchors"):
        raise SystemExit("pack: the model has no score anchors yet (run calibrate.py)")
    path = os.path.join(os.path.dirname(args.model), "vokpack.json")
    common.save_json(path, description(desc))
    r = subprocess.run([args.vokpack, path, "-o", args.output])
    if r.returncode != 0:
        raise SystemExit(f"pack: vokpack failed ({r.returncode})")
    print(f"packed {args.output} ({os.path.getsize(args.output)} bytes)")


if __name__ == "__main__":
    sys.exit(main())
