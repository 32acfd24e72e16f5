/*
 * Turns settings into JSON and back under fixed rules, and reads, replaces and deletes a secret
 * through libsecret. On the settings side, loading runs from file text through a strict parse onto
 * the defaults, and saving runs the validation before it touches the disk. On the key side, get,
 * set and remove share one path: build the entry, start a time limit, connect, search, then act on
 * the items found. A single cancellable links the blocking library calls of one operation to its
 * timer thread. Failures from both sides end up in one error type, whose text is in Russian.
 */
#include "core/settings.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/text.hpp"

namespace settings {

// std::visit needs an overload for each alternative of the variant, so a new kind of error does
// not compile until it gets its own text here. An Empty holding "модель ИИ" becomes "поле «модель
// ИИ» не может быть пустым".
std::string Error::text() const {
    struct Visitor {
        std::string operator()(const Io& e) const {
            return fmt::format("не удалось прочитать или записать настройки: {}", e.error.message);
        }
        std::string operator()(const Json& e) const { return fmt::format("файл настроек повреждён: {}", e.error.message); }
        std::string operator()(const Keyring& e) const { return fmt::format("хранилище ключей ОС: {}", e.text); }
        std::string operator()(const Empty& e) const { return fmt::format("поле «{}» не может быть пустым", e.label); }
        std::string operator()(const Language& e) const {
            return fmt::format("язык «{}» — нужен двухбуквенный код вроде ru или en, или пусто", e.value);
        }
    };
    return std::visit(Visitor{}, value);
}

// ---------------------------------------------------------------------------------------
// settings.json

Settings Settings::defaults() {
    // These values pass validate: the three required texts are not blank and "ru" is two lowercase
    // letters. The empty storage_dir is accepted because validate does not look at that field.
    return Settings{
        .ai_model = "anthropic/claude-opus-5.5",
        .stt_model = "openai/whisper-large-v3",
        .language = "ru",
        .warning_text = "Коллеги, я записываю встречу, чтобы сделать расшифровку и список задач. Запись остаётся у меня "
                        "и никуда не публикуется. Если кто-то против — скажите, я выключу.",
        .storage_dir = "",
    };
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the saved file.
nlohmann::ordered_json to_json(const Settings& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ai_model"] = s.ai_model;
    out["stt_model"] = s.stt_model;
    out["language"] = s.language;
    out["warning_text"] = s.warning_text;
    out["storage_dir"] = s.storage_dir;
    return out;
}

std::expected<Settings, strict_json::Error> settings_from_json(const strict_json::Value& value) {
    auto record = strict_json::Record::open(value, "struct Settings");
    if (!record) return std::unexpected(record.error());
    // Starting from the defaults is what makes members optional: {"language": "en"} changes the
    // language and leaves the other four fields at their default values.
    Settings out = Settings::defaults();
    bool ai_model_seen = false;
    for (const auto& member : value.members) {
        std::string* field = nullptr;
        if (member.key == "ai_model" || member.key == "analysis_model") {
            // Two names of one field: giving both is the same fault as giving one twice.
            if (ai_model_seen) return std::unexpected(strict_json::error_at(member.value, "duplicate field `ai_model`"));
            // Set by either name, so the error points at whichever of the two comes second in the
            // file.
            ai_model_seen = true;
            field = &out.ai_model;
        } else if (member.key == "stt_model") {
            field = &out.stt_model;
        } else if (member.key == "language") {
            field = &out.language;
        } else if (member.key == "warning_text") {
            field = &out.warning_text;
        } else if (member.key == "storage_dir") {
            field = &out.storage_dir;
        } else {
            // An unknown key is skipped before its value is looked at, so its type does not
            // matter. It is not kept either: to_json writes only the five known fields, so the
            // next save drops it.
            continue;
        }
        auto text = strict_json::to_string(member.value);
        // One known key with an unacceptable value fails the whole parse; the partly filled result
        // is not returned.
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    return out;
}

std::expected<Settings, strict_json::Error> parse_settings(std::string_view text) {
    auto value = strict_json::parse(text);
    if (!value) return std::unexpected(value.error());
    return settings_from_json(*value);
}

std::expected<Settings, Error> Settings::load(const std::filesystem::path& path) {
    auto text = files::read_text(path);
    if (!text) {
        // Only a missing file counts as a first start. Other read failures are reported, since
        // answering them with defaults could lead a later save to overwrite settings that do
        // exist.
        if (files::is_not_found(text.error())) return defaults();
        return std::unexpected(Error{Error::Io{text.error()}});
    }
    auto parsed = parse_settings(*text);
    // Only the JSON form is checked on loading. The rules in validate apply on saving, so a file
    // edited by hand may load with, say, a blank model name.
    if (!parsed) return std::unexpected(Error{Error::Json{parsed.error()}});
    return *parsed;
}

std::expected<void, Error> Settings::validate(const Settings& s) {
    // Pointers avoid copying the texts. The order matters when several fields are blank: the first
    // one in this table is the one reported.
    const std::pair<const std::string*, const char*> required[] = {
        {&s.ai_model, "модель ИИ"},
        {&s.stt_model, "модель распознавания"},
        {&s.warning_text, "текст предупреждения"},
    };
    for (const auto& [value, label] : required) {
        if (text::is_blank(*value)) return std::unexpected(Error{Error::Empty{label}});
    }
    // Trimming serves the check alone and leaves the setting as it is. An empty or blank language
    // passes, "en" passes, "RU" and "rus" do not.
    std::string_view language = text::trim(s.language);
    auto is_lower_ascii = [](char c) { return c >= 'a' && c <= 'z'; };
    // The size is in bytes, so a single Cyrillic letter such as "я" also has size 2; the range
    // test on each byte is what turns it away.
    bool two_letters = language.size() == 2 && is_lower_ascii(language[0]) && is_lower_ascii(language[1]);
    if (!language.empty() && !two_letters) return std::unexpected(Error{Error::Language{s.language}});
    return {};
}

std::expected<void, Error> Settings::save(const Settings& s, const std::filesystem::path& path) {
    if (auto valid = validate(s); !valid) return valid;
    // A bare file name has no parent path, and asking to create an empty path would be an error. A
    // folder that already exists is not one.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(Error{Error::Io{files::from_code(ec)}});
    }
    if (auto written = files::write_atomic(path, strict_json::pretty(to_json(s))); !written)
        return std::unexpected(Error{Error::Io{written.error()}});
    return {};
}

// ---------------------------------------------------------------------------------------
// The key store

namespace {

// Items are matched by their two attributes alone (not by the schema name), so that an item
// made by hand with the same attributes (e.g. with secret-tool) is the same entry.
const SecretSchema key_schema = {
    "com.tarvelhudlo.app.Key",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr std::string_view locked_text = "связка ключей заблокирована — разблокируйте её и повторите";

// unique_ptr does not call its deleter on null, so this and the deleters below need no null check
// of their own.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items of one search, each holding its own reference.
class ItemList {
public:
    // Takes over both the list nodes and the reference each node holds. Null is GLib's empty list,
    // and the destructor and items() both accept it.
    explicit ItemList(GList* list) : list_(list) {}
    ~ItemList() { g_list_free_full(list_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    // The returned pointers are borrowed: they hold no reference and are valid only while this
    // ItemList lives.
    std::vector<SecretItem*> items() const {
        std::vector<SecretItem*> out;
        for (GList* i = list_; i; i = i->next) out.push_back(SECRET_ITEM(i->data));
        return out;
    }

private:
    GList* list_;
};

// Cancels the call's GCancellable when the time limit passes first. The libsecret sync calls
// run their own main context on the calling thread, so the cancel comes from this timer
// thread, which GCancellable allows.
class TimeLimit {
public:
    // The clock starts here, not at each library call. With the default of 10 seconds, connecting,
    // searching and writing must together fit in those 10 seconds.
    explicit TimeLimit(std::chrono::milliseconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {
        timer_ = std::jthread([this](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "hudlo-key-timer");
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // The predicate is constantly false, so a spurious wake-up does not end the wait. It
            // ends when the limit passes or when the destructor requests a stop.
            wake.wait_for(lock, stop, limit_, [] { return false; });
            // A requested stop means the operation finished first, so nothing is cancelled.
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable_.get());
        });
    }
    ~TimeLimit() {
        // The stop request wakes the timer at once, so a quick operation does not sit out the rest
        // of its limit. The join must come before the members go, because the thread reads them
        // through this.
        timer_.request_stop();
        timer_.join();
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }

    // A failed call as the error the window shows: running out of time is named as such,
    // whatever the library made of the cancel.
    Error failure(const GError* error, std::string_view context = {}) const {
        if (expired()) {
            // Fractions are kept and trailing zeros dropped: 10000 ms is shown as 10 and 1500 ms
            // as 1.5.
            auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit_).count();
            return Error{Error::Keyring{fmt::format("служба ключей не ответила за {:g} с", seconds)}};
        }
        // The call may have failed without filling in an error, hence the fallback text.
        std::string message = error ? text::lossy_utf8(error->message) : "неизвестная ошибка";
        if (context.empty()) return Error{Error::Keyring{std::move(message)}};
        return Error{Error::Keyring{fmt::format("{}: {}", context, message)}};
    }

private:
    std::chrono::milliseconds limit_;
    GObjectPtr<GCancellable> cancellable_;
    // Declared last because its thread uses limit_ and cancellable_, which must be initialised
    // before it starts.
    std::jthread timer_;
};

// Search and store both build their attributes here, which is why a stored item is found again.
// The table owns copies of its keys and values and frees them with g_free. g_strndup would cut a
// text at a NUL byte, which Keyring::entry has already ruled out for the name.
AttributesPtr attributes_of(const Keyring::Entry& entry) {
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(entry.service.data(), entry.service.size()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(entry.account.data(), entry.account.size()));
    return table;
}

std::expected<GObjectPtr<SecretService>, Error> open_service(const TimeLimit& limit) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, limit.cancellable(), &raw);
    // The raw error gets its owner right after the call, so it is freed on every return path. The
    // other library calls here follow the same pattern.
    GErrorPtr error(raw);
    if (!service) return std::unexpected(limit.failure(error.get(), "нет связи со службой ключей (Secret Service)"));
    return GObjectPtr<SecretService>(service);
}

// Every item of the entry, locked ones included. Locked items are offered to the service for
// unlocking first, which may show its unlock prompt; the time limit bounds the wait for it.
std::expected<std::unique_ptr<ItemList>, Error> find_items(SecretService* service, const Keyring::Entry& entry,
                                                           SecretSearchFlags load, const TimeLimit& limit) {
    auto attributes = attributes_of(entry);
    GError* raw = nullptr;
    // ALL asks for every match instead of the first. `load` adds the secret texts when get needs
    // them; set and remove pass NONE and do without.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | load);
    GList* found = secret_service_search_sync(service, &key_schema, attributes.get(), flags, limit.cancellable(), &raw);
    GErrorPtr error(raw);
    // The error decides, not the list: a null list is also the normal answer when nothing matches.
    if (error) {
        g_list_free_full(found, g_object_unref);
        return std::unexpected(limit.failure(error.get()));
    }
    return std::make_unique<ItemList>(found);
}

// Runs after a search that has already asked for unlocking, so an item still locked here was not
// opened by that request.
bool any_locked(const ItemList& list) {
    for (SecretItem* item : list.items()) {
        if (secret_item_get_locked(item)) return true;
    }
    return false;
}

// A locked default collection may hide its items from a search, so that "nothing found"
// cannot be told from "no key" without asking it.
std::expected<bool, Error> default_collection_locked(SecretService* service, const TimeLimit& limit) {
    GError* raw = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, limit.cancellable(), &raw);
    GErrorPtr error(raw);
    if (error) return std::unexpected(limit.failure(error.get()));
    // No error and no collection means that no default collection exists, so there is none that
    // could be hiding items.
    if (!collection) return false;
    GObjectPtr<SecretCollection> owned(collection);
    return secret_collection_get_locked(collection) != FALSE;
}

Error locked() {
    return Error{Error::Keyring{std::string(locked_text)}};
}

// "Nothing found" only means "no key" when the default collection is open.
std::expected<void, Error> refuse_if_default_locked(SecretService* service, const TimeLimit& limit) {
    auto collection_locked = default_collection_locked(service, limit);
    if (!collection_locked) return std::unexpected(collection_locked.error());
    if (*collection_locked) return std::unexpected(locked());
    return {};
}

// The connection to the service and every item of the entry.
struct Search {
    // Kept after the search because set stores a new item through it, and the check of the default
    // collection asks it too.
    GObjectPtr<SecretService> service;
    std::unique_ptr<ItemList> found;
};

std::expected<Search, Error> search(const Keyring::Entry& entry, SecretSearchFlags load, const TimeLimit& limit) {
    auto service = open_service(limit);
    if (!service) return std::unexpected(service.error());
    auto found = find_items(service->get(), entry, load, limit);
    if (!found) return std::unexpected(found.error());
    return Search{std::move(*service), std::move(*found)};
}

}  // namespace

