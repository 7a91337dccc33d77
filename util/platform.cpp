// The POSIX implementation; platform_windows.cpp is the Windows one.
#include "util/platform.h"

#ifndef _WIN32

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
#ifdef __GLIBC__
#include <climits>
#include <malloc.h>
#include <stdio_ext.h>
#endif

namespace platform {

bool status(const char *path, FileStatus *out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    out->is_directory = S_ISDIR(st.st_mode);
    out->is_regular = S_ISREG(st.st_mode);
    out->size = static_cast<long long>(st.st_size);
    return true;
}

bool make_directory(const char *path)
{
    return mkdir(path, 0777) == 0;
}

bool can_read(const char *path)
{
    return access(path, R_OK) == 0;
}

const char *last_error_text()
{
    return strerror(errno);
}

long long bytes_left(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    long pos = ftell(f);
    if (pos < 0)
        return -1;
    long long left = static_cast<long long>(st.st_size) - pos;
    return left < 0 ? 0 : left;
}

bool stream_version(FILE *f, FileVersion *out)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return false;
    out->size = static_cast<long long>(st.st_size);
    out->modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out->changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_stream_file(FILE *f, const char *path)
{
    struct stat sf, sp;
    return fstat(fileno(f), &sf) == 0 && lstat(path, &sp) == 0 && sf.st_dev == sp.st_dev &&
           sf.st_ino == sp.st_ino;
}

bool file_id(const char *path, FileId *out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    out->device = static_cast<unsigned long long>(st.st_dev);
    out->inode = static_cast<unsigned long long>(st.st_ino);
    return true;
}

bool rename_over(const char *from, const char *to)
{
    return rename(from, to) == 0;
}

void remove_file(const char *path)
{
    unlink(path);
}

bool modified_time(const char *path, long long *ns)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

bool list_directory(const char *path, std::vector<std::string> *names)
{
    DIR *d = opendir(path);
    if (!d)
        return false;
    names->clear();
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    }
    int e = errno;
    closedir(d);
    errno = e;
    return e == 0;
}

bool link_status(const char *path, FileStatus *out)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return false;
    out->is_directory = S_ISDIR(st.st_mode);
    out->is_regular = S_ISREG(st.st_mode);
    out->size = static_cast<long long>(st.st_size);
    out->is_link = S_ISLNK(st.st_mode);
    return true;
}

bool follow_links(const char *path, std::string *out)
{
    std::string name = path;
    // The limit the kernel itself puts on a chain of links.
    for (int hops = 0; hops <= 40; hops++) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return false;
            *out = name;  // a link to a file still to be made
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *out = name;
            return true;
        }
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t len = readlink(name.c_str(), buf.data(), buf.size());
        if (len < 0)
            return false;
        if (static_cast<size_t>(len) >= buf.size()) {
            errno = ENAMETOOLONG;  // the link changed while it was read
            return false;
        }
        std::string to(buf.data(), static_cast<size_t>(len));
        if (to.empty()) {
            errno = ENOENT;
            return false;
        }
        size_t slash = name.rfind('/');
        if (to[0] != '/' && slash != std::string::npos)
            to = name.substr(0, slash + 1) + to;
        name = to;
    }
    errno = ELOOP;
    return false;
}

namespace {

// ---- Files still being written, removed when a signal or exit() ends the
// process first. The handler only reads the slots and calls unlink, which
// is async-signal-safe.
constexpr int kSlots = 64;
std::atomic<char *> live_files[kSlots];

// Other threads go on running while one removes the files: one of them
// could create a file just after the slots were read. So the removal first
// closes the door (ending), then waits until no thread is between creating
// a file and recording it (creating; such a thread has the signals blocked,
// so the handler never runs on it then), and only then reads the slots.
std::atomic<bool> ending{false};
std::atomic<int> creating{0};

void remove_live_files()
{
    ending.store(true);
    // Creating and recording a file takes microseconds; a bound all the same.
    for (long spins = 0; creating.load() > 0 && spins < 100000000; spins++) {
    }
    for (auto &slot : live_files) {
        char *p = slot.load();
        if (p)
            unlink(p);
    }
}

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

extern "C" void on_fatal_signal(int sig)
{
    remove_live_files();
    // Then end as the signal would have: it is blocked while this handler
    // runs, so the raised one arrives, with the default action, on return.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

extern "C" void remove_live_files_at_exit() { remove_live_files(); }

void install_cleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(remove_live_files_at_exit);
        for (int sig : kCleanupSignals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0)
                continue;
            // An ignored signal stays ignored (a write past a file-size
            // limit then fails instead), and a caller's own handler stays.
            if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            for (int other : kCleanupSignals)
                sigaddset(&sa.sa_mask, other);
            sigaction(sig, &sa, nullptr);
        }
    });
}

