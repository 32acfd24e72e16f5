// settings::Keyring against a real gnome-keyring on a private session bus.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using settings::Error;
using settings::Keyring;
using testing_support::KeyringSession;
using testing_support::run_process;

// The test-only tools are built beside the test executables.
std::string probe_path() {
    // The link /proc/self/exe names the running test program, so the probe is found beside it
    // whatever the working folder is.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "keyring_probe").string();
}

// The probe's one line for one operation, in the given environment.
std::string probe(const std::vector<std::string>& environment, std::vector<std::string> args) {
    // The program path goes first, as in any argument list. The arguments are taken by value, so
    // the list of the caller is not changed.
    args.insert(args.begin(), probe_path());
    auto result = run_process(args, environment);
    EXPECT_FALSE(result.killed_for_hanging) << "the key store call hung";
    // The probe ends with 0 even if the key store refuses the operation. The refusal is in the
    // printed line, which is what the callers compare.
    EXPECT_EQ(result.exit_code, 0);
    std::string line = result.output;
    // One line feed is removed so that callers can compare with plain words such as "ok" or
    // "found".
    if (line.ends_with('\n')) line.pop_back();
    return line;
}

// A tab separates the word "error" from the message. The same line is expected from get, set and
// delete alike.
const std::string locked_line = "error\tхранилище ключей ОС: связка ключей заблокирована — разблокируйте её и повторите";

// All tests of this class share one keyring, so a stored item stays visible to the later ones.
// Tests that store keys therefore use names of their own and remove them at the end.
class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new KeyringSession();
        // This has to happen before the first key store call, because the connection of this
        // process stays with the bus it was first opened on.
        session_->use_in_this_process();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }

    // A key name of this test's own, so that tests sharing one keyring do not meet.
    static std::string own_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    static KeyringSession* session_;
    // gtest creates a new object of this class for every test, so each test starts with its own
    // Keyring while the session behind it stays the same.
    Keyring keyring_;
};

KeyringSession* KeyringTest::session_ = nullptr;

TEST_F(KeyringTest, MissingKeyIsNoneAndDeletingItSucceeds) {
    // The second round repeats everything after a removal, so deleting a key that is not there has
    // to succeed each time and must leave nothing behind.
    for (int round = 0; round < 2; ++round) {
        auto got = keyring_.get(settings::openrouter_key_name);
        ASSERT_TRUE(got) << got.error().text();
        // Two levels have to be told apart: the outer result says whether the key store answered,
        // the inner optional whether there is a key. A missing key is a successful answer with an
        // empty optional.
        EXPECT_FALSE(got->has_value());
        auto removed = keyring_.remove(settings::openrouter_key_name);
        ASSERT_TRUE(removed) << removed.error().text();
    }
}

TEST_F(KeyringTest, SetReplacesTheValueAndGetReturnsItByteForByte) {
    // The values cover an ordinary key, characters of several bytes, blanks at both ends that must
    // not be trimmed, and a length of 4096 bytes.
    const std::string values[] = {
        "sk-or-v1-0123456789abcdef",
        "ключ-🔑-секрет",
        "  spaces kept  ",
        std::string(4096, 'k'),
    };
    std::string name = own_name();
    for (const auto& value : values) {
        // Twenty bytes keep the long value out of failure messages. In the second value the cut
        // falls between two letters: 8 + 1 + 4 + 1 bytes up to the second dash, then three letters
        // of 2 bytes.
        SCOPED_TRACE(value.substr(0, 20));
        // Another value is stored first in each round, so the set that follows always has
        // something to replace.
        ASSERT_TRUE(keyring_.set(name, "sk-first-value"));
        auto set = keyring_.set(name, value);
        ASSERT_TRUE(set) << set.error().text();
        auto got = keyring_.get(name);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, value);
    }
    // One item only: once it is deleted no older value shows through.
    ASSERT_TRUE(keyring_.remove(name));
    // If set had added a second item instead of replacing the first, removing one would let the
    // other appear here.
    auto gone = keyring_.get(name);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
}

