/*
 * Checks extractor::Extractor against the shipped ONNX voice model: which paths, metadata and
 * runtime libraries open refuses and with what text, and what embed returns for speech, a quieter
 * copy, no samples and a very short burst. Broken models are derived at run time: the shipped
 * bytes are read, with_metadata walks their protobuf fields and swaps the metadata, and the result
 * goes to a temporary folder to be opened. The embedding test speaks a sentence through espeak-ng
 * and sox, and throws if either command fails.
 */
#include "voices/extractor.hpp"

#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

fs::path shipped_model() { return testing_support::source_dir() / "models" / "voices.onnx"; }
// The length of the shipped model's embedding: three networks of 64 values each.
constexpr std::size_t shipped_dim = 256;

// --- Rewriting a model's metadata, to make the broken models the library cannot cope with.

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits go out per byte, lowest group first, with the high bit set while more follow: 300
    // becomes 0xAC 0x02. Zero skips the loop and still writes one byte, as the format requires.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Writes one length-delimited field: a key holding the field number above three bits of wire type
// 2, then the length, then the bytes. Field 14 gives the key 14·8 + 2 = 114.
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// Leaves pos on the first byte after the number, which with_metadata relies on to find the value.
// Data that ends in the middle of a number throws std::out_of_range from at().
std::uint64_t get_varint(std::string_view data, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(data.at(pos++));
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
}

// The model with its metadata replaced by `metadata` (every other field kept as it is).
std::string with_metadata(std::string_view model, const std::map<std::string, std::string>& metadata) {
    std::string out;
    std::size_t pos = 0;
    while (pos < model.size()) {
        // Remembered from before the key, so that a kept field is copied whole, key included, and
        // never re-encoded.
        const std::size_t start = pos;
        const std::uint64_t key = get_varint(model, pos);
        // The low three bits of the key tell how long the value is; the cases only move pos past
        // it: a varint, 8 bytes, 4 bytes, or a length followed by that many bytes.
        switch (key & 7) {
            case 0: get_varint(model, pos); break;
            case 1: pos += 8; break;
            case 5: pos += 4; break;
            // The right side of += is evaluated first since C++17, so pos is already past the
            // length prefix when the length is added to it.
            case 2: pos += get_varint(model, pos); break;
            default: throw std::runtime_error("unexpected wire type");
        }
        // Field 14 of an ONNX model holds its metadata entries, one field per entry, so dropping
        // each of them removes the old metadata completely.
        if ((key >> 3) != 14) out.append(model.substr(start, pos - start));
    }
    // Protobuf accepts top-level fields in any order, so the new entries can simply follow the
    // rest. Each is a nested message with the key as field 1 and the value as field 2.
    for (const auto& [k, v] : metadata) {
        std::string entry;
        put_bytes(entry, 1, k);
        put_bytes(entry, 2, v);
        put_bytes(out, 14, entry);
    }
    return out;
}

// The baseline that changed() copies and alters in one key, so that a refusal can be put down to
// that key.
const std::map<std::string, std::string> good_metadata = {
    {"framework", "wespeaker"}, {"output_dim", std::to_string(shipped_dim)}, {"sample_rate", "16000"},
    {"normalize_samples", "1"}, {"language", "any"},
};

// --- Real speech for the embedding checks.

std::vector<std::int16_t> espeak(const TempDir& dir, const std::string& voice, const std::string& text) {
    // Both file names are fixed, so a second call with the same folder overwrites the first one's
    // files. voice and text are placed between single quotes in a shell command and must not
    // contain one themselves.
    const auto wav = dir / "speech.wav";
    const auto raw = dir / "speech.raw";
    const std::string command = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + text +
                                "' && sox -q -v 0.8 '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                                raw.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
    const std::string bytes = testing_support::read_file(raw);
    // The raw file has no header, just two bytes per sample, so half its size is the sample count.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// b must be at least as long as a. Empty or all-zero vectors give 0/0, a NaN, which fails a
// greater-than check instead of passing it.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return static_cast<float>(ab / std::sqrt(aa * bb));
}