Keyring::Keyring(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

void Keyring::connect_ahead() {
    // No cancellable is passed, so the time limit does not cover this attempt. The callback gets
    // no user data and does not touch the Keyring, which may therefore be gone by the time it
    // runs.
    secret_service_get(
        SECRET_SERVICE_OPEN_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            GError* raw = nullptr;
            GObjectPtr<SecretService> service(secret_service_get_finish(result, &raw));
            GErrorPtr error(raw);  // the first call meets it again and reports it
        },
        nullptr);
}

std::expected<Keyring::Entry, Error> Keyring::entry(std::string_view name) {
    // The attributes travel as D-Bus strings, which must be UTF-8 without NUL.
    if (name.empty() || name.find('\0') != std::string_view::npos || !text::is_valid_utf8(name))
        return std::unexpected(Error{Error::Keyring{"недопустимое имя ключа"}});
    return Entry{std::string(service), std::string(name)};
}

// The first open copy wins. Locked copies matter only when no open one was found, whereas set and
// remove refuse as soon as one copy is locked.
std::expected<std::optional<std::string>, Error> Keyring::get(std::string_view name) {
    auto entry = Keyring::entry(name);
    if (!entry) return std::unexpected(entry.error());
    TimeLimit limit(time_limit_);
    auto lookup = search(*entry, SECRET_SEARCH_LOAD_SECRETS, limit);
    if (!lookup) return std::unexpected(lookup.error());

    for (SecretItem* item : lookup->found->items()) {
        if (secret_item_get_locked(item)) continue;
        // Null means the item carries no loaded secret. That is reported as a failure, because
        // nullopt would tell the caller that no key is stored.
        SecretValuePtr value(secret_item_get_secret(item));
        if (!value) return std::unexpected(Error{Error::Keyring{"служба ключей не выдала сохранённый ключ"}});
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // Built from the length, not up to a terminator, so the text comes back whole even if it
        // contains a NUL byte.
        std::string key(bytes, length);
        if (!text::is_valid_utf8(key)) return std::unexpected(Error{Error::Keyring{"сохранённый ключ — не текст UTF-8"}});
        return key;
    }
    // The order narrows down the meaning of an empty result: first a matching item that is locked,
    // then a locked default collection, and only after both is the key reported as absent.
    if (any_locked(*lookup->found)) return std::unexpected(locked());
    if (auto open = refuse_if_default_locked(lookup->service.get(), limit); !open) return std::unexpected(open.error());
    return std::nullopt;
}

