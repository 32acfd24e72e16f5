// Synthetic speech for the voice benchmarks: espeak-ng voices and variants reading sentences
// that differ from segment to segment, resampled to 16 kHz mono 16-bit by sox.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace voices_bench {

// Different voices: several variants of the English voice, two accents, several timbres; the
// voice model's evaluation holds them out of the tuning of the one-voice check
// (bench/voice_corpus.py keeps the same list).
inline const std::vector<std::string> voice_pool = {
    "en+m1", "en+m2", "en+m3", "en+m4", "en+m5", "en+m6", "en+m7", "en+f1", "en+f2", "en+f3", "en+f4", "en+f5",
    "en-us+m3", "en-us+f2", "en-gb-scotland+m4", "en+Annie", "en+Andy", "en+grandma", "en+croak", "en+klatt3",
};

inline const std::vector<std::string> words = {
    "meeting", "budget",  "release", "customer", "server",  "design",   "schedule", "report",  "market",
    "quarter", "team",    "product", "feature",  "delay",   "question", "answer",   "update",  "contract",
    "office",  "travel",  "invoice", "project",  "results", "numbers",  "support",  "partner", "weekend",
    "problem", "solution", "coffee", "morning",  "evening", "figures",  "planning", "review",  "testing",
};
inline const std::vector<std::string> frames = {
    "I think the {} should be ready before the {}.",
    "Could you send me the {} and the {} by tomorrow?",
    "We talked about the {} yesterday, but the {} is still open.",
    "Honestly, the {} worries me more than the {}.",
    "Let us move the {} to next week and finish the {} first.",
    "The {} looks fine to me, although the {} needs another look.",
    "Nobody expected the {} to take longer than the {}.",
    "If the {} slips again, we will have to cancel the {}.",
};

// A paragraph of distinct sentences; `seed` picks them.
inline std::string paragraph(unsigned seed, int sentences) {
    std::mt19937 rng(seed);
    std::string out;
    for (int i = 0; i < sentences; ++i) {
        std::string s = frames[rng() % frames.size()];
        for (int k = 0; k < 2; ++k) s.replace(s.find("{}"), 2, words[rng() % words.size()]);
        out += s + " ";
    }
    return out;
}

inline int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("failed: " + command);
    return rc;
}

// The voice reading the text, as 16 kHz mono 16-bit samples.
inline std::vector<std::int16_t> speak(const std::filesystem::path& work, const std::string& voice,
                                       const std::string& text) {
    const auto txt = work / "text.txt";
    const auto wav = work / "speech.wav";
    const auto raw = work / "speech.raw";
    std::ofstream(txt) << text;
    run("espeak-ng -v '" + voice + "' -f '" + txt.string() + "' -w '" + wav.string() + "'");
    run("sox -q -v 0.8 '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'");
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::int16_t> samples(std::filesystem::file_size(raw) / 2);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    return samples;
}

}  // namespace voices_bench
