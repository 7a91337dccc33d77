// Caps the heap one run may use, so that an input which drives an
// allocation far beyond its own size shows up as a failure instead of
// passing unnoticed on a machine with memory to spare.
#ifndef LEVELKIT_FUZZ_ALLOC_LIMIT_H
#define LEVELKIT_FUZZ_ALLOC_LIMIT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "fuzz/limits.h"

#if defined(__SANITIZE_ADDRESS__)
#define LK_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LK_HAVE_ASAN 1
#endif
#endif

#ifdef LK_HAVE_ASAN
extern "C" {
// From the sanitizer runtime; declared here because GCC ships no header
// for them.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
}
#endif

namespace lkfuzz {

inline long long FileSize(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

#ifdef LK_HAVE_ASAN
namespace detail {
inline size_t limit = 0;
inline size_t live = 0;

inline void fail(size_t size)
{
    char msg[160];
    int n = snprintf(msg, sizeof msg,
                     "==alloc-limit== heap of %zu bytes (after a request of %zu) passes the "
                     "limit of %zu bytes for this input\n",
                     live, size, limit);
    if (write(2, msg, static_cast<size_t>(n)) < 0) {
    }
    abort();
}

inline void on_malloc(const volatile void *, size_t size)
{
    live += size;
    if (live > limit)
        fail(size);
}

inline void on_free(const volatile void *p)
{
    size_t size = __sanitizer_get_allocated_size(p);
    live = size > live ? 0 : live - size;
}
}  // namespace detail
#endif

// Live heap from here on may not pass `bytes`. Under AddressSanitizer a
// heap past the limit aborts with a report; elsewhere the address space is
// capped, so that the allocation fails (and Malloc reports running out of
// memory, which a caller can look for).
inline void LimitHeap(size_t bytes)
{
#ifdef LK_HAVE_ASAN
    detail::limit = bytes;
    detail::live = 0;
    __sanitizer_install_malloc_and_free_hooks(detail::on_malloc, detail::on_free);
#elif defined(_WIN32)
    // Windows has no address-space limit for a process: no cap there.
    static_cast<void>(bytes);
#else
    long pages = 0, page = sysconf(_SC_PAGESIZE);
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) + bytes + (size_t{64} << 20);
    struct rlimit rl = {cap, cap};
    setrlimit(RLIMIT_AS, &rl);
#endif
}

// The limit for one input file: `per_byte` bytes of heap for each byte of
// the file, plus the slack.
inline void LimitHeapFor(const char *path, size_t per_byte)
{
    LimitHeap(static_cast<size_t>(FileSize(path)) * per_byte + kHeapSlack);
}

}  // namespace lkfuzz

#endif
