#!/usr/bin/python3
"""Builds models/voices.onnx, the speaker-embedding model the application ships, from the
network's weights in models/voices_network.npz (written by tools/fit_voice_model.py).

The model takes what the embedding library feeds it, [1, T, 80] log-mel frames (25 ms frames,
10 ms shift), and returns one [1, D] voice embedding. It is an ensemble: several networks of one
design, trained alike from different seeds, each of which makes its own embedding of the frames;
every member's embedding is scaled to unit length and the members' embeddings are joined, so the
cosine of two embeddings is the mean of the members' cosines. Every member:

  * takes the frames' overall level out (a louder or quieter recording shifts every log-mel
    value by the same amount);
  * runs four convolutions over time, each followed by a rectifier: 5 frames wide, then 3 frames
    at dilations 2 and 3 with the input added back, then one frame wide into twice the channels;
  * pools attentive statistics: a small one-frame network scores every frame, a softmax over
    time turns the scores into weights (pauses, breaths and noise learn to count little), and the
    weighted mean and standard deviation of every channel make the utterance's statistics;
  * maps the statistics to its embedding with an affine map.

The batch normalisations of training are folded into the convolutions' weights before they are
stored, so the file holds only convolutions, rectifiers and the pooling. The weights file names
every member's arrays with the member's prefix: m0_c1_w, m0_c1_b, ..., m1_c1_w, ...

With --frames the script builds instead the model the fitting reads frames with: it returns the
library's frames themselves, the first MAX_FRAMES of them flattened and padded with zeros, then
their count.

Usage: make_voice_model.py [--weights FILE] [OUTPUT]
       make_voice_model.py --frames OUTPUT
  OUTPUT defaults to models/voices.onnx. The output depends only on this script and the weights
  file, byte for byte.
"""
import argparse
import os
import re

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BINS = 80
MAX_FRAMES = 1100
HERE = os.path.dirname(os.path.abspath(__file__))
WEIGHTS = os.path.join(HERE, "..", "models", "voices_network.npz")
# name, frames wide, dilation of every convolution, in order
CONVOLUTIONS = (("c1", 5, 1), ("c2", 3, 2), ("c3", 3, 3), ("c4", 1, 1))
ATTENTION = (("a1", 1, 1), ("a2", 1, 1))
VARIANCE_FLOOR = 1e-5


def const(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name=name)