TEST_F(KeyringTest, ItemIsFoundByServiceAndAccountAttributes) {
    std::string name = own_name();
    ASSERT_TRUE(keyring_.set(name, "sk-Ünïcode"));
    // A separate program looks the item up by its two attributes alone. This fixes how items are
    // labelled: with other attribute names, keys that are already stored would no longer be found.
    auto result = run_process({"/usr/bin/secret-tool", "lookup", "service", std::string(Keyring::service), "account", name},
                              session_->environment());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "sk-Ünïcode");

    // An item made by another program with the same attributes is the same entry.
    result = run_process({"/usr/bin/sh", "-c",
                          "printf '%s' 'sk-from-tool' | secret-tool store --label=x service " +
                              std::string(Keyring::service) + " account " + name},
                         session_->environment());
    EXPECT_EQ(result.exit_code, 0);
    auto got = keyring_.get(name);
    ASSERT_TRUE(got) << got.error().text();
    // A missing key becomes an empty string here, so it fails the comparison instead of reading an
    // empty optional.
    EXPECT_EQ(got->value_or(""), "sk-from-tool");

    // Data that is not text is a failure, not a key and not "no key".
    result = run_process({"/usr/bin/sh", "-c",
                          "printf 'sk-\\377\\376' | secret-tool store --label=x service " +
                              std::string(Keyring::service) + " account " + name},
                         session_->environment());
    EXPECT_EQ(result.exit_code, 0);
    // The octal escapes above are the bytes 0xFF and 0xFE, which never occur in UTF-8. The read
    // has to fail with its own message and not hand over a damaged key.
    auto not_text = keyring_.get(name);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().text(), "хранилище ключей ОС: сохранённый ключ — не текст UTF-8");
    // Removing does not depend on the value being readable, so an entry like this one can still be
    // deleted.
    ASSERT_TRUE(keyring_.remove(name));
}

TEST_F(KeyringTest, WorksFromManyThreadsAtOnce) {
    // Each thread has its own string, and the vector is not resized while they run, so the threads
    // can write their results without a lock.
    std::vector<std::string> failures(8);
    {
        // The destructor of jthread joins. Leaving this block therefore waits for all eight
        // threads, and only then are the results read.
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < failures.size(); ++t) {
            // The index is captured by value because the loop goes on changing its variable while
            // the threads run.
            workers.emplace_back([&, t] {
                Keyring keyring;
                std::string name = own_name() + std::to_string(t);
                for (int i = 0; i < 5; ++i) {
                    // Thread 3 writes "sk-3-0" to "sk-3-4", each under a name ending in 3. A value
                    // from another thread or an earlier round is therefore recognised when it is
                    // read back.
                    std::string value = "sk-" + std::to_string(t) + "-" + std::to_string(i);
                    auto set = keyring.set(name, value);
                    auto got = keyring.get(name);
                    if (!set) failures[t] = set.error().text();
                    else if (!got) failures[t] = got.error().text();
                    else if (got->value_or("") != value) failures[t] = "read back another value";
                }
                if (auto removed = keyring.remove(name); !removed) failures[t] = removed.error().text();
            });
        }
    }
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(KeyringTest, KeyStoreThatDoesNotAnswerGivesAnErrorNotAHang) {
    std::string name = own_name();
    ASSERT_TRUE(keyring_.set(name, "sk-before"));
    // The limit of 500 ms appears in the expected message as 0.5 seconds. The fixture's own
    // keyring is left as it is for the checks before and after the pause.
    Keyring impatient(std::chrono::milliseconds(500));
    // Nothing between pause and resume may leave the test early: an ASSERT there would return with
    // the shared keyring still paused, and the tests after it would fail too. The three results
    // are therefore collected first and checked afterwards.
    session_->pause_keyring();
    auto got = impatient.get(name);
    auto set = impatient.set(name, "sk-during");
    auto removed = impatient.remove(name);
    session_->resume_keyring();

    // A call that succeeded gives a null pointer here, which the first assertion in the loop
    // reports as a failure.
    for (const auto* error : {got ? nullptr : &got.error(), set ? nullptr : &set.error(),
                              removed ? nullptr : &removed.error()}) {
        ASSERT_NE(error, nullptr);
        ASSERT_TRUE(std::holds_alternative<Error::Keyring>(error->value));
        EXPECT_EQ(error->text(), "хранилище ключей ОС: служба ключей не ответила за 0.5 с");
    }
    // Once it answers again, the store works as before.
    auto after = keyring_.get(name);
    ASSERT_TRUE(after) << after.error().text();
    ASSERT_TRUE(after->has_value());
    // Running out of time does not mean that nothing happened: the service may still carry out the
    // waiting set once it resumes. Both the old and the new value are therefore accepted.
    EXPECT_TRUE(**after == "sk-before" || **after == "sk-during");
    ASSERT_TRUE(keyring_.remove(name));
}

