"""Speech for fitting and evaluating the voice model, shared by tools/fit_voice_model.py and
bench/voices_real_quality.py.

Real voices come from Debian packages (tools/voice_speech_deps installs them): the two lead
actors of the game's Dutch dialogue, the English lines of its minor characters (one class per
character code) and codec2's recordings (one class per talker). Synthetic voices are espeak-ng
voices and variants, flite's awb and rms, and festival's voices. Everything is decoded to 16 kHz
mono 16-bit by ffmpeg; nothing else is read or fetched.

Also here: what a call does to speech (gain, a noise floor, band limits, lossy codecs through
ffmpeg), new pseudo-speakers made from a real voice by resampling (which scales its vocal tract
length and its pitch together), the embedding library called through its C interface, and the
cutting of a voice's speech into segments of 1-10 s.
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
WORKERS = int(os.environ.get("HUDLO_VOICE_WORKERS", "6"))


# --- decoding and synthesis ----------------------------------------------------------------

def decode(path, raw_rate=None):
    """A sound file as 16 kHz mono int16 samples (raw files: 16-bit at raw_rate)."""
    source = ["-f", "s16le", "-ar", str(raw_rate), "-ac", "1"] if raw_rate else []
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *source, "-i", path, "-ac", "1", "-ar", str(RATE),
                          "-f", "s16le", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.int16).copy()


def filter_samples(samples, args, codec=None):
    """Samples run through ffmpeg with extra output arguments (codec round trips, filters)."""
    with tempfile.TemporaryDirectory() as tmp:
        if codec:
            coded = os.path.join(tmp, "coded." + codec[0])
            subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "s16le", "-ar", str(RATE), "-ac", "1",
                            "-i", "-", *codec[1], coded], input=samples.tobytes(), check=True)
            src = ["-i", coded]
            data = None
        else:
            src = ["-f", "s16le", "-ar", str(RATE), "-ac", "1", "-i", "-"]
            data = samples.tobytes()
        out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *src, *args, "-ac", "1", "-ar", str(RATE),
                              "-f", "s16le", "-"], input=data, check=True, capture_output=True).stdout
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
    return voices


# Real voices the evaluation (bench/voices_real_quality.py) holds out together, fold by fold: the
# game's studio voices, and codec2's radio and phone voices, so that a meeting's voices share their
# kind of recording as the participants of one call do. Left out of it: the minor characters whose
# lines are mostly not speech (laughter, gurgling, an alarm clock) or whose code seems to cover
# several speakers, and the codec2 talkers with less than three segments. The one-voice check's
# constants are measured on the other training voices only.
EVALUATION_FOLDS = [["nl-m", "nl-v", "en-l", "en-p"],
                    ["c2-ve9qrp", "c2-vk2tpm", "c2-david4"]]
EVALUATION_REAL_VOICES = [v for fold in EVALUATION_FOLDS for v in fold]

ESPEAK_EVAL = [
    "en+m1", "en+m2", "en+m3", "en+m4", "en+m5", "en+m6", "en+m7", "en+f1", "en+f2", "en+f3", "en+f4", "en+f5",
    "en-us+m3", "en-us+f2", "en-gb-scotland+m4", "en+Annie", "en+Andy", "en+grandma", "en+croak", "en+klatt3",
]
ESPEAK_FIT = [
    "en+Alex", "en+Alicia", "en+Andrea", "en+AnxiousAndy", "en+Denis", "en+Diogo", "en+Gene", "en+Henrique",
    "en+Hugo", "en+Jacky", "en+Lee", "en+Marco", "en+Mario", "en+Michael", "en+Mike", "en+Nguyen",
    "en+RicishayMax", "en+Storm", "en+Tweaky", "en+adam", "en+anika", "en+announcer", "en+antonio", "en+aunty",
    "en+belinda", "en+benjamin", "en+boris", "en+caleb", "en+david", "en+ed", "en+edward", "en+gustave",
    "en+grandpa", "en+iven", "en+iven3", "en+john", "en+kaukovalta", "en+klatt", "en+klatt2", "en+klatt4",
    "en+linda", "en+m8", "en+marcelo", "en+max", "en+michel", "en+miguel", "en+norbert", "en+pablo",
    "en+paul", "en+pedro", "en+quincy", "en+rob", "en+robert", "en+sandro", "en+shelby", "en+steph",
    "en+steph3", "en+travis", "en+victor", "en+zac", "en-us+Alex", "en-us+benjamin", "en-us+linda",
    "en-us+steph2", "en-gb-x-rp+david", "en-gb-x-rp+aunty", "en-029+john", "en-gb-scotland+belinda",
    "nl+m2", "de+f3", "fr+m4", "es+f2", "it+m6", "cs+f1", "fi+m3", "ru+m1",
]
# Festival and flite voices, fitted on; the evaluation keeps its synthetic voices to espeak-ng's
# held-out list above. Festival's Hindi, Marathi and Telugu voices are left out: Debian ships them
# without their phone sets, and they synthesize nothing.
OTHER_SYNTHETIC = [
    ("flite", "awb"), ("flite", "rms"),
    ("festival", "upc_ca_ona_hts"), ("festival", "czech_krb"), ("festival", "czech_machac"),
    ("festival", "czech_ph"), ("festival", "hy_fi_mv_diphone"), ("festival", "lp_diphone"),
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
    return load_utterances("real:" + name, lambda: [trim(decode(p, r)) for p, r in files])


def synthetic_utterances(engine, voice, seed, count):
    key = f"syn:{engine}:{voice}:{seed}:{count}"
    return load_utterances(key, lambda: [trim(synthesize(engine, voice, s)) for s in sentences(seed, count)])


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


# --- what a call does to speech --------------------------------------------------------------

def resampled(samples, factor):
    """A pseudo-speaker: speech played `factor` times faster, so its formants and pitch scale by
    factor (a shorter or longer vocal tract) while the words stay the words."""
    return filter_samples(samples, ["-af", f"asetrate={int(RATE * factor)},aresample={RATE}"])


CODECS = [
    ("opus", ["-c:a", "libopus", "-b:a", "12k"]), ("opus", ["-c:a", "libopus", "-b:a", "24k"]),
    ("mp3", ["-c:a", "libmp3lame", "-b:a", "32k"]), ("mp3", ["-c:a", "libmp3lame", "-b:a", "24k", "-ar", "8000"]),
]


def channel(samples, rng, codec_chance=0.35, band_chance=0.3):
    """A random channel: maybe a phone band or a lossy codec, then a gain."""
    x = samples
    r = rng.random()
    if r < band_chance:
        low, high = (300, 3400) if rng.random() < 0.5 else (100, 7000)
        x = filter_samples(x, ["-af", f"highpass=f={low},lowpass=f={high}"])
    elif r < band_chance + codec_chance:
        x = filter_samples(x, [], codec=CODECS[rng.integers(len(CODECS))])
    return x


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