std::expected<void, Error> Keyring::set(std::string_view name, std::string_view value) {
    auto entry = Keyring::entry(name);
    if (!entry) return std::unexpected(entry.error());
    // What get would refuse to read back is not stored.
    if (!text::is_valid_utf8(value)) return std::unexpected(Error{Error::Keyring{"ключ — не текст UTF-8"}});
    TimeLimit limit(time_limit_);
    auto lookup = search(*entry, SECRET_SEARCH_NONE, limit);
    if (!lookup) return std::unexpected(lookup.error());
    // Checked before the first write, so a locked copy makes the call fail while the open copies
    // still hold their old value.
    if (any_locked(*lookup->found)) return std::unexpected(locked());

    // The length is passed explicitly because a string_view need not end in a NUL.
    SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    auto items = lookup->found->items();
    if (!items.empty()) {
        // Every copy gets the new value, so that no older one can be read back later.
        for (SecretItem* item : items) {
            GError* raw = nullptr;
            gboolean ok = secret_item_set_secret_sync(item, secret.get(), limit.cancellable(), &raw);
            GErrorPtr error(raw);
            if (!ok) return std::unexpected(limit.failure(error.get()));
        }
        // Existing items keep their label and attributes; only a missing entry goes on to the
        // creation below.
        return {};
    }

    auto attributes = attributes_of(*entry);
    // The label is for people browsing the key store; searches here go by the two attributes.
    std::string label = fmt::format("Tarvel Hudlo: ключ {}", entry->account);
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(lookup->service.get(), &key_schema, attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                            limit.cancellable(), &raw);
    GErrorPtr error(raw);
    if (ok) return {};
    // Taken before the collection is asked below. The timer may run out during that second call,
    // and the failed store would then be described as a timeout.
    Error failure = limit.failure(error.get());
    // After the limit has passed the cancellable stays cancelled, so another call with it could
    // not succeed. If the question itself fails, the error of the store is returned.
    if (!limit.expired()) {
        auto collection_locked = default_collection_locked(lookup->service.get(), limit);
        if (collection_locked && *collection_locked) return std::unexpected(locked());
    }
    return std::unexpected(failure);
}

