// Moves the library at OLD to NEW (Store::move_all_to) and kills itself with SIGKILL just
// before its Nth deletion of a file or folder, so that a test can look at what a crash at
// that point leaves behind. Prints "moved K" when the move ends before the Nth deletion.
//
// The deletions are counted by defining the C library's deletion calls in this program: the
// store and the standard library reach them through the dynamic linker, which finds these
// first and passes each call on to the real one.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <signal.h>

#include "core/meetings.hpp"

namespace {

long kill_at = 0;
long deletions = 0;

void count_deletion() {
    if (++deletions == kill_at) ::raise(SIGKILL);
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
int unlink(const char* path) {
    count_deletion();
    return real<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) {
    count_deletion();
    return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int rmdir(const char* path) {
    count_deletion();
    return real<int (*)(const char*)>("rmdir")(path);
}
int remove(const char* path) {
    count_deletion();
    return real<int (*)(const char*)>("remove")(path);
}
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: move_killed_at_deletion OLD NEW N\n");
        return 2;
    }
    kill_at = std::atol(argv[3]);
    meetings::Store store{argv[1]};
    auto moved = store.move_all_to(argv[2]);
    if (!moved) {
        std::fprintf(stderr, "%s\n", moved.error().text().c_str());
        return 1;
    }
    std::printf("moved %zu\n", *moved);
    return 0;
}
