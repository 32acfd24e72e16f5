// Voice embeddings: one fixed-length vector per piece of speech, close for the same speaker and
// far for different ones, computed by the speaker-embedding extractor of sherpa-onnx on ONNX
// Runtime. The native library is loaded when the first extractor is opened, so that the
// application starts (and records) even when it is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace extractor {

struct Error {
    enum class Kind {
        NotFound,  // the model path is not a regular file
        Load,      // the model, or the library that runs it, cannot be loaded
    };
    Kind kind;
    std::string detail;  // the path as displayed, or what went wrong on the way to it

    // The Russian sentence shown to the user.
    std::string text() const;
};

struct Api;

class Extractor {
public:
    // Loads the model with at most 16 inference threads (0 means 1).
    static std::expected<Extractor, Error> open(const std::filesystem::path& model, std::size_t threads);
    // The same, with the native library taken from the first of `libraries` that loads.
    static std::expected<Extractor, Error> open(const std::filesystem::path& model, std::size_t threads,
                                                std::span<const std::filesystem::path> libraries);

    Extractor(Extractor&& other) noexcept;
    Extractor& operator=(Extractor&& other) noexcept;
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;
    ~Extractor();

    // The embedding of 16 kHz mono samples: dim() values, or none when the library cannot
    // compute one for this input (too short, for instance).
    std::vector<float> embed(std::span<const std::int16_t> samples) const;
    std::size_t dim() const { return dim_; }

private:
    Extractor(const Api* api, const void* handle, std::size_t dim) : api_(api), handle_(handle), dim_(dim) {}

    const Api* api_ = nullptr;
    const void* handle_ = nullptr;
    std::size_t dim_ = 0;
};

// The thread count handed to the library: 1 to 16.
std::int32_t thread_count(std::size_t wanted);

// Samples as the library takes them: s / 32768, so that -32768 is exactly -1.0.
std::vector<float> to_float(std::span<const std::int16_t> samples);

// Where the native library is looked for: the folders of the program's library search path
// (its run path is the npm package's folder in the build tree and lib/tarvel-hudlo when
// installed), then lib/tarvel-hudlo next to the running program's folder.
std::vector<std::filesystem::path> default_libraries();

// Whether the model's metadata is what the library needs to load it safely (else why not): the
// library exits the process or crashes on a model without it, so it is checked first.
std::expected<void, std::string> check_model(std::string_view onnx_bytes);

}  // namespace extractor
