// The Windows side of test_support.h: scratch directories, library calls
// that end the process, and programs run as a user would, without fork().
// Included by test_support.h only; the tests run under Wine.
#ifndef LEVELKIT_TEST_WINDOWS_PROCESS_H
#define LEVELKIT_TEST_WINDOWS_PROCESS_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <process.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace lk {

struct RunResult {
    int status = -1;  // exit status (its low byte, as on POSIX)
    std::string out;  // standard output, lines ending in LF
    std::string err;  // standard error, lines ending in LF
};

inline std::string ReadWholeFile(const std::string &path);

namespace win {
// Set while InChild runs a body: exit() and _exit() (wrapped at link time,
// see exit_hook.cpp) jump back to InChild with the status instead of
// ending the test program.
extern void **child_jump;
extern int child_status;

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new file name in the system's scratch folder.
inline std::string ScratchName(const char *prefix)
{
    // Under Wine, wine-run names /tmp, so that paths are as long as on
    // Linux (some tests need a short absolute one).
    static std::mt19937_64 draw{std::random_device{}() ^ static_cast<uint64_t>(_getpid())};
    std::string base;
    if (const char *dir = getenv("LEVELKIT_TEST_TMPDIR"))
        base = dir;
    if (base.empty()) {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec).string();
        if (ec || base.empty())
            base = ".";
    }
    if (base.back() != '/' && base.back() != '\\')
        base += '/';
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = base + prefix;
    for (int i = 0; i < 6; i++)
        name += kChars[draw() % 36];
    return name;
}

