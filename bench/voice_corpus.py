"""Speech for the voice-model evaluation (bench/voices_real_quality.py).

Real voices come from Debian packages (tools/voice_speech_deps installs them): the two lead
actors of the game's Dutch dialogue, the English lines of its minor characters (one voice per
character code), codec2's recordings (one per talker, 8 kHz), klettres' letters and syllables (one
reader per language; a reader's files joined into utterances of 2-6 s) and hedgewars' voice packs
(one voice per pack, the processed Robot pack left out; its exclamations joined alike). Synthetic
voices are espeak-ng's voices and variants, flite's and festival's voices. Everything is decoded to
16 kHz mono 16-bit by ffmpeg; nothing else is read or fetched.

Also here: gain and a noise floor, the cutting of a voice's speech into segments of 1-10 s, and
the embedding library called through its C interface.
"""
import ctypes
import glob
import hashlib
import os
import re
import subprocess
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 16000
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FILLETS = "/usr/share/games/fillets-ng/sound"
CODEC2 = "/usr/share/codec2"
KLETTRES = "/usr/share/klettres"
HEDGEWARS = "/usr/share/games/hedgewars/Data/Sounds/voices"
WORKERS = int(os.environ.get("HUDLO_VOICE_WORKERS", "6"))


# --- decoding and synthesis ----------------------------------------------------------------

def decode(path, raw_rate=None):
    """A sound file as 16 kHz mono int16 samples (raw files: 16-bit at raw_rate)."""
    source = ["-f", "s16le", "-ar", str(raw_rate), "-ac", "1"] if raw_rate else []
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *source, "-i", path, "-ac", "1", "-ar", str(RATE),
                          "-f", "s16le", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.int16).copy()


def synthesize(engine, voice, text):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        if engine == "espeak":
            subprocess.run(["espeak-ng", "-v", voice, "-w", wav, text], check=True, capture_output=True)
        elif engine == "flite":
            subprocess.run(["flite", "-voice", voice, "-t", text, "-o", wav], check=True, capture_output=True)
        else:
            quoted = text.replace("\\", " ").replace('"', " ")
            subprocess.run(["festival", "--batch", f"(voice_{voice})",
                            f'(utt.save.wave (utt.synth (Utterance Text "{quoted}")) "{wav}" \'riff)'],
                           check=True, capture_output=True, timeout=120)
        return decode(wav)


# --- the voices ----------------------------------------------------------------------------

def real_voices():
    """name -> list of files (with the raw rate for raw files): every real voice available."""
    voices = {}
    for path in sorted(glob.glob(f"{FILLETS}/*/nl/*.ogg")):
        m = re.match(r"[^-]+-([mv])-", os.path.basename(path))
        if m:
            voices.setdefault("nl-" + m.group(1), []).append((path, None))
    minor = {}
    for path in sorted(glob.glob(f"{FILLETS}/*/en/*.ogg")):
        m = re.match(r"[^-]+-([a-z0-9]+)-", os.path.basename(path))
        if m and m.group(1) not in ("x", "m", "v", "klavir", "room", "hs"):
            minor.setdefault("en-" + m.group(1), []).append((path, None))
    voices.update({k: v for k, v in minor.items() if len(v) >= 3})
    talkers = {
        "c2-hts1": ["raw/hts1.raw"], "c2-hts2": ["raw/hts2.raw"], "c2-f": ["raw/forig.raw"],
        "c2-m": ["raw/morig.raw"], "c2-big_dog": ["raw/big_dog.raw"], "c2-cross": ["raw/cross.raw"],
        "c2-mmt1": ["raw/mmt1.raw"], "c2-kristoff": ["raw/kristoff.raw"], "c2-ve9qrp": ["wav/ve9qrp.wav"],
        "c2-vk5qi": ["wav/vk5qi.wav"], "c2-vk2tpm": ["wav/vk2tpm_004.wav"], "c2-david4": ["wav/david4.wav"],
        "c2-g3plx": ["raw/g3plx.raw"], "c2-cq_ref": ["raw/cq_ref.raw"], "c2-700d": ["raw/700d_end_over.raw"],
        "c2-orig16k": ["raw/speech_orig_16k.wav"],
    }
    for name, files in talkers.items():
        entries = [(f"{CODEC2}/{f}", 8000 if f.endswith(".raw") else None) for f in files]
        if all(os.path.exists(p) for p, _ in entries):
            voices[name] = entries
    for folder in sorted(glob.glob(f"{KLETTRES}/*/")):
        files = sorted(glob.glob(folder + "*/*.ogg"))
        if len(files) >= 20:
            voices["kl-" + os.path.basename(folder.rstrip("/"))] = [(f, None) for f in files]
    for folder in sorted(glob.glob(f"{HEDGEWARS}/*/")):
        pack = os.path.basename(folder.rstrip("/"))
        files = sorted(glob.glob(folder + "*.ogg"))
        if pack != "Robot" and len(files) >= 20:
            voices["hw-" + pack] = [(f, None) for f in files]
    return voices


