#!/usr/bin/python3
"""Trains the voice networks of models/voices.onnx and writes their weights,
models/voices_network.npz; tools/make_voice_model.py builds the model from them.

Run by hand (a training takes about a quarter of an hour on three threads; the model's networks
train side by side); the tests only rebuild the model from the committed weights. First install
the speech it reads and the training library:

  tools/voice_speech_deps                  # Debian's real and synthetic speech, and PyTorch
  tools/fit_voice_model.py                 # trains on every training voice, writes the weights
  tools/fit_voice_model.py --model FILE    # also builds the model into FILE
  tools/fit_voice_model.py --constants     # measures the one-voice check's constants

What it does:
  1. Collects the training voices (tools/voice_corpus.py): the real voices, pseudo-speakers made
     from the longer ones by resampling, and the synthetic voices that the evaluation does not
     use.
  2. Cuts every voice's speech into segments of 1-10 s and passes each through a random call
     channel: a phone band, a lossy codec (opus, mp3 at low rates), a gain and a noise floor. A
     second copy of every segment gets another gain and a noise floor of -52..-38 dBFS; a third
     copy of every real segment has its pitch moved by 0.7-2.5 semitones up or down with its
     formants kept (ffmpeg's rubberband filter), and stays the same voice.
  3. Reads the embedding library's log-mel frames of every segment (make_voice_model.py
     --frames), so that the network learns on exactly what the application will give it.
  4. Trains the networks (make_voice_model.py describes them), one from each of SEEDS, to tell
     the training voices apart with an additive angular margin loss on random 1-4 s crops. Every
     crop is changed as calls change speech: another gain (digital silence stays silent), a
     smooth random colouring of the spectrum, often a white noise floor of -65..-35 dBFS added to
     the frames' energies (taken from the library's frames of real noise), and a few masked bands
     and frames. The model joins the networks' embeddings.
  5. With --constants: measures the clustering's one-voice check on training voices that the
     evaluation never uses, each source fold with a model trained without it, and names the
     pair of constants for libs/voices/cluster.cpp.

The segments and frames are kept in the cache folder ($HUDLO_VOICE_CACHE, else a folder in the
temporary directory), so a second run only trains. --threads (3) sets every training's threads;
the networks of one model train side by side, and a training takes about 4.5 GB of memory
(--constants trains its three folds' models one after the other). At most
$HUDLO_VOICE_WORKERS (6) threads read and embed speech. Every training is seeded; on one machine
with one thread count it gives the same weights again (the shipped weights were trained with
--threads 6).

Usage: fit_voice_model.py [--exclude SOURCES] [--output FILE] [--model FILE] [--constants]
                          [--threads N]
  --exclude leaves out the voices of these comma-separated sources and their pseudo-speakers
  (bench/voices_real_quality.py trains its fold models so).
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_voice_model  # noqa: E402
import voice_corpus as vc  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WEIGHTS = os.path.join(HERE, "..", "models", "voices_network.npz")

# Resampling factors that make pseudo-speakers of a real voice.
PSEUDO_FACTORS = (0.84, 0.88, 0.92, 0.96, 1.04, 1.08, 1.12, 1.16)
MAX_SEGMENTS = 300       # of one voice
MAX_PSEUDO_SEGMENTS = 60
ESPEAK_SENTENCES = 24    # read by every espeak-ng voice
OTHER_SENTENCES = 40     # by every flite and festival voice
SECOND_COPY_NOISE = (-52.0, -38.0)
PITCH_SHIFT = (0.7, 2.5)  # semitones either way

# The network and its training.
CHANNELS = 48
EMBEDDING = 64
STEPS = 2400
BATCH = 128
CROP_FRAMES = (100, 400)
LEARNING_RATE = 2e-3
WEIGHT_DECAY = 5e-4
MARGIN = 0.3
SCALE = 30.0
# One network per seed. A single network's luck in training moves how well it tells held-out
# voices apart by ten points and more; the mean of the networks' cosines moves much less.
SEEDS = (1, 2, 3)
FLOOR = float(np.log(np.finfo(np.float32).eps))  # the library's log of digital silence

# The one-voice check's measurement.
CONSTANT_FOLDS = 3
CONSTANT_MEETINGS = 400  # of one voice, and as many of two, per fold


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
    """(class, source, real?, int16 samples) of every training segment."""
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

    return [r for rows in vc.parallel(make, jobs) for r in rows]


def frames_model():
    path = os.path.join(tempfile.gettempdir(), f"hudlo-voice-frames-{os.getpid()}.onnx")
    make_voice_model.write(make_voice_model.frames_model(), path)
    return path


def frames_of(model, pieces):
    """The library's log-mel frames of every piece ([T, 80] float16), None where it gives none."""
    out = []
    for r in vc.embed_all(model, pieces):
        if r is None:
            out.append(None)
            continue
        count = min(int(r[-1]), (len(r) - 1) // 80)
        out.append(r[:count * 80].reshape(count, 80).astype(np.float16))
    return out


RECIPE = repr((PSEUDO_FACTORS, MAX_SEGMENTS, MAX_PSEUDO_SEGMENTS, ESPEAK_SENTENCES, OTHER_SENTENCES,
               vc.ESPEAK_FIT, vc.OTHER_SYNTHETIC))


def cached_segments():
    """training_segments(), made once and kept in the cache folder."""
    path = vc.cache_path("segments", RECIPE)
    if os.path.exists(path):
        with np.load(path) as z:
            return [(n, s, r, z[str(i)]) for i, (n, s, r) in enumerate(zip(z["names"], z["sources"], z["real"]))]
    rows = training_segments()
    np.savez(path, names=np.array([r[0] for r in rows]), sources=np.array([r[1] for r in rows]),
             real=np.array([r[2] for r in rows]), **{str(i): r[3] for i, r in enumerate(rows)})
    return rows


def training_frames():
    """The frames of every copy of every training segment, and of a white noise floor at -40 dBFS,
    kept in the cache folder: a dict with data (all frames), offsets, names, sources, real, copies
    (0 for a segment as its channel left it, 1 for its second copy, 2 for a real segment's pitched
    copy), segments (the index of each one's segment in cached_segments()) and noise."""
    model = frames_model()
    try:
        with open(model, "rb") as f:
            path = vc.cache_path("frames", hashlib.sha1(f.read()).hexdigest() + RECIPE + repr(SECOND_COPY_NOISE)
                                 + "with segment indices" + repr(PITCH_SHIFT))
        if not os.path.exists(path):
            rows = cached_segments()
            rng = np.random.default_rng(5)
            second = [vc.with_gain_and_noise(r[3], rng.uniform(-6.0, 3.0), rng.uniform(*SECOND_COPY_NOISE), rng)
                      for r in rows]
            # A real voice's own pitch moves with emphasis and effort while its vocal tract stays:
            # a third copy of every real segment, its pitch moved and its formants kept.
            def pitched(k):
                r = np.random.default_rng(10_000 + k)
                semitones = r.uniform(*PITCH_SHIFT) * r.choice([-1, 1])
                return vc.filter_samples(rows[k][3],
                                         ["-af", f"rubberband=pitch={2 ** (semitones / 12):.5f}:formant=preserved"])

            real_rows = [k for k, r in enumerate(rows) if r[2]]
            third = vc.parallel(pitched, real_rows)
            kept, names, sources, real, copies, segments = [], [], [], [], [], []
            for copy, (indices, pieces) in enumerate(((range(len(rows)), [r[3] for r in rows]),
                                                      (range(len(rows)), second), (real_rows, third))):
                for index, frames in zip(indices, frames_of(model, pieces)):
                    row = rows[index]
                    if frames is not None and len(frames) >= 50:
                        kept.append(frames)
                        names.append(row[0])
                        sources.append(row[1])
                        real.append(row[2])
                        copies.append(copy)
                        segments.append(index)
            noise = [vc.with_gain_and_noise(np.zeros(10 * vc.RATE, dtype=np.int16), 0.0, -40.0, rng)
                     for _ in range(4)]
            offsets = np.concatenate([[0], np.cumsum([len(k) for k in kept])])
            np.savez(path, data=np.concatenate(kept), offsets=offsets, names=np.array(names),
                     sources=np.array(sources), real=np.array(real), copies=np.array(copies),
                     segments=np.array(segments),
                     noise=np.concatenate(frames_of(model, noise)).astype(np.float32))
    finally:
        os.remove(model)
    with np.load(path) as z:
        return {k: z[k] for k in z.files}


def network(torch):
    nn = torch.nn
    F = torch.nn.functional

    class Network(nn.Module):
        """The layers of make_voice_model.py, with batch normalisation for training."""

        def __init__(self):
            super().__init__()
            c = CHANNELS
            self.c1, self.b1 = nn.Conv1d(80, c, 5, padding=2), nn.BatchNorm1d(c)
            self.c2, self.b2 = nn.Conv1d(c, c, 3, padding=2, dilation=2), nn.BatchNorm1d(c)
            self.c3, self.b3 = nn.Conv1d(c, c, 3, padding=3, dilation=3), nn.BatchNorm1d(c)
            self.c4, self.b4 = nn.Conv1d(c, 2 * c, 1), nn.BatchNorm1d(2 * c)
            self.a1, self.a2 = nn.Conv1d(2 * c, 64, 1), nn.Conv1d(64, 1, 1)
            self.fc = nn.Linear(4 * c, EMBEDDING)

        def forward(self, x):  # [B, T, 80]
            x = (x - x.mean(dim=(1, 2), keepdim=True)).transpose(1, 2)
            h1 = F.relu(self.b1(self.c1(x)))
            h2 = F.relu(self.b2(self.c2(h1))) + h1
            h3 = F.relu(self.b3(self.c3(h2))) + h2
            h = F.relu(self.b4(self.c4(h3)))
            attention = torch.softmax(self.a2(torch.tanh(self.a1(h))), dim=2)
            mean = (attention * h).sum(2)
            deviation = torch.sqrt(((attention * h * h).sum(2) - mean * mean).clamp(min=1e-5))
            return self.fc(torch.cat([mean, deviation], 1))

    return Network()


def folded(net):
    """The trained network's weights with every batch normalisation folded into its convolution."""
    state = {k: v.detach().numpy().astype(np.float64) for k, v in net.state_dict().items()}
    out = {}
    for conv, norm in (("c1", "b1"), ("c2", "b2"), ("c3", "b3"), ("c4", "b4")):
        scale = state[norm + ".weight"] / np.sqrt(state[norm + ".running_var"] + 1e-5)
        out[conv + "_w"] = state[conv + ".weight"] * scale[:, None, None]
        out[conv + "_b"] = (state[conv + ".bias"] - state[norm + ".running_mean"]) * scale + state[norm + ".bias"]
    for name in ("a1", "a2"):
        out[name + "_w"] = state[name + ".weight"]
        out[name + "_b"] = state[name + ".bias"]
    out["fc_w"] = state["fc.weight"].T
    out["fc_b"] = state["fc.bias"]
    return {k: np.ascontiguousarray(v, dtype=np.float32) for k, v in out.items()}


class Crops:
    """Random training crops of the kept segments, changed as calls change speech."""

    def __init__(self, frames, keep, rng):
        self.data, self.offsets, self.noise, self.rng = frames["data"], frames["offsets"], frames["noise"], rng
        names = frames["names"]
        self.classes = sorted(set(names[keep]))
        self.members = [np.nonzero((names == c) & keep)[0] for c in self.classes]

    def batch(self, count):
        rng = self.rng
        length = int(rng.integers(CROP_FRAMES[0], CROP_FRAMES[1] + 1))
        out = np.empty((count, length, 80), dtype=np.float32)
        labels = rng.integers(len(self.classes), size=count)
        bins = np.arange(80) / 79.0
        for k, c in enumerate(labels):
            i = self.members[c][rng.integers(len(self.members[c]))]
            segment = self.data[self.offsets[i]:self.offsets[i + 1]].astype(np.float32)
            if len(segment) >= length:
                start = int(rng.integers(0, len(segment) - length + 1))
                x = segment[start:start + length]
            else:
                x = np.tile(segment, (length // len(segment) + 1, 1))[:length]
            silent = x <= FLOOR + 1e-3
            x = np.where(silent, FLOOR, np.maximum(x + rng.uniform(-1.4, 1.4), FLOOR))
            x = x + sum(rng.uniform(-0.35, 0.35) * np.cos(np.pi * j * bins) for j in range(1, 4))[None, :]
            if rng.random() < 0.6:
                start = int(rng.integers(0, len(self.noise) - length))
                level = rng.uniform(-65.0, -35.0)
                x = np.logaddexp(x, self.noise[start:start + length] + np.log(10.0) * (level + 40.0) / 10.0)
            for _ in range(int(rng.integers(0, 3))):
                width = int(rng.integers(1, 9))
                low = int(rng.integers(0, 80 - width))
                x[:, low:low + width] = x[:, low:low + width].mean()
            for _ in range(int(rng.integers(0, 3))):
                width = int(rng.integers(1, 21))
                start = int(rng.integers(0, length - width))
                x[start:start + width] = x[start:start + width].mean(axis=0)
            out[k] = x
        return out, labels


def train(frames, keep, threads, seed, log=print):
    """The network trained on the kept segments (a boolean mask over the frames' segments)."""
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    F = torch.nn.functional
    crops = Crops(frames, keep, np.random.default_rng(seed))
    net = network(torch)
    centres = torch.nn.Parameter(torch.randn(len(crops.classes), EMBEDDING) * 0.01)
    optimiser = torch.optim.AdamW(list(net.parameters()) + [centres], lr=LEARNING_RATE, weight_decay=WEIGHT_DECAY)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=LEARNING_RATE, total_steps=STEPS,
                                                   pct_start=0.1)
    log(f"training on {int(keep.sum())} segments of {len(crops.classes)} voices")
    for step in range(STEPS):
        x, y = crops.batch(BATCH)
        y = torch.from_numpy(y)
        cosine = F.normalize(net(torch.from_numpy(x)), dim=1) @ F.normalize(centres, dim=1).T
        # The margin grows over the first part of the training.
        margin = MARGIN * min(1.0, step / (0.3 * STEPS))
        angle = torch.acos(cosine.clamp(-1 + 1e-6, 1 - 1e-6))
        target = F.one_hot(y, len(crops.classes)).bool()
        loss = F.cross_entropy(SCALE * torch.where(target, torch.cos(angle + margin), cosine), y)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        schedule.step()
        if step % 400 == 0 or step == STEPS - 1:
            log(f"  step {step}: loss {loss.item():.3f}")
    net.eval()
    return net


def group_of(name):
    """Where a voice comes from: its speech engine, or the recordings it is one of."""
    return name.split(":")[0] if ":" in name else name.split("-")[0]


def single_voice_share(embeddings, durations, similarity):
    """The one-voice check's measure, as the clustering computes it: the duration-weighted share
    of the seeds (segments of at least 1.2 s) whose unit embedding lies within `similarity` of
    their common direction (all segments when none is that long)."""
    seeds = durations >= 1.2
    if not seeds.any():
        seeds = np.ones_like(seeds)
    unit = embeddings[seeds] / np.linalg.norm(embeddings[seeds], axis=1, keepdims=True)
    w = np.maximum(durations[seeds], 0.1)
    direction = (w[:, None] * unit).sum(axis=0)
    direction /= np.linalg.norm(direction)
    return (w * (unit @ direction >= similarity)).sum() / w.sum()


def check_constants(frames, threads):
    """How often the one-voice check fires on meetings of one held-out training voice (8
    segments) and of two (8 and 2-8 segments of two voices of the same group of sources, not the
    same source; half the meetings of real voices, half of synthetic ones), for a grid of its two
    constants. The training voices that the evaluation holds out are never measured; the others
    are split in folds by source, and each fold is measured through the embedding library with
    a model trained without it. Prints the grid and the pair with the fewest wrong
    answers of both kinds together (the share at least 0.9), which cluster.cpp takes."""
    names, sources = frames["names"], frames["sources"]
    seconds = np.diff(frames["offsets"]) / 100.0
    rng = np.random.default_rng(11)
    measured = [s for s in np.unique(sources) if s not in vc.EVALUATION_REAL_VOICES]
    fold_of = {s: i % CONSTANT_FOLDS for i, s in enumerate(rng.permutation(measured))}
    similarities = np.round(np.arange(0.40, 0.91, 0.05), 2)
    shares = (0.7, 0.8, 0.9, 0.95, 0.97)
    ones = {k: [] for k in similarities}
    twos = {k: [] for k in similarities}
    folder = tempfile.mkdtemp(prefix="hudlo-voice-constants-")
    paths = []
    for f in range(CONSTANT_FOLDS):
        held_sources = sorted(s for s, fold in fold_of.items() if fold == f)
        paths.append(os.path.join(folder, f"fold{f}.npz"))
        fit(held_sources, paths[-1], threads)
    audio = [row[3] for row in cached_segments()]
    for f, path in enumerate(paths):
        held = np.array([fold_of.get(s) == f for s in sources])
        model = path[:-len(".npz")] + ".onnx"
        make_voice_model.write(make_voice_model.from_weights(path), model)
        by_voice = {}
        # One copy of every segment: its second copy would be a near twin in the same meeting.
        for i in np.nonzero(held & (frames["copies"] == 0))[0]:
            by_voice.setdefault(names[i], []).append(i)
        voices = [v for v, idx in by_voice.items() if len(idx) >= 8]
        measured_segments = [i for v in voices for i in by_voice[v]]
        e = dict(zip(measured_segments,
                     vc.embed_all(model, [audio[frames["segments"][i]] for i in measured_segments])))
        by_group = {}
        for v in voices:
            by_group.setdefault(group_of(v), []).append(v)
        source_of = {v: sources[by_voice[v][0]] for v in voices}
        # Pairs of voices of one group, by kind: real and synthetic meetings count alike, and
        # within a kind every group alike, however many voices it has.
        pairs = {}
        for members in by_group.values():
            group_pairs = [(a, b) for a in members for b in members if source_of[a] != source_of[b]]
            if group_pairs:
                pairs.setdefault(bool(frames["real"][by_voice[members[0]][0]]), []).append(group_pairs)
        for m in range(CONSTANT_MEETINGS):
            groups = pairs[m % 2 == 0] if len(pairs) == 2 else next(iter(pairs.values()))
            group_pairs = groups[rng.integers(len(groups))]
            a, b = group_pairs[rng.integers(len(group_pairs))]
            ia = list(rng.choice(by_voice[a], 8, replace=False))
            ib = list(rng.choice(by_voice[b], int(rng.integers(2, 9)), replace=False))
            one = (np.array([e[i] for i in ia]), seconds[ia])
            both = (np.array([e[i] for i in ia + ib]), seconds[ia + ib])
            for k in similarities:
                ones[k].append(single_voice_share(*one, k))
                twos[k].append(single_voice_share(*both, k))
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


def fit(excluded, output, threads):
    """Trains the model's networks without the excluded sources, side by side, each in a process
    of its own, and writes their weights to output, every network's under its prefix."""
    with tempfile.TemporaryDirectory(prefix="hudlo-voice-members-") as folder:
        paths = [os.path.join(folder, f"m{k}.npz") for k in range(len(SEEDS))]
        running = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--member", str(k), "--exclude",
                                     ",".join(sorted(excluded)), "--output", path, "--threads", str(threads)])
                   for k, path in enumerate(paths)]
        if any([p.wait() != 0 for p in running]):  # every one waited for before the folder goes
            raise SystemExit("a network's training failed")
        members = []
        for path in paths:
            with np.load(path) as z:
                members.append({name: z[name] for name in z.files})
    np.savez(output, **make_voice_model.joined_weights(members))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exclude", default="", help="comma-separated sources to leave out")
    parser.add_argument("--output", default=WEIGHTS)
    parser.add_argument("--model", help="also build the model with the new weights into this file")
    parser.add_argument("--constants", action="store_true",
                        help="measure the one-voice check's constants instead of training the model")
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--member", type=int, choices=range(len(SEEDS)),
                        help="train only this network of the model and write its weights unprefixed")
    args = parser.parse_args()
    # Made here once, before the networks' processes read it from the cache.
    frames = training_frames()
    if args.constants:
        check_constants(frames, args.threads)
        return
    excluded = {s for s in args.exclude.split(",") if s}
    if args.member is not None:
        keep = np.array([s not in excluded for s in frames["sources"]])
        np.savez(args.output, **folded(train(frames, keep, args.threads, SEEDS[args.member])))
        return
    del frames
    fit(excluded, args.output, args.threads)
    if args.model:
        make_voice_model.write(make_voice_model.from_weights(args.output), args.model)


if __name__ == "__main__":
    main()
