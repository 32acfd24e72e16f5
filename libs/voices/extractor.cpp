/*
 * Turns 16-bit speech samples into voice embeddings through the sherpa-onnx C library, which is
 * loaded at run time. Extractor::open checks the model file with a small protobuf reader, then
 * loads the library, and only then creates the native extractor. The resulting Extractor owns that
 * native handle and borrows the function table, which load_api keeps for the life of the process.
 * embed runs one native stream per call and reports failure as an empty vector. Opening reports
 * its failures as an Error whose text is meant for the user.
 */
#include "voices/extractor.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <cstddef>

#include <fmt/format.h>

namespace extractor {

// The parts of the sherpa-onnx C API the extractor calls, with their documented signatures.
// The library's handle types are opaque to us.
struct NativeConfig {
    const char* model;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};
// The library reads this struct through a pointer, so the layout has to match its own. With 8-byte
// pointers, model takes bytes 0 to 7, the two integers 8 to 15, and provider starts at 16.
static_assert(offsetof(NativeConfig, num_threads) == 8 && offsetof(NativeConfig, provider) == 16);

// Function pointers filled by bind_all. Handles, extractor and stream alike, are plain const
// void*, so the compiler will not notice if the two are swapped in a call.
struct Api {
    const void* (*create)(const NativeConfig*);
    std::int32_t (*dim)(const void*);
    const void* (*create_stream)(const void*);
    void (*accept_waveform)(const void*, std::int32_t, const float*, std::int32_t);
    void (*input_finished)(const void*);
    std::int32_t (*is_ready)(const void*, const void*);
    const float* (*compute)(const void*, const void*);
    void (*destroy_embedding)(const float*);
    void (*destroy_stream)(const void*);
    void (*destroy)(const void*);
};

namespace {

// Passed to the library with every piece of audio; embed does no resampling, so its callers must
// supply samples at this rate.
constexpr std::int32_t sample_rate = 16000;
constexpr std::size_t max_threads = 16;
constexpr const char* library_name = "libsherpa-onnx-c-api.so";

std::string displayed(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// F is deduced from the slot, so the symbol is cast to whatever signature the Api member declares.
// Nothing checks that against the library: a wrong declaration in Api still binds.
template <typename F>
bool bind(void* lib, const char* name, F& slot, std::string& missing) {
    void* symbol = ::dlsym(lib, name);
    if (!symbol) {
        missing = name;
        return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
}

std::expected<Api, std::string> bind_all(void* lib) {
    Api api{};
    std::string missing;
    // The && chain stops at the first symbol not found, so `missing` names exactly that one.
    const bool ok = bind(lib, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api.create, missing) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorDim", api.dim, missing) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api.create_stream, missing) &&
                    bind(lib, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform, missing) &&
                    bind(lib, "SherpaOnnxOnlineStreamInputFinished", api.input_finished, missing) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api.is_ready, missing) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api.compute, missing) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api.destroy_embedding,
                         missing) &&
                    bind(lib, "SherpaOnnxDestroyOnlineStream", api.destroy_stream, missing) &&
                    bind(lib, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api.destroy, missing);
    if (!ok) return std::unexpected(fmt::format("в библиотеке нет функции {}", missing));
    return api;
}

// A library that loaded stays loaded for the life of the process: ONNX Runtime keeps global
// state and threads that do not survive being unloaded. Failures are not remembered, so a
// library installed later is found by the next attempt.
std::expected<const Api*, std::string> load_api(std::span<const std::filesystem::path> libraries) {
    static std::mutex mutex;
    // Keyed by the path as given. Callers keep pointers to the values, which std::map leaves in
    // place when other entries are added; a container that moves its elements would break them.
    static std::map<std::string, Api> loaded;
    std::lock_guard lock(mutex);
    std::string last_error = "библиотека sherpa-onnx не найдена";
    // Candidates are tried in order, and a cached one is used when its turn comes, so an earlier
    // path that failed before is tried again first. If none works, the caller sees the error of
    // the last candidate; the initial text survives only for an empty list.
    for (const auto& candidate : libraries) {
        if (auto it = loaded.find(candidate.native()); it != loaded.end()) return &it->second;
        // RTLD_NOW resolves the functions at load, so an unresolved one fails here, where the next
        // candidate can be tried, and not in the middle of a later call.
        void* lib = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            // Read straight after the failed dlopen, because a later dl call can replace or clear
            // the message.
            const char* why = ::dlerror();
            last_error = why ? text::lossy_utf8(why) : displayed(candidate);
            continue;
        }
        auto api = bind_all(lib);
        if (!api) {
            ::dlclose(lib);
            last_error = fmt::format("{}: {}", displayed(candidate), api.error());
            continue;
        }
        return &loaded.emplace(candidate.native(), *api).first->second;
    }
    return std::unexpected(last_error);
}