std::expected<void, Error> Keyring::remove(std::string_view name) {
    auto entry = Keyring::entry(name);
    if (!entry) return std::unexpected(entry.error());
    TimeLimit limit(time_limit_);
    auto lookup = search(*entry, SECRET_SEARCH_NONE, limit);
    if (!lookup) return std::unexpected(lookup.error());
    // A key that stays behind a lock is not deleted: saying so would be a false success.
    if (any_locked(*lookup->found)) return std::unexpected(locked());

    auto items = lookup->found->items();
    // Deletes each copy, since one left behind would be found by the next get. The first failure
    // ends the loop, and a repeated call searches afresh for what remains.
    for (SecretItem* item : items) {
        GError* raw = nullptr;
        gboolean ok = secret_item_delete_sync(item, limit.cancellable(), &raw);
        GErrorPtr error(raw);
        if (!ok) return std::unexpected(limit.failure(error.get()));
    }
    // With nothing found, success still depends on the default collection being open. After real
    // deletions the question is not asked.
    if (items.empty()) return refuse_if_default_locked(lookup->service.get(), limit);
    return {};
}

std::string mask_key(std::string_view key) {
    // Counts Unicode scalars, not bytes, so a multi-byte character is not cut. A key of 13 shows 8
    // and 4 and hides one; a key of 12 becomes 12 bullets, and an empty key an empty string.
    std::size_t count = text::count_scalars(key);
    if (count > 12) return fmt::format("{}…{}", text::first_scalars(key, 8), text::last_scalars(key, 4));
    std::string out;
    // The bullet takes three bytes in UTF-8, so 12 characters need 36 bytes.
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) out += "•";
    return out;
}

}  // namespace settings
