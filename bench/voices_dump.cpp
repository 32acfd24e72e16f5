// Embeddings of espeak-ng voices that the quality evaluation does not use, for fitting the voice
// model's projection (bench/voices_fit.py). One line per segment: the voice's number and the
// embedding's values.
//
// Usage: bench_voices_dump MODEL OUTPUT
#include "support/temp_dir.hpp"
#include "voices/extractor.hpp"
#include "voices_speech.hpp"

#include <cstdio>
#include <random>

// Takes each voice of the pool in turn, has it read one generated paragraph, cuts the samples into
// back-to-back pieces of random length, scales each piece by a random gain and writes its
// embedding as a text row. Lengths and gains draw from one generator with a fixed seed, so an
// added or removed draw shifts those after it. Exit code 2 means missing arguments, 1 a model or
// output that would not open.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL OUTPUT\n", argv[0]);
        return 2;
    }
    auto voices = extractor::Extractor::open(argv[1], 8);
    if (!voices) {
        std::fprintf(stderr, "%s\n", voices.error().text().c_str());
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (!out) return 1;
    testing_support::TempDir work;
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> length(1.0f, 10.0f);
    std::uniform_real_distribution<float> gain(0.25f, 1.0f);
    for (std::size_t v = 0; v < voices_bench::training_pool.size(); ++v) {
        const auto speech = voices_bench::speak(work.path(), voices_bench::training_pool[v],
                                                voices_bench::paragraph(5000 + v, 30));
        std::size_t at = 0;
        while (true) {
            const auto count = static_cast<std::size_t>(length(rng) * 16000);
            // The first piece that would run past the end stops the voice, so the tail stays
            // unused.
            if (at + count > speech.size()) break;
            std::vector<std::int16_t> piece(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                            speech.begin() + static_cast<std::ptrdiff_t>(at + count));
            const float g = gain(rng);
            for (auto& s : piece) s = static_cast<std::int16_t>(s * g);
            // Moves on before the embedding is checked; otherwise the skip below would not
            // advance.
            at += count;
            const auto embedding = voices->embed(piece);
            if (embedding.empty()) continue;
            std::fprintf(out, "%zu", v);
            for (float x : embedding) std::fprintf(out, " %.9g", x);
            std::fprintf(out, "\n");
        }
    }
    std::fclose(out);
    return 0;
}
