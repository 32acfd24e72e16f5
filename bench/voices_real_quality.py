#!/usr/bin/python3
"""How well the shipped voice model and the speaker clustering count and tell apart voices, beside
the model shipped before it, real and synthetic voices kept apart, in clean audio and under noise
floors. The models' weights were never fitted on any of these voices; the one-voice check's
constants were measured (--tune) on the tuning half of them (bench/voice_corpus.py, split), and the
tables are made on the other half.

A meeting: 1 to 5 voices (real voices of one source where it has enough of them, as the
participants of one call share their kind of recording), up to 8 segments of 1-10 s each, in
shuffled turns with short pauses; every speaker has a gain of -12..0 dB and every segment another
-3..+3 dB; a noise floor over the whole meeting; every segment cut with its boundaries off by up to
300 ms either way (so it may hold a piece of the neighbouring turn). Its segments are embedded with
the application's embedding library and clustered by the application's own code, in automatic mode
and with the true count: the new model with this tree's clustering (bench_voices_cluster), the old
one with the same code built with the one-voice check's constants it shipped with
(bench_voices_cluster_baseline, see bench/CMakeLists.txt).

--tune prints, instead of the tables, how many tuning meetings every pair of the one-voice
check's constants gets wrong (a one-voice meeting not seen as one voice, or a meeting of several
seen as one) for the new model, and the best pair. Both modes also make two-voice meetings where
the second voice says only one or two segments ("minority" rows): a check that folds such a voice
into the first loses a participant who speaks little. With --tune-cluster, the tuning meetings
are also clustered end to end by the given programs (bench_voices_cluster built with the pairs
to compare), and their right speaker counts are printed.

Needs tools/voice_speech_deps, git and a release build (both clustering programs).
Usage: voices_real_quality.py [--baseline OLD.onnx] [--candidate NEW.onnx] [--meetings 40]
                              [--build build/release]
       voices_real_quality.py --tune [--tune-cluster PROGRAM...] [--meetings 30]
  HUDLO_VOICE_WORKERS threads embed (default 6). HUDLO_BENCH_VERBOSE=1 names the voices of every
  meeting counted wrong.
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
sys.path.insert(0, HERE)
import voice_corpus as vc  # noqa: E402

# The last commit whose models/voices.onnx is the model shipped before the pretrained one.
BASELINE_COMMIT = "bb17ffae3ff3b9b57773d4f7b5450a790ad5126f"
CONDITIONS = [("clean", None), ("-50 dBFS", -50.0), ("-40 dBFS", -40.0)]
SPEAKERS = {"real": (1, 2, 3, 4, 5), "synthetic": (1, 2, 3)}
PER_SPEAKER = 8
JITTER = 0.3
MIN_SEED_SECONDS = 1.2  # as the clustering picks its seeds


def pools(names, utterances_of, seed):
    """Every voice's speech cut into segments; voices with less than two segments are left out."""
    def segments(k):
        rng = np.random.default_rng(seed + k)
        utterances = utterances_of(names[k])
        order = rng.permutation(len(utterances))
        return vc.segments_of(vc.join([utterances[i] for i in order], rng), rng)

    out = dict(zip(names, vc.parallel(segments, range(len(names)))))
    return {name: pieces for name, pieces in out.items() if len(pieces) >= 2}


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


def voices_of_a_call(names, count, rng):
    """count voices of one source when a source has enough of them, else of any."""
    by_source = {}
    for name in names:
        by_source.setdefault(name.split("-")[0], []).append(name)
    sources = [s for s, members in sorted(by_source.items()) if len(members) >= count]
    members = by_source[sources[int(rng.integers(len(sources)))]] if sources else list(names)
    return list(rng.choice(members, count, replace=False))


def plan_meetings(real, synthetic, count, seed):
    """Every row's meetings: (kind, speakers, condition, segments, durations, truth, voices); also
    rows of two voices where the second says only one or two segments (kinds "real, minority" and
    "synthetic, minority")."""
    rng = np.random.default_rng(seed)
    plans = []
    for kind, pool in (("real", real), ("synthetic", synthetic)):
        for speakers in SPEAKERS[kind]:
            for c, (_, noise) in enumerate(CONDITIONS):
                for _ in range(count):
                    voices = voices_of_a_call(sorted(pool), speakers, rng)
                    segs, durs, truth = meeting(voices, pool, noise, rng)
                    plans.append((kind, speakers, c, segs, durs, truth, voices))
        for c, (_, noise) in enumerate(CONDITIONS):
            for _ in range(count):
                voices = voices_of_a_call(sorted(pool), 2, rng)
                little = dict(pool)
                own = pool[voices[1]]
                little[voices[1]] = [own[i] for i in rng.permutation(len(own))[:int(rng.integers(1, 3))]]
                segs, durs, truth = meeting(voices, little, noise, rng)
                plans.append((kind + ", minority", 2, c, segs, durs, truth, voices))
    return plans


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