// Standard input from NUL, standard output and error into two files, and
// the working folder, for as long as the object lives.
class Redirect {
public:
    Redirect(const std::string &cwd) : out_(ScratchName("levelkit-out-")), err_(ScratchName("levelkit-err-"))
    {
        fflush(nullptr);
        saved_[0] = _dup(0);
        saved_[1] = _dup(1);
        saved_[2] = _dup(2);
        int in = _open("NUL", _O_RDONLY | _O_BINARY);
        int out = _open(out_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        int err = _open(err_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        _dup2(in, 0);
        _dup2(out, 1);
        _dup2(err, 2);
        _close(in);
        _close(out);
        _close(err);
        clearerr(stdin);
        if (!cwd.empty()) {
            char *was = _getcwd(nullptr, 0);
            if (was) {
                cwd_ = was;
                free(was);
            }
            moved_ = _chdir(cwd.c_str()) == 0;
        }
    }
    ~Redirect() { Restore(); }
    bool Moved() const { return moved_ || cwd_.empty(); }
    void Restore()
    {
        if (restored_)
            return;
        restored_ = true;
        fflush(nullptr);
        for (int fd = 0; fd < 3; fd++) {
            _dup2(saved_[fd], fd);
            _close(saved_[fd]);
        }
        clearerr(stdin);
        if (!cwd_.empty() && moved_ && _chdir(cwd_.c_str()) != 0) {
        }
    }
    std::string TakeOut() { return Take(out_); }
    std::string TakeErr() { return Take(err_); }

private:
    static std::string Take(const std::string &path)
    {
        std::string s = ReadAll(path);
        remove(path.c_str());
        return s;
    }
    std::string out_, err_, cwd_;
    int saved_[3];
    bool moved_ = false, restored_ = false;
};

// The command line that the C runtime of the started program splits back
// into exactly these arguments.
inline std::string QuoteArgument(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        if (c == '"')
            q.append(2 * slashes + 1, '\\');
        else
            q.append(slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, '\\');
    return q + "\"";
}

// Text-mode output ends its lines in CR LF; the tests compare lines.
inline std::string UnixLines(std::string s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

}  // namespace win

inline std::string ReadWholeFile(const std::string &path) { return win::ReadAll(path); }

// A fresh scratch directory, removed when the object goes away.
class TempDir {
public:
    TempDir()
    {
        for (int attempt = 0; attempt < 100 && path_.empty(); attempt++) {
            // A short name: some tests need a short absolute path.
            std::string p = win::ScratchName("t-");
            if (_mkdir(p.c_str()) == 0)
                path_ = p;
        }
        if (path_.empty())
            abort();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool FileExists(const std::string &path)
{
    struct _stat64 st;
    return _stat64(path.c_str(), &st) == 0;
}

// Runs body in this process with no standard input and both output streams
// captured, in `cwd` when it is given: Windows has no fork(). An exit() or
// _exit() in the body returns here with its status, as the end of a child
// process would; a body that returns counts as status 0. Unlike a child,
// the body's changes to memory stay.
template <typename Body>
RunResult InChild(Body body, const std::string &cwd = "")
{
    RunResult r;
    win::Redirect io(cwd);
    void *jump[5];
    if (!io.Moved()) {
        r.status = 126;
    } else if (__builtin_setjmp(jump) == 0) {
        win::child_jump = jump;
        body();
        win::child_jump = nullptr;
        r.status = 0;
    } else {
        win::child_jump = nullptr;
        r.status = win::child_status & 0xFF;
    }
    io.Restore();
    r.out = io.TakeOut();
    r.err = io.TakeErr();
    return r;
}

// Runs a program as a user would, capturing its output and exit status.
// The status is the low byte of the exit code, as a POSIX parent sees it,
// so that exit(-1) reads 255 on both systems.
inline RunResult Run(const std::vector<std::string> &argv, const std::string &cwd = "")
{
    RunResult r;
    std::vector<std::string> quoted;
    for (const auto &a : argv)
        quoted.push_back(win::QuoteArgument(a));
    std::vector<const char *> args;
    for (const auto &q : quoted)
        args.push_back(q.c_str());
    args.push_back(nullptr);
    win::Redirect io(cwd);
    if (!io.Moved()) {
        r.status = 126;
    } else {
        errno = 0;
        intptr_t code = _spawnv(_P_WAIT, argv[0].c_str(), args.data());
        r.status = code == -1 && errno != 0 ? 127 : static_cast<int>(code & 0xFF);
    }
    io.Restore();
    r.out = win::UnixLines(io.TakeOut());
    r.err = win::UnixLines(io.TakeErr());
    return r;
}

// Windows has no file-size limit for a process: the tests that need one
// are skipped there (LK_POSIX_ONLY).
inline int RunWithFileLimit(const std::vector<std::string> &, const std::string &, unsigned long)
{
    ADD_FAILURE() << "no file-size limits on Windows: skip the test with LK_POSIX_ONLY";
    return -1;
}

inline std::string Program(const std::string &name) { return std::string(LEVELKIT_BIN_DIR) + "/" + name + ".exe"; }

// The Linux tools (Python, fitsverify) cannot be waited for from a Windows
// program under Wine: those checks run on the Windows programs' files in
// tests/windows/crosscheck.sh instead.
inline bool Succeeds(const std::string &) { return false; }

}  // namespace lk

// POSIX calls the tests use, in their Windows form.
inline int mkdir(const char *path, int) { return _mkdir(path); }

// A read-only stream over the bytes: a scratch file that goes away when the
// stream is closed ("D").
inline FILE *fmemopen(void *buf, size_t size, const char *mode)
{
    if (mode[0] != 'r')
        return nullptr;
    std::string name = lk::win::ScratchName("levelkit-mem-");
    FILE *w = fopen(name.c_str(), "wb");
    if (!w)
        return nullptr;
    // Without a buffer, as glibc's: `size` bytes of its own (zeros here).
    std::string zeros(buf ? 0 : size, '\0');
    const void *bytes = buf ? buf : zeros.data();
    bool ok = size == 0 || fwrite(bytes, 1, size, w) == size;
    ok = fclose(w) == 0 && ok;
    FILE *f = ok ? fopen(name.c_str(), "rbD") : nullptr;
    if (!f)
        remove(name.c_str());
    return f;
}

#endif
