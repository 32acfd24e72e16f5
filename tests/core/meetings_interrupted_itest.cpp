// What a crash leaves in the library, and what the store makes of it: a recording process
// killed with SIGKILL, repaired by the next start's recovery; a move to another device killed
// at each of its steps, settled by the next start and then repeated.
#include "core/meetings.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "support/fake_capture.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using meetings::Meeting;
using meetings::Store;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The test-only programs are built beside the test executables.
fs::path tool(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// A test-only program run with its standard output read line by line.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        lines_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (lines_) std::fclose(lines_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0 && lines_; }
    // The next line without its newline; empty once the output ends.
    std::optional<std::string> line() {
        char buf[256];
        if (!std::fgets(buf, sizeof buf, lines_)) return std::nullopt;
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return status;
    }
    void kill() { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    FILE* lines_ = nullptr;
    std::optional<int> status_;
};

// --- a killed recording ---------------------------------------------------------------------

struct KilledRecording {
    TempDir root;
    std::string id;
    std::uint64_t seen_ms = 0;  // the last position the recording reported before the kill
};

// Reads the child's reports until it has recorded `ms`, then kills it.
void record_until(Child& child, KilledRecording& out, std::uint64_t ms) {
    while (out.seen_ms < ms) {
        auto line = child.line();
        if (!line) break;
        unsigned long long n = 0;
        char id[64];
        if (std::sscanf(line->c_str(), "id %63s", id) == 1) out.id = id;
        else if (std::sscanf(line->c_str(), "ms %llu", &n) == 1) out.seen_ms = n;
    }
    child.kill();
    EXPECT_TRUE(WIFSIGNALED(child.wait()));
}

std::uint64_t samples_on_disk(const fs::path& wav) { return (fs::file_size(wav) - pcm::kHeaderBytes) / 2; }

// Killed after 3 s, the recorder had not yet rewritten its headers (every 5 s): the reader got
// nothing. Killed after 12 s, it got up to 5 s less than the file held. After the repair both
// read back everything on disk, and meeting.json gives each track that length.
TEST(InterruptedRecording, TheNextStartKeepsEverythingOnDisk) {
    ASSERT_TRUE(fs::exists(tool("record_meeting_until_killed")));
    KilledRecording short_one, long_one;
    Child first({tool("record_meeting_until_killed").string(), short_one.root.path().string()});
    Child second({tool("record_meeting_until_killed").string(), long_one.root.path().string()});
    ASSERT_TRUE(first.started() && second.started());
    record_until(first, short_one, 3000);
    record_until(second, long_one, 12000);

    for (KilledRecording* killed : {&short_one, &long_one}) {
        SCOPED_TRACE(killed->seen_ms);
        ASSERT_FALSE(killed->id.empty());
        ASSERT_GE(killed->seen_ms, killed == &short_one ? 3000u : 12000u) << "the recording stopped reporting";
        Store store(killed->root.path());
        const fs::path audio = killed->root / killed->id / "audio";
        std::vector<std::uint64_t> header_before;
        for (const char* file : {"me.wav", "others.wav"}) {
            auto wav = pcm::WavFile::open(audio / file);
            ASSERT_TRUE(wav) << wav.error().message;
            header_before.push_back(wav->samples());
        }
        if (killed == &short_one) {
            EXPECT_EQ(header_before, (std::vector<std::uint64_t>{0, 0}));
        }

        auto repaired = store.recover_interrupted();
        ASSERT_TRUE(repaired) << repaired.error().text();
        EXPECT_EQ(*repaired, std::vector<std::string>{killed->id});
        auto detail = store.get(killed->id);
        ASSERT_TRUE(detail) << detail.error().text();
        EXPECT_FALSE(detail->meeting.recording);
        ASSERT_EQ(detail->meeting.audio.size(), 2u);
        for (std::size_t t = 0; t < 2; ++t) {
            const meetings::AudioTrack& track = detail->meeting.audio[t];
            const fs::path path = audio / track.file;
            const std::uint64_t on_disk = samples_on_disk(path);
            // The microphone track reported the position; the other one may be a loop turn behind.
            if (track.file == "me.wav") {
                EXPECT_GE(on_disk, killed->seen_ms * 16);
            }
            auto wav = pcm::WavFile::open(path);
            ASSERT_TRUE(wav) << wav.error().message;
            // Within 50 ms of what the file holds; in fact all of it.
            EXPECT_LE(on_disk - wav->samples(), 50u * 16) << track.file;
            EXPECT_EQ(wav->samples(), on_disk) << track.file;
            EXPECT_EQ(track.duration_ms, wav->samples() / 16) << track.file;
            EXPECT_GT(wav->samples(), header_before[t]) << track.file;
            auto samples = wav->read(0, wav->samples());
            ASSERT_TRUE(samples);
            for (std::size_t i = 0; i < samples->size(); ++i)
                ASSERT_EQ((*samples)[i], testing_support::signal_sample(i)) << track.file << " sample " << i;
        }
        EXPECT_EQ(detail->meeting.duration_ms(), std::max(detail->meeting.audio[0].duration_ms,
                                                          detail->meeting.audio[1].duration_ms));
    }
}

// --- a move killed at any step ----------------------------------------------------------------

dev_t device_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_dev;
}