def joined_files(name, pieces, low=2.0, high=6.0):
    """Short files (letters, exclamations) of one voice joined into utterances of low..high s."""
    rng = np.random.default_rng(int(hashlib.sha1(name.encode()).hexdigest()[:8], 16))
    out, current, length, goal = [], [], 0, rng.uniform(low, high) * RATE
    for piece in pieces:
        current += [piece, np.zeros(int(rng.uniform(0.1, 0.3) * RATE), dtype=np.int16)]
        length += len(piece)
        if length >= goal:
            out.append(np.concatenate(current))
            current, length, goal = [], 0, rng.uniform(low, high) * RATE
    return out


def split(names):
    """(tuning, evaluation): every source's voices alternately, the first to the tuning of the
    one-voice check's constants; the two lead actors both to the evaluation."""
    tuning, evaluation = [], []
    by_source = {}
    for name in sorted(names):
        by_source.setdefault(name.split("-")[0], []).append(name)
    for source, members in by_source.items():
        for k, name in enumerate(members):
            (evaluation if source == "nl" or k % 2 else tuning).append(name)
    return tuning, evaluation


ESPEAK_EVAL = [
    "en+m1", "en+m2", "en+m3", "en+m4", "en+m5", "en+m6", "en+m7", "en+f1", "en+f2", "en+f3", "en+f4", "en+f5",
    "en-us+m3", "en-us+f2", "en-gb-scotland+m4", "en+Annie", "en+Andy", "en+grandma", "en+croak", "en+klatt3",
]
ESPEAK_TUNING = [
    "en+Alex", "en+Alicia", "en+Andrea", "en+AnxiousAndy", "en+Denis", "en+Diogo", "en+Gene", "en+Henrique",
    "en+Hugo", "en+Jacky", "en+Lee", "en+Marco", "en+Mario", "en+Michael", "en+Mike", "en+Nguyen",
    "en+RicishayMax", "en+Storm", "en+Tweaky", "en+adam", "en+anika", "en+announcer", "en+antonio", "en+aunty",
    "nl+m2", "de+f3", "fr+m4", "es+f2", "it+m6", "cs+f1", "fi+m3", "ru+m1",
]
# Flite's and festival's voices, evaluated beside espeak-ng's held-out ones. Festival's Hindi,
# Marathi and Telugu voices are tried too; a voice that synthesizes nothing is left out.
OTHER_SYNTHETIC = [
    ("flite", "awb"), ("flite", "rms"), ("flite", "slt"), ("flite", "kal16"),
    ("festival", "upc_ca_ona_hts"), ("festival", "czech_krb"), ("festival", "czech_machac"),
    ("festival", "czech_ph"), ("festival", "hy_fi_mv_diphone"), ("festival", "lp_diphone"),
    ("festival", "hindi_NSK_diphone"), ("festival", "marathi_NSK_diphone"), ("festival", "telugu_NSK_diphone"),
]