TEST(ExtractorOpen, PathsThatAreNoModel) {
    TempDir dir;
    testing_support::write_file(dir / "empty.onnx", "");
    testing_support::write_file(dir / "junk.onnx", std::string(3000, '\x07'));
    // Sound metadata over a graph with an operator ONNX Runtime does not know: the library
    // itself refuses it and hands back no extractor.
    std::string unknown_op = testing_support::read_file(shipped_model());
    // The replacement has the same ten letters, so the length prefixes around the name stay right.
    // It no longer matches the search, so looking again from the same position moves on.
    for (auto at = unknown_op.find("ReduceMean"); at != std::string::npos; at = unknown_op.find("ReduceMean", at))
        unknown_op.replace(at, 10, "ReduceMeaX");
    testing_support::write_file(dir / "unknown_op.onnx", unknown_op);
    const std::string folder = dir.path().string();
    struct Case {
        fs::path path;
        std::string text;
    };
    // Two texts are told apart: a path that is empty, missing or a folder is "not found", while an
    // existing file that cannot be used "did not load".
    const std::vector<Case> cases = {
        {"", "модель голосов не найдена: "},
        {dir / "missing.onnx", "модель голосов не найдена: " + (dir / "missing.onnx").string()},
        {dir.path(), "модель голосов не найдена: " + folder},
        {dir / "empty.onnx", "модель голосов не загрузилась: " + (dir / "empty.onnx").string()},
        {dir / "junk.onnx", "модель голосов не загрузилась: " + (dir / "junk.onnx").string()},
        {dir / "unknown_op.onnx", "модель голосов не загрузилась: " + (dir / "unknown_op.onnx").string()},
    };
    for (const auto& c : cases) {
        auto opened = extractor::Extractor::open(c.path, 2);
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().text(), c.text);
    }
    // A NUL byte would cut the path short inside the library; the file before it exists.
    testing_support::write_file(dir / "m", testing_support::read_file(shipped_model()));
    // The length is given explicitly because a plain literal would end at the NUL. Cut short
    // there, the path would name the valid model copied to "m", and open would succeed.
    std::string with_nul = (dir / "m").string();
    with_nul += std::string("\0x", 2);
    auto opened = extractor::Extractor::open(fs::path(with_nul), 2);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, extractor::Error::Kind::Load);
    EXPECT_THAT(opened.error().text(), testing::HasSubstr("нулевой байт"));
}

TEST(ExtractorOpen, MetadataTheLibraryCannotSurviveIsRefused) {
    TempDir dir;
    const std::string model = testing_support::read_file(shipped_model());
    // An empty optional removes the key, any other value replaces or adds it; the shared baseline
    // stays untouched because m is a copy.
    auto changed = [](std::string key, std::optional<std::string> value) {
        auto m = good_metadata;
        if (value)
            m[key] = *value;
        else
            m.erase(key);
        return m;
    };
    const std::vector<std::pair<const char*, std::map<std::string, std::string>>> broken = {
        {"no framework", changed("framework", {})},
        {"unknown framework", changed("framework", "kaldi")},
        {"no output_dim", changed("output_dim", {})},
        {"output_dim not a number", changed("output_dim", "eighty")},
        {"output_dim 0", changed("output_dim", "0")},
        {"output_dim larger than the output", changed("output_dim", std::to_string(shipped_dim + 1))},
        {"no language", changed("language", {})},
        {"no sample_rate", changed("sample_rate", {})},
        {"negative sample_rate", changed("sample_rate", "-16000")},
        {"no normalize_samples", changed("normalize_samples", {})},
    };
    for (const auto& [name, metadata] : broken) {
        const auto path = dir / "broken.onnx";
        testing_support::write_file(path, with_metadata(model, metadata));
        auto opened = extractor::Extractor::open(path, 1);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().text(), "модель голосов не загрузилась: " + path.string()) << name;
    }
    // The same rewriting with sound metadata loads: the refusals above are the metadata's.
    for (auto metadata : {good_metadata, changed("feature_normalize_type", "global-mean"),
                          changed("framework", "3d-speaker")}) {
        testing_support::write_file(dir / "fine.onnx", with_metadata(model, metadata));
        auto opened = extractor::Extractor::open(dir / "fine.onnx", 1);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->dim(), shipped_dim);
    }
}

