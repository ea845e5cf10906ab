#!/usr/bin/python3
"""onnx2vok: converts an ONNX model into a VOK5 model for the vok keyword-detection module.

It writes a vokpack description (JSON) and the weights (.npy) and runs vokpack on them.

    /usr/bin/python3 onnx2vok.py MODEL.onnx -o MODEL.bin --anchors=-3,-1.2,-0.5 [options]

Supported operators: Gemm, MatMul (with a following Add of a constant folded into the bias),
Relu, Tanh, Sigmoid, Clip, Log, Exp, Sqrt, Softmax, LogSoftmax, Identity; on the stacked input
also Add, Sub, Mul, Div, Pow (a tensor and a constant or two tensors; the result must have the
first operand's shape, a constant first operand only for Add and Mul), Reshape, Flatten,
Squeeze, Unsqueeze, Transpose, Slice (steps 1), Gather (constant indices), Concat, ReduceMean,
ReduceSum, BatchNormalization (inference: folded into one scale and bias per channel), and
QuantizeLinear followed by DequantizeLinear (one scale, 8-bit codes; uint8 codes are kept as
int8 codes 128 lower, and codes round half away from zero where ONNX rounds half to even).
Shape, and any operator whose inputs are all constants (the shape arithmetic exporters write),
is computed here and becomes a constant. On streams (below) also Transpose, Squeeze,
Unsqueeze, Conv, MaxPool, AveragePool, GRU and LSTM.

Input convention (frame stacking): the graph has one input, of shape [1, N*40] (or [1, 40]),
read as the last N frames of the engine's 40 mel magnitudes, oldest first: element f*40 + m is
band m of frame f, frame N-1 being the newest. The converter feeds the module's one vector per
frame through the element-wise operators that come first (they act on each frame alike), then
a Framer of N frames rebuilds the stacked input in exactly that order for the first operator
that mixes values (Gemm, MatMul, Softmax, ...). With N = 1 no Framer is needed. When several values are stacked (say one before and one after a
Log), each gets a Framer; they all run before the rest, and all but the last report every frame
so that every Framer sees every frame.

Streams: a graph input of shape [1, T, 40] is read as the stream itself, one frame a call, and
the graph's time axis becomes the module's frames. Element-wise operators, Gemm/MatMul (with
their bias Add) and Softmax/LogSoftmax over the channels act on each frame; Transpose, Squeeze
and Unsqueeze only rename the axes; Conv over time (one-dimensional kernel, no padding, stride
1; the channels are the kernel's height), MaxPool and AveragePool over time get an incremental
Framer of the frames their kernel spans and run streaming; GRU and LSTM (forward, layout 0,
zero initial states: the nodes exporters add to compute them are skipped) advance one step per
frame and keep their state. The graph output at time step s is the module's output at frame
s + D, D being the frames the windows add (kernel spans minus one); --keyword-frames defaults
to D + 1. Operators that nothing in the output depends on are ignored.

Output convention: the graph has one output with two floats per keyword; float 2k+1 is
keyword k's confidence (e.g. LogSoftmax over [other, keyword]).

The module reports the first window after N frames (the Framer's "when_full" mode);
--fill-mode zero_history reports from the first frame with zero frames before it (zeros in
the Framer's input domain, i.e. after the leading element-wise operators).

Requires Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

try:
    import onnx
    from onnx import numpy_helper
except ImportError:  # pragma: no cover - reported by main()
    onnx = None

BANDS = 40
ELEMENTWISE = {"Relu", "Tanh", "Sigmoid", "Clip", "Log", "Exp", "Sqrt"}
SUPPORTED = ELEMENTWISE | {"Gemm", "MatMul", "Add", "Softmax", "LogSoftmax", "Identity", "Flatten", "Constant",
                           "Transpose", "Squeeze", "Unsqueeze", "Conv", "GRU", "LSTM", "MaxPool", "AveragePool",
                           "Sub", "Mul", "Div", "Pow", "Reshape", "Slice", "Gather", "Concat", "Shape", "ReduceMean",
                           "ReduceSum", "BatchNormalization", "QuantizeLinear", "DequantizeLinear"}
VOK_NAMES = {"Relu": "Relu", "Tanh": "Tanh", "Sigmoid": "Sigmoid", "Clip": "Clip", "Log": "Log", "Exp": "Exp",
             "Sqrt": "Sqrt"}



class ConvertError(Exception):
    """A model the converter cannot turn into a vok model; the message says why."""


# ---- Tensor operators (arithmetic, shape, reduction, quantisation) ------------------------

TENSOR_OPS = {"Sub", "Mul", "Div", "Pow", "Reshape", "Slice", "Gather", "Concat", "Shape", "ReduceMean",
              "ReduceSum", "BatchNormalization", "QuantizeLinear", "DequantizeLinear"}
ARITHMETIC = {"Add": "Add", "Sub": "Sub", "Mul": "Mul", "Div": "Div", "Pow": "Pow"}
INT32_MAX = 2 ** 31 - 1


def reduce_axes(node, rank, consts):
    """The reduced axes (sorted, non-negative) of ReduceMean/ReduceSum; None reduces every axis."""
    a = attrs(node)
    axes = a.get("axes")
    if axes is None and len(node.input) > 1 and node.input[1]:
        if node.input[1] not in consts:
            raise ConvertError("%s node '%s': its axes must be a constant" % (node.op_type, node.name))
        axes = [int(x) for x in np.asarray(consts[node.input[1]]).reshape(-1)]
    if not axes:
        if a.get("noop_with_empty_axes", 0):
            return []
        return None
    return sorted(int(x) % rank for x in axes)


def slice_params(node, shape, consts, opset):
    """Starts, ends and axes of a Slice (steps of 1 only), clamped to the axes' extents."""
    a = attrs(node)
    if opset < 10:
        starts, ends, axes, steps = a.get("starts"), a.get("ends"), a.get("axes"), None
    else:
        vals = []
        for k in range(1, 5):
            name = node.input[k] if len(node.input) > k else ""
            if name and name not in consts:
                raise ConvertError("Slice node '%s': its starts, ends, axes and steps must be constants" % node.name)
            vals.append([int(x) for x in np.asarray(consts[name]).reshape(-1)] if name else None)
        starts, ends, axes, steps = vals
    if axes is None:
        axes = list(range(len(starts)))
    if steps is not None and any(s != 1 for s in steps):
        raise ConvertError("Slice node '%s': only steps of 1 are supported, found %s" % (node.name, steps))
    rank = len(shape)
    axes = [x % rank for x in axes]
    out_s, out_e = [], []
    for ax, s, e in zip(axes, starts, ends):
        d = shape[ax]
        s = s + d if s < 0 else s
        e = e + d if e < 0 else e
        out_s.append(int(min(max(s, 0), d)))
        out_e.append(int(min(max(e, 0), d)))
    return out_s, out_e, axes


