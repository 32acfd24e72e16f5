#!/usr/bin/python3
"""Fits the projection of the candidate voice model (make_voice_model.py --spectral-change),
tools/voice_projection_spectral_change.npy. The shipped model, models/voices.onnx, keeps its own
projection: the candidate is better on most held-out meetings but worse on some
(bench/voices_real_quality.py), and replaces it only once it is never worse.

Run by hand (it takes a few minutes); the tests only rebuild the model from the committed
projection with tools/make_voice_model.py. First install the speech it reads:

  tools/voice_speech_deps          # Debian's packages of real and synthetic speech
  tools/fit_voice_model.py         # fits and writes the candidate's projection
  tools/fit_voice_model.py --model FILE   # also builds the candidate model into FILE

What it does:
  1. Collects the training voices (tools/voice_corpus.py): the real voices, pseudo-speakers made
     from them by resampling, and the synthetic voices that the evaluation does not use.
  2. Cuts every voice's speech into segments of 1-10 s and passes each through a random call
     channel: a phone band, a lossy codec (opus, mp3 at low rates), a gain and a noise floor.
  3. Embeds every segment with the candidate's statistics without a projection
     (make_voice_model.py --spectral-change --raw),
     through the application's own embedding library.
  4. Fits linear discriminant analysis with within-class covariance normalisation: the kept
     directions are those in which voices differ most relative to how much one voice varies,
     each scaled so that one voice's spread is 1; what sets one source's voices apart from
     another's (an engine's sound, a recording's channel) counts in part as variation within
     a voice.
  5. With --constants: measures the clustering's one-voice check on held-out training voices
     and names the pair of constants the candidate would need in libs/voices/cluster.cpp.

The segments and their statistics are kept in the cache folder ($HUDLO_VOICE_CACHE, else a
folder in the temporary directory), so a second run only refits. At most $HUDLO_VOICE_WORKERS
(6) threads; set OPENBLAS_NUM_THREADS as well.

Usage: fit_voice_model.py [--dims K] [--output FILE] [--model FILE] [--constants]
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import voice_corpus as vc  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECTION = os.path.join(HERE, "voice_projection_spectral_change.npy")

# Resampling factors that make pseudo-speakers of a real voice.
PSEUDO_FACTORS = (0.84, 0.88, 0.92, 0.96, 1.04, 1.08, 1.12, 1.16)
MAX_SEGMENTS = 300       # of one voice
MAX_PSEUDO_SEGMENTS = 60
ESPEAK_SENTENCES = 24    # read by every espeak-ng voice
OTHER_SENTENCES = 40     # by every flite and festival voice
REAL_WEIGHT = 1.0        # how much a real voice's variation counts against a synthetic one's
DIMS = 24
RIDGE = 1e-3
FLATTEN = 0.0
NUISANCE = 0.3


def raw_model():
    path = os.path.join(tempfile.gettempdir(), f"hudlo-raw-voices-{os.getpid()}.onnx")
    subprocess.run([sys.executable, os.path.join(HERE, "make_voice_model.py"), "--spectral-change", "--raw",
                    path], check=True)
    return path


def voice_plan():
    """(class name, source voice, real?, how to make its speech) for every training voice."""
    plan = []
    for name, files in vc.real_voices().items():
        plan.append((name, name, True, ("real", name, files)))
    for i, voice in enumerate(vc.ESPEAK_FIT):
        plan.append(("es:" + voice, "es:" + voice, False, ("synthetic", "espeak", voice, 7000 + i, ESPEAK_SENTENCES)))
    for i, (engine, voice) in enumerate(vc.OTHER_SYNTHETIC):
        plan.append((engine + ":" + voice, engine + ":" + voice, False, ("synthetic", engine, voice, 8000 + i, OTHER_SENTENCES)))
    return plan


def utterances_of(recipe):
    if recipe[0] == "real":
        return vc.real_utterances(recipe[1], recipe[2])
    return vc.synthetic_utterances(*recipe[1:])


def training_segments():
    """Lists of segments (int16 arrays), class names, source voices and real flags."""
    plan = voice_plan()
    speech = vc.parallel(lambda p: utterances_of(p[3]), plan)
    jobs = []  # (class, source, real, utterances, factor, cap, seed)
    for k, ((name, source, real, _), utterances) in enumerate(zip(plan, speech)):
        jobs.append((name, source, real, utterances, None, MAX_SEGMENTS, k))
        seconds = sum(len(u) for u in utterances) / vc.RATE
        if real and seconds >= 20:
            for j, factor in enumerate(PSEUDO_FACTORS):
                jobs.append((f"{name}@{factor}", source, True, utterances, factor, MAX_PSEUDO_SEGMENTS,
                             1000 * k + j))

    def make(job):
        name, source, real, utterances, factor, cap, seed = job
        rng = np.random.default_rng(seed)
        order = rng.permutation(len(utterances))
        pieces = vc.segments_of(vc.join([utterances[i] for i in order], rng), rng)
        if len(pieces) > cap:
            pieces = [pieces[i] for i in sorted(rng.choice(len(pieces), cap, replace=False))]
        out = []
        for piece in pieces:
            if factor:
                piece = vc.resampled(piece, factor)
            piece = vc.channel(piece, rng)
            noise = [None, -60.0, -50.0, -45.0, -40.0][rng.integers(5)]
            out.append(vc.with_gain_and_noise(piece, rng.uniform(-15.0, 2.0), noise, rng))
        return [(name, source, real, p) for p in out]

    rows = [r for rows in vc.parallel(make, jobs) for r in rows]
    return rows


def embeddings(model):
    """Raw statistics of every training segment. The segments and their statistics under this
    raw model are kept in the cache folder."""
    recipe = repr((PSEUDO_FACTORS, MAX_SEGMENTS, MAX_PSEUDO_SEGMENTS, ESPEAK_SENTENCES, OTHER_SENTENCES,
                   vc.ESPEAK_FIT, vc.OTHER_SYNTHETIC))
    with open(model, "rb") as f:
        path = vc.cache_path("fit", hashlib.sha1(f.read()).hexdigest() + recipe)
    if os.path.exists(path):
        with np.load(path) as z:
            return z["x"], list(z["names"]), list(z["sources"]), z["real"], z["seconds"]
    segments_path = vc.cache_path("segments", recipe)
    if os.path.exists(segments_path):
        with np.load(segments_path) as z:
            rows = [(n, s, r, z[str(i)]) for i, (n, s, r) in enumerate(zip(z["names"], z["sources"], z["real"]))]
    else:
        rows = training_segments()
        np.savez(segments_path, names=np.array([r[0] for r in rows]), sources=np.array([r[1] for r in rows]),
                 real=np.array([r[2] for r in rows]), **{str(i): r[3] for i, r in enumerate(rows)})
    x = vc.embed_all(model, [r[3] for r in rows])
    keep = [i for i, e in enumerate(x) if e is not None]
    x = np.stack([x[i] for i in keep]).astype(np.float64)
    names = np.array([rows[i][0] for i in keep])
    sources = np.array([rows[i][1] for i in keep])
    real = np.array([rows[i][2] for i in keep])
    seconds = np.array([len(rows[i][3]) / vc.RATE for i in keep])
    np.savez(path, x=x, names=names, sources=sources, real=real, seconds=seconds)
    return x, list(names), list(sources), real, seconds


def group_of(name):
    """Where a voice comes from: its speech engine, or the recordings it is one of."""
    return name.split(":")[0] if ":" in name else name.split("-")[0]


def fit(x, names, real, dims=DIMS, ridge=RIDGE, flatten=FLATTEN, real_weight=REAL_WEIGHT, nuisance=NUISANCE):
    """The affine map (rows: matrix, then offset) of LDA with within-class normalisation.

    What sets the voices of one source apart from another's (a speech engine's sound, a
    recording's channel) counts, with the weight `nuisance`, as variation within a voice: every
    voice in a meeting comes from the same kind of source, so an offset that all of them share
    would make different voices look alike before the meeting's mean is taken out."""
    names = np.asarray(names)
    weights = np.where(np.asarray(real), real_weight, 1.0)
    mean = np.average(x, axis=0, weights=weights)
    dim = x.shape[1]
    within = np.zeros((dim, dim))
    between = np.zeros((dim, dim))
    total = 0.0
    groups = np.array([group_of(n) for n in names])
    for g in np.unique(groups):
        own = groups == g
        d = np.average(x[own], axis=0, weights=weights[own]) - mean
        within += nuisance * weights[own].sum() * np.outer(d, d)
    for v in np.unique(names):
        own = names == v
        w = weights[own][0]
        centre = x[own].mean(axis=0)
        d = x[own] - centre
        within += w * d.T @ d
        between += w * own.sum() * np.outer(centre - mean, centre - mean)
        total += w * own.sum()
    within /= total
    between /= total
    # Scale every statistic to the same within-voice spread before the ridge, so that it treats
    # them alike.
    scale = 1.0 / np.sqrt(np.diag(within))
    within = within * np.outer(scale, scale)
    between = between * np.outer(scale, scale)
    within += ridge * np.eye(dim)
    values, vectors = np.linalg.eigh(within)
    whiten = vectors @ np.diag(values ** -0.5) @ vectors.T
    spread, directions = np.linalg.eigh(whiten @ between @ whiten)
    order = np.argsort(spread)[::-1][:dims]
    matrix = (scale[:, None] * whiten) @ directions[:, order]
    # Evening out how far apart voices lie along the kept directions (flatten 1: equally far
    # along each) keeps two or three dominant directions, such as pitch, from deciding alone.
    matrix = matrix * np.maximum(spread[order], 1e-9) ** (-flatten / 2)
    # Signs are arbitrary; fix them so that a refit gives the same map.
    matrix *= np.sign(matrix[np.argmax(np.abs(matrix), axis=0), np.arange(matrix.shape[1])])
    return np.vstack([matrix, -(mean @ matrix)[None, :]]).astype(np.float32)