// Long enough for its copy to take several writes, so that a kill can cut it short.
std::string long_track(const std::string& id) {
    std::string out(600'000, 'x');
    out.replace(0, id.size(), id);
    return out;
}

// Two meetings with a note, two tracks (one long) and a waveform cache each.
std::vector<std::string> make_library(const fs::path& root) {
    Store store(root);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto m = store.create("встреча", datetime::local(1'741'933'805 + i, 0));
        EXPECT_TRUE(m);
        if (!m) continue;
        const fs::path audio = root / m->id / "audio";
        write_file(audio / "me.wav", "me of " + m->id);
        write_file(audio / "others.wav", long_track(m->id));
        write_file(root / m->id / "peaks.json", "peaks of " + m->id);
        EXPECT_TRUE(store.set_recording(m->id, false,
                                        {{"me.wav", transcript::Speaker::me(), 1000},
                                         {"others.wav", transcript::Speaker::others(), 1000}}));
        EXPECT_TRUE(store.save_note(m->id, "note of " + m->id));
        ids.push_back(m->id);
    }
    return ids;
}

// Where the library lists the meeting, everything it names is there.
void expect_whole(const fs::path& root, const Meeting& m) {
    const fs::path folder = root / m.id;
    EXPECT_EQ(read_file(folder / "note.md"), "note of " + m.id) << folder;
    ASSERT_EQ(m.audio.size(), 2u) << folder;
    EXPECT_EQ(read_file(folder / "audio" / "me.wav"), "me of " + m.id) << folder;
    EXPECT_TRUE(read_file(folder / "audio" / "others.wav") == long_track(m.id)) << folder;
    EXPECT_EQ(read_file(folder / "peaks.json"), "peaks of " + m.id) << folder;
}

std::vector<std::string> listed_whole(const fs::path& root) {
    auto listed = Store(root).list();
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    for (const Meeting& m : listed.value_or(std::vector<Meeting>{})) {
        expect_whole(root, m);
        ids.push_back(m.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The move onto another device is killed before each of its writes, renames and deletions in
// turn. After the next start (its recovery) every meeting is listed whole in exactly one of
// the two libraries, and the same move then completes.
TEST(InterruptedMove, EveryMeetingIsListedWholeInExactlyOneLibraryAndTheMoveCanBeRepeated) {
    // Another file system than the temporary folder's: /dev/shm, or else a private tmpfs.
    fs::path shm = "/dev/shm";
    std::optional<testing_support::SmallTmpfs> mounted;
    if (!fs::is_directory(shm) || device_of(shm) == device_of(fs::temp_directory_path())) {
        mounted.emplace(64 << 20);
        if (!mounted->unavailable().empty()) GTEST_SKIP() << "no second file system: " << mounted->unavailable();
        shm = mounted->path();
    }
    ASSERT_TRUE(fs::exists(tool("move_killed_at_step")));
    // The order in which a folder's entries are listed, and so copied and deleted, differs
    // between the two file systems: both ways round.
    for (bool from_shm : {false, true}) {
        bool finished = false;
        for (int kill_at = 1; !finished && kill_at < 400; ++kill_at) {
            SCOPED_TRACE("from " + std::string(from_shm ? shm.string() : "the work folder") + ", killed at step " +
                         std::to_string(kill_at));
            TempDir from(from_shm ? shm : fs::temp_directory_path());
            TempDir to(from_shm ? fs::temp_directory_path() : shm);
            std::vector<std::string> ids = make_library(from / "lib");
            std::sort(ids.begin(), ids.end());
            Child child({tool("move_killed_at_step").string(), (from / "lib").string(), (to / "lib").string(),
                         std::to_string(kill_at)});
            ASSERT_TRUE(child.started());
            const auto last = child.line();
            const int status = child.wait();
            finished = WIFEXITED(status);
            if (finished) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_EQ(last, "moved 2");
            } else {
                ASSERT_TRUE(WIFSIGNALED(status));
            }

            // The next start opens the old library, whose setting was not yet changed.
            ASSERT_TRUE(Store(from / "lib").recover_interrupted());
            std::vector<std::string> in_old = listed_whole(from / "lib");
            std::vector<std::string> in_new = listed_whole(to / "lib");
            std::vector<std::string> all = in_old;
            all.insert(all.end(), in_new.begin(), in_new.end());
            std::sort(all.begin(), all.end());
            ASSERT_EQ(all, ids) << "each meeting in exactly one library";

            auto again = Store(from / "lib").move_all_to(to / "lib");
            ASSERT_TRUE(again) << again.error().text();
            EXPECT_EQ(*again, in_old.size());
            EXPECT_EQ(listed_whole(to / "lib"), ids);
            std::vector<std::string> left_new;
            for (const auto& e : fs::directory_iterator(to / "lib")) left_new.push_back(e.path().filename().string());
            std::sort(left_new.begin(), left_new.end());
            EXPECT_EQ(left_new, ids) << "no copy cut short is left in the new library";
            EXPECT_TRUE(fs::is_empty(from / "lib")) << "nothing of the meetings is left in the old library";
        }
        EXPECT_TRUE(finished) << "the move never ended";
    }
}

}  // namespace