#ifdef __GLIBC__
// A stream on a descriptor that keeps the error number of the first failed
// write, seek or close: by the time a caller looks, errno is long gone.
struct Sink {
    int fd;
    int *error;
    FILE *stream;
};

// The sinks open now, so that a stream's descriptor can be found to sync it
// (a cookie stream has none of its own).
std::mutex sinks_mutex;
std::vector<Sink *> sinks;

int sink_descriptor(FILE *f)
{
    std::lock_guard<std::mutex> hold(sinks_mutex);
    for (Sink *s : sinks)
        if (s->stream == f)
            return s->fd;
    return -1;
}

void note(Sink *s, int e)
{
    if (*s->error == 0)
        *s->error = e;
}

ssize_t sink_write(void *cookie, const char *buf, size_t n)
{
    Sink *s = static_cast<Sink *>(cookie);
    size_t done = 0;
    while (done < n) {
        ssize_t put = write(s->fd, buf + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            note(s, put < 0 ? errno : ENOSPC);
            return 0;  // the stream's error flag is set
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

int sink_seek(void *cookie, off64_t *pos, int whence)
{
    Sink *s = static_cast<Sink *>(cookie);
    off_t at = lseek(s->fd, static_cast<off_t>(*pos), whence);
    if (at < 0) {
        note(s, errno);
        return -1;
    }
    *pos = at;
    return 0;
}

int sink_close(void *cookie)
{
    Sink *s = static_cast<Sink *>(cookie);
    {
        std::lock_guard<std::mutex> hold(sinks_mutex);
        sinks.erase(std::remove(sinks.begin(), sinks.end(), s), sinks.end());
    }
    int r = close(s->fd);
    if (r != 0)
        note(s, errno);
    delete s;
    return r;
}
#endif

FILE *stream_on(int fd, int *error)
{
#ifndef __GLIBC__
    // Without cookie streams the errors show in the stream's flag only.
    (void)error;
    FILE *plain = fdopen(fd, "wb");
    if (!plain)
        close(fd);
    return plain;
#else
    Sink *s = new Sink{fd, error, nullptr};
    cookie_io_functions_t io = {nullptr, sink_write, sink_seek, sink_close};
    FILE *f = fopencookie(s, "wb", io);
    if (!f) {
        int e = errno;
        close(fd);
        delete s;
        errno = e;
        return nullptr;
    }
    s->stream = f;
    {
        std::lock_guard<std::mutex> hold(sinks_mutex);
        sinks.push_back(s);
    }
    // Frames are written in large pieces; a bigger buffer saves calls.
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
#endif
}

}  // namespace

FILE *create_new_file(const char *path, const char *like, int *error, int *slot)
{
    *slot = -1;
    struct stat st;
    bool keep = like && lstat(like, &st) == 0 && S_ISREG(st.st_mode);
    install_cleanup();
    char *copy = strdup(path);
    if (!copy)
        return nullptr;

    // No signal between creating the file and recording it, so that it can
    // neither stay behind nor be someone else's file when it is removed.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kCleanupSignals)
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    creating.fetch_add(1);
    int fd = -1, e = EINTR;
    if (!ending.load()) {
        // A replaced file's bits are set below; until then nobody else may read.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep ? 0600 : 0666);
        e = errno;
    }
    if (fd >= 0) {
        for (int i = 0; i < kSlots; i++) {
            char *expected = nullptr;
            if (live_files[i].compare_exchange_strong(expected, copy)) {
                *slot = i;
                break;
            }
        }
    }
    creating.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        free(copy);
        errno = e;
        return nullptr;
    }
    if (*slot < 0)
        free(copy);  // more outputs than slots: this one has no cleanup

    if (keep) {
        // Owner first: a change of owner may clear mode bits.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Another user's file: it becomes ours, with its bits.
        }
        fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    }
    FILE *f = stream_on(fd, error);
    if (!f) {
        e = errno;
        unlink(path);
        forget_new_file(*slot);
        *slot = -1;
        errno = e;
    }
    return f;
}

