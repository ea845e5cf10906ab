#!/usr/bin/python3
"""onnx2vok end to end: small ONNX graphs built with onnx.helper are converted, and the module's
output for a feature stream (vokfeed) must match the converter's own numpy evaluation of the
ONNX graph on the same stacked frames; a PyTorch export with Conv and GRU layers (tests/tools/data)
must give the framework's outputs (and so must one on stacked frames through BatchNormalization,
Transpose, Slice, ReduceMean, Concat and arithmetic with constants), and a stream through MaxPool, AveragePool and LSTM the
numpy reference's. Also: unsupported operators are named with their node, NaN and infinite weights are refused naming the tensor,
and vokinspect --json of a converted model reproduces the description's layers, shapes and
parameters.

Usage: onnx2vok_test.py ONNX2VOK VOKPACK VOKFEED VOKINSPECT
Exit status 77 (skipped) when python3-onnx is not installed.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError:
    print("python3-onnx or python3-numpy is missing: skipping")
    sys.exit(77)

ONNX2VOK, VOKPACK, VOKFEED, VOKINSPECT = sys.argv[1:5]
found = importlib.util.spec_from_file_location("onnx2vok", ONNX2VOK)
onnx2vok = importlib.util.module_from_spec(found)
found.loader.exec_module(onnx2vok)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def init(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def save(graph, path, opset=13):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return model


def training_pipeline(rng, frames):
    """Clip -> Log -> (Framer) -> dense/Relu layers -> LogSoftmax over 40 mel features."""
    k = frames * 40
    w1, b1 = rng.normal(0, 0.1, (24, k)), rng.normal(0, 0.1, 24)       # Gemm with transB
    w2, b2 = rng.normal(0, 0.3, (24, 16)), rng.normal(0, 0.1, 16)      # MatMul + Add
    w3, b3 = rng.normal(0, 0.3, (16, 2)), rng.normal(0, 0.1, 2)        # Gemm, alpha/beta folded
    nodes = [
        helper.make_node("Clip", ["x", "lo", "hi"], ["c"], name="clip"),
        helper.make_node("Log", ["c"], ["l"], name="log"),
        helper.make_node("Gemm", ["l", "w1", "b1"], ["h1"], name="fc1", transB=1),
        helper.make_node("Relu", ["h1"], ["r1"], name="relu1"),
        helper.make_node("MatMul", ["r1", "w2"], ["m2"], name="fc2"),
        helper.make_node("Add", ["m2", "b2"], ["h2"], name="fc2_bias"),
        helper.make_node("Relu", ["h2"], ["r2"], name="relu2"),
        helper.make_node("Gemm", ["r2", "w3", "b3"], ["h3"], name="fc3", alpha=0.5, beta=2.0),
        helper.make_node("LogSoftmax", ["h3"], ["y"], name="scores", axis=1),
    ]
    graph = helper.make_graph(
        nodes, "pipeline", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, k])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
        [init("lo", 1e-4), init("hi", 1e6), init("w1", w1), init("b1", b1), init("w2", w2), init("b2", b2),
         init("w3", w3), init("b3", b3)])
    return graph


def other_ops(rng):
    """One frame, two keywords: Sqrt, Tanh, Sigmoid, Exp, Softmax; Clip with attribute bounds (opset 10)."""
    w1, w2, c2 = rng.normal(0, 0.2, (40, 12)), rng.normal(0, 0.5, (12, 4)), rng.normal(0, 0.1, 4)
    nodes = [
        helper.make_node("Sqrt", ["x"], ["s"], name="sqrt"),
        helper.make_node("Clip", ["s"], ["c"], name="clip", min=0.0, max=3.0),
        helper.make_node("MatMul", ["c", "w1"], ["h"], name="fc1"),
        helper.make_node("Tanh", ["h"], ["t"], name="tanh"),
        helper.make_node("Gemm", ["t", "w2", "c2"], ["g"], name="fc2"),
        helper.make_node("Sigmoid", ["g"], ["sg"], name="sigmoid"),
        helper.make_node("Exp", ["sg"], ["e"], name="exp"),
        helper.make_node("Softmax", ["e"], ["y"], name="softmax", axis=1),
    ]
    return helper.make_graph(
        nodes, "other", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 40])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [init("w1", w1), init("w2", w2), init("c2", c2)])


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def convert_and_compare(name, graph, frames, anchors, opset, rng, workdir):
    onnx_path = os.path.join(workdir, name + ".onnx")
    model = save(graph, onnx_path, opset)
    out = os.path.join(workdir, name + ".bin")
    keep = os.path.join(workdir, name + "_desc")
    cmd = ["/usr/bin/python3", ONNX2VOK, onnx_path, "-o", out, "--vokpack", VOKPACK, "--keep", keep,
           "--info", json.dumps({"name": name})]
    for a in anchors:
        cmd.append("--anchors=" + ",".join(str(v) for v in a))
    r = run(cmd)
    check(r.returncode == 0, "%s: onnx2vok failed: %s" % (name, r.stderr))
    if r.returncode != 0:
        return None
    # Mel magnitudes are positive and spread over decades.
    steps = 3 * frames + 20
    feats = np.exp(rng.normal(0, 2, (steps, 40))).astype(np.float32)
    feats[5, :7] = 0.0  # exercises the Clip floor
    fpath, opath = os.path.join(workdir, name + "_f.npy"), os.path.join(workdir, name + "_o.npy")
    np.save(fpath, feats)
    r = run([VOKFEED, out, fpath, "-o", opath])
    check(r.returncode == 0, "%s: vokfeed failed: %s" % (name, r.stderr))
    if r.returncode != 0:
        return None
    got = np.load(opath)
    n_out = int(np.prod([d.dim_value for d in graph.output[0].type.tensor_type.shape.dim]))
    worst = 0.0
    for t in range(steps):
        status = int(got[t, 0])
        if t < frames - 1:
            check(status == 2, "%s: frame %d: the window is not full yet, status %d" % (name, t, status))
            continue
        check(status in (0, 3), "%s: frame %d: status %d, expected output" % (name, t, status))
        x = feats[t - frames + 1:t + 1].reshape(1, -1)
        want = onnx2vok.evaluate(model, x).reshape(-1)
        have = got[t, 1:1 + n_out].astype(np.float64)
        err = float(np.max(np.abs(have - want) / (1e-4 + 1e-4 * np.abs(want))))
        worst = max(worst, err)
    # Float32 arithmetic against a float64 reference: within 1e-4 absolute plus 1e-4 relative.
    check(worst <= 1.0, "%s: module and ONNX evaluation differ (worst error %.3g of the tolerance)" % (name, worst))
    print("%s: %d frames compared, worst error %.3g of the tolerance" % (name, steps - frames + 1, worst))
    return out, os.path.join(keep, "description.json")


def round_trip(model_path, desc_path):
    """vokinspect --json of the packed model reproduces the description's layers."""
    with open(desc_path) as f:
        desc = json.load(f)
    r = run([VOKINSPECT, "--json", model_path])
    check(r.returncode == 0, "round trip: vokinspect status %d" % r.returncode)
    doc = json.loads(r.stdout)
    net = doc["network"]
    check(doc["engine"]["keyword_count"] == desc["keyword_count"], "round trip: keyword count")
    check(doc["engine"]["keyword_frames"] == desc["keyword_frames"], "round trip: keyword frames")
    for k, a in enumerate(desc["anchors"]):
        check(np.allclose(doc["engine"]["keywords"][k]["anchors"], a, rtol=1e-6), "round trip: anchors %d" % k)
    check(doc["info"]["json"] == desc["info"], "round trip: model information")
    layers = net["layers"]
    check(len(layers) == len(desc["layers"]), "round trip: layer count %d, described %d" % (len(layers), len(desc["layers"])))
    tensors = net["tensors"]
    # Tensor indices follow the description's tensor list, then the layer outputs in order.
    index = {t["name"]: i for i, t in enumerate(desc["tensors"])}
    for d in desc["layers"]:
        for o in d["outputs"]:
            index.setdefault(o, len(index))
    stored = {t["name"]: t for t in desc["tensors"]}
    base = os.path.dirname(desc_path)
    for got, want in zip(layers, desc["layers"]):
        what = "round trip: layer %d (%s)" % (got["index"], want["type"])
        check(got["type"] == want["type"], what + ": type " + got["type"])
        check(got["inputs"] == [index[n] for n in want["inputs"]], what + ": inputs %s" % got["inputs"])
        check(got["outputs"] == [index[n] for n in want["outputs"]], what + ": outputs %s" % got["outputs"])
        for n in want["inputs"]:
            t = stored.get(n)
            if t and "data" in t:
                shape = list(np.load(os.path.join(base, t["data"])).shape)
                check(tensors[index[n]]["shape"] == shape, what + ": shape of '%s'" % n)
        for key, value in want.items():
            if key in ("type", "name", "inputs", "outputs"):
                continue
            if key in ("in_place", "incremental"):
                check(("in-place" if key == "in_place" else "incremental") in got["flag_words"] if value else True,
                      what + ": flag %s missing" % key)
                continue
            if key == "layout":
                value = 0 if value == "rows" else 1
            if key == "fill_mode":
                value = {"when_full": 0, "zero_history": 2, "every_frame": 1}[value]
            check(key in got["params"] and np.isclose(got["params"][key], value, rtol=1e-6),
                  what + ": parameter %s = %s, described %s" % (key, got["params"].get(key), value))
    # The output tensor is the described output.
    check(net["outputs"] == [index[desc["output"]]], "round trip: network output")


