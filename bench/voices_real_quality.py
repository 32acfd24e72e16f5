#!/usr/bin/python3
"""How well a voice model and the speaker clustering count and tell apart voices that the model's
fitting never saw, real and synthetic kept apart, in clean audio and under noise floors.

Real voices (tools/voice_corpus.py, EVALUATION_FOLDS) are held out in two folds and rotated: a
meeting's voices all come from one fold, and the new model it is embedded with is trained
(tools/fit_voice_model.py --exclude) on the training voices without that fold's voices and
without the pseudo-speakers made from them. The fold models are kept in the cache folder for the
fitting's recipe, so only the first run trains them (one fold after the other, each fold's
networks side by side with three threads each). Synthetic voices are espeak-ng voices that the
fitting never uses; they are embedded with the shipped model, models/voices.onnx, trained on
every training voice. The baseline model is one fixed file, used for every meeting: by default
the statistics model shipped before the network (read from the repository's history at
BASELINE_COMMIT).

A meeting: 1, 2 or 3 voices, up to 8 segments of 1-10 s each, in shuffled turns with short
pauses; every speaker has a gain of -12..0 dB and every segment another -3..+3 dB; a noise floor
over the whole meeting; every segment cut with its boundaries off by up to 300 ms either way
(so it may hold a piece of the neighbouring turn). Its segments are embedded with the
application's embedding library and clustered by the application's own code, in automatic mode
and with the true count: the new model with this tree's clustering (bench_voices_cluster), the
baseline with the same code built with the one-voice check's constants it shipped with
(bench_voices_cluster_baseline, see bench/CMakeLists.txt).

Needs tools/voice_speech_deps, git and a release build (both clustering programs).
Usage: voices_real_quality.py [--baseline OLD.onnx] [--baseline-cluster PROGRAM]
                              [--candidate NEW.onnx] [--candidate-cluster PROGRAM]
                              [--fold-models F0.onnx,F1.onnx] [--meetings 40] [--build build/release]
  At most 6 threads. HUDLO_BENCH_VERBOSE=1 names the voices of every meeting counted wrong.
"""
import argparse
import hashlib
import itertools
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import voice_corpus as vc  # noqa: E402

REAL_FOLDS = vc.EVALUATION_FOLDS
# The last commit whose models/voices.onnx is the statistics model, the baseline.
BASELINE_COMMIT = "d03f0f8c69adcee94100502d863e82e453a00941"
CONDITIONS = [("clean", None), ("-50 dBFS", -50.0), ("-40 dBFS", -40.0)]
PER_SPEAKER = 8
JITTER = 0.3


def pools(names, utterances_of, seed):
    out = {}
    for k, name in enumerate(names):
        rng = np.random.default_rng(seed + k)
        utterances = utterances_of(name)
        order = rng.permutation(len(utterances))
        out[name] = vc.segments_of(vc.join([utterances[i] for i in order], rng), rng)
    return out


def meeting(voices, pool, noise, rng):
    """(segments' samples, durations, true speaker per segment) of one meeting."""
    turns = []
    for s, v in enumerate(voices):
        own = pool[v]
        gain = rng.uniform(-12.0, 0.0)
        for i in rng.permutation(len(own))[:PER_SPEAKER]:
            turns.append((s, own[i], gain + rng.uniform(-3.0, 3.0)))
    order = rng.permutation(len(turns))
    parts, spans, truth = [], [], []
    at = 0
    for i in order:
        s, piece, gain = turns[i]
        gap = np.zeros(int(rng.uniform(0.05, 0.4) * vc.RATE), dtype=np.int16)
        parts.append(gap)
        at += len(gap)
        parts.append(vc.with_gain_and_noise(piece, gain, None, rng))
        spans.append((at, at + len(piece)))
        truth.append(s)
        at += len(piece)
    timeline = vc.with_gain_and_noise(np.concatenate(parts), 0.0, noise, rng)
    segments, durations = [], []
    for start, end in spans:
        a = max(0, start + int(rng.uniform(-JITTER, JITTER) * vc.RATE))
        b = min(len(timeline), end + int(rng.uniform(-JITTER, JITTER) * vc.RATE))
        segments.append(timeline[a:b])
        durations.append((b - a) / vc.RATE)
    return segments, durations, truth


def best_matched(found, truth, speakers):
    """Segments labelled right under the best one-to-one mapping of found to true labels."""
    clusters = max(found) + 1
    count = np.zeros((clusters, speakers), dtype=int)
    for f, t in zip(found, truth):
        count[f, t] += 1
    best = 0
    for perm in itertools.permutations(range(max(clusters, speakers)), speakers):
        best = max(best, sum(count[p, t] for t, p in enumerate(perm) if p < clusters))
    return best