TEST_F(KeyringTest, ValueThatIsNotUtf8IsRefused) {
    auto set = keyring_.set(own_name(), "sk-\xFF\xFE");
    ASSERT_FALSE(set);
    EXPECT_TRUE(std::holds_alternative<Error::Keyring>(set.error().value));
    // The refused value must not have been stored in any form, so the name still has no key.
    auto got = keyring_.get(own_name());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

// The locked cases run in probe processes against a keyring of their own: a lock cannot be
// undone without a prompt, and this process's connection stays with the shared session.
TEST(KeyringLocked, IsAnErrorAndNeverReadsAsNoKey) {
    {
        KeyringSession with_key;
        auto env = with_key.environment();
        // Storing and finding the key before the lock proves that this keyring works, so the
        // errors afterwards come from the lock alone.
        ASSERT_EQ(probe(env, {"set", "openrouter", "sk-locked-away"}), "ok");
        ASSERT_EQ(probe(env, {"get", "openrouter"}), "found");
        with_key.lock_default_collection();
        EXPECT_EQ(probe(env, {"get", "openrouter"}), locked_line);
        EXPECT_EQ(probe(env, {"set", "openrouter", "sk-new"}), locked_line);
        EXPECT_EQ(probe(env, {"delete", "openrouter"}), locked_line);
    }
    {
        KeyringSession empty;
        auto env = empty.environment();
        empty.lock_default_collection();
        // There is no key in this keyring, yet the answer is still the error: while it is locked,
        // nobody can tell whether a key exists.
        EXPECT_EQ(probe(env, {"get", "openrouter"}), locked_line);
        EXPECT_EQ(probe(env, {"delete", "openrouter"}), locked_line);
        EXPECT_EQ(probe(env, {"set", "openrouter", "sk-new"}), locked_line);
    }
}

// Opening the connection ahead changes no answer: neither while it is still opening nor once
// it has, neither with a key store nor without one.
TEST(KeyringConnectedAhead, AnswersAsWithout) {
    KeyringSession with_key;
    auto env = with_key.environment();
    ASSERT_EQ(probe(env, {"set", "openrouter", "sk-ahead"}), "ok");
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir / "run");
    // The environment names no session bus, and the runtime folder is empty and so has no bus
    // socket, which leaves nothing to connect to.
    std::vector<std::string> no_bus = {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                       "XDG_RUNTIME_DIR=" + (dir / "run").string()};
    for (std::string ahead : {"--ahead", "--ahead-settled"}) {
        SCOPED_TRACE(ahead);
        // The key stored before the loop is only read, and "other" is both set and deleted within
        // one round, so the second round starts from the same contents as the first.
        EXPECT_EQ(probe(env, {ahead, "get", "openrouter"}), "found");
        EXPECT_EQ(probe(env, {ahead, "set", "other", "sk-2"}), "ok");
        EXPECT_EQ(probe(env, {ahead, "delete", "other"}), "ok");
        std::string line = probe(no_bus, {ahead, "get", "openrouter"});
        // Only the beginning is fixed. The text after the last colon gives the cause in detail and
        // may differ between systems.
        EXPECT_TRUE(line.starts_with("error\tхранилище ключей ОС: нет связи со службой ключей (Secret Service): ")) << line;
    }
}

TEST(KeyringWithoutSessionBus, IsAnErrorNotAHang) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir / "run");
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
        "HOME=" + dir.path().string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
    };
    // All three operations need the connection, so each has to report its absence by itself;
    // delete must not pass it off as "nothing to delete".
    for (std::vector<std::string> args : {std::vector<std::string>{"get", "openrouter"},
                                          std::vector<std::string>{"set", "openrouter", "sk-x"},
                                          std::vector<std::string>{"delete", "openrouter"}}) {
        SCOPED_TRACE(args[0]);
        std::string line = probe(env, args);
        EXPECT_TRUE(line.starts_with("error\tхранилище ключей ОС: нет связи со службой ключей (Secret Service): "))
            << line;
    }
}

}  // namespace