def baseline_model(folder):
    path = os.path.join(folder, "baseline.onnx")
    data = subprocess.run(["git", "-C", ROOT, "show", f"{BASELINE_COMMIT}:models/voices.onnx"], check=True,
                          capture_output=True).stdout
    with open(path, "wb") as f:
        f.write(data)
    return path


def embedded_cached(model, pieces):
    """Embeddings of the pieces, kept in the cache folder for this model and these pieces, so
    that a rerun with another clustering only clusters again."""
    with open(model, "rb") as f:
        h = hashlib.sha1(f.read())
    for p in pieces:
        h.update(p.tobytes())
    path = vc.cache_path("eval", h.hexdigest())
    if os.path.exists(path):
        with np.load(path, allow_pickle=True) as z:
            return list(z["e"])
    e = vc.embed_all(model, pieces)
    np.savez(path, e=np.array(e, dtype=object))
    return e


def cosines(embeddings_by_voice):
    same, different = [], []
    names = list(embeddings_by_voice)
    unit = {v: np.array([e / np.linalg.norm(e) for e in embeddings_by_voice[v] if e is not None]) for v in names}
    for a_i, a in enumerate(names):
        g = unit[a] @ unit[a].T
        same.extend(g[np.triu_indices(len(unit[a]), 1)])
        for b in names[a_i + 1:]:
            different.extend((unit[a] @ unit[b].T).ravel())
    return np.array(same), np.array(different)


def describe(values):
    return f"mean {values.mean():.2f}, 5% {np.percentile(values, 5):.2f}, 95% {np.percentile(values, 95):.2f}"


def one_voice_share(embeddings, durations, similarity):
    """The seeds' weight share within `similarity` of their common direction, as the clustering's
    one-voice check computes it."""
    seeds = [i for i, (e, d) in enumerate(zip(embeddings, durations)) if e is not None and d >= MIN_SEED_SECONDS]
    if not seeds:
        seeds = [i for i, e in enumerate(embeddings) if e is not None]
    units = np.array([embeddings[i] / np.linalg.norm(embeddings[i]) for i in seeds])
    weights = np.array([max(durations[i], 0.1) for i in seeds])
    direction = weights @ units
    direction /= np.linalg.norm(direction)
    near = units @ direction
    return np.array([weights[near >= s].sum() / weights.sum() for s in similarity])


