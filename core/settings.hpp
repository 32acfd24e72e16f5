// The user's choices in settings.json, and the store of the OpenRouter key in the desktop's
// key store (the Secret Service), which is the only place the key is kept.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strict_json.hpp"

namespace settings {

// The failure of every settings and key-store operation; `text()` is what the window shows.
struct Error {
    struct Io {
        files::Error error;
    };
    struct Json {
        strict_json::Error error;
    };
    struct Keyring {
        std::string text;
    };
    struct Empty {
        std::string label;  // "модель ИИ", "модель распознавания", "текст предупреждения"
    };
    struct Language {
        std::string value;  // as given, untrimmed
    };
    std::variant<Io, Json, Keyring, Empty, Language> value;

    std::string text() const;
};

struct Settings {
    std::string ai_model;
    std::string stt_model;
    std::string language;
    std::string warning_text;
    std::string storage_dir;

    static Settings defaults();
    // A missing file gives the defaults and stays missing.
    static std::expected<Settings, Error> load(const std::filesystem::path& path);
    // Validates, creates the folder, then writes "<name>.json.tmp" and renames it over `path`.
    static std::expected<void, Error> save(const Settings& settings, const std::filesystem::path& path);
    static std::expected<void, Error> validate(const Settings& settings);

    friend bool operator==(const Settings&, const Settings&) = default;
};

nlohmann::ordered_json to_json(const Settings& settings);
// An object of optional string members over the defaults; "analysis_model" is another name
// of "ai_model".
std::expected<Settings, strict_json::Error> settings_from_json(const strict_json::Value& value);
// The whole text of a settings.json.
std::expected<Settings, strict_json::Error> parse_settings(std::string_view text);

// The one key name the application stores.
inline constexpr std::string_view openrouter_key_name = "openrouter";

// The key store, shared between threads; every operation may be called from any thread.
class Secrets {
public:
    virtual ~Secrets() = default;
    // The stored text, or nullopt when there is no entry.
    virtual std::expected<std::optional<std::string>, Error> get(std::string_view name) = 0;
    // Updates the entry in place or creates it.
    virtual std::expected<void, Error> set(std::string_view name, std::string_view value) = 0;
    // A missing entry is no failure.
    virtual std::expected<void, Error> remove(std::string_view name) = 0;
};

// Secrets in the user's default collection of the Secret Service (gnome-keyring, KWallet,
// KeePassXC...), one item per key name, found by the attributes service and account. Holds
// no state between calls. Every call ends within the time limit, so that a key store that
// does not answer, or an unlock prompt nobody answers, cannot block the caller for good.
class Keyring final : public Secrets {
public:
    // The "service" attribute of every item.
    static constexpr std::string_view service = "com.tarvelhudlo.app";

    struct Entry {
        std::string service;
        std::string account;
    };

    explicit Keyring(std::chrono::milliseconds time_limit = std::chrono::seconds(10));

    // The attributes of the item for `name`; a name that is empty, holds a NUL byte or is
    // not UTF-8 cannot form an entry.
    static std::expected<Entry, Error> entry(std::string_view name);

    std::expected<std::optional<std::string>, Error> get(std::string_view name) override;
    std::expected<void, Error> set(std::string_view name, std::string_view value) override;
    std::expected<void, Error> remove(std::string_view name) override;

    // Starts opening the connection to the service (and its session) on the calling thread's
    // main loop and returns at once; the library keeps the connection, so the first call
    // does not have to wait for it. A failure is left to that call to meet and report.
    void connect_ahead();

private:
    std::chrono::milliseconds time_limit_;
};

// The only form in which a stored key is shown: more than 12 characters → the first 8, "…" and
// the last 4; otherwise one "•" per character.
std::string mask_key(std::string_view key);

}  // namespace settings