def cluster(program, meetings):
    """Automatic and fixed-count labels of every meeting, from the application's clustering."""
    lines = []
    for embeddings, durations, speakers in meetings:
        lines.append(f"{len(durations)} {speakers}")
        for e, d in zip(embeddings, durations):
            lines.append(" ".join([f"{d:.4f}"] + ([f"{v:.7g}" for v in e] if e is not None else [])))
    out = subprocess.run([program], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    labels = [[int(v) for v in line.split()] for line in out]
    return [(labels[2 * i], labels[2 * i + 1]) for i in range(len(meetings))]


def fold_models(folder):
    """The new model of every real fold, trained without the fold's voices; kept in the cache
    folder for this fitting recipe."""
    h = hashlib.sha1()
    for script in ("fit_voice_model.py", "make_voice_model.py", "voice_corpus.py"):
        with open(os.path.join(ROOT, "tools", script), "rb") as f:
            h.update(f.read())
    paths = [vc.cache_path("fold", h.hexdigest() + ",".join(fold))[:-len(".npz")] + ".onnx" for fold in REAL_FOLDS]
    for fold, path in zip(REAL_FOLDS, paths):
        if not os.path.exists(path):
            weights = os.path.join(folder, os.path.basename(path) + ".npz")
            # One fold at a time: every fold's model trains its networks side by side.
            if subprocess.run([sys.executable, os.path.join(ROOT, "tools", "fit_voice_model.py"), "--exclude",
                               ",".join(fold), "--output", weights, "--model", path, "--threads", "3"]).returncode:
                raise SystemExit("a fold model's training failed")
    return paths


def baseline_model(folder):
    """The statistics model from the repository's history."""
    path = os.path.join(folder, "baseline.onnx")
    data = subprocess.run(["git", "-C", ROOT, "show", f"{BASELINE_COMMIT}:models/voices.onnx"], check=True,
                          capture_output=True).stdout
    with open(path, "wb") as f:
        f.write(data)
    return path


def cosines(embeddings_by_voice):
    same, different = [], []
    names = list(embeddings_by_voice)
    unit = {v: [e / np.linalg.norm(e) for e in embeddings_by_voice[v] if e is not None] for v in names}
    for a_i, a in enumerate(names):
        ea = np.array(unit[a])
        g = ea @ ea.T
        same.extend(g[np.triu_indices(len(ea), 1)])
        for b in names[a_i + 1:]:
            different.extend((ea @ np.array(unit[b]).T).ravel())
    return np.array(same), np.array(different)


def embedded_cached(model, pieces):
    """Embeddings of the pieces, kept in the cache folder for this model and these pieces, so
    that a rerun with another clustering only clusters again."""
    h = hashlib.sha1(open(model, "rb").read())
    for p in pieces:
        h.update(p.tobytes())
    path = vc.cache_path("eval", h.hexdigest())
    if os.path.exists(path):
        with np.load(path, allow_pickle=True) as z:
            return list(z["e"])
    e = vc.embed_all(model, pieces)
    np.savez(path, e=np.array(e, dtype=object))
    return e


def describe(values):
    return f"mean {values.mean():.2f}, 5% {np.percentile(values, 5):.2f}, 95% {np.percentile(values, 95):.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="the old model (default: models/voices.onnx at BASELINE_COMMIT)")
    parser.add_argument("--candidate", default=os.path.join(ROOT, "models", "voices.onnx"),
                        help="the new model for the synthetic rows")
    parser.add_argument("--baseline-cluster", help="the clustering program for the baseline model "
                        "(default: this tree's bench_voices_cluster_baseline)")
    parser.add_argument("--candidate-cluster", help="the clustering program for the new model "
                        "(default: this tree's bench_voices_cluster)")
    parser.add_argument("--fold-models", help="the new models of the real folds, comma-separated "
                        "(default: trained, or taken from the cache folder)")
    parser.add_argument("--meetings", type=int, default=40)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seed", type=int, default=20261219)
    args = parser.parse_args()
    program = os.path.join(args.build, "bench", "bench_voices_cluster")

    work = tempfile.mkdtemp(prefix="hudlo-voices-eval-")
    if args.baseline is None:
        args.baseline = baseline_model(work)
    folds = args.fold_models.split(",") if args.fold_models else fold_models(work)

    real_names = vc.real_voices()
    real_pool = pools([v for fold in REAL_FOLDS for v in fold],
                      lambda v: vc.real_utterances(v, real_names[v]), args.seed)
    synthetic_pool = pools(vc.ESPEAK_EVAL, lambda v: vc.synthetic_utterances("espeak", v, 1000 + vc.ESPEAK_EVAL.index(v), 40),
                           args.seed + 100)

    rng = np.random.default_rng(args.seed)
    # Every row's meetings: (kind, speakers, condition, fold, segments, durations, truth).
    plans = []
    for kind in ("real", "synthetic"):
        for speakers in (1, 2, 3):
            for c, (_, noise) in enumerate(CONDITIONS):
                for _ in range(args.meetings):
                    if kind == "real":
                        fold = int(rng.integers(len(REAL_FOLDS)))
                        voices = list(rng.choice(REAL_FOLDS[fold], speakers, replace=False))
                        segs, durs, truth = meeting(voices, real_pool, noise, rng)
                    else:
                        fold = None
                        voices = list(rng.choice(vc.ESPEAK_EVAL, speakers, replace=False))
                        segs, durs, truth = meeting(voices, synthetic_pool, noise, rng)
                    plans.append((kind, speakers, c, fold, segs, durs, truth, voices))

    def new_model(plan):
        return args.candidate if plan[3] is None else folds[plan[3]]

    results = {}
    programs = {"old": args.baseline_cluster or program + "_baseline", "new": args.candidate_cluster or program}
    for label, model_of in (("old", lambda p: args.baseline), ("new", new_model)):
        by_model = {}
        for p in plans:
            by_model.setdefault(model_of(p), []).append(p)
        for model, group in by_model.items():
            pieces = [s for p in group for s in p[4]]
            embedded = iter(embedded_cached(model, pieces))
            meetings = [([next(embedded) for _ in p[4]], p[5], p[1]) for p in group]
            for p, (automatic, fixed) in zip(group, cluster(programs[label], meetings)):
                key = (label, p[0], p[1], p[2])
                r = results.setdefault(key, [0, 0, 0, 0, {}])
                found = max(automatic) + 1
                r[0] += found == p[1]
                r[1] += best_matched(fixed, p[6], p[1])
                r[2] += len(p[6])
                r[3] += 1
                r[4][found] = r[4].get(found, 0) + 1
                if os.environ.get("HUDLO_BENCH_VERBOSE") and found != p[1]:
                    print(f"  {label} {p[0]} {CONDITIONS[p[2]][0]}: {found} found for {' '.join(p[7])}")

    print(f"{args.meetings} meetings per row; up to {PER_SPEAKER} segments of 1-10 s per speaker; "
          f"boundaries off by up to {int(JITTER * 1000)} ms")
    print(f"baseline: {args.baseline}; new: fold models (real), {args.candidate} (synthetic)")
    for kind in ("real", "synthetic"):
        for c, (condition, _) in enumerate(CONDITIONS):
            print(f"\n{kind} voices, {condition}")
            print("| Other participants | old: right count, automatic | old: segments right, fixed count "
                  "| new: right count, automatic | new: segments right, fixed count | new: counts found |")
            print("|---|---|---|---|---|---|")
            for speakers in (1, 2, 3):
                cells = []
                for label in ("old", "new"):
                    r = results[(label, kind, speakers, c)]
                    cells += [f"{100 * r[0] / r[3]:.0f} %", f"{100 * r[1] / r[2]:.1f} %"]
                found = results[("new", kind, speakers, c)][4]
                cells.append(" ".join(f"{k}:{v}" for k, v in sorted(found.items())))
                print(f"| {speakers} | " + " | ".join(cells) + " |")

    # Raw cosines of the clean segments of the real held-out voices.
    print("\nraw cosine between segments of real held-out voices (clean, whole segments)")
    for label in ("old", "new"):
        same_all, different_all, per_voice = [], [], []
        for f, fold in enumerate(REAL_FOLDS):
            model = args.baseline if label == "old" else folds[f]
            by_voice = {}
            for v in fold:
                pieces = real_pool[v][:60]
                by_voice[v] = vc.embed_all(model, pieces)
            same, different = cosines(by_voice)
            same_all.append(same)
            different_all.append(different)
            for v in fold:
                s, _ = cosines({v: by_voice[v]})
                per_voice.append(f"{v} {s.mean():.2f}")
        print(f"  {label}: same voice {describe(np.concatenate(same_all))}; "
              f"different voices {describe(np.concatenate(different_all))}")
        print(f"       same voice by voice: {', '.join(per_voice)}")


if __name__ == "__main__":
    main()
