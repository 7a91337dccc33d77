// Linked into every Windows test program with -Wl,--wrap=exit,--wrap=_exit:
// inside lk::InChild an exit returns to it with the status, as the end of a
// forked child would on POSIX; elsewhere it ends the program as usual.
#include <cstdio>

namespace lk {
namespace win {
void **child_jump = nullptr;
int child_status = 0;
}  // namespace win
}  // namespace lk

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real__exit(int status);

[[noreturn]] void __wrap_exit(int status)
{
    if (void **jump = lk::win::child_jump) {
        // What exit() would write out; InChild's caller goes on.
        fflush(nullptr);
        lk::win::child_status = status;
        __builtin_longjmp(jump, 1);
    }
    __real_exit(status);
}

[[noreturn]] void __wrap__exit(int status)
{
    if (void **jump = lk::win::child_jump) {
        lk::win::child_status = status;
        __builtin_longjmp(jump, 1);
    }
    __real__exit(status);
}
}
