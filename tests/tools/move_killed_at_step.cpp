// Moves the library at OLD to NEW (Store::move_all_to) and kills itself with SIGKILL just
// before its Nth step, so that a test can look at what a crash at that point leaves behind. A
// step is a write to a file, a rename, or a deletion of a file or folder. Prints "moved K"
// when the move ends before the Nth step.
//
// The steps are counted by defining the C library's calls in this program: the store and the
// standard library reach them through the dynamic linker, which finds these first and passes
// each call on to the real one.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>

#include "core/meetings.hpp"

namespace {

long kill_at = 0;
long steps = 0;

void count_step() {
    if (kill_at > 0 && ++steps == kill_at) ::raise(SIGKILL);
}

template <class Fn>
Fn real(const char* name) {
    static_assert(sizeof(Fn) == sizeof(void*));
    void* sym = ::dlsym(RTLD_NEXT, name);
    if (!sym) std::abort();
    Fn fn;
    __builtin_memcpy(&fn, &sym, sizeof fn);
    return fn;
}

}  // namespace

extern "C" {
ssize_t write(int fd, const void* data, size_t size) {
    count_step();
    return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}
int rename(const char* from, const char* to) {
    count_step();
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    count_step();
    return real<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}
int unlink(const char* path) {
    count_step();
    return real<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) {
    count_step();
    return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int rmdir(const char* path) {
    count_step();
    return real<int (*)(const char*)>("rmdir")(path);
}
int remove(const char* path) {
    count_step();
    return real<int (*)(const char*)>("remove")(path);
}
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: move_killed_at_step OLD NEW N\n");
        return 2;
    }
    kill_at = std::atol(argv[3]);
    meetings::Store store{argv[1]};
    auto moved = store.move_all_to(argv[2]);
    kill_at = 0;  // the report is no step of the move
    if (!moved) {
        std::fprintf(stderr, "%s\n", moved.error().text().c_str());
        return 1;
    }
    std::printf("moved %zu\n", *moved);
    return 0;
}