def np_tensor_op(node, ins, consts, opset):
    """numpy semantics of the tensor operators (for evaluation and for folding constants)."""
    op, a = node.op_type, attrs(node)
    x = ins[0]
    if op == "Add":
        return x + ins[1]
    if op == "Sub":
        return x - ins[1]
    if op == "Mul":
        return x * ins[1]
    if op == "Div":
        return x / ins[1]
    if op == "Pow":
        return np.power(x, ins[1])
    if op == "Reshape":
        target = [int(v) for v in np.asarray(ins[1]).reshape(-1)]
        if not a.get("allowzero", 0):
            target = [x.shape[i] if t == 0 else t for i, t in enumerate(target)]
        return x.reshape(target)
    if op == "Flatten":
        axis = a.get("axis", 1) % max(x.ndim, 1) if a.get("axis", 1) < 0 else a.get("axis", 1)
        return x.reshape(int(np.prod(x.shape[:axis])), -1)
    if op in ("Squeeze", "Unsqueeze"):
        axes = a.get("axes")
        if axes is None and len(node.input) > 1 and node.input[1]:
            axes = [int(v) for v in np.asarray(ins[1]).reshape(-1)]
        if op == "Squeeze":
            return np.squeeze(x, axis=tuple(int(v) % x.ndim for v in axes)) if axes else np.squeeze(x)
        out_rank = x.ndim + len(axes)
        return np.expand_dims(x, tuple(int(v) % out_rank for v in axes))
    if op == "Transpose":
        return np.transpose(x, a.get("perm"))
    if op == "Slice":
        s, e, axes = slice_params(node, x.shape, consts, opset)
        idx = [slice(None)] * x.ndim
        for ax, b, f in zip(axes, s, e):
            idx[ax] = slice(b, f)
        return x[tuple(idx)]
    if op == "Gather":
        return np.take(x, np.asarray(ins[1]).astype(np.int64), axis=a.get("axis", 0))
    if op == "Concat":
        return np.concatenate(ins, axis=a["axis"])
    if op == "Shape":
        return np.array(x.shape, dtype=np.int64)
    if op in ("ReduceMean", "ReduceSum"):
        axes = reduce_axes(node, x.ndim, consts)
        if axes == []:
            return x
        f = np.mean if op == "ReduceMean" else np.sum
        return f(x, axis=None if axes is None else tuple(axes), keepdims=bool(a.get("keepdims", 1)))
    if op == "BatchNormalization":
        shape = [1, -1] + [1] * (x.ndim - 2)
        s = ins[1] / np.sqrt(ins[4] + a.get("epsilon", 1e-5))
        return x * s.reshape(shape) + (ins[2] - ins[3] * s).reshape(shape)
    if op == "QuantizeLinear":
        zp = ins[2] if len(ins) > 2 and ins[2] is not None else np.uint8(0)
        lo, hi = (-128, 127) if np.asarray(zp).dtype == np.int8 else (0, 255)
        return np.clip(np.rint(x / ins[1]) + np.asarray(zp, dtype=np.float64), lo, hi)
    if op == "DequantizeLinear":
        zp = ins[2] if len(ins) > 2 and ins[2] is not None else 0
        return (x - np.asarray(zp, dtype=np.float64)) * ins[1]
    if op == "Identity":
        return x
    raise ConvertError("cannot evaluate %s" % op)


def scaled_fraction(value, bits=30, max_exp=126):
    """(n, e) with n / 2^e close to value, |n| < 2^bits."""
    if value == 0 or not np.isfinite(value):
        raise ConvertError("a quantisation scale of %r cannot be represented" % value)
    e = bits - 1 - int(np.floor(np.log2(abs(value))))
    e = max(0, min(max_exp, e))
    n = int(round(value * 2.0 ** e))
    if abs(n) >= 2 ** 31:
        raise ConvertError("a quantisation scale of %r is too large" % value)
    return n, e


def node_label(node, index):
    return "'%s'" % node.name if node.name else "#%d (output '%s')" % (index, node.output[0] if node.output else "?")


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def opset_of(model):
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            return o.version
    return 13


def check_finite(what, array):
    """A NaN or infinite weight makes every score NaN: the model would load and never detect."""
    a = np.asarray(array)
    if a.dtype.kind != "f":
        return
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        v = a.reshape(-1)[bad[0]]
        raise ConvertError("%s holds %s at element %d of %d (%d such values); a model with it would never detect "
                           "anything" % (what, "NaN" if np.isnan(v) else "an infinite value", bad[0], a.size, bad.size))


def constants_of(graph):
    consts = {}
    for t in graph.initializer:
        consts[t.name] = numpy_helper.to_array(t)
        check_finite("initializer '%s'" % t.name, consts[t.name])
    for node in graph.node:
        if node.op_type == "Constant":
            a = attrs(node)
            if "value" not in a:
                raise ConvertError("Constant node %s: only the 'value' form is supported" % node.name)
            consts[node.output[0]] = numpy_helper.to_array(a["value"])
            check_finite("Constant node '%s' (tensor '%s')" % (node.name, node.output[0]), consts[node.output[0]])
    return consts


def graph_input(graph, consts):
    inputs = [i for i in graph.input if i.name not in consts]
    if len(inputs) != 1:
        raise ConvertError("the graph must have exactly one input (the stacked features), found %d" % len(inputs))
    i = inputs[0]
    dims = []
    for d in i.type.tensor_type.shape.dim:
        dims.append(d.dim_value if d.HasField("dim_value") else 1)  # a symbolic batch is 1
    if i.type.tensor_type.elem_type != onnx.TensorProto.FLOAT:
        raise ConvertError("input '%s' must be float32" % i.name)
    if len(dims) == 3 and dims[0] == 1 and dims[2] == BANDS:
        return i.name, 0  # a stream of frames, time on axis 1
    if len(dims) != 2 or dims[0] != 1 or dims[1] % BANDS != 0 or dims[1] == 0:
        raise ConvertError("input '%s' has shape %s; expected [1, N*40] (the last N frames of 40 mel features, "
                           "oldest first) or [1, T, 40] (a stream of frames)" % (i.name, dims))
    return i.name, dims[1] // BANDS


def clip_bounds(node, consts, opset):
    a = attrs(node)
    lo, hi = a.get("min", -np.inf), a.get("max", np.inf)
    if opset >= 11:
        ins = list(node.input)
        for pos, which in ((1, "min"), (2, "max")):
            if len(ins) > pos and ins[pos]:
                if ins[pos] not in consts:
                    raise ConvertError("Clip node '%s': its %s must be a constant" % (node.name, which))
                v = float(np.asarray(consts[ins[pos]]).reshape(-1)[0])
                lo, hi = (v, hi) if which == "min" else (lo, v)
    return float(lo), float(hi)


def softmax_axis(node, rank, opset):
    """The vok axis: each block runs from this dimension inwards."""
    a = attrs(node)
    axis = a.get("axis", -1 if opset >= 13 else 1)
    if axis < 0:
        axis += rank
    if opset >= 13 and axis != rank - 1:
        raise ConvertError("%s node '%s': only the last axis can be normalised (axis %d of rank %d)"
                           % (node.op_type, node.name, axis, rank))
    return axis


# ---- Reference evaluation ---------------------------------------------------------------

