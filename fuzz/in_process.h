// Running the library's readers in-process, many inputs a second, under
// libFuzzer. The readers end the process through the library's fatal path
// on a bad file; here catch_fatal (util/fatal.h) turns that into a return
// to the harness, so that such an input returns like any other. Whatever the
// failed run left behind (open streams, heap blocks) is released before
// the next input, and every input starts from the default settings. An
// exit that bypasses the fatal path ends the fuzzer: libFuzzer reports it.
//
// Per input the harness also checks:
// - the live heap never passes the input's size times the target's factor
//   plus a small constant (a tiny file that drives a big allocation is a
//   finding);
// - a run that returns normally leaves no heap block and no stream behind.
#ifndef LEVELKIT_FUZZ_IN_PROCESS_H
#define LEVELKIT_FUZZ_IN_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz/limits.h"
#include "fuzz/targets.h"
#include "globals/globals.h"
#include "util/fatal.h"

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *f);
}

namespace lkfuzz {
namespace run {

// Blocks allocated during a run: open addressing on the address, with the
// slots used listed so that clearing costs no more than the run did.
constexpr size_t kSlots = size_t{1} << 13;
struct Block {
    uintptr_t addr;  // 0 free, 1 removed
    size_t size;
};
inline Block blocks[kSlots];
inline size_t block_count = 0;
inline size_t used[kSlots];
inline size_t used_count = 0;
inline size_t live = 0, limit = 0;

inline thread_local bool tracking = false;  // this thread, inside a run
inline void (*target_now)(const char *) = nullptr;

constexpr int kMaxStreams = 64;
inline FILE *streams[kMaxStreams];
inline int stream_count = 0;

inline size_t slot_of(uintptr_t a) { return (a >> 4) * 0x9E3779B97F4A7C15u >> 48 & (kSlots - 1); }

[[noreturn]] inline void fail(const char *what)
{
    tracking = false;
    fprintf(stderr, "==in-process== %s\n", what);
    abort();
}

// Puts a block in a free slot; the caller has made sure there is one.
inline void insert(uintptr_t a, size_t size)
{
    size_t i = slot_of(a);
    while (blocks[i].addr > 1)
        i = (i + 1) & (kSlots - 1);
    if (blocks[i].addr == 0)
        used[used_count++] = i;
    blocks[i] = {a, size};
}

// Sweeps out the removed slots once they crowd the table.
inline void compact()
{
    static Block keep[kSlots];
    size_t n = 0;
    for (size_t u = 0; u < used_count; u++) {
        Block &b = blocks[used[u]];
        if (b.addr > 1)
            keep[n++] = b;
        b = {0, 0};
    }
    used_count = 0;
    for (size_t k = 0; k < n; k++)
        insert(keep[k].addr, keep[k].size);
}

inline void on_malloc(const volatile void *p, size_t size)
{
    if (!tracking)
        return;
    if (block_count + 1 > kSlots / 2)
        fail("too many heap blocks live at once");
    if (used_count + 1 > kSlots * 3 / 4)
        compact();
    insert(reinterpret_cast<uintptr_t>(p), size);
    block_count++;
    live += size;
    if (live > limit) {
        char msg[160];
        snprintf(msg, sizeof msg, "heap of %zu bytes passes the limit of %zu for this input", live,
                 limit);
        fail(msg);
    }
}

inline void on_free(const volatile void *p)
{
    if (!tracking)
        return;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (size_t i = slot_of(a); blocks[i].addr != 0; i = (i + 1) & (kSlots - 1)) {
        if (blocks[i].addr == a) {
            live -= blocks[i].size;
            blocks[i].addr = 1;
            block_count--;
            return;
        }
    }
}

struct Settings {
    const char *current_file;
    int white, input_histo_stretch, do_invert, histo_stretch, histo_protect, thresh_hold;
    int sub_x, sub_y, cur_sub_x, cur_sub_y, no_save, allow_overwrite;
};
inline Settings defaults;

inline Settings current_settings()
{
    return {CurrentFile, White,  InputHistoStretch, doInvertImage, HistoStretch, HistoProtect,
            ThreshHold,  Sub_x,  Sub_y,             cur_Sub_x,     cur_Sub_y,    NoSave,
            AllowOverwrite};
}

inline void restore(const Settings &s)
{
    CurrentFile = s.current_file;
    White = s.white;
    InputHistoStretch = s.input_histo_stretch;
    doInvertImage = s.do_invert;
    HistoStretch = s.histo_stretch;
    HistoProtect = s.histo_protect;
    ThreshHold = s.thresh_hold;
    Sub_x = s.sub_x;
    Sub_y = s.sub_y;
    cur_Sub_x = s.cur_sub_x;
    cur_Sub_y = s.cur_sub_y;
    NoSave = s.no_save;
    AllowOverwrite = s.allow_overwrite;
}

inline std::string input_path;

// Once per process: a scratch file for the inputs, the default settings,
// and the blocks that live for the whole process (stdout's buffer, the FITS
// writer's header cache) made before any run is watched.
inline void setup(const char *extension)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    input_path = std::string(dir) + "/levelkit-fuzz-" + std::to_string(getpid()) + "." + extension;
    defaults = current_settings();
    fputc('\n', stdout);
    fflush(stdout);
    unsigned char px[4] = {0};
    Image *img = CreateFitsImage("/dev/null", 2, 1, 16, nullptr, 32768, 1.0);
    img->data = static_cast<unsigned char *>(malloc(sizeof px));
    memcpy(img->data, px, sizeof px);
    WriteImage(img);
    DestroyImage(img);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    // Outside a run, or on another thread, the fatal path ends the process
    // as it would anywhere.
    atexit([] { unlink(input_path.c_str()); });
}

// Runs target on the input as a file of the target's extension; heap use is
// held to per_byte bytes for each input byte plus the slack.
inline void one_input(const uint8_t *data, size_t size, size_t per_byte, void (*target)(const char *))
{
    int fd = open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0)
        fail("cannot write the input file");