def finish(nodes, inits, name, output_dim, comment):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", BINS])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, output_dim])],
        initializer=inits)
    model = helper.make_model(graph, producer_name="tarvel-hudlo", producer_version="1",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    helper.set_model_props(model, {
        "framework": "wespeaker",
        "output_dim": str(output_dim),
        "sample_rate": "16000",
        "normalize_samples": "1",
        "language": "any",
        "comment": comment,
    })
    onnx.checker.check_model(model, full_check=True)
    return model


class Graph:
    def __init__(self):
        self.nodes = []

    def __call__(self, op, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output


MEMBER_ARRAYS = {f"{n}_{p}" for n, _, _ in CONVOLUTIONS + ATTENTION for p in "wb"} | {"fc_w", "fc_b"}


def joined_weights(members):
    """One weights dict of the members' weights dicts, every member's arrays under its prefix."""
    return {f"m{k}_{name}": array for k, arrays in enumerate(members) for name, array in arrays.items()}


def members_of(weights):
    """{member prefix: its arrays by name} of a weights dict; every member must be complete."""
    members = {}
    for key, array in weights.items():
        prefix, _, name = key.partition("_")
        members.setdefault(prefix, {})[name] = array
    if not members or any(not re.fullmatch(r"m[0-9]+", p) or set(arrays) != MEMBER_ARRAYS
                          for p, arrays in members.items()):
        raise SystemExit(f"the weights must be mK_ followed by exactly {sorted(MEMBER_ARRAYS)}, for every member K")
    return dict(sorted(members.items(), key=lambda item: int(item[0][1:])))


def build(weights):
    """The embedding model of a dict of folded weights (as fit_voice_model.py stores them). The
    members run side by side as groups of the same layers (grouped convolutions, one batched
    matrix product), so the model has as many layers as one network: a small model's time goes
    to running layers more than to arithmetic."""
    members = list(members_of(weights).values())
    n = len(members)
    channels = members[0]["c1_w"].shape[0]
    dim = members[0]["fc_w"].shape[1]
    if any(m[k].shape != members[0][k].shape for m in members for k in MEMBER_ARRAYS):
        raise SystemExit("every member must have the same shapes")

    def joined(name):  # along the output channels: member 0's first, then member 1's, ...
        return const(name, np.concatenate([m[name] for m in members], axis=0).astype(np.float32))

    inits = [joined(f"{name}_{p}") for name, _, _ in CONVOLUTIONS + ATTENTION for p in "wb"]
    inits += [const("fc_w", np.stack([m["fc_w"] for m in members]).astype(np.float32)),  # [n, 4c, D]
              const("fc_b", np.stack([m["fc_b"] for m in members]).astype(np.float32)[:, None, :]),  # [n, 1, D]
              const("axis_time", np.array([3], dtype=np.int64)),
              const("axis_group", np.array([2], dtype=np.int64)),
              const("by_member", np.array([1, n, 2 * channels, -1], dtype=np.int64)),
              const("flat", np.array([1, n * dim], dtype=np.int64)),
              const("variance_floor", np.array(VARIANCE_FLOOR, dtype=np.float32))]
    g = Graph()

    def conv(inp, spec, groups):
        name, width, dilation = spec
        pad = dilation * (width // 2)
        return g("Conv", [inp, name + "_w", name + "_b"], name, kernel_shape=[width], dilations=[dilation],
                 pads=[pad, pad], group=groups)

    level = g("ReduceMean", ["feats"], "level", axes=[1, 2], keepdims=1)
    frames = g("Transpose", [g("Sub", ["feats", level], "levelled")], "frames", perm=[0, 2, 1])  # [1, 80, T]
    c1, c2, c3, c4 = CONVOLUTIONS
    h1 = g("Relu", [conv(frames, c1, 1)], "h1")  # every member reads the same frames
    h2 = g("Add", [g("Relu", [conv(h1, c2, n)], "r2"), h1], "h2")
    h3 = g("Add", [g("Relu", [conv(h2, c3, n)], "r3"), h2], "h3")
    h = g("Relu", [conv(h3, c4, n)], "h")  # [1, n * 2c, T]
    hidden = g("Tanh", [conv(h, ATTENTION[0], n)], "attention_hidden")
    attention = g("Softmax", [conv(hidden, ATTENTION[1], n)], "attention", axis=2)  # [1, n, T]
    grouped = g("Reshape", [h, "by_member"], "grouped")  # [1, n, 2c, T]
    weights_in_time = g("Unsqueeze", [attention, "axis_group"], "weights_in_time")  # [1, n, 1, T]
    weighted = g("Mul", [grouped, weights_in_time], "weighted")
    mean = g("ReduceSum", [weighted, "axis_time"], "mean", keepdims=0)  # [1, n, 2c]
    square = g("ReduceSum", [g("Mul", [weighted, grouped], "weighted_square"), "axis_time"], "square", keepdims=0)
    variance = g("Max", [g("Sub", [square, g("Mul", [mean, mean], "mean_square")], "variance_raw"),
                         "variance_floor"], "variance")
    pooled = g("Concat", [mean, g("Sqrt", [variance], "deviation")], "pooled", axis=2)  # [1, n, 4c]
    by_member = g("Transpose", [pooled], "pooled_by_member", perm=[1, 0, 2])  # [n, 1, 4c]
    embeddings = g("Add", [g("MatMul", [by_member, "fc_w"], "projected"), "fc_b"], "embeddings")  # [n, 1, D]
    units = g("LpNormalization", [embeddings], "units", axis=2, p=2)
    g("Reshape", [units, "flat"], "embedding")
    return finish(g.nodes, inits, "voices", n * dim,
                  f"an ensemble of {n} small voice networks; made by tools/make_voice_model.py")


def frames_model():
    """The library's frames as the 'embedding': MAX_FRAMES x BINS values, then the count."""
    g = Graph()
    inits = [const("max_frames", np.array([MAX_FRAMES], dtype=np.int64)),
             const("zero", np.array([0], dtype=np.int64)), const("one", np.array([1], dtype=np.int64)),
             const("two", np.array([2], dtype=np.int64)),
             const("flat", np.array([1, MAX_FRAMES * BINS], dtype=np.int64)),
             const("one_by_one", np.array([1, 1], dtype=np.int64))]
    count = g("Slice", [g("Shape", ["feats"], "shape"), "one", "two"], "count")
    missing = g("Max", [g("Sub", ["max_frames", count], "short_by"), "zero"], "missing")
    pads = g("Concat", ["zero", "zero", "zero", "zero", missing, "zero"], "pads", axis=0)
    padded = g("Pad", ["feats", pads], "padded")
    cut = g("Reshape", [g("Slice", [padded, "zero", "max_frames", "one"], "cut"), "flat"], "flat_frames")
    count_value = g("Cast", [g("Reshape", [count, "one_by_one"], "count_matrix")], "count_value",
                    to=TensorProto.FLOAT)
    g("Concat", [cut, count_value], "embedding", axis=1)
    return finish(g.nodes, inits, "frames", MAX_FRAMES * BINS + 1, "the library's frames, for fitting")


def from_weights(path):
    """The embedding model of a weights file."""
    with np.load(path) as z:
        return build({k: z[k] for k in z.files})


def write(model, output):
    with open(output, "wb") as f:
        f.write(model.SerializeToString())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--weights", default=WEIGHTS)
    parser.add_argument("--frames", action="store_true")
    parser.add_argument("output", nargs="?", default=os.path.join(HERE, "..", "models", "voices.onnx"))
    args = parser.parse_args()
    write(frames_model() if args.frames else from_weights(args.weights), args.output)


if __name__ == "__main__":
    main()