TEST(ExtractorOpen, MissingOrBrokenLibraryIsALoadError) {
    TempDir dir;
    testing_support::write_file(dir / "libfake.so", "not a shared object");
    // Three ways to fail: no file, a file that is no shared object, and a real library, found by
    // the loader from its bare name, that is not the one needed.
    const std::vector<fs::path> cases = {dir / "libnothere.so", dir / "libfake.so", "libm.so.6"};
    for (const auto& library : cases) {
        // With a single candidate there is nothing to fall back on, so the error must name this
        // library.
        const std::vector<fs::path> only = {library};
        auto opened = extractor::Extractor::open(shipped_model(), 1, only);
        ASSERT_FALSE(opened) << library;
        EXPECT_EQ(opened.error().kind, extractor::Error::Kind::Load);
        EXPECT_THAT(opened.error().text(), testing::StartsWith("модель голосов не загрузилась: "));
        EXPECT_THAT(opened.error().text(), testing::HasSubstr(library.filename().string()));
    }
    // The next candidate is tried after a failing one.
    std::vector<fs::path> fallback = extractor::default_libraries();
    fallback.insert(fallback.begin(), dir / "libnothere.so");
    EXPECT_TRUE(extractor::Extractor::open(shipped_model(), 1, fallback));
}

TEST(Extractor, ThreadCountAndSampleScaling) {
    // The wanted count is clamped to 1 to 16: 0 is raised to 1 and 64 lowered to 16.
    const std::vector<std::pair<std::size_t, std::int32_t>> threads = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {64, 16}};
    for (auto [wanted, used] : threads) EXPECT_EQ(extractor::thread_count(wanted), used) << wanted;
    const std::vector<std::int16_t> samples = {-32768, 0, 16384, 32767};
    // Samples are divided by 32768, so the lowest one maps to exactly -1 and the highest stays
    // just under 1.
    EXPECT_THAT(extractor::to_float(samples), testing::ElementsAre(-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f));
}

TEST(Extractor, EmbedsSpeechOfAnyLength) {
    TempDir dir;
    auto opened = extractor::Extractor::open(shipped_model(), 64);
    ASSERT_TRUE(opened) << opened.error().text();
    const extractor::Extractor voices = std::move(*opened);
    ASSERT_EQ(voices.dim(), shipped_dim);

    const auto speech = espeak(dir, "en+m3", "Could you send me the report and the numbers by tomorrow morning?");
    const auto embedding = voices.embed(speech);
    ASSERT_EQ(embedding.size(), shipped_dim);
    for (float x : embedding) EXPECT_TRUE(std::isfinite(x));
    // Exact equality on purpose: a repeated call on the same extractor must not be affected by the
    // one before.
    EXPECT_EQ(voices.embed(speech), embedding);

    // A quieter take of the same speech is the same voice.
    std::vector<std::int16_t> quieter(speech);
    // Integer division also rounds each sample towards zero, so the copy is not an exact scaling
    // and the similarity is only required to exceed 0.99.
    for (auto& s : quieter) s = static_cast<std::int16_t>(s / 4);
    EXPECT_GT(cosine(voices.embed(quieter), embedding), 0.99f);

    EXPECT_TRUE(voices.embed({}).empty());
    // Twenty samples at 16 kHz last 1.25 ms. Too little sound gives an empty vector, the same
    // answer as no samples at all.
    const std::vector<std::int16_t> blip(20, 1000);
    EXPECT_TRUE(voices.embed(blip).empty());
}

}  // namespace