// --- A minimal reader of the protobuf wire format, enough for the model's metadata and the
// shape of its output.

struct Field {
    // varint is set for wire type 0 and bytes for wire type 2; fixed-width values are skipped and
    // leave both at their defaults. bytes points into the parsed input, so it is valid only as
    // long as that is.
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t varint = 0;
    std::string_view bytes;
};

// Walks one message level; a nested message is read by building another Fields over its bytes.
// Once a read fails, next() keeps returning none, so a loop simply ends, and the caller must ask
// failed() to tell damage from a normal end.
class Fields {
public:
    explicit Fields(std::string_view data) : data_(data) {}

    // The next field; none at the end, and `failed()` when the bytes are not protobuf.
    std::optional<Field> next() {
        if (pos_ >= data_.size() || failed_) return std::nullopt;
        auto key = varint();
        if (!key) return fail();
        Field f;
        // The low three bits are the wire type, the rest the field number: key 0x3A is 58, that is
        // number 7 with wire type 2, the form in which the model's graph appears.
        f.number = static_cast<std::uint32_t>(*key >> 3);
        f.wire = static_cast<std::uint32_t>(*key & 7);
        if (f.number == 0) return fail();
        switch (f.wire) {
            case 0: {
                auto v = varint();
                if (!v) return fail();
                f.varint = *v;
                break;
            }
            case 1:
            case 5: {
                const std::size_t len = f.wire == 1 ? 8 : 4;
                if (data_.size() - pos_ < len) return fail();
                pos_ += len;
                break;
            }
            case 2: {
                auto len = varint();
                // pos_ never exceeds the size, so the subtraction cannot wrap. The length is
                // compared in 64 bits before it is narrowed, which stops a huge value from
                // slipping through.
                if (!len || *len > data_.size() - pos_) return fail();
                f.bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
                pos_ += static_cast<std::size_t>(*len);
                break;
            }
            // Group markers (3 and 4) and the undefined types 6 and 7 count as damage.
            default:
                return fail();
        }
        return f;
    }
    bool failed() const { return failed_; }

private:
    // Seven bits per byte, lowest first, with the high bit meaning that more follow: AC 02 gives
    // 44 + (2 << 7) = 300. None if the data ends in mid-number or ten bytes pass without a final
    // one.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64 && pos_ < data_.size(); shift += 7) {
            const auto byte = static_cast<unsigned char>(data_[pos_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        return std::nullopt;
    }
    std::optional<Field> fail() {
        failed_ = true;
        return std::nullopt;
    }

    std::string_view data_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// ModelProto: graph = 7, metadata_props = 14 (StringStringEntryProto: key = 1, value = 2).
// GraphProto: output = 12 (ValueInfoProto: type = 2). TypeProto: tensor_type = 1 (shape = 2).
// TensorShapeProto: dim = 1 (dim_value = 1, dim_param = 2).
constexpr std::uint32_t model_graph = 7, model_metadata = 14;
constexpr std::uint32_t entry_key = 1, entry_value = 2;
constexpr std::uint32_t graph_output = 12, value_info_type = 2, type_tensor = 1, tensor_shape = 2, shape_dim = 1,
                        dim_value = 1;

// Returns the first length-delimited field with this number. The loop still runs to the end after
// a match, so damage further on is noticed. `bad` is set but never cleared, which lets several
// calls share one flag.
std::optional<std::string_view> sub_message(std::string_view message, std::uint32_t number, bool& bad) {
    Fields fields(message);
    std::optional<std::string_view> found;
    while (auto f = fields.next())
        if (f->number == number && f->wire == 2 && !found) found = f->bytes;
    if (fields.failed()) bad = true;
    return found;
}

// The dimensions of the first graph output, -1 for a symbolic one; none when not declared.
std::optional<std::vector<std::int64_t>> output_shape(std::string_view graph, bool& bad) {
    auto output = sub_message(graph, graph_output, bad);
    if (!output) return std::nullopt;
    auto type = sub_message(*output, value_info_type, bad);
    if (!type) return std::nullopt;
    auto tensor = sub_message(*type, type_tensor, bad);
    if (!tensor) return std::nullopt;
    auto shape = sub_message(*tensor, tensor_shape, bad);
    if (!shape) return std::nullopt;
    std::vector<std::int64_t> dims;
    Fields fields(*shape);
    while (auto f = fields.next()) {
        if (f->number != shape_dim || f->wire != 2) continue;
        // Stays -1 when the dimension has a name instead of a number, or neither.
        std::int64_t value = -1;
        Fields dim(f->bytes);
        while (auto d = dim.next())
            if (d->number == dim_value && d->wire == 0) value = static_cast<std::int64_t>(d->varint);
        if (dim.failed()) bad = true;
        dims.push_back(value);
    }
    if (fields.failed()) bad = true;
    return dims;
}

std::optional<std::int32_t> non_negative(const std::string& value) {
    std::int32_t out = 0;
    const char* end = value.data() + value.size();
    // from_chars would accept a leading minus, so the first character must be a digit. The later
    // check rejects trailing characters, as in "16000 Hz", and values too large for 32 bits.
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    auto [ptr, ec] = std::from_chars(value.data(), end, out);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return out;
}

}  // namespace

std::string Error::text() const {
    switch (kind) {
        case Kind::NotFound:
            return fmt::format("модель голосов не найдена: {}", detail);
        case Kind::Load:
            break;
    }
    // Shared by Load and by any value outside the enumeration, so every path returns a text.
    return fmt::format("модель голосов не загрузилась: {}", detail);
}

// Asking for 0 threads gives 1, and asking for 64 gives 16.
std::int32_t thread_count(std::size_t wanted) {
    return static_cast<std::int32_t>(std::clamp<std::size_t>(wanted, 1, max_threads));
}

std::vector<float> to_float(std::span<const std::int16_t> samples) {
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(),
                   [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
    return out;
}

std::vector<std::filesystem::path> default_libraries() {
    std::vector<std::filesystem::path> out;
    // The program's own library search path (its run path with $ORIGIN expanded, then the
    // system's). A bare name handed to dlopen would be searched with the run path of whoever
    // calls it, which is not the program when a sanitizer runtime intercepts the call.
    if (void* program = ::dlopen(nullptr, RTLD_NOW)) {
        // The search path is fetched in two steps: the first dlinfo call reports the size needed,
        // the second fills a buffer of that size. The header from the first call has to be copied
        // into the buffer, because the second reads the size and count from it.
        Dl_serinfo size{};
        if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
            // Units of max_align_t give the alignment Dl_serinfo needs, and the extra one covers
            // the remainder of the division: 100 bytes in 16-byte units give 6 + 1 = 7 units, or
            // 112 bytes.
            std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
            auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
            *info = size;
            if (::dlinfo(program, RTLD_DI_SERINFO, info) == 0)
                for (unsigned i = 0; i < info->dls_cnt; ++i)
                    out.push_back(std::filesystem::path(info->dls_serpath[i].dls_name) / library_name);
        }
        ::dlclose(program);
    }
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Last resort, relative to the executable: for /opt/x/bin/app the library is looked for in a
    // directory under /opt/x/lib. It is left out if the link cannot be read.
    if (!ec) out.push_back(program.parent_path().parent_path() / "lib" / "tarvel-hudlo" / library_name);
    return out;
}

// Checks structure and metadata without running the model. The top-level pass collects the first
// graph and the metadata, where a repeated key keeps its last value; the values are judged only
// once the whole file has parsed. An empty file has to be refused explicitly, because it parses as
// a message without fields.
std::expected<void, std::string> check_model(std::string_view onnx_bytes) {
    std::map<std::string, std::string, std::less<>> metadata;
    std::optional<std::string_view> graph;
    Fields fields(onnx_bytes);
    bool bad = false;
    while (auto f = fields.next()) {
        if (f->wire != 2) continue;
        if (f->number == model_graph && !graph) graph = f->bytes;
        if (f->number != model_metadata) continue;
        std::string key, value;
        Fields entry(f->bytes);
        while (auto e = entry.next()) {
            if (e->wire != 2) continue;
            if (e->number == entry_key) key = e->bytes;
            if (e->number == entry_value) value = e->bytes;
        }
        if (entry.failed()) bad = true;
        metadata[key] = value;
    }
    if (fields.failed() || bad || onnx_bytes.empty()) return std::unexpected("файл не является моделью ONNX");
    if (!graph) return std::unexpected("в модели нет графа");

    // An empty value counts as missing, so the checks below treat both alike.
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        auto it = metadata.find(key);
        if (it == metadata.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    const auto framework = text_of("framework");
    // A missing value compares unequal to both names, so it is refused here too.
    if (framework != "wespeaker" && framework != "3d-speaker")
        return std::unexpected("метаданные framework должны быть wespeaker или 3d-speaker");
    if (!text_of("language")) return std::unexpected("в метаданных нет language");
    const auto rate = text_of("sample_rate").and_then(non_negative);
    if (!rate || *rate == 0) return std::unexpected("метаданные sample_rate должны быть положительным числом");
    if (!text_of("normalize_samples").and_then(non_negative))
        return std::unexpected("метаданные normalize_samples должны быть числом 0 или больше");
    const auto output_dim = text_of("output_dim").and_then(non_negative);
    if (!output_dim || *output_dim == 0)
        return std::unexpected("метаданные output_dim должны быть положительным числом");

    // The graph was kept as raw bytes until now, so damage inside it shows up only here, and `bad`
    // has to be tested again.
    const auto shape = output_shape(*graph, bad);
    if (bad) return std::unexpected("файл не является моделью ONNX");
    // An undeclared or empty shape is accepted, since there is nothing to compare. With output_dim
    // 256, both [1, 256] and [1, symbolic] pass, while [1, 192] is refused.
    if (shape && !shape->empty()) {
        if (shape->size() != 2) return std::unexpected("выход модели должен быть двумерным [1, D]");
        if (shape->back() >= 0 && shape->back() != *output_dim)
            return std::unexpected(
                fmt::format("output_dim {} не совпадает с размером выхода {}", *output_dim, shape->back()));
    }
    return {};
}

std::expected<Extractor, Error> Extractor::open(const std::filesystem::path& model, std::size_t threads) {
    return open(model, threads, default_libraries());
}

std::expected<Extractor, Error> Extractor::open(const std::filesystem::path& model, std::size_t threads,
                                                std::span<const std::filesystem::path> libraries) {
    std::error_code ec;
    // With the error_code overload a failed lookup returns false instead of throwing, so a path
    // that cannot be examined is also reported as not found.
    if (!std::filesystem::is_regular_file(model, ec)) return std::unexpected(Error{Error::Kind::NotFound, displayed(model)});
    const std::string path_text = displayed(model);
    // The library takes the path as a C string, which would end at the first zero byte and name a
    // different file.
    if (auto nul = path_text.find('\0'); nul != std::string::npos)
        return std::unexpected(
            Error{Error::Kind::Load, fmt::format("в пути к модели есть нулевой байт (позиция {})", nul)});

    auto bytes = files::read_all(model);
    if (!bytes) return std::unexpected(Error{Error::Kind::Load, path_text});
    // Done before the library is loaded, so an unsuitable file is refused without any native code
    // running. The specific reason is dropped; the Error carries the path alone.
    if (!check_model(*bytes)) return std::unexpected(Error{Error::Kind::Load, path_text});

    auto api = load_api(libraries);
    if (!api) return std::unexpected(Error{Error::Kind::Load, api.error()});

    const std::string provider = "cpu";
    // The config borrows its strings from path_text and provider, which therefore have to stay
    // alive during create.
    const NativeConfig config{path_text.c_str(), thread_count(threads), 0, provider.c_str()};
    const void* handle = (*api)->create(&config);
    if (!handle) return std::unexpected(Error{Error::Kind::Load, path_text});
    const std::int32_t dim = (*api)->dim(handle);
    // A size of zero or less is stored as 0, and embed then returns empty vectors.
    return Extractor(*api, handle, dim > 0 ? static_cast<std::size_t>(dim) : 0);
}

// Emptying the source leaves one owner of the handle, so the destructors destroy it once. A
// moved-from Extractor can be destroyed or assigned to, but embed must not be called on it, as
// api_ is null.
Extractor::Extractor(Extractor&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)),
      dim_(std::exchange(other.dim_, 0)) {}

Extractor& Extractor::operator=(Extractor&& other) noexcept {
    // Without this test a self-move would destroy the handle and then keep it. The old handle is
    // released before api_ is replaced, because it must go back to the library that created it.
    if (this != &other) {
        if (handle_) api_->destroy(handle_);
        api_ = std::exchange(other.api_, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
        dim_ = std::exchange(other.dim_, 0);
    }
    return *this;
}

Extractor::~Extractor() {
    if (handle_) api_->destroy(handle_);
}

// Takes one whole segment per call: a fresh stream receives the samples, is told that the input
// has ended, and is then asked for the result. The vector is empty if no stream could be made, the
// library is not ready (it decides whether the audio suffices), or no values come back.
// cluster::assign accepts such an empty vector as a segment without an embedding.
std::vector<float> Extractor::embed(std::span<const std::int16_t> samples) const {
    const std::vector<float> floats = to_float(samples);
    const void* stream = api_->create_stream(handle_);
    if (!stream) return {};
    // The library counts samples in 32 bits; longer input goes in several pieces.
    constexpr std::size_t piece = std::numeric_limits<std::int32_t>::max();
    for (std::size_t at = 0; at < floats.size(); at += piece) {
        const std::size_t count = std::min(piece, floats.size() - at);
        api_->accept_waveform(stream, sample_rate, floats.data() + at, static_cast<std::int32_t>(count));
    }
    api_->input_finished(stream);
    std::vector<float> embedding;
    if (api_->is_ready(handle_, stream)) {
        if (const float* values = api_->compute(handle_, stream)) {
            // The values belong to the library, so they are copied out before being handed back
            // for destruction. dim_ is the size the library reported in open.
            embedding.assign(values, values + dim_);
            api_->destroy_embedding(values);
        }
    }
    api_->destroy_stream(stream);
    return embedding;
}

}  // namespace extractor