    restore(defaults);
    target_now = target;
    limit = size * per_byte + kHeapSlack;
    live = 0;
    stream_count = 0;
    // A fault unwinds to here as an exception, so that the objects the
    // library had on its stack (strings, an open output) are destroyed as
    // they would be by a return; what it took with malloc stays behind and
    // is released below. The message is dropped while still watched.
    static std::string message;
    tracking = true;
    bool exited = !catch_fatal([] { target_now(input_path.c_str()); }, &message);
    std::string().swap(message);
    tracking = false;

    if (!exited && stream_count)
        fail("a run that returned left a stream open");
    if (!exited && block_count) {
        char msg[160];
        snprintf(msg, sizeof msg, "a run that returned left %zu heap blocks (%zu bytes) behind",
                 block_count, live);
        fail(msg);
    }
    // What a run that ended the process would have left to the system. The
    // streams go first, still watched, so that the blocks they free are
    // crossed off.
    tracking = true;
    for (int i = 0; i < stream_count; i++)
        __real_fclose(streams[i]);
    tracking = false;
    stream_count = 0;
    static uintptr_t leftover[kSlots / 2];
    size_t n = 0;
    for (size_t u = 0; u < used_count; u++) {
        Block &b = blocks[used[u]];
        if (b.addr > 1)
            leftover[n++] = b.addr;
        b = {0, 0};
    }
    used_count = 0;
    block_count = 0;
    live = 0;
    for (size_t i = 0; i < n; i++)
        free(reinterpret_cast<void *>(leftover[i]));
}

}  // namespace run
}  // namespace lkfuzz

extern "C" {

FILE *__wrap_fopen(const char *path, const char *mode)
{
    FILE *f = __real_fopen(path, mode);
    if (f && lkfuzz::run::tracking) {
        if (lkfuzz::run::stream_count == lkfuzz::run::kMaxStreams)
            lkfuzz::run::fail("too many streams open at once");
        lkfuzz::run::streams[lkfuzz::run::stream_count++] = f;
    }
    return f;
}

int __wrap_fclose(FILE *f)
{
    using namespace lkfuzz::run;
    for (int i = 0; i < stream_count; i++) {
        if (streams[i] == f) {
            streams[i] = streams[--stream_count];
            break;
        }
    }
    return __real_fclose(f);
}
}

// One libFuzzer entry point per harness file.
#define LKFUZZ_TARGET(extension, per_byte, target)                                   \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                             \
    {                                                                                \
        lkfuzz::run::setup(extension);                                               \
        return 0;                                                                    \
    }                                                                                \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)          \
    {                                                                                \
        lkfuzz::run::one_input(data, size, per_byte, target);                        \
        return 0;                                                                    \
    }

#endif
