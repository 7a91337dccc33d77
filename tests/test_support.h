// Shared helpers for the tests: scratch directories, files, FITS fixtures
// and running the programs as a user would.
#ifndef LEVELKIT_TEST_SUPPORT_H
#define LEVELKIT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#ifdef _WIN32
#include "windows/test_process.h"  // TempDir, InChild, Run ... without fork()
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#endif

// A test that needs a facility Windows lacks (permission bits, /dev/full,
// fork, file-size limits, the Linux tools): skipped there with the reason.
#ifdef _WIN32
#define LK_POSIX_ONLY(why) GTEST_SKIP() << "POSIX only: " << why
#else
#define LK_POSIX_ONLY(why) static_cast<void>(0)
#endif

#ifndef _WIN32
#include "tests/support/child.h"
#endif
#include "fileio/frame.h"
#include "tests/support/fits_cards.h"

namespace lk {

inline std::string BinDir() { return LEVELKIT_BIN_DIR; }
inline std::string TestDir() { return LEVELKIT_TEST_DIR; }

#ifndef _WIN32
// A fresh scratch directory, removed when the object goes away.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/levelkit-test-XXXXXX";
        const char *p = mkdtemp(tmpl);
        if (!p)
            abort();
        path_ = p;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
#endif

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string ReadFile(const std::string &path) { return ReadWholeFile(path); }

// Every value of a FITS file as the frame reader reads it into `type`
// (FRAME_U16, FRAME_F32 or FRAME_F64), top row first, and the type the file
// holds (FRAME_NATIVE's); empty, after a failure, when it cannot be read.
inline std::vector<double> FrameValues(const std::string &path, int type = FRAME_F64, int *native = nullptr)
{
    char why[256];
    FrameInfo *f = frame_open(path.c_str(), nullptr, why, sizeof why);
    std::vector<double> v;
    if (!f) {
        ADD_FAILURE() << path << ": " << why;
        return v;
    }
    if (native)
        *native = f->native_type;
    const size_t n = f->width * f->height;
    std::vector<unsigned char> raw(n * frame_sample_bytes(type));
    if (frame_read(f, type, raw.data(), why, sizeof why)) {
        v.resize(n);
        for (size_t i = 0; i < n; i++) {
            if (type == FRAME_U16) {
                uint16_t x;
                memcpy(&x, raw.data() + 2 * i, 2);
                v[i] = x;
            } else if (type == FRAME_F32) {
                float x;
                memcpy(&x, raw.data() + 4 * i, 4);
                v[i] = x;
            } else {
                memcpy(&v[i], raw.data() + 8 * i, 8);
            }
        }
    } else {
        ADD_FAILURE() << path << ": " << why;
    }
    frame_close(f);
    return v;
}

// The names in a directory, sorted, without "." and "..": what a run left
// behind (a temporary file, a partial output) shows here.
inline std::vector<std::string> Listing(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
inline bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

using RunResult = ChildResult;

// LeakSanitizer's switch for the allocations of this thread, present only
// in sanitized builds.
extern "C" void __lsan_disable() __attribute__((weak));

// Runs body in a forked child, in `cwd` when it is given, with no standard
// input and both output streams captured: how a library call that ends the
// process is observed. A body that returns counts as exit status 0. Such a
// child is watched for how it ends, not for what it leaves: it may end in
// the middle of things (the fatal path, exit, a signal), so what it
// allocates is kept out of the leak check. The programs it starts, the
// test processes and every other run are checked as usual.
template <typename Body>
RunResult InChild(Body body, const std::string &cwd = "")
{
    ChildOptions opt;
    opt.cwd = cwd;
    RunResult r = RunInChild(
        [&] {
            if (__lsan_disable)
                __lsan_disable();
            body();
        },
        opt);
    EXPECT_EQ(r.failure, "") << "the child did not start";
    return r;
}

// Runs a program as a user would, capturing its output and exit status.
inline RunResult Run(const std::vector<std::string> &argv, const std::string &cwd = "")
{
    return InChild([&] { Exec(argv); }, cwd);
}

// Runs a program with files limited to `limit` bytes, as on a filesystem
// that fills up part way through a write: a write past it fails.
inline int RunWithFileLimit(const std::vector<std::string> &argv, const std::string &cwd,
                            unsigned long limit)
{
    return InChild(
               [&] {
                   signal(SIGXFSZ, SIG_IGN);
                   struct rlimit rl = {limit, limit};
                   setrlimit(RLIMIT_FSIZE, &rl);
                   Exec(argv);
               },
               cwd)
        .status;
}

inline std::string Program(const std::string &name) { return BinDir() + "/" + name; }

#ifndef _WIN32
// Runs a program that stops itself at `point` (platform::stop_for_test),
// calls `meanwhile` there, then lets it go on. Fails the test when the
// program never stopped there.
inline RunResult RunStoppedAt(const std::vector<std::string> &argv, const std::string &cwd,
                              const std::string &point, const std::function<void()> &meanwhile)
{
    ChildOptions opt;
    opt.cwd = cwd;
    int stops = 0;
    opt.on_stop = [&] {
        stops++;
        meanwhile();
    };
    RunResult r = RunInChild(
        [&] {
            setenv("LEVELKIT_TEST_STOP", point.c_str(), 1);
            Exec(argv);
        },
        opt);
    EXPECT_EQ(r.failure, "") << "the child did not start";
    EXPECT_EQ(stops, 1) << "the program did not stop at " << point;
    return r;
}
#endif

// Runs a program that reads the file `name` in `cwd`, there a pipe that a
// thread of this process fills with `bytes`: a file that can be read only
// once, from the start. A program that stops reading early leaves the
// rest unwritten. `one_core`: pinned as RunOnOneCore pins it.
inline RunResult RunOnOneCore(const std::vector<std::string> &argv, const std::string &cwd);
inline RunResult RunWithPipe(const std::vector<std::string> &argv, const std::string &cwd,
                             const std::string &name, const std::string &bytes, bool one_core = false)
{
    const std::string path = cwd + "/" + name;
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path << ": " << strerror(errno);
        return {};
    }
    void (*was)(int) = signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        // Blocks until the program opens the pipe.
        int fd = open(path.c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        if (fd >= 0)
            close(fd);
    });
    RunResult r = one_core ? RunOnOneCore(argv, cwd) : Run(argv, cwd);
    // A writer whose program never opened the pipe is let through its open
    // and then finds no reader.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader >= 0)
        close(reader);
    writer.join();
    signal(SIGPIPE, was);
    unlink(path.c_str());
    return r;
}