def tensor_ops(rng):
    """Four stacked frames through the tensor operators: a Shape/Gather/Unsqueeze/Concat chain that
    folds into a Reshape target, QuantizeLinear/DequantizeLinear (uint8), Pow, Mul of two tensors, Add
    with the constant first, Gather with a list and with a scalar index, Unsqueeze, Concat with a
    constant, ReduceSum, Squeeze, Sub, Div, ReduceMean, Gemm, LogSoftmax."""
    i64 = lambda name, v: numpy_helper.from_array(np.asarray(v, dtype=np.int64), name)
    nodes = [
        helper.make_node("Clip", ["x", "lo", "hi"], ["c"], name="clip"),
        helper.make_node("Log", ["c"], ["l"], name="log"),
        helper.make_node("Sigmoid", ["l"], ["s"], name="sig"),
        helper.make_node("Reshape", ["s", "shape3"], ["r"], name="to3d"),
        helper.make_node("Shape", ["r"], ["sh"], name="shape"),
        helper.make_node("Gather", ["sh", "zero"], ["n"], name="batch", axis=0),
        helper.make_node("Unsqueeze", ["n", "axis0"], ["n1"], name="batch1"),
        helper.make_node("Concat", ["n1", "minus1"], ["flat_shape"], name="flat_shape", axis=0),
        helper.make_node("Reshape", ["r", "flat_shape"], ["fl"], name="flatten"),
        helper.make_node("QuantizeLinear", ["c", "qs", "qz"], ["q"], name="quant"),
        helper.make_node("DequantizeLinear", ["q", "qs", "qz"], ["dq"], name="dequant"),
        helper.make_node("Reshape", ["dq", "shape3"], ["dq3"], name="dq3d"),
        helper.make_node("Pow", ["r", "two"], ["p"], name="square"),
        helper.make_node("Mul", ["p", "dq3"], ["m"], name="mul"),
        helper.make_node("Add", ["band_bias", "m"], ["a"], name="bias"),
        helper.make_node("Gather", ["a", "pick"], ["g2"], name="pick2", axis=1),
        helper.make_node("Gather", ["a", "two_i"], ["g1"], name="pick1", axis=1),
        helper.make_node("Unsqueeze", ["g1", "axis1"], ["u"], name="unsq"),
        helper.make_node("Concat", ["g2", "u", "extra"], ["cc"], name="cat", axis=1),
        helper.make_node("ReduceSum", ["cc", "axis2"], ["rs"], name="sum", keepdims=1),
        helper.make_node("Squeeze", ["rs", "axis2"], ["sq"], name="squeeze"),
        helper.make_node("Sub", ["sq", "centre"], ["d"], name="centre"),
        helper.make_node("Div", ["d", "three"], ["dv"], name="scale"),
        helper.make_node("ReduceMean", ["fl"], ["rm"], name="mean", axes=[1], keepdims=1),
        helper.make_node("Concat", ["dv", "rm"], ["z"], name="join", axis=1),
        helper.make_node("Gemm", ["z", "w", "b"], ["h"], name="fc"),
        helper.make_node("LogSoftmax", ["h"], ["y"], name="scores", axis=1),
    ]
    graph = helper.make_graph(
        nodes, "tensor_ops", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 160])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
        [init("lo", 1e-4), init("hi", 1e6), i64("shape3", [1, 4, 40]), i64("zero", 0), i64("axis0", [0]),
         i64("minus1", [-1]), init("qs", 1.0 / 256), numpy_helper.from_array(np.uint8(0), "qz"), init("two", 2.0),
         init("band_bias", rng.normal(0, 0.2, 40)), i64("pick", [3, 0]), i64("two_i", 2), i64("axis1", [1]),
         init("extra", rng.normal(0, 0.5, (1, 1, 40))), i64("axis2", [2]), init("centre", rng.normal(0, 1, 4)),
         init("three", 3.0), init("w", rng.normal(0, 0.3, (5, 2))), init("b", rng.normal(0, 0.1, 2))])
    return graph