def single_voice_share(embeddings, durations, similarity):
    """The one-voice check's measure, as the clustering computes it: the duration-weighted share
    of the seeds whose unit embedding lies within `similarity` of their common direction."""
    unit = embeddings / np.linalg.norm(embeddings, axis=1, keepdims=True)
    w = np.maximum(durations, 0.1)
    direction = (w[:, None] * unit).sum(axis=0)
    direction /= np.linalg.norm(direction)
    near = unit @ direction >= similarity
    return (w * near).sum() / w.sum()


def check_constants(x, names, sources, real, durations, seed=5, folds=4):
    """How often the one-voice check would fire on meetings of one training voice (8 segments)
    and of two (8 and 2-8 segments, two voices of the same kind of source), for a grid of its two
    constants. The training voices are split in folds by their source; each fold is measured
    with the projection fitted on the other folds. Prints the grid and the pair with the fewest
    wrong answers of both kinds together, which cluster.cpp takes."""
    names = np.asarray(names)
    sources = np.asarray(sources)
    real = np.asarray(real)
    rng = np.random.default_rng(seed)
    unique_sources = rng.permutation(np.unique(sources))
    fold_of = {s: i % folds for i, s in enumerate(unique_sources)}
    fold = np.array([fold_of[s] for s in sources])
    similarities = np.round(np.arange(0.40, 0.86, 0.05), 2)
    shares = (0.7, 0.8, 0.9, 0.95, 0.97)
    ones = {k: [] for k in similarities}
    twos = {k: [] for k in similarities}
    for f in range(folds):
        projection = fit(x[fold != f], names[fold != f], real[fold != f])
        test = fold == f
        e = x[test] @ projection[:-1] + projection[-1]
        test_names, test_durations = names[test], durations[test]
        classes = [c for c in np.unique(test_names) if (test_names == c).sum() >= 8]
        # The two voices of a meeting come from the same kind of source, as in one call.
        by_group = {}
        for c in classes:
            by_group.setdefault(group_of(c), []).append(c)
        groups = [g for g, members in by_group.items() if len(members) >= 2]
        for _ in range(300):
            a, b = rng.choice(by_group[groups[rng.integers(len(groups))]], 2, replace=False)
            ia = rng.choice(np.nonzero(test_names == a)[0], 8, replace=False)
            # The second voice may speak less: 2 to 8 segments.
            ib = rng.choice(np.nonzero(test_names == b)[0], int(rng.integers(2, 9)), replace=False)
            both = np.concatenate([ia, ib])
            for k in similarities:
                ones[k].append(single_voice_share(e[ia], test_durations[ia], k))
                twos[k].append(single_voice_share(e[both], test_durations[both], k))
    print("one-voice check on held-out folds of the training voices: % of meetings of one voice / of two "
          "voices where it fires")
    print("  similarity  " + "  ".join(f"share {q:<5}" for q in shares))
    # The share stays at least 0.9: a second voice with a tenth of the speech or more must never
    # be folded into the first by the check itself.
    errors = {(k, q): np.mean(np.array(ones[k]) < q) + np.mean(np.array(twos[k]) >= q)
              for k in similarities for q in shares if q >= 0.9}
    for k in similarities:
        cells = [f"{100 * np.mean(np.array(ones[k]) >= q):3.0f} /{100 * np.mean(np.array(twos[k]) >= q):3.0f}"
                 for q in shares]
        print(f"  {k:.2f}        " + "  ".join(f"{c:<11}" for c in cells))
    k, q = min(errors, key=errors.get)
    print(f"fewest errors of both kinds together (share at least 0.9): similarity {k:.2f}, share {q}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dims", type=int, default=DIMS)
    parser.add_argument("--output", default=PROJECTION)
    parser.add_argument("--model", help="also build the candidate model with the new projection into this file")
    parser.add_argument("--constants", action="store_true",
                        help="also measure the one-voice check's constants on the training voices")
    args = parser.parse_args()
    model = raw_model()
    try:
        x, names, sources, real, seconds = embeddings(model)
    finally:
        os.remove(model)
    if args.constants:
        check_constants(x, names, sources, real, seconds)
    projection = fit(x, names, real, dims=args.dims)
    np.save(args.output, projection)
    print(f"{len(x)} segments of {len(set(names))} voices ({int(np.sum(real))} real segments); "
          f"kept {args.dims} of {x.shape[1]} directions")
    if args.model:
        subprocess.run([sys.executable, os.path.join(HERE, "make_voice_model.py"), "--spectral-change",
                        "--projection", args.output, args.model], check=True)


if __name__ == "__main__":
    main()
