#!/usr/bin/python3
"""Builds models/voices.onnx, the speaker-embedding model the application ships.

The model takes what the embedding library feeds it, [1, T, 80] log-mel frames (25 ms frames,
10 ms shift), and returns one [1, D] voice embedding built from long-term spectral statistics
(D = 30 with the shipped projection, 80 with --raw):

  * every frame weighs by a soft gate on its loudness, so pauses and breaths count little;
  * the weighted mean and standard deviation of each mel bin over the frames;
  * each of the two made gain-invariant by removing its average across the bins (a louder or
    quieter recording shifts every log-mel bin by the same amount);
  * each projected on the cosine bases 1..40 over the bins with a lifter (coefficient k
    scaled by k), which keeps the spectral envelope's shape and damps the bin-to-bin noise;
  * the deviation part scaled by 0.5, the two concatenated into 80 statistics;
  * an affine projection of the statistics fitted on training voices (models/voices_projection.npy):
    it removes their mean and keeps the directions in which voices differ, so that embeddings of
    different voices are nearly orthogonal.

With --spectral-change the model also measures how fast the spectrum moves: the log of the
weighted mean square of every bin's change over two frames, made gain-invariant the same way and
kept as its cosine coefficients 1..20, giving 100 statistics; its projection is the one fitted
by tools/fit_voice_model.py on real and synthetic voices (tools/voice_projection_spectral_change.npy,
D = 24). That model is a candidate measured by bench/voices_real_quality.py, not the shipped one:
on held-out voices it is better in most meetings but worse in some.

Usage: make_voice_model.py [--spectral-change] [--raw | --projection FILE] [OUTPUT]
  OUTPUT defaults to models/voices.onnx; --raw leaves the projection out (the statistics are the
  embedding, as the fitting needs them); --projection takes another fitted map.
The output depends only on this script and the projection file, byte for byte.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BINS = 80
COEFFS = 40
DEVIATION_SCALE = 0.5
GATE_SLOPE = 2.0  # per unit of mean log-mel energy above the utterance's average
EPS = 1e-6
DELTA_COEFFS = 20


def dct_lifter(coeffs=COEFFS):
    b = np.arange(BINS, dtype=np.float64) + 0.5
    k = np.arange(1, coeffs + 1, dtype=np.float64)
    basis = np.cos(np.pi * np.outer(b, k) / BINS) * np.sqrt(2.0 / BINS)
    return (basis * k).astype(np.float32)  # [BINS, COEFFS]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def build(projection, spectral_change=False):
    statistics_count = 2 * COEFFS + (DELTA_COEFFS if spectral_change else 0)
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
    if spectral_change:
        inits += [
            const("zero", np.array([0], dtype=np.int64)),
            const("one", np.array([1], dtype=np.int64)),
            const("two", np.array([2], dtype=np.int64)),
            const("minus_one", np.array([-1], dtype=np.int64)),
            const("minus_two", np.array([-2], dtype=np.int64)),
            const("end", np.array([np.iinfo(np.int64).max], dtype=np.int64)),
            const("delta_lifter", dct_lifter(DELTA_COEFFS)),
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

    parts = [mean_part, deviation_part]
    if spectral_change:
        # How fast the spectrum moves: the gated spread of the frame-to-frame change of every bin
        # (over two frames), kept as its first DELTA_COEFFS liftered cepstral coefficients.
        later = node("Slice", ["feats", "two", "end", "axis_time"], ["feats_later"])
        earlier = node("Slice", ["feats", "zero", "minus_two", "axis_time"], ["feats_earlier"])
        delta = node("Sub", [later, earlier], ["delta"])
        delta_gate = node("Slice", [gate, "one", "minus_one", "axis_time"], ["delta_gate"])
        delta_weight = node("Add", [node("ReduceSum", [delta_gate, "axis_time"], ["delta_gate_sum"], keepdims=1),
                                    "eps"], ["delta_weight"])
        delta_squares = node("Mul", [node("Mul", [delta, delta], ["delta_squares_raw"]), delta_gate],
                             ["delta_squares"])
        delta_energy = node("Div", [node("ReduceSum", [delta_squares, "axis_time"], ["delta_square_sum"], keepdims=1),
                                    delta_weight], ["delta_energy"])
        delta_spread = node("Log", [node("Add", [delta_energy, "eps"], ["delta_energy_eps"])], ["delta_spread"])
        delta_level = node("ReduceMean", [delta_spread], ["delta_spread_level"], axes=[2], keepdims=1)
        delta_shape = node("Reshape", [node("Sub", [delta_spread, delta_level], ["delta_spread_shape"]), "flat"],
                           ["delta_flat"])
        delta_part = node("MatMul", [delta_shape, "delta_lifter"], ["delta_cepstrum"])
        parts.append(delta_part)
    if projection is None:
        node("Concat", parts, ["embedding"], axis=1)
        output_dim = statistics_count
    else:
        if projection.shape[0] != statistics_count + 1:
            raise SystemExit(f"the projection must have {statistics_count + 1} rows")
        output_dim = projection.shape[1]
        inits.append(const("projection", projection[:-1].astype(np.float32)))
        inits.append(const("offset", projection[-1:].astype(np.float32)))
        statistics = node("Concat", parts, ["statistics"], axis=1)
        node("Add", [node("MatMul", [statistics, "projection"], ["projected"]), "offset"], ["embedding"])

    graph = helper.make_graph(
        nodes, "voices",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", BINS])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, output_dim])],
        initializer=inits)
    model = helper.make_model(graph, producer_name="tarvel-hudlo", producer_version="1",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    metadata = {
        "framework": "wespeaker",
        "output_dim": str(output_dim),
        "sample_rate": "16000",
        "normalize_samples": "1",
        "language": "any",
        "comment": "long-term log-mel statistics; made by tools/make_voice_model.py",
    }
    helper.set_model_props(model, metadata)
    onnx.checker.check_model(model, full_check=True)
    return model


def main():
    models = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models")
    parser = argparse.ArgumentParser()
    parser.add_argument("--spectral-change", action="store_true")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--projection")
    parser.add_argument("output", nargs="?", default=os.path.join(models, "voices.onnx"))
    args = parser.parse_args()
    if args.projection is None:
        args.projection = (os.path.join(os.path.dirname(os.path.abspath(__file__)), "voice_projection_spectral_change.npy")
                           if args.spectral_change else os.path.join(models, "voices_projection.npy"))
    projection = None if args.raw else np.load(args.projection)
    data = build(projection, args.spectral_change).SerializeToString()
    with open(args.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