def tune(model, plans):
    similarity = np.round(np.arange(0.85, 0.991, 0.01), 2)
    shares = np.round(np.arange(0.40, 0.991, 0.02), 2)
    pieces = [s for p in plans for s in p[3]]
    embedded = iter(embedded_cached(model, pieces))
    rows = sorted({(p[0], p[1]) for p in plans})
    wrong = {row: np.zeros((len(similarity), len(shares)), dtype=int) for row in rows}
    for p in plans:
        embeddings = [next(embedded) for _ in p[3]]
        share = one_voice_share(embeddings, p[4], similarity)  # [len(similarity)]
        one = share[:, None] >= shares[None, :]
        wrong[(p[0], p[1])] += ~one if p[1] == 1 else one
    total = sum(wrong.values())
    print(f"{len(plans)} tuning meetings; wrong answers of the one-voice check "
          "(rows: similarity, columns: share)")
    print("      " + " ".join(f"{s:5.2f}" for s in shares[::2]))
    for i, s in enumerate(similarity):
        print(f"{s:5.2f} " + " ".join(f"{w:5d}" for w in total[i, ::2]))
    # The fewest wrong answers; among equals the pair in the middle of the best region.
    best = np.argwhere(total == total.min())
    i, j = best[len(best) // 2]
    print(f"best: similarity {similarity[i]:.2f}, share {shares[j]:.2f}: {total[i, j]} wrong")
    for row in rows:
        meetings = sum(1 for p in plans if (p[0], p[1]) == row)
        print(f"  {row[0]}, {row[1]} voices: {wrong[row][i, j]} of {meetings} wrong")


def whole_clustering(model, plans, programs):
    """Right automatic speaker counts on the tuning meetings of clustering programs built with
    other constants: the check alone cannot tell whether the merging then finds the right count."""
    pieces = [s for p in plans for s in p[3]]
    embedded = iter(embedded_cached(model, pieces))
    meetings = [([next(embedded) for _ in p[3]], p[4], p[1]) for p in plans]
    for program in programs:
        rows = {}
        for p, (automatic, _) in zip(plans, cluster(program, meetings)):
            r = rows.setdefault((p[0], p[1]), [0, 0])
            r[0] += max(automatic) + 1 == p[1]
            r[1] += 1
        cells = " ".join(f"{kind} {speakers}: {100 * right / count:.0f} %;"
                         for (kind, speakers), (right, count) in sorted(rows.items()))
        print(f"{program}: {cells} {sum(r[0] for r in rows.values())} of {len(plans)} right")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="the old model (default: models/voices.onnx at BASELINE_COMMIT)")
    parser.add_argument("--candidate", default=os.path.join(ROOT, "models", "voices.onnx"))
    parser.add_argument("--meetings", type=int, default=40)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--seed", type=int, default=20270102)
    parser.add_argument("--tune", action="store_true")
    parser.add_argument("--tune-cluster", nargs="*", default=[], metavar="PROGRAM",
                        help="with --tune: bench_voices_cluster programs built with other constants")
    args = parser.parse_args()
    program = os.path.join(args.build, "bench", "bench_voices_cluster")

    real_names = vc.real_voices()
    tuning, evaluation = vc.split(real_names)
    real = pools(tuning if args.tune else evaluation, lambda v: vc.real_utterances(v, real_names[v]), args.seed)
    if args.tune:
        synthetic_voices = [("espeak", v) for v in vc.ESPEAK_TUNING]
    else:
        synthetic_voices = [("espeak", v) for v in vc.ESPEAK_EVAL] + vc.OTHER_SYNTHETIC
    synthetic = pools([f"{e}:{v}" for e, v in synthetic_voices],
                      lambda n: vc.synthetic_utterances(*n.split(":"), 1000 + sum(map(ord, n)), 40),
                      args.seed + 100)
    plans = plan_meetings(real, synthetic, args.meetings, args.seed + 1 if args.tune else args.seed)
    if args.tune:
        tune(args.candidate, plans)
        whole_clustering(args.candidate, plans, args.tune_cluster)
        return

    work = tempfile.mkdtemp(prefix="hudlo-voices-eval-")
    if args.baseline is None:
        args.baseline = baseline_model(work)
    models = {"old": args.baseline, "new": args.candidate}
    programs = {"old": program + "_baseline", "new": program}
    results = {}
    for label in ("old", "new"):
        pieces = [s for p in plans for s in p[3]]
        embedded = iter(embedded_cached(models[label], pieces))
        meetings = [([next(embedded) for _ in p[3]], p[4], p[1]) for p in plans]
        for p, (automatic, fixed) in zip(plans, cluster(programs[label], meetings)):
            r = results.setdefault((label, p[0], p[1], p[2]), [0, 0, 0, 0, {}])
            found = max(automatic) + 1
            r[0] += found == p[1]
            r[1] += best_matched(fixed, p[5], p[1])
            r[2] += len(p[5])
            r[3] += 1
            r[4][found] = r[4].get(found, 0) + 1
            if os.environ.get("HUDLO_BENCH_VERBOSE") and found != p[1]:
                print(f"  {label} {p[0]} {CONDITIONS[p[2]][0]}: {found} found for {' '.join(p[6])}")

    print(f"{args.meetings} meetings per row; up to {PER_SPEAKER} segments of 1-10 s per speaker; "
          f"boundaries off by up to {int(JITTER * 1000)} ms")
    print(f"old: {args.baseline}; new: {args.candidate}")
    print(f"real voices: {' '.join(sorted(real))}")
    print(f"synthetic voices: {' '.join(sorted(synthetic))}")
    for kind in ("real", "real, minority", "synthetic", "synthetic, minority"):
        for c, (condition, _) in enumerate(CONDITIONS):
            print(f"\n{kind} voices, {condition}")
            print("| Other participants | old: right count, automatic | old: segments right, fixed count "
                  "| new: right count, automatic | new: segments right, fixed count | new: counts found |")
            print("|---|---|---|---|---|---|")
            for speakers in SPEAKERS.get(kind, (2,)):
                cells = []
                for label in ("old", "new"):
                    r = results[(label, kind, speakers, c)]
                    cells += [f"{100 * r[0] / r[3]:.0f} %", f"{100 * r[1] / r[2]:.1f} %"]
                found = results[("new", kind, speakers, c)][4]
                cells.append(" ".join(f"{k}:{v}" for k, v in sorted(found.items())))
                print(f"| {speakers} | " + " | ".join(cells) + " |")

    print("\nraw cosine between clean segments of the real evaluation voices (up to 60 per voice)")
    for label in ("old", "new"):
        by_voice = {v: list(embedded_cached(models[label], real[v][:60])) for v in sorted(real)}
        same, different = cosines(by_voice)
        print(f"  {label}: same voice {describe(same)}; different voices {describe(different)}")


if __name__ == "__main__":
    main()