def evaluate(model, x):
    """The model's output for input x (numpy, float64), for the operators the converter knows."""
    graph = model.graph
    opset = opset_of(model)
    consts = {k: np.asarray(v, dtype=np.float64) if np.asarray(v).dtype.kind == "f" else np.asarray(v)
              for k, v in constants_of(graph).items()}
    name, _ = graph_input(graph, consts)
    env = dict(consts)
    env[name] = np.asarray(x, dtype=np.float64)
    for node in graph.node:
        op = node.op_type
        if op == "Constant":
            continue
        a = attrs(node)
        ins = [env[i] if i else None for i in node.input]
        if op == "Gemm":
            A = ins[0].T if a.get("transA", 0) else ins[0]
            B = ins[1].T if a.get("transB", 0) else ins[1]
            y = a.get("alpha", 1.0) * (A @ B)
            if len(ins) > 2 and ins[2] is not None:
                y = y + a.get("beta", 1.0) * ins[2]
        elif op == "MatMul":
            y = ins[0] @ ins[1]
        elif op == "Add":
            y = ins[0] + ins[1]
        elif op == "Relu":
            y = np.maximum(ins[0], 0.0)
        elif op == "Tanh":
            y = np.tanh(ins[0])
        elif op == "Sigmoid":
            y = 1.0 / (1.0 + np.exp(-ins[0]))
        elif op == "Clip":
            lo, hi = clip_bounds(node, consts, opset)
            y = np.clip(ins[0], lo, hi)
        elif op == "Log":
            with np.errstate(divide="ignore", invalid="ignore"):
                y = np.log(ins[0])
        elif op == "Exp":
            y = np.exp(ins[0])
        elif op == "Sqrt":
            with np.errstate(invalid="ignore"):
                y = np.sqrt(ins[0])
        elif op in ("Softmax", "LogSoftmax"):
            x0 = ins[0]
            axis = softmax_axis(node, x0.ndim, opset)
            flat = x0.reshape(int(np.prod(x0.shape[:axis])), -1)
            m = flat.max(axis=1, keepdims=True)
            e = np.exp(flat - m)
            s = e.sum(axis=1, keepdims=True)
            r = e / s if op == "Softmax" else flat - m - np.log(s)
            y = r.reshape(x0.shape)
        elif op == "Identity":
            y = ins[0]
        elif op == "Flatten":
            axis = a.get("axis", 1)
            y = ins[0].reshape(int(np.prod(ins[0].shape[:axis])), -1)
        else:
            y = np_tensor_op(node, ins, consts, opset)
        env[node.output[0]] = y
    return env[graph.output[0].name]


# ---- Conversion ---------------------------------------------------------------------------