def framework_ops(workdir):
    """A PyTorch export on stacked frames (tests/tools/data/make_ops_onnx.py): BatchNormalization,
    Transpose, Mul/Add/Sub/Div with constants, Reshape, Slice, ReduceMean, Flatten, Concat, Gemm. The
    module's output at frame t must be the framework's for the window of frames t - 5 .. t."""
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
    out = os.path.join(workdir, "ops.bin")
    r = run(["/usr/bin/python3", ONNX2VOK, os.path.join(data, "ops.onnx"), "-o", out, "--vokpack", VOKPACK,
             "--anchors=-3,-1.2,-0.5"])
    check(r.returncode == 0, "ops: onnx2vok failed: " + r.stderr)
    if r.returncode != 0:
        return
    opath = os.path.join(workdir, "ops_o.npy")
    r = run([VOKFEED, out, os.path.join(data, "ops_input.npy"), "-o", opath])
    check(r.returncode == 0, "ops: vokfeed failed: " + r.stderr)
    if r.returncode != 0:
        return
    got, want = np.load(opath), np.load(os.path.join(data, "ops_expected.npy"))
    delay = got.shape[0] - want.shape[0]
    check(delay == 5, "ops: %d frames in, %d framework windows" % (got.shape[0], want.shape[0]))
    check(all(int(s) == 2 for s in got[:delay, 0]), "ops: output before the window is full: %s" % got[:delay, 0])
    check(all(int(s) in (0, 3) for s in got[delay:, 0]), "ops: a frame without output")
    worst = float(np.max(np.abs(got[delay:, 1:3].astype(np.float64) - want)))
    check(worst <= 1e-4, "ops: module and PyTorch differ by %.3g" % worst)
    print("ops: %d windows compared with PyTorch, worst difference %.3g" % (want.shape[0], worst))


