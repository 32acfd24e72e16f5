#!/usr/bin/python3
"""Fits the voice model's projection from embeddings of training voices.

Input: the lines of bench_voices_dump (voice number, then the embedding's values), made with
the model without a projection (make_voice_model.py --raw). Output: models/voices_projection.npy,
an (INPUT + 1) x K float32 affine map (rows 0..INPUT-1 the matrix, the last row the offset)
that tools/make_voice_model.py appends to the model.

The map is linear discriminant analysis: it removes the training voices' mean and keeps the K
directions along which voices differ most relative to how much one voice varies, each scaled
so that one voice's spread is 1. Same-voice embeddings then point the same way and different
voices' embeddings are nearly orthogonal even before a meeting's own mean is taken out.

Usage: voices_fit.py DUMP [K] [FLATTEN] [OUTPUT]   (the shipped map: K 30, FLATTEN 1)

The whole refit, from the build folder BUILD:
  tools/make_voice_model.py --raw /tmp/raw.onnx
  BUILD/bench/bench_voices_dump /tmp/raw.onnx /tmp/voices.txt
  bench/voices_fit.py /tmp/voices.txt 30 1
  tools/make_voice_model.py
then bench_voices_quality shows the effect on voices the fit has not seen.
"""
import sys

import numpy as np


def fit(x, y, k, ridge, flatten):
    mean = x.mean(axis=0)
    dim = x.shape[1]
    within = np.zeros((dim, dim))
    between = np.zeros((dim, dim))
    for v in np.unique(y):
        own = x[y == v]
        centre = own.mean(axis=0)
        d = own - centre
        within += d.T @ d
        between += len(own) * np.outer(centre - mean, centre - mean)
    within /= len(x)
    between /= len(x)
    within += ridge * np.trace(within) / dim * np.eye(dim)
    values, vectors = np.linalg.eigh(within)
    whiten = vectors @ np.diag(values ** -0.5) @ vectors.T
    spread, directions = np.linalg.eigh(whiten @ between @ whiten)
    order = np.argsort(spread)[::-1][:k]
    matrix = whiten @ directions[:, order]
    # Evening out how far apart voices lie along the kept directions (flatten 1: equally far
    # along each) keeps two or three dominant directions, such as pitch, from deciding alone.
    matrix = matrix * np.maximum(spread[order], 1e-9) ** (-flatten / 2)
    # Signs are arbitrary; fix them so that a refit gives the same map.
    matrix *= np.sign(matrix[np.argmax(np.abs(matrix), axis=0), np.arange(k)])
    return mean, matrix, spread[order]


def main():
    data = np.loadtxt(sys.argv[1])
    k = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    flatten = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    out = sys.argv[4] if len(sys.argv) > 4 else "models/voices_projection.npy"
    y = data[:, 0].astype(int)
    x = data[:, 1:]
    mean, matrix, spread = fit(x, y, k, ridge=1e-3, flatten=flatten)
    affine = np.vstack([matrix, -(mean @ matrix)[None, :]]).astype(np.float32)
    np.save(out, affine)
    print(f"{len(x)} segments of {len(np.unique(y))} voices; kept {k} of {x.shape[1]} directions; "
          f"between/within spread {spread[0]:.2f} .. {spread[-1]:.3f}")


if __name__ == "__main__":
    main()