class Converter:
    def __init__(self, model, fill_mode):
        self.model = model
        self.graph = model.graph
        self.opset = opset_of(model)
        self.fill_mode = fill_mode
        self.consts = constants_of(self.graph)
        self.tensors = []      # description entries of stored tensors
        self.layers = []
        self.arrays = {}       # npy file name -> array
        self.values = {}       # ONNX value -> dict(kind, name, shape)
        self.framed = {}       # per-frame vok tensor -> framed vok tensor
        self.persistent = set()  # vok tensors holding state between frames (windows, rings, recurrent states)
        self.used = set()
        self.reshaped = {}     # (vok tensor, ONNX shape) -> the tensor reshaped so
        self.per_frame = set()   # outputs of the element-wise layers before the Framers

    def unique(self, base):
        base = "".join(c if c.isalnum() or c in "._-" else "_" for c in base) or "t"
        name, n = base, 1
        while name in self.used:
            n += 1
            name = "%s_%d" % (base, n)
        self.used.add(name)
        return name

    def stored(self, base, array):
        name = self.unique(base)
        array = np.ascontiguousarray(np.asarray(array, dtype="<f4"))
        if array.ndim == 0:
            array = array.reshape(1)
        file = name + ".npy"
        self.arrays[file] = array
        self.tensors.append({"name": name, "data": file})
        return name

    def layer(self, vok_type, label, inputs, out_base, **params):
        out = self.unique(out_base)
        entry = {"type": vok_type, "name": label, "inputs": inputs, "outputs": [out]}
        entry.update(params)
        self.layers.append(entry)
        return out

    def as_tensor(self, value):
        """A value usable by an operator that mixes elements: stacked frames get their Framer."""
        v = self.values[value]
        if v["kind"] == "stream":
            if v["order"][-1] != "c":
                raise ConvertError("value '%s': the operator needs the channels as the last axis (the axes are %s)"
                                   % (value, v["order"]))
            return {"kind": "tensor", "name": v["name"], "shape": [1, v["channels"]], "stream": v}
        if v["kind"] != "frame":
            return v
        if self.frames == 1:
            return {"kind": "tensor", "name": v["name"], "shape": [1, BANDS]}
        if v["name"] not in self.framed:
            params = {"frame_len": self.frames, "shift": 1, "layout": "rows"}
            if self.fill_mode != "when_full":
                params["fill_mode"] = self.fill_mode
            out = self.layer("Framer", "framer", [v["name"]], "window", **params)
            self.framed[v["name"]] = out
        # Frame-major rows of 40: the same element order as the stacked ONNX input.
        return {"kind": "tensor", "name": self.framed[v["name"]], "shape": [1, self.frames * BANDS],
                "vshape": [1, self.frames, BANDS]}

    def order_framers(self):
        """A Framer that is not full ends the pass, so the layers after it miss that frame: every
        per-frame layer goes first, then the Framers, and with several Framers all but the last
        report every frame (they still hold the last N frames once N have come) so that each of
        them sees every frame."""
        framers = set(self.framed.values())
        if len(framers) < 2:
            return
        first = [l for l in self.layers if l["outputs"][0] in self.per_frame]
        mid = [l for l in self.layers if l["outputs"][0] in framers]
        rest = [l for l in self.layers if l["outputs"][0] not in self.per_frame and l["outputs"][0] not in framers]
        if self.fill_mode == "when_full":
            for l in mid[:-1]:
                l["fill_mode"] = "every_frame"
        self.layers = first + mid + rest

    def zero_state(self, value):
        """True when `value` is absent, a zero constant, or a ConstantOfShape of zero."""
        if not value:
            return True
        if value in self.consts:
            return not np.any(np.asarray(self.consts[value]))
        for n in self.graph.node:
            if value in n.output and n.op_type == "ConstantOfShape":
                a = attrs(n)
                return "value" not in a or not np.any(numpy_helper.to_array(a["value"]))
        return False

    def needed_nodes(self):
        """The nodes the graph output depends on; a recurrent layer's zero initial states count as none."""
        nodes = list(self.graph.node)
        producer = {o: i for i, n in enumerate(nodes) for o in n.output}
        needed, todo = set(), [o.name for o in self.graph.output]
        while todo:
            i = producer.get(todo.pop())
            if i is None or i in needed:
                continue
            needed.add(i)
            n = nodes[i]
            for k, inp in enumerate(n.input):
                if n.op_type in ("GRU", "LSTM") and k >= 5 and self.zero_state(inp):
                    continue
                todo.append(inp)
        return needed

    def check_supported(self):
        bad = []
        self.needed = self.needed_nodes()
        for i, node in enumerate(self.graph.node):
            if i not in self.needed:
                continue
            if node.op_type not in SUPPORTED or node.domain not in ("", "ai.onnx"):
                bad.append("%s (node %s)" % (node.op_type if not node.domain else node.domain + "." + node.op_type,
                                             node_label(node, i)))
        if bad:
            raise ConvertError("unsupported operators: " + ", ".join(bad))
        if len(self.graph.output) != 1:
            raise ConvertError("the graph must have exactly one output (two floats per keyword), found %d"
                               % len(self.graph.output))

    def consumers(self, value):
        return [n for n in self.graph.node if value in n.input] + \
               [o for o in self.graph.output if o.name == value]

    # ---- Streams: one frame a call; a layer over time sees its window through a Framer ----

    def axes_of(self, node, v):
        a = attrs(node)
        axes = a.get("axes")
        if axes is None and len(node.input) > 1 and node.input[1]:
            if node.input[1] not in self.consts:
                raise ConvertError("%s node '%s': its axes must be a constant" % (node.op_type, node.name))
            axes = [int(x) for x in np.asarray(self.consts[node.input[1]]).reshape(-1)]
        return axes

    def stream_transpose(self, node, label, v):
        perm = attrs(node).get("perm", list(range(len(v["order"])))[::-1])
        return dict(v, order="".join(v["order"][p] for p in perm))

    def stream_squeeze(self, node, label, v):
        axes = self.axes_of(node, v)
        if axes is None:
            axes = [k for k, c in enumerate(v["order"]) if c not in "tc"]
        axes = [a % len(v["order"]) for a in axes]
        if any(v["order"][a] in "tc" for a in axes):
            raise ConvertError("Squeeze node '%s': removes the time or channel axis" % node.name)
        return dict(v, order="".join(c for k, c in enumerate(v["order"]) if k not in axes))

    def stream_unsqueeze(self, node, label, v):
        order = v["order"]
        for a in sorted(x % (len(order) + 1) for x in self.axes_of(node, v)):
            order = order[:a] + "1" + order[a:]
        return dict(v, order=order)

    def window(self, v, frames, label):
        """A Framer of the stream's last `frames` frames as columns: [1, channels, frames]."""
        if not v.get("framable", True):
            raise ConvertError("%s: a second layer over time right after a convolution or pooling over time is not "
                               "supported (its frames are [1, C, 1] columns, and the Framer takes [1, C] rows)" % label)
        self.delay += frames - 1
        return self.persist(self.layer("Framer", label + "_window", [v["name"]], label + "_window", frame_len=frames, shift=1,
                          layout="columns", incremental=True))

    def persist(self, name):
        self.persistent.add(name)
        return name

    def time_geometry(self, node, label, kernel, what):
        a = attrs(node)
        if len(kernel) != 1:
            raise ConvertError("%s node %s: only one-dimensional kernels over time are supported on a stream, found %s"
                               % (node.op_type, label, list(kernel)))
        if any(a.get("pads", [0, 0])) or a.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET", b"VALID", "VALID"):
            raise ConvertError("%s node %s: padding over time needs frames that have not come yet (pads %s)"
                               % (node.op_type, label, a.get("pads")))
        if any(x != 1 for x in a.get("strides", [1])):
            raise ConvertError("%s node %s: a stream gives one output per frame: strides must be 1, found %s"
                               % (node.op_type, label, a.get("strides")))
        if what == "pool" and a.get("ceil_mode", 0):
            raise ConvertError("%s node %s: ceil_mode is not supported" % (node.op_type, label))
        return int(a.get("dilations", [1])[0])

    def stream_conv(self, node, label, v):
        a = attrs(node)
        if v["order"] != "bct":
            raise ConvertError("Conv node %s: expects [1, channels, time], the stream's axes are %s" % (label, v["order"]))
        if node.input[1] not in self.consts or (len(node.input) > 2 and node.input[2] and node.input[2] not in self.consts):
            raise ConvertError("Conv node %s: weights and bias must be constants" % label)
        w = np.asarray(self.consts[node.input[1]], dtype=np.float64)
        if w.ndim != 3:
            raise ConvertError("Conv node %s: a one-dimensional convolution over time is supported on a stream, "
                               "weights %s" % (label, list(w.shape)))
        if a.get("group", 1) != 1:
            raise ConvertError("Conv node %s: groups are not supported on a stream (group %d)" % (label, a["group"]))
        m, c, k = w.shape
        if c != v["channels"]:
            raise ConvertError("Conv node %s: weights for %d channels, the input has %d" % (label, c, v["channels"]))
        d = self.time_geometry(node, label, a.get("kernel_shape", [k]), "conv")
        bias = self.consts[node.input[2]] if len(node.input) > 2 and node.input[2] else np.zeros(m)
        win = self.window(v, d * (k - 1) + 1, label.strip("'"))
        # The window [1, C, frames] is read as one plane: C rows (kernel height C) by the frames.
        wname = self.stored(label.strip("'") + "_weight", w.reshape(m, 1, c, k))
        bname = self.stored(label.strip("'") + "_bias", np.asarray(bias).reshape(-1))
        out = self.persist(self.layer("Conv", label.strip("'"), [win, wname, bname], node.output[0], kernel=[c, k],
                                      dilations=[1, d], incremental=True))
        return dict(v, name=out, channels=int(m), framable=False)

    def stream_pool(self, node, label, v, vok_type):
        a = attrs(node)
        if v["order"] != "bct":
            raise ConvertError("%s node %s: expects [1, channels, time], the stream's axes are %s"
                               % (node.op_type, label, v["order"]))
        kernel = a.get("kernel_shape", [])
        d = self.time_geometry(node, label, kernel, "pool")
        if vok_type == "AveragePool" and d != 1:
            raise ConvertError("AveragePool node %s: dilations are not supported" % label)
        win = self.window(v, d * (kernel[0] - 1) + 1, label.strip("'"))
        params = {"kernel": [int(kernel[0])]}
        if d != 1:
            params["dilations"] = [d]
        out = self.layer(vok_type, label.strip("'"), [win], node.output[0], **params)
        return dict(v, name=out, framable=False)

    def stream_maxpool(self, node, label, v):
        if len(node.output) > 1 and node.output[1]:
            raise ConvertError("MaxPool node %s: the indices output is not supported" % label)
        return self.stream_pool(node, label, v, "MaxPool")

    def stream_averagepool(self, node, label, v):
        return self.stream_pool(node, label, v, "AveragePool")

    def recurrent(self, node, label, v, gates, vok_type):
        a = attrs(node)
        op = node.op_type
        if v["order"] != "tbc":
            raise ConvertError("%s node %s: expects [time, 1, channels] (layout 0), the stream's axes are %s"
                               % (op, label, v["order"]))
        if a.get("direction", b"forward") not in (b"forward", "forward"):
            raise ConvertError("%s node %s: only the forward direction streams" % (op, label))
        for key in ("activations", "clip", "activation_alpha", "activation_beta"):
            if key in a:
                raise ConvertError("%s node %s: attribute %s is not supported" % (op, label, key))
        if a.get("layout", 0) != 0 or (op == "LSTM" and a.get("input_forget", 0)):
            raise ConvertError("%s node %s: layout 0 without input_forget only" % (op, label))
        ins = list(node.input) + [""] * 8
        if ins[4]:
            raise ConvertError("%s node %s: sequence_lens is not supported" % (op, label))
        if op == "LSTM" and ins[7]:
            raise ConvertError("LSTM node %s: peepholes are not supported" % label)
        for k in (5, 6) if op == "LSTM" else (5,):
            if not self.zero_state(ins[k]):
                raise ConvertError("%s node %s: only zero initial states are supported" % (op, label))
        for k in (1, 2, 3):
            if ins[k] and ins[k] not in self.consts:
                raise ConvertError("%s node %s: W, R and B must be constants" % (op, label))
        for extra in node.output[1:]:
            if extra and any(extra in n.input for k, n in enumerate(self.graph.node) if k in self.needed):
                raise ConvertError("%s node %s: only the output sequence Y may be used" % (op, label))
        W = np.asarray(self.consts[ins[1]], dtype=np.float64)[0]
        R = np.asarray(self.consts[ins[2]], dtype=np.float64)[0]
        h = R.shape[1]
        if W.shape[1] != v["channels"]:
            raise ConvertError("%s node %s: W for %d inputs, the input has %d" % (op, label, W.shape[1], v["channels"]))
        base = label.strip("'")
        inputs = [v["name"], self.stored(base + "_W", W), self.stored(base + "_R", R)]
        if ins[3]:
            B = np.asarray(self.consts[ins[3]], dtype=np.float64).reshape(-1)
            inputs += [self.stored(base + "_Wb", B[:gates * h]), self.stored(base + "_Rb", B[gates * h:])]
        params = {}
        if op == "GRU" and a.get("linear_before_reset", 0):
            params["reset_after"] = True
        out = self.persist(self.layer(vok_type, base, inputs, node.output[0], **params))
        # Y is [time, directions, batch, hidden].
        return dict(v, name=out, channels=int(h), order="t1bc", framable=True)

    def stream_gru(self, node, label, v):
        return self.recurrent(node, label, v, 3, "GRU")

    def stream_lstm(self, node, label, v):
        return self.recurrent(node, label, v, 4, "LSTM")

    # ---- Tensors: the stacked input and what follows it, with their whole ONNX shapes ----

    def vt(self, value, label):
        """A computed value as a vok tensor whose shape is the ONNX one (a window is reshaped)."""
        v = self.as_tensor(value)
        if "stream" in v:
            raise ConvertError("%s: this operator is supported on the stacked input [1, N*40], not on a stream" % label)
        if v.get("vshape") and list(v["vshape"]) != list(v["shape"]):
            key = (v["name"], tuple(v["shape"]))
            if key not in self.reshaped:
                self.reshaped[key] = self.reshape_to(v["name"], v["shape"], label.strip("'") + "_reshape")
            return {"kind": "tensor", "name": self.reshaped[key], "shape": list(v["shape"])}
        return v

    def reshape_to(self, name, shape, base):
        target = self.unique(base + "_shape")
        self.tensors.append({"name": target, "type": "int64", "shape": [len(shape)], "values": [int(d) for d in shape]})
        return self.layer("Reshape", base, [name, target], base)

    def operand(self, value, label, role):
        """A value or a constant (stored as float32) as a vok tensor."""
        if value in self.consts:
            c = np.asarray(self.consts[value])
            if c.dtype.kind not in "fiu":
                raise ConvertError("%s: constant %s '%s' is not numeric" % (label, role, value))
            c = c.astype(np.float32)
            shape = list(c.shape) or [1]
            if len(shape) > 5:
                raise ConvertError("%s: constant %s '%s' has %d axes; at most 5" % (label, role, value, len(shape)))
            return {"kind": "tensor", "name": self.stored(label.strip("'") + "_" + role, c.reshape(shape)), "shape": shape}
        return self.vt(value, label)

    def out_shape(self, node, shapes):
        """The ONNX output shape, from the operator's numpy semantics on zeros of the input shapes."""
        ins = []
        for k, name in enumerate(node.input):
            if not name:
                ins.append(None)
            elif name in self.consts:
                ins.append(np.asarray(self.consts[name], dtype=np.float64)
                           if np.asarray(self.consts[name]).dtype.kind == "f" else np.asarray(self.consts[name]))
            else:
                ins.append(np.zeros(shapes[k]))
        return list(np_tensor_op(node, ins, self.consts, self.opset).shape)

    def fold(self, node):
        """A node whose inputs are all constants (or only their static shapes) becomes a constant."""
        if node.op_type == "Shape" and node.input[0] in self.values:
            v = self.values[node.input[0]]
            if v["kind"] != "stream":
                shape = self.as_tensor_shape(node.input[0])
                a = attrs(node)
                shape = shape[a.get("start", 0):a["end"]] if "end" in a else shape[a.get("start", 0):]
                self.consts[node.output[0]] = np.array(shape, dtype=np.int64)
                return True
        if node.op_type in ("Constant", "QuantizeLinear") or not node.input:
            return False
        if all(not n or n in self.consts for n in node.input) and (node.op_type in TENSOR_OPS or node.op_type in (
                "Add", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Identity")):
            ins = [np.asarray(self.consts[n]) if n else None for n in node.input]
            self.consts[node.output[0]] = np.asarray(np_tensor_op(node, ins, self.consts, self.opset))
            return True
        return False

    def as_tensor_shape(self, value):
        v = self.values[value]
        if v["kind"] == "frame":
            return [1, self.frames * BANDS] if self.frames > 1 else [1, BANDS]
        return list(v["shape"])

    def tensor_op(self, node, label):
        op, a = node.op_type, attrs(node)
        lab = label.strip("'")
        out = node.output[0]

        def done(name, shape, **extra):
            self.values[out] = dict({"kind": "tensor", "name": name, "shape": [int(d) for d in shape]}, **extra)

        if op in ARITHMETIC:
            x0, x1 = node.input[0], node.input[1]
            if x0 in self.consts and op in ("Add", "Mul"):
                x0, x1 = x1, x0  # the computed operand comes first: the output takes its shape
            if x0 in self.consts:
                raise ConvertError("%s node %s: a constant first operand is supported for Add and Mul only" % (op, label))
            a_ = self.vt(x0, label)
            b_ = self.operand(x1, label, "b")
            shape = list(np.broadcast_shapes(tuple(a_["shape"]), tuple(b_["shape"])))
            if shape != a_["shape"]:
                if op in ("Add", "Mul") and shape == b_["shape"] and x1 not in self.consts:
                    a_, b_ = b_, a_
                else:
                    raise ConvertError("%s node %s: the result %s is larger than the first operand %s (the layer "
                                       "broadcasts the second operand only)" % (op, label, shape, a_["shape"]))
            done(self.layer(ARITHMETIC[op], lab, [a_["name"], b_["name"]], out), shape)
            return
        if op == "BatchNormalization":
            if len([o for o in node.output if o]) > 1 or a.get("training_mode", 0):
                raise ConvertError("BatchNormalization node %s: only inference (one output) is supported" % label)
            if any(n not in self.consts for n in node.input[1:5]):
                raise ConvertError("BatchNormalization node %s: scale, bias, mean and variance must be constants" % label)
            x = self.vt(node.input[0], label)
            if len(x["shape"]) < 2:
                raise ConvertError("BatchNormalization node %s: the input needs a channel axis (axis 1)" % label)
            g, b, m, var = (np.asarray(self.consts[n], dtype=np.float64).reshape(-1) for n in node.input[1:5])
            s = g / np.sqrt(var + a.get("epsilon", 1e-5))
            inputs = [x["name"], self.stored(lab + "_scale", s), self.stored(lab + "_bias", b - m * s)]
            done(self.layer("BatchNormalization", lab, inputs, out), x["shape"])
            return
        if op == "QuantizeLinear":
            return self.quantize(node, label)
        if op == "DequantizeLinear":
            v = self.values[node.input[0]]
            q = v.get("quant")
            if q is None:
                raise ConvertError("DequantizeLinear node %s: its input must come from a QuantizeLinear" % label)
            scale = float(np.asarray(self.consts[node.input[1]]).reshape(-1)[0])
            zp = int(np.asarray(self.consts[node.input[2]]).reshape(-1)[0]) if len(node.input) > 2 and node.input[2] else 0
            if abs(scale - q[0]) > 1e-7 * abs(q[0]) or zp != q[1]:
                raise ConvertError("DequantizeLinear node %s: its scale and zero point differ from the QuantizeLinear's"
                                   % label)
            done(self.layer("Dequantize", lab, [v["name"]], out), v["shape"])
            return
        if op == "Concat":
            parts = [self.operand(n, label, "part%d" % k) for k, n in enumerate(node.input)]
            shape = self.out_shape(node, [p["shape"] for p in parts])
            done(self.layer("Concat", lab, [p["name"] for p in parts], out, axis=int(a["axis"]) % len(shape)), shape)
            return
        if op in ("Reshape", "Flatten"):
            # Straight from the vok tensor (a window too): its bytes are already in C order.
            raw = self.as_tensor(node.input[0])
            if "stream" in raw:
                raise ConvertError("%s node %s: supported on the stacked input [1, N*40], not on a stream" % (op, label))
            shape = self.out_shape(node, [raw["shape"]] + [None] * (len(node.input) - 1))
            if shape == list(raw["shape"]):
                self.values[out] = raw
            elif shape == list(raw.get("vshape") or raw["shape"]):
                self.values[out] = {"kind": "tensor", "name": raw["name"], "shape": shape}
            else:
                done(self.reshape_to(raw["name"], shape, lab), shape)
            return
        x = self.vt(node.input[0], label)
        shape = self.out_shape(node, [x["shape"]] + [None] * (len(node.input) - 1))
        if len(shape) > 5 or len(shape) < 1:
            raise ConvertError("%s node %s: the result has %d axes; the runtime holds 1 to 5" % (op, label, len(shape)))
        if op == "Transpose":
            perm = a.get("perm", list(range(len(x["shape"])))[::-1])
            done(self.layer("Transpose", lab, [x["name"]], out, perm=[int(p) for p in perm]), shape)
        elif op == "Squeeze":
            axes = self.axes_of(node, x)
            params = {"axes": [int(k) % len(x["shape"]) for k in axes]} if axes else {}
            done(self.layer("Squeeze", lab, [x["name"]], out, **params), shape)
        elif op == "Unsqueeze":
            axes = sorted(int(k) % len(shape) for k in self.axes_of(node, x))
            if any(b - a_ == 1 for a_, b in zip(axes, axes[1:])):
                done(self.reshape_to(x["name"], shape, lab), shape)  # the layer inserts one axis per position
            else:
                done(self.layer("Unsqueeze", lab, [x["name"]], out, axes=axes), shape)
        elif op == "Slice":
            s, e, axes = slice_params(node, x["shape"], self.consts, self.opset)
            if any(f <= b for b, f in zip(s, e)):
                raise ConvertError("Slice node %s: selects nothing" % label)
            done(self.layer("Slice", lab, [x["name"]], out, starts=s, ends=e, axes=axes), shape)
        elif op == "Gather":
            if node.input[1] not in self.consts:
                raise ConvertError("Gather node %s: its indices must be a constant" % label)
            axis = int(a.get("axis", 0)) % len(x["shape"])
            idx = np.asarray(self.consts[node.input[1]]).astype(np.int64).reshape(-1)
            idx = np.where(idx < 0, idx + x["shape"][axis], idx)
            if np.any(idx < 0) or np.any(idx >= x["shape"][axis]):
                raise ConvertError("Gather node %s: an index lies outside axis %d (extent %d)"
                                   % (label, axis, x["shape"][axis]))
            name = self.unique(lab + "_indices")
            self.tensors.append({"name": name, "type": "int32", "shape": [len(idx)], "values": [int(k) for k in idx]})
            g_shape = list(x["shape"])
            g_shape[axis] = len(idx)
            g = self.layer("Gather", lab, [x["name"], name], out if g_shape == shape else lab + "_gathered", axis=axis)
            done(g if g_shape == shape else self.reshape_to(g, shape, lab + "_shaped"), shape)
        elif op in ("ReduceMean", "ReduceSum"):
            axes = reduce_axes(node, len(x["shape"]), self.consts)
            if axes == []:
                self.values[out] = x
                return
            keep = bool(a.get("keepdims", 1))
            params = {"keepdims": keep}
            if axes is not None and len(axes) < len(x["shape"]):
                params["axes"] = axes
            vok_type = "ReduceMean" if op == "ReduceMean" else "Reduce"
            if vok_type == "Reduce":
                params["operation"] = "sum"
            r = self.layer(vok_type, lab, [x["name"]], out, **params)
            # Reducing every axis leaves one value: [1] in the runtime.
            r_shape = [1] if "axes" not in params else \
                [d if k not in axes else 1 for k, d in enumerate(x["shape"]) if keep or k not in axes] or [1]
            done(r if r_shape == shape else self.reshape_to(r, shape, lab + "_shaped"), shape)
        else:
            raise ConvertError("%s node %s: not supported here" % (op, label))

    def quantize(self, node, label):
        lab = label.strip("'")
        x = self.vt(node.input[0], label)
        if node.input[1] not in self.consts or (len(node.input) > 2 and node.input[2] and node.input[2] not in self.consts):
            raise ConvertError("QuantizeLinear node %s: its scale and zero point must be constants" % label)
        sc = np.asarray(self.consts[node.input[1]]).reshape(-1)
        zpa = np.asarray(self.consts[node.input[2]]) if len(node.input) > 2 and node.input[2] else np.zeros(1, np.uint8)
        if sc.size != 1 or zpa.size != 1:
            raise ConvertError("QuantizeLinear node %s: only one scale for the whole tensor is supported" % label)
        if zpa.dtype not in (np.uint8, np.int8):
            raise ConvertError("QuantizeLinear node %s: only 8-bit codes are supported, found %s" % (label, zpa.dtype))
        for c in self.consumers(node.output[0]):
            if not isinstance(c, onnx.NodeProto) or c.op_type != "DequantizeLinear":
                raise ConvertError("QuantizeLinear node %s: its codes may only be read by DequantizeLinear" % label)
        scale, zp = float(sc[0]), int(zpa.reshape(-1)[0])
        # uint8 codes are kept as int8 codes 128 lower (and so is the zero point): the same values.
        shift = 128 if zpa.dtype == np.uint8 else 0
        n, e = scaled_fraction(1.0 / scale)
        step, q = scaled_fraction(scale)
        codes = self.unique(node.output[0])
        self.tensors.append({"name": codes, "type": "int8", "shape": list(x["shape"]),
                             "step_size": step, "step_size_q": q, "zero": zp - shift})
        self.layers.append({"type": "Quantize", "name": lab, "inputs": [x["name"]], "outputs": [codes],
                            "out_type": "int8", "zero": zp - shift, "scale": n, "scale_exp": e, "min": -128, "max": 127})
        self.values[node.output[0]] = {"kind": "tensor", "name": codes, "shape": list(x["shape"]), "quant": (scale, zp)}


    def dense(self, node, label):
        """Gemm or MatMul with constant weights on a one-row input: an InnerProduct."""
        a = attrs(node)
        op = node.op_type
        if node.input[1] not in self.consts:
            raise ConvertError("%s node %s: its second input must be a constant (the weights)" % (op, label))
        x = self.as_tensor(node.input[0])
        B = np.asarray(self.consts[node.input[1]], dtype=np.float64)
        if B.ndim != 2:
            raise ConvertError("%s node %s: weights of shape %s; expected 2-D" % (op, label, list(B.shape)))
        if op == "Gemm":
            if a.get("transA", 0):
                raise ConvertError("Gemm node %s: transA is not supported on the frame input" % label)
            W = B if a.get("transB", 0) else B.T          # [out, in]
            W = a.get("alpha", 1.0) * W
            bias = np.zeros(W.shape[0])
            if len(node.input) > 2 and node.input[2]:
                if node.input[2] not in self.consts:
                    raise ConvertError("Gemm node %s: C must be a constant" % label)
                C = a.get("beta", 1.0) * np.asarray(self.consts[node.input[2]], dtype=np.float64)
                bias = np.broadcast_to(C, (1, W.shape[0])).reshape(-1).copy()
        else:
            W = B.T
            bias = np.zeros(W.shape[0])
        rows, k = x["shape"][0], int(np.prod(x["shape"][1:]))
        if rows != 1 or len(x["shape"]) != 2:
            raise ConvertError("%s node %s: the input must be one row [1, K], found %s" % (op, label, x["shape"]))
        if W.shape[1] != k:
            raise ConvertError("%s node %s: weights expect %d inputs, the input has %d" % (op, label, W.shape[1], k))
        # A following Add of a constant becomes the bias (MatMul + Add as exported by many tools).
        out_value = node.output[0]
        nxt = self.consumers(out_value)
        fused = None
        if len(nxt) == 1 and isinstance(nxt[0], onnx.NodeProto) and nxt[0].op_type == "Add":
            add = nxt[0]
            other = add.input[1] if add.input[0] == out_value else add.input[0]
            if other in self.consts:
                c = np.asarray(self.consts[other], dtype=np.float64)
                try:
                    bias = bias + np.broadcast_to(c, (1, W.shape[0])).reshape(-1)
                    fused = add
                except ValueError:
                    pass
        wname = self.stored(label.strip("'") + "_weight", W)
        bname = self.stored(label.strip("'") + "_bias", bias)
        out = self.layer("InnerProduct", label.strip("'"), [x["name"], wname, bname], out_value)
        result = {"kind": "tensor", "name": out, "shape": [1, int(W.shape[0])]}
        if "stream" in x:
            result = dict(x["stream"], name=out, channels=int(W.shape[0]), framable=True)
        self.values[out_value] = result
        if fused is not None:
            self.values[fused.output[0]] = result
            self.skip.add(fused.output[0])

    def convert(self, keyword_count, keyword_frames, anchors, info):
        self.check_supported()
        in_name, self.frames = graph_input(self.graph, self.consts)
        features = self.unique("features")
        self.tensors.append({"name": features, "shape": [1, BANDS], "type": "float32"})
        if self.frames == 0:
            # A stream: one frame a call, axes named b(atch), t(ime), c(hannels).
            self.values[in_name] = {"kind": "stream", "name": features, "order": "btc", "channels": BANDS}
            self.frames = 1
        else:
            self.values[in_name] = {"kind": "frame", "name": features, "shape": [1, BANDS]}
        self.delay = 0  # frames between a stream's first input and its first output
        self.skip = set()
        for i, node in enumerate(self.graph.node):
            if (node.output and node.output[0] in self.skip) or node.op_type == "Constant" or \
                    i not in self.needed:
                continue
            op = node.op_type
            label = node.name or "%s_%d" % (op.lower(), i)
            if self.fold(node):
                continue
            for inp in node.input[:1] if op not in ARITHMETIC and op != "Concat" else []:
                if inp not in self.values:
                    raise ConvertError("%s node %s: input '%s' is a constant or unknown; the converter needs it "
                                       "computed from the graph input" % (op, node_label(node, i), inp))
            if op in ELEMENTWISE:
                v = self.values[node.input[0]]
                params = {}
                if op == "Clip":
                    lo, hi = clip_bounds(node, self.consts, self.opset)
                    if np.isfinite(lo):
                        params["min"] = lo
                    if np.isfinite(hi):
                        params["max"] = hi
                # In place where the planner may share the buffer safely: never over the
                # network input or a Framer's window (state kept between frames).
                if v["name"] not in self.framed.values() and v["name"] != features and v["name"] not in self.persistent:
                    params["in_place"] = True
                out = self.layer(VOK_NAMES[op], label, [v["name"]], node.output[0], **params)
                self.values[node.output[0]] = dict(v, name=out)
                if v["kind"] == "frame":
                    self.per_frame.add(out)
            elif op in ("Gemm", "MatMul"):
                self.dense(node, label)
            elif op in ARITHMETIC or op in TENSOR_OPS:
                if not any(n in self.values for n in node.input):
                    raise ConvertError("%s node %s: none of its inputs is computed from the graph input"
                                       % (op, node_label(node, i)))
                self.tensor_op(node, "'%s'" % label if node.name else label)
            elif op in ("Transpose", "Squeeze", "Unsqueeze", "Flatten") and \
                    (self.values[node.input[0]]["kind"] == "tensor" or
                     (self.values[node.input[0]]["kind"] == "frame" and op != "Flatten")):
                self.tensor_op(node, "'%s'" % label if node.name else label)
            elif op in ("Transpose", "Squeeze", "Unsqueeze", "Conv", "GRU", "LSTM", "MaxPool", "AveragePool"):
                v = self.values[node.input[0]]
                if v["kind"] != "stream":
                    raise ConvertError("%s node %s: supported on a stream of frames (graph input [1, T, 40]) only"
                                       % (op, node_label(node, i)))
                self.values[node.output[0]] = getattr(self, "stream_" + op.lower())(node, label, v)
            elif op in ("Softmax", "LogSoftmax") and self.values[node.input[0]]["kind"] == "stream":
                v = self.values[node.input[0]]
                a = attrs(node)
                axis = a.get("axis", -1 if self.opset >= 13 else 1)
                if axis % len(v["order"]) != len(v["order"]) - 1 or v["order"][-1] != "c":
                    raise ConvertError("%s node %s: only the channel axis can be normalised" % (op, node_label(node, i)))
                out = self.layer(op, label, [v["name"]], node.output[0], axis=1)
                self.values[node.output[0]] = dict(v, name=out)
            elif op in ("Softmax", "LogSoftmax"):
                x = self.as_tensor(node.input[0])
                axis = softmax_axis(node, len(x["shape"]), self.opset)
                out = self.layer(op, label, [x["name"]], node.output[0], axis=axis)
                self.values[node.output[0]] = {"kind": "tensor", "name": out, "shape": x["shape"]}
            elif op in ("Identity", "Flatten"):
                v = self.values[node.input[0]]
                if op == "Flatten" and v["kind"] == "tensor":
                    v = dict(v, shape=[1, int(np.prod(v["shape"]))]) if v["shape"][0] == 1 else None
                    if v is None:
                        raise ConvertError("Flatten node %s: only a one-row input is supported" % node_label(node, i))
                self.values[node.output[0]] = v
        self.order_framers()
        out_value = self.graph.output[0].name
        if out_value not in self.values:
            raise ConvertError("the graph output '%s' is not computed from the input" % out_value)
        out = self.as_tensor(out_value)
        n_out = int(np.prod(out["shape"]))
        if "stream" in out:
            self.frames = self.delay + 1
        if keyword_count is None:
            if n_out % 2:
                raise ConvertError("the output has %d values; the engine reads two per keyword" % n_out)
            keyword_count = n_out // 2
        if n_out < 2 * keyword_count:
            raise ConvertError("the output has %d values; %d keywords need %d" % (n_out, keyword_count, 2 * keyword_count))
        if anchors is None:
            raise ConvertError("give the score anchors: --anchors=A,B,C per keyword (scores at levels 24, 49 and 74), "
                               "or the model metadata 'vok_anchors'")
        if len(anchors) != keyword_count:
            raise ConvertError("%d anchor triples for %d keywords" % (len(anchors), keyword_count))
        desc = {
            "format": "vokpack-1",
            "keyword_count": keyword_count,
            "keyword_frames": keyword_frames if keyword_frames is not None else max(self.frames, 1),
            "anchors": anchors,
            "tensors": self.tensors,
            "input": features,
            "output": out["name"],
            "layers": self.layers,
        }
        if info is not None:
            desc["info"] = info
        return desc


def write_description(desc, arrays, directory):
    os.makedirs(directory, exist_ok=True)
    for file, array in arrays.items():
        np.save(os.path.join(directory, file), array)
    path = os.path.join(directory, "description.json")
    with open(path, "w") as f:
        json.dump(desc, f, indent=2)
    return path


def find_vokpack(given):
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    for cand in (os.path.join(here, "vokpack"), os.path.join(repo, "build", "tools", "vokpack", "vokpack"),
                 shutil.which("vokpack")):
        if cand and os.path.exists(cand):
            return cand
    raise ConvertError("vokpack not found: pass --vokpack PATH (it is built as build/tools/vokpack/vokpack)")


def parse_anchors(items):
    out = []
    for item in items:
        parts = item.split(",")
        if len(parts) != 3:
            raise ConvertError("--anchors takes three numbers A,B,C (scores at levels 24, 49, 74), found '%s'" % item)
        out.append([float(p) for p in parts])
    return out


def metadata(model):
    return {p.key: p.value for p in model.metadata_props}


def main(argv=None):
    ap = argparse.ArgumentParser(description="Convert an ONNX model into a VOK5 model (via vokpack).")
    ap.add_argument("model", help="the ONNX model")
    ap.add_argument("-o", "--output", required=True, help="the VOK5 model to write")
    ap.add_argument("--anchors", action="append", help="A,B,C: keyword k's scores at levels 24, 49 and 74 "
                    "(once per keyword, in order)")
    ap.add_argument("--keywords", type=int, help="keyword count (default: output values / 2)")
    ap.add_argument("--keyword-frames", type=int, help="expected keyword length in frames (default: N)")
    ap.add_argument("--info", help="model information: a JSON object, or @FILE")
    ap.add_argument("--fill-mode", default="when_full", choices=["when_full", "zero_history", "every_frame"],
                    help="when the Framer reports its first window (default when_full: after N frames)")
    ap.add_argument("--keep", metavar="DIR", help="write the description and weights here and keep them")
    ap.add_argument("--vokpack", help="the vokpack program")
    args = ap.parse_args(argv)
    if onnx is None:
        print("onnx2vok: the Python onnx package is missing (apt-get install python3-onnx; run with /usr/bin/python3)",
              file=sys.stderr)
        return 2
    try:
        model = onnx.load(args.model)
        meta = metadata(model)
        anchors = parse_anchors(args.anchors) if args.anchors else None
        if anchors is None and "vok_anchors" in meta:
            anchors = json.loads(meta["vok_anchors"])
        frames = args.keyword_frames
        if frames is None and "vok_keyword_frames" in meta:
            frames = int(meta["vok_keyword_frames"])
        info = None
        text = args.info if args.info is not None else meta.get("vok_info")
        if text is not None:
            if text.startswith("@"):
                with open(text[1:]) as f:
                    text = f.read()
            info = json.loads(text)
        conv = Converter(model, args.fill_mode)
        desc = conv.convert(args.keywords, frames, anchors, info)
        directory = args.keep or tempfile.mkdtemp(prefix="onnx2vok-")
        try:
            path = write_description(desc, conv.arrays, directory)
            run = subprocess.run([find_vokpack(args.vokpack), path, "-o", args.output], capture_output=True, text=True)
            sys.stderr.write(run.stderr)
            sys.stdout.write(run.stdout)
            if run.returncode != 0:
                print("onnx2vok: vokpack failed on the generated description%s" %
                      (" (kept in %s)" % directory if args.keep else "; rerun with --keep DIR to see it"), file=sys.stderr)
                return 1
        finally:
            if not args.keep:
                shutil.rmtree(directory, ignore_errors=True)
    except ConvertError as e:
        print("onnx2vok: %s: %s" % (args.model, e), file=sys.stderr)
        return 1
    except Exception as e:  # unreadable files, malformed protobufs and JSON, ...
        print("onnx2vok: %s: %s: %s" % (args.model, type(e).__name__, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