def framework_model(workdir):
    """A PyTorch export (tests/tools/data/make_conv_gru_onnx.py): Conv1d over time, GRU, Linear and
    LogSoftmax on a [1, T, 40] stream. The module's output at frame t must be the framework's at
    step t - 4 (the convolution spans 5 frames); before that the window is not full."""
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
    out = os.path.join(workdir, "conv_gru.bin")
    r = run(["/usr/bin/python3", ONNX2VOK, os.path.join(data, "conv_gru.onnx"), "-o", out, "--vokpack", VOKPACK,
             "--anchors=-3,-1.2,-0.5"])
    check(r.returncode == 0, "conv_gru: onnx2vok failed: " + r.stderr)
    if r.returncode != 0:
        return
    opath = os.path.join(workdir, "conv_gru_o.npy")
    r = run([VOKFEED, out, os.path.join(data, "conv_gru_input.npy"), "-o", opath])
    check(r.returncode == 0, "conv_gru: vokfeed failed: " + r.stderr)
    if r.returncode != 0:
        return
    got, want = np.load(opath), np.load(os.path.join(data, "conv_gru_expected.npy"))
    delay = got.shape[0] - want.shape[0]
    check(delay == 4, "conv_gru: %d frames in, %d framework steps" % (got.shape[0], want.shape[0]))
    check(all(int(s) == 2 for s in got[:delay, 0]), "conv_gru: output before the window is full: %s" % got[:delay, 0])
    check(all(int(s) in (0, 3) for s in got[delay:, 0]), "conv_gru: a frame without output")
    worst = float(np.max(np.abs(got[delay:, 1:3].astype(np.float64) - want)))
    check(worst <= 1e-4, "conv_gru: module and PyTorch differ by %.3g" % worst)
    print("conv_gru: %d frames compared with PyTorch, worst difference %.3g" % (want.shape[0], worst))