FILE *open_for_writing(const char *path, int *error)
{
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return stream_on(fd, error);
}

void forget_new_file(int slot)
{
    if (slot < 0 || slot >= kSlots)
        return;
    char *name = live_files[slot].exchange(nullptr);
    // A removal running on another thread may have read the name before
    // the exchange and not yet unlinked it. It sets `ending` before it reads
    // any slot, so with both in one order, seeing `ending` unset here means
    // it will find this slot empty. Once it is set the name is kept: the
    // process is ending.
    if (!ending.load())
        free(name);
}

void reuse_freed_blocks()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_MAX, 0);
#endif
}

bool stream_buffer(FILE *f, size_t *size, size_t *pending)
{
#ifdef __GLIBC__
    if (__flbf(f) || !__fwritable(f) || __freading(f))
        return false;
    *size = __fbufsize(f);
    *pending = __fpending(f);
    return *size >= 128 && *pending <= *size;
#else
    (void)f;
    (void)size;
    (void)pending;
    return false;
#endif
}

void prefault_for_writing(void *p, size_t n)
{
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14 on; older kernels refuse it
#endif
    // Whole pages only, from the one holding the first byte: a page the
    // block shares with its neighbours is mapped in, never changed.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
    if (n > 0)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

unsigned affinity_cores()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

void keep_freed_memory()
{
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

void keep_freed_blocks()
{
    reuse_freed_blocks();
    keep_freed_memory();
#ifdef __GLIBC__
    // One arena: a frame's block freed by one thread is there for the next
    // frame whichever thread takes it.
    mallopt(M_ARENA_MAX, 1);
#endif
}

// The stream's descriptor (a cookie stream's too), or -1 with errno set.
namespace {

int descriptor_of(FILE *f)
{
    int fd = fileno(f);
#ifdef __GLIBC__
    if (fd < 0)
        fd = sink_descriptor(f);
#endif
    if (fd < 0)
        errno = EBADF;
    return fd;
}

}  // namespace

long long read_at(FILE *f, long long offset, void *buf, size_t n)
{
    int fd = fileno(f);
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, n - done,
                            static_cast<off_t>(offset + static_cast<long long>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long long>(done);
}

bool write_at(FILE *f, long long offset, const void *buf, size_t n)
{
    const int fd = descriptor_of(f);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < n) {
        ssize_t put = pwrite(fd, static_cast<const char *>(buf) + done, n - done,
                             static_cast<off_t>(offset + static_cast<long long>(done)));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

void *load_library(const char *name, std::string *why)
{
    void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        *why = reason ? reason : std::string(name) + ": cannot be loaded";
    }
    return library;
}

void *library_symbol(void *library, const char *symbol, std::string *why)
{
    dlerror();  // a symbol's value may be null: only dlerror tells
    void *address = dlsym(library, symbol);
    const char *reason = dlerror();
    if (reason || !address) {
        *why = reason ? reason : std::string(symbol) + ": null";
        return nullptr;
    }
    return address;
}

bool scan_double(const char *text, double *value)
{
    return sscanf(text, "%lf", value) == 1;
}

bool is_terminal(FILE *f)
{
    return isatty(fileno(f)) == 1;
}

void stop_for_test(const char *point)
{
    const char *at = getenv("LEVELKIT_TEST_STOP");
    if (at && strcmp(at, point) == 0)
        raise(SIGSTOP);
}

bool sync_file(FILE *f)
{
    if (fflush(f) != 0)
        return false;
    const int fd = descriptor_of(f);
    if (fd < 0)
        return false;
    int r;
    do
        r = fsync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool sync_directory(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int r;
    do
        r = fsync(fd);
    while (r != 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    errno = error;
    return r == 0;
}

}  // namespace platform

#endif  // !_WIN32

// Both systems: getopt_long is in glibc and in mingw-w64's runtime.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <vector>

namespace platform {

unsigned usable_cores()
{
    unsigned n = affinity_cores();
    if (const char *slurm = getenv("SLURM_CPUS_PER_TASK")) {
        char *end = nullptr;
        errno = 0;
        unsigned long given = strtoul(slurm, &end, 10);
        if (end != slurm && *end == '\0' && errno == 0 && *slurm != '-' && given > 0 && given < n)
            n = static_cast<unsigned>(given);
    }
    return n;
}

namespace {

bool strcasecmp_ascii(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if ((*a | 0x20) != (*b | 0x20))
            return false;
    return *a == *b;
}

// getopt's own messages name the program by the path it was started by;
// ours name it as the other lines do, by its bare name.
void report_option_fault(char **argv, const char *short_options, const LongOption *long_options,
                         int long_count)
{
    const char *program = argv[0] ? argv[0] : "";
    for (const char *p = program; *p; p++)
        if (*p == '/' || *p == '\\')
            program = p + 1;
    int program_len = static_cast<int>(strlen(program));
    if (program_len > 4 && strcasecmp_ascii(program + program_len - 4, ".exe"))
        program_len -= 4;
    // The word getopt stopped at: a long option has been stepped over, and
    // so has a short one that lacks its argument.
    const char *word = optind > 0 ? argv[optind - 1] : "";
    if (!word)
        word = "";
    const size_t name_len = strncmp(word, "--", 2) == 0 ? strcspn(word + 2, "=") : 0;
    const LongOption *named = nullptr;
    int prefixed = 0;
    for (int i = 0; name_len > 0 && i < long_count; i++) {
        if (strncmp(long_options[i].name, word + 2, name_len) != 0)
            continue;
        prefixed++;
        if (!named || strlen(long_options[i].name) == name_len)
            named = &long_options[i];
    }
    const int name = static_cast<int>(name_len + 2);
    if (name_len > 0 && optopt == 0) {
        if (prefixed > 1)
            fprintf(stderr, "%.*s: option '%.*s' is ambiguous\n", program_len, program, name, word);
        else
            fprintf(stderr, "%.*s: unrecognized option '%.*s'\n", program_len, program, name, word);
    } else if (name_len > 0 && named && named->code == optopt) {
        if (named->has_arg)
            fprintf(stderr, "%.*s: option '%.*s' requires an argument\n", program_len, program, name, word);
        else
            fprintf(stderr, "%.*s: option '%.*s' doesn't allow an argument\n", program_len, program, name, word);
    } else if (optopt != ':' && strchr(short_options, optopt)) {
        fprintf(stderr, "%.*s: option requires an argument -- '%c'\n", program_len, program, optopt);
    } else {
        fprintf(stderr, "%.*s: invalid option -- '%c'\n", program_len, program, optopt);
    }
}

}  // namespace

int next_option(int argc, char **argv, const char *short_options, const LongOption *long_options,
                int long_count, const char **arg, int *operands)
{
    std::vector<option> table;
    for (int i = 0; i < long_count; i++)
        table.push_back({long_options[i].name,
                         long_options[i].has_arg        ? required_argument
                         : long_options[i].optional_arg ? optional_argument
                                                        : no_argument,
                         nullptr, long_options[i].code});
    table.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    int code = getopt_long(argc, argv, short_options, table.data(), nullptr);
    if (code == '?') {
        fflush(stdout);
        report_option_fault(argv, short_options, long_options, long_count);
    }
    *arg = optarg;
    *operands = optind;
    return code;
}

}  // namespace platform