// Runs a program pinned to the first core it may use, as on a one-core
// machine: status 125 when the pinning failed.
inline RunResult RunOnOneCore(const std::vector<std::string> &argv, const std::string &cwd)
{
    return InChild(
        [&] {
            cpu_set_t set;
            if (sched_getaffinity(0, sizeof set, &set) != 0)
                _exit(125);
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &set))
                first++;
            CPU_ZERO(&set);
            CPU_SET(first, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(125);
            Exec(argv);
        },
        cwd);
}

// Whether a shell command succeeds quietly (e.g. a tool is installed).
inline bool Succeeds(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}
#endif

// Debian's interpreter, which carries the python3-* packages.
inline std::string Python() { return "/usr/bin/python3"; }
inline bool HavePythonModule(const std::string &module)
{
    return Succeeds(Python() + " -c 'import " + module + "'");
}

// ------------------------------------------------------------ FITS fixtures

// A whole 16-bit FITS file with BZERO 32768 from physical (unsigned) values,
// given in file order (bottom row first).
inline std::string Fits16(int w, int h, const std::vector<int> &physical)
{
    std::vector<std::string> cards = BasicCards(16, w, h, 32768);
    cards.push_back(RawCard("END"));
    std::vector<int> stored;
    for (int v : physical)
        stored.push_back(v - 32768);
    return HeaderBlocks(cards) + PadToBlock(Samples16(stored));
}

// The same, from values in buffer order (top row first), as LoadImage will
// hold them (apart from pixels 0 and 1, which the reader clears).
inline std::string Fits16FromBuffer(int w, int h, const std::vector<int> &buffer)
{
    std::vector<int> file;
    for (int r = h - 1; r >= 0; r--)
        file.insert(file.end(), buffer.begin() + static_cast<long>(r) * w,
                    buffer.begin() + static_cast<long>(r + 1) * w);
    return Fits16(w, h, file);
}

// Fits16FromBuffer with more cards after the structural ones (capture
// cards: EXPTIME, CCD-TEMP, ...).
inline std::string Fits16WithCards(int w, int h, const std::vector<int> &buffer,
                                   const std::vector<std::string> &extra)
{
    std::string plain = Fits16FromBuffer(w, h, buffer);
    std::vector<std::string> cards = BasicCards(16, w, h, 32768);
    cards.insert(cards.end(), extra.begin(), extra.end());
    cards.push_back(RawCard("END"));
    return HeaderBlocks(cards) + plain.substr(2880);
}

// A whole 8-bit FITS file, bytes in file order.
inline std::string Fits8(int w, int h, const std::string &bytes)
{
    std::vector<std::string> cards = BasicCards(8, w, h);
    cards.push_back(RawCard("END"));
    return HeaderBlocks(cards) + PadToBlock(bytes);
}

}  // namespace lk

#endif