def streaming_ops(rng, workdir, pool, span):
    """A [1, T, 40] stream: MaxPool (or AveragePool) over time, an LSTM, then dense scores; against
    a float64 reference of the whole sequence (module frame t = reference step t - span + 1)."""
    hid, steps = 6, 40
    w = rng.normal(0, 0.3, (1, 4 * hid, 40))
    r = rng.normal(0, 0.3, (1, 4 * hid, hid))
    b = rng.normal(0, 0.1, (1, 8 * hid))
    wo, bo = rng.normal(0, 0.5, (hid, 2)), rng.normal(0, 0.1, 2)
    nodes = [
        helper.make_node("Clip", ["x", "lo"], ["c"], name="clip"),
        helper.make_node("Log", ["c"], ["l"], name="log"),
        helper.make_node("Transpose", ["l"], ["ct"], name="to_channels", perm=[0, 2, 1]),
        helper.make_node(pool, ["ct"], ["ap"], name="pool", kernel_shape=[span]),
        helper.make_node("Transpose", ["ap"], ["tc"], name="to_time", perm=[2, 0, 1]),
        helper.make_node("LSTM", ["tc", "w", "r", "b"], ["y", "yh"], name="lstm", hidden_size=hid),
        helper.make_node("Squeeze", ["y", "axis1"], ["sq"], name="squeeze"),
        helper.make_node("MatMul", ["sq", "wo"], ["mm"], name="fc"),
        helper.make_node("Add", ["mm", "bo"], ["lg"], name="fc_bias"),
        helper.make_node("LogSoftmax", ["lg"], ["out"], name="scores", axis=-1),
    ]
    graph = helper.make_graph(
        nodes, "stream", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 40])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, ["S", 1, 2])],
        [init("lo", 1e-4), init("w", w), init("r", r), init("b", b), init("wo", wo), init("bo", bo),
         numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1")])
    name = "stream_" + pool
    path = os.path.join(workdir, name + ".onnx")
    save(graph, path, 13)
    out = os.path.join(workdir, name + ".bin")
    res = run(["/usr/bin/python3", ONNX2VOK, path, "-o", out, "--vokpack", VOKPACK, "--anchors=-3,-1,-0.5"])
    check(res.returncode == 0, name + ": onnx2vok failed: " + res.stderr)
    if res.returncode != 0:
        return
    feats = np.exp(rng.normal(0, 2, (steps, 40))).astype(np.float32)
    fpath, opath = os.path.join(workdir, name + "_f.npy"), os.path.join(workdir, name + "_o.npy")
    np.save(fpath, feats)
    res = run([VOKFEED, out, fpath, "-o", opath])
    check(res.returncode == 0, name + ": vokfeed failed: " + res.stderr)
    if res.returncode != 0:
        return
    got = np.load(opath)
    # The reference over the whole sequence, in float64.
    x = np.log(np.maximum(feats.astype(np.float64), np.float32(1e-4)))
    reduce = np.max if pool == "MaxPool" else np.mean
    ap = np.stack([reduce(x[t:t + span], axis=0) for t in range(steps - span + 1)])
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))
    h, c, worst = np.zeros(hid), np.zeros(hid), 0.0
    check(all(int(v) == 2 for v in got[:span - 1, 0]), name + ": output before the window is full")
    for s_, xt in enumerate(ap):
        g = w[0] @ xt + r[0] @ h + b[0, :4 * hid] + b[0, 4 * hid:]
        i, o, f, cc = sig(g[:hid]), sig(g[hid:2 * hid]), sig(g[2 * hid:3 * hid]), np.tanh(g[3 * hid:])
        c = f * c + i * cc
        h = o * np.tanh(c)
        lg = h @ wo + bo
        want = lg - lg.max() - np.log(np.exp(lg - lg.max()).sum())
        worst = max(worst, float(np.max(np.abs(got[s_ + span - 1, 1:3] - want))))
    check(worst <= 1e-4, name + ": module and reference differ by %.3g" % worst)
    print("%s: %d frames compared, worst difference %.3g" % (name, len(ap), worst))


