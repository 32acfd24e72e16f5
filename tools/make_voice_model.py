#!/usr/bin/python3
"""Builds models/voices.onnx, the speaker-embedding model the application ships.

The model takes what the embedding library feeds it, [1, T, 80] log-mel frames (25 ms frames,
10 ms shift), and returns one [1, 80] voice embedding built from long-term spectral statistics:

  * every frame weighs by a soft gate on its loudness, so pauses and breaths count little;
  * the weighted mean and standard deviation of each mel bin over the frames;
  * each of the two made gain-invariant by removing its average across the bins (a louder or
    quieter recording shifts every log-mel bin by the same amount);
  * each projected on the cosine bases 1..40 over the bins with a lifter (coefficient k
    scaled by k), which keeps the spectral envelope's shape and damps the bin-to-bin noise;
  * the deviation part scaled by 0.5, the two concatenated into 80 values.

Usage: make_voice_model.py [OUTPUT]   (default: models/voices.onnx next to this script's folder)
The output depends only on this script, byte for byte.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BINS = 80
COEFFS = 40
DEVIATION_SCALE = 0.5
GATE_SLOPE = 2.0  # per unit of mean log-mel energy above the utterance's average
EPS = 1e-6


def dct_lifter():
    b = np.arange(BINS, dtype=np.float64) + 0.5
    k = np.arange(1, COEFFS + 1, dtype=np.float64)
    basis = np.cos(np.pi * np.outer(b, k) / BINS) * np.sqrt(2.0 / BINS)
    return (basis * k).astype(np.float32)  # [BINS, COEFFS]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def build():
    nodes = []

    def node(op, inputs, outputs, **attrs):
        nodes.append(helper.make_node(op, inputs, outputs, **attrs))
        return outputs[0]

    inits = [
        const("axis_time", np.array([1], dtype=np.int64)),
        const("gate_slope", np.array(GATE_SLOPE, dtype=np.float32)),
        const("eps", np.array(EPS, dtype=np.float32)),
        const("deviation_scale", np.array(DEVIATION_SCALE, dtype=np.float32)),
        const("flat", np.array([1, BINS], dtype=np.int64)),
        const("lifter", dct_lifter()),
    ]

    # Loudness gate per frame.
    energy = node("ReduceMean", ["feats"], ["energy"], axes=[2], keepdims=1)  # [1,T,1]
    average = node("ReduceMean", [energy], ["energy_average"], axes=[1], keepdims=1)
    above = node("Sub", [energy, average], ["energy_above"])
    gate = node("Sigmoid", [node("Mul", [above, "gate_slope"], ["gate_in"])], ["gate"])
    weight = node("Add", [node("ReduceSum", [gate, "axis_time"], ["gate_sum"], keepdims=1), "eps"], ["weight"])

    # Weighted mean and deviation of every bin.
    weighted = node("Mul", ["feats", gate], ["weighted"])
    mean = node("Div", [node("ReduceSum", [weighted, "axis_time"], ["bin_sum"], keepdims=1), weight], ["mean"])
    centred = node("Sub", ["feats", mean], ["centred"])
    squares = node("Mul", [node("Mul", [centred, centred], ["squares_raw"]), gate], ["squares"])
    variance = node("Div", [node("ReduceSum", [squares, "axis_time"], ["square_sum"], keepdims=1), weight],
                    ["variance"])
    deviation = node("Sqrt", [node("Add", [variance, "eps"], ["variance_eps"])], ["deviation"])

    def cepstrum(stat, name):
        level = node("ReduceMean", [stat], [name + "_level"], axes=[2], keepdims=1)
        shape = node("Sub", [stat, level], [name + "_shape"])
        flat = node("Reshape", [shape, "flat"], [name + "_flat"])
        return node("MatMul", [flat, "lifter"], [name + "_cepstrum"])  # [1, COEFFS]

    mean_part = cepstrum(mean, "mean")
    deviation_part = node("Mul", [cepstrum(deviation, "deviation"), "deviation_scale"], ["deviation_scaled"])
    node("Concat", [mean_part, deviation_part], ["embedding"], axis=1)

    graph = helper.make_graph(
        nodes, "voices",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", BINS])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 2 * COEFFS])],
        initializer=inits)
    model = helper.make_model(graph, producer_name="tarvel-hudlo", producer_version="1",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    metadata = {
        "framework": "wespeaker",
        "output_dim": str(2 * COEFFS),
        "sample_rate": "16000",
        "normalize_samples": "1",
        "language": "any",
        "comment": "long-term log-mel statistics; made by tools/make_voice_model.py",
    }
    helper.set_model_props(model, metadata)
    onnx.checker.check_model(model, full_check=True)
    return model


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "models", "voices.onnx")
    data = build().SerializeToString()
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