WORDS = ("meeting budget release customer server design schedule report market quarter team product "
         "feature delay question answer update contract office travel invoice project results numbers "
         "support partner weekend problem solution coffee morning evening figures planning review testing").split()
FRAMES = [
    "I think the {} should be ready before the {}.", "Could you send me the {} and the {} by tomorrow?",
    "We talked about the {} yesterday, but the {} is still open.", "Honestly, the {} worries me more than the {}.",
    "Let us move the {} to next week and finish the {} first.",
    "The {} looks fine to me, although the {} needs another look.",
    "Nobody expected the {} to take longer than the {}.", "If the {} slips again, we will have to cancel the {}.",
]


def sentences(seed, count):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        s = FRAMES[rng.integers(len(FRAMES))]
        for _ in range(2):
            s = s.replace("{}", WORDS[rng.integers(len(WORDS))], 1)
        out.append(s)
    return out


def cache_path(kind, key):
    folder = os.environ.get("HUDLO_VOICE_CACHE", os.path.join(tempfile.gettempdir(), "hudlo-voice-cache"))
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, kind + "-" + hashlib.sha1(key.encode()).hexdigest()[:16] + ".npz")


def load_utterances(name, make):
    """A voice's utterances (a list of int16 arrays), made once and kept in the cache folder."""
    path = cache_path("utt", name)
    if os.path.exists(path):
        with np.load(path) as z:
            return [z[k] for k in sorted(z.files, key=int)]
    utterances = [u for u in make() if len(u) > RATE // 4]
    np.savez(path, **{str(i): u for i, u in enumerate(utterances)})
    return utterances


def real_utterances(name, files):
    def make():
        pieces = [trim(decode(p, r)) for p, r in files]
        return joined_files(name, pieces) if name.startswith(("kl-", "hw-")) else pieces
    return load_utterances("real:" + name, make)


def synthetic_utterances(engine, voice, seed, count):
    key = f"syn:{engine}:{voice}:{seed}:{count}"
    def make():
        out = []
        for s in sentences(seed, count):
            try:
                out.append(trim(synthesize(engine, voice, s)))
            except subprocess.SubprocessError:  # a voice that cannot speak is left out
                return []
        return out
    return load_utterances(key, make)


def trim(samples, floor=-45.0):
    """Leading and trailing silence cut off (10 ms frames below the floor in dBFS)."""
    frames = len(samples) // 160
    if frames == 0:
        return samples
    x = samples[:frames * 160].astype(np.float64).reshape(frames, 160) / 32768
    level = 10 * np.log10(np.mean(x * x, axis=1) + 1e-12)
    loud = np.nonzero(level > floor)[0]
    if len(loud) == 0:
        return samples[:0]
    return samples[max(loud[0] - 5, 0) * 160:min(loud[-1] + 6, frames) * 160]


def parallel(function, items):
    with ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(function, items))


# --- meetings ---------------------------------------------------------------------------------

def with_gain_and_noise(samples, gain_db, noise_dbfs, rng):
    x = samples.astype(np.float64) * 10 ** (gain_db / 20)
    if noise_dbfs is not None:
        x += rng.standard_normal(len(x)) * 32768 * 10 ** (noise_dbfs / 20)
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def join(utterances, rng, pause=(0.15, 0.6)):
    """Utterances one after another with short pauses of silence between them."""
    parts = []
    for u in utterances:
        parts.append(u)
        parts.append(np.zeros(int(rng.uniform(*pause) * RATE), dtype=np.int16))
    return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int16)


def segments_of(stream, rng, low=1.0, high=10.0):
    """The stream cut into consecutive pieces of low..high seconds."""
    out = []
    at = 0
    while True:
        count = int(rng.uniform(low, high) * RATE)
        if at + count > len(stream):
            rest = len(stream) - at
            if rest >= low * RATE:
                out.append(stream[at:])
            return out
        out.append(stream[at:at + count])
        at += count


# --- the embedding library -------------------------------------------------------------------