def unsupported(workdir):
    # Erf and Sin are not mapped; the Conv (over a constant) feeds nothing the output needs.
    nodes = [helper.make_node("Sin", ["x"], ["m"], name="scale"),
             helper.make_node("Erf", ["m"], ["r"], name="erf1"),
             helper.make_node("Conv", ["r4", "cw"], ["c"], name="conv1"),
             helper.make_node("Softmax", ["r"], ["y"], name="sm", axis=1)]
    graph = helper.make_graph(nodes, "bad", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 40])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 40])],
                              [init("k", np.ones(40)), init("cw", np.ones((1, 1, 1, 1))),
                               init("r4", np.ones((1, 1, 1, 1)))])
    path = os.path.join(workdir, "bad.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    r = run(["/usr/bin/python3", ONNX2VOK, path, "-o", os.path.join(workdir, "bad.bin"), "--vokpack", VOKPACK,
             "--anchors=-3,-1,-0.5"])
    check(r.returncode == 1, "unsupported: exit status %d" % r.returncode)
    check("unsupported operators: Sin (node 'scale'), Erf (node 'erf1')" in r.stderr,
          "unsupported: unclear error: " + r.stderr)
    check(not os.path.exists(os.path.join(workdir, "bad.bin")), "unsupported: a model was written")


def non_finite(rng, workdir):
    # A NaN or an infinity among the weights: refused, naming the tensor, and nothing written.
    for name, value, words in (("nan", np.nan, "initializer 'w1' holds NaN at element 5"),
                               ("inf", -np.inf, "initializer 'w1' holds an infinite value at element 5")):
        graph = training_pipeline(rng, 2)
        w1 = numpy_helper.to_array(graph.initializer[2]).copy()
        w1.reshape(-1)[5] = value
        graph.initializer[2].CopyFrom(numpy_helper.from_array(w1, "w1"))
        path = os.path.join(workdir, name + ".onnx")
        save(graph, path)
        out = os.path.join(workdir, name + ".bin")
        r = run(["/usr/bin/python3", ONNX2VOK, path, "-o", out, "--vokpack", VOKPACK, "--anchors=-3,-1,-0.5"])
        check(r.returncode == 1, "%s: exit status %d" % (name, r.returncode))
        check(words in r.stderr, "%s: unclear error: %s" % (name, r.stderr))
        check(not os.path.exists(out), "%s: a model was written" % name)


def main():
    rng = np.random.default_rng(20240611)
    print("seed 20240611")
    with tempfile.TemporaryDirectory() as workdir:
        res = convert_and_compare("pipeline", training_pipeline(rng, 8), 8, [[-3.0, -1.2, -0.5]], 13, rng, workdir)
        if res:
            round_trip(*res)
        convert_and_compare("other", other_ops(rng), 1, [[-0.9, -0.6, -0.3], [-0.8, -0.5, -0.2]], 10, rng, workdir)
        convert_and_compare("tensor_ops", tensor_ops(rng), 4, [[-3.0, -1.2, -0.5]], 13, rng, workdir)
        framework_model(workdir)
        framework_ops(workdir)
        streaming_ops(rng, workdir, "MaxPool", 3)
        streaming_ops(rng, workdir, "AveragePool", 4)
        unsupported(workdir)
        non_finite(rng, workdir)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