class _Config(ctypes.Structure):
    _fields_ = [("model", ctypes.c_char_p), ("num_threads", ctypes.c_int32), ("debug", ctypes.c_int32),
                ("provider", ctypes.c_char_p)]


class Embedder:
    """The application's embedding library with one model, one inference thread."""

    _lib = None
    # The runtime refuses to set up two extractors at the same moment (its logging is global).
    _opening = threading.Lock()

    def __init__(self, model):
        if Embedder._lib is None:
            lib = ctypes.CDLL(os.path.join(ROOT, "node_modules", "sherpa-onnx-linux-x64", "libsherpa-onnx-c-api.so"))
            lib.SherpaOnnxCreateSpeakerEmbeddingExtractor.restype = ctypes.c_void_p
            lib.SherpaOnnxCreateSpeakerEmbeddingExtractor.argtypes = [ctypes.POINTER(_Config)]
            lib.SherpaOnnxSpeakerEmbeddingExtractorDim.argtypes = [ctypes.c_void_p]
            lib.SherpaOnnxSpeakerEmbeddingExtractorCreateStream.restype = ctypes.c_void_p
            lib.SherpaOnnxSpeakerEmbeddingExtractorCreateStream.argtypes = [ctypes.c_void_p]
            lib.SherpaOnnxOnlineStreamAcceptWaveform.argtypes = [ctypes.c_void_p, ctypes.c_int32,
                                                                 ctypes.POINTER(ctypes.c_float), ctypes.c_int32]
            lib.SherpaOnnxOnlineStreamInputFinished.argtypes = [ctypes.c_void_p]
            lib.SherpaOnnxSpeakerEmbeddingExtractorIsReady.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
            lib.SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding.restype = ctypes.POINTER(ctypes.c_float)
            lib.SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
            lib.SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding.argtypes = [ctypes.POINTER(ctypes.c_float)]
            lib.SherpaOnnxDestroyOnlineStream.argtypes = [ctypes.c_void_p]
            lib.SherpaOnnxDestroySpeakerEmbeddingExtractor.argtypes = [ctypes.c_void_p]
            Embedder._lib = lib
        self._config = _Config(os.fsencode(model), 1, 0, b"cpu")
        with Embedder._opening:
            self.handle = Embedder._lib.SherpaOnnxCreateSpeakerEmbeddingExtractor(ctypes.byref(self._config))
        if not self.handle:
            raise RuntimeError(f"the library refused {model}")
        self.dim = Embedder._lib.SherpaOnnxSpeakerEmbeddingExtractorDim(self.handle)

    def __del__(self):
        if getattr(self, "handle", None):
            Embedder._lib.SherpaOnnxDestroySpeakerEmbeddingExtractor(self.handle)

    def embed(self, samples):
        """The embedding of int16 samples, or None when the library cannot compute one."""
        lib = Embedder._lib
        floats = (samples.astype(np.float32) / 32768.0).astype(np.float32)
        stream = lib.SherpaOnnxSpeakerEmbeddingExtractorCreateStream(self.handle)
        lib.SherpaOnnxOnlineStreamAcceptWaveform(stream, RATE, floats.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                                 len(floats))
        lib.SherpaOnnxOnlineStreamInputFinished(stream)
        result = None
        if lib.SherpaOnnxSpeakerEmbeddingExtractorIsReady(self.handle, stream):
            p = lib.SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(self.handle, stream)
            if p:
                result = np.ctypeslib.as_array(p, shape=(self.dim,)).copy()
                lib.SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(p)
        lib.SherpaOnnxDestroyOnlineStream(stream)
        return result


def embed_all(model, pieces):
    """Embeddings of many pieces with one extractor per worker thread (the library drops the
    interpreter's lock while it computes)."""
    local = threading.local()

    def one(piece):
        if not hasattr(local, "embedder"):
            local.embedder = Embedder(model)
        return local.embedder.embed(piece)

    return parallel(one, pieces)
