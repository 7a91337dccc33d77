// Running a piece of code or a program in a child process and collecting
// what it did: exit status, standard output and error, wall time and peak
// memory. One copy for the tests and the benchmark; no test framework here.
#ifndef LEVELKIT_TESTS_SUPPORT_CHILD_H
#define LEVELKIT_TESTS_SUPPORT_CHILD_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#ifdef LEVELKIT_COVERAGE_BUILD
// gcov's counters (make coverage): a child that ends with _exit writes them
// first, or what it ran would not count.
extern "C" void __gcov_dump(void);
#endif

namespace lk {

struct ChildOptions {
    std::string cwd;       // the child runs there when it is given
    std::string out_path;  // standard output goes to this file instead of being captured
    bool capture_err = true;  // false: standard error goes to /dev/null
    std::string err_path;  // standard error is appended to this file instead, when given
    // Called each time the child stops itself (SIGSTOP); it is continued after.
    std::function<void()> on_stop;
};

struct ChildResult {
    int status = -1;       // exit status, 128 + signal when killed; -1 when not started
    std::string out;       // standard output, when captured
    std::string err;       // standard error, when captured
    double seconds = 0;    // wall time from the fork to the end of the wait
    long max_rss_kb = 0;   // the child's peak resident memory
    long minflt = 0;       // its page faults served without I/O
    std::string failure;   // why the child could not be started; empty when it ran
};

inline std::string ReadWholeFile(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// A capture file of its own in the temporary folder, removed when it goes.
class CaptureFile {
public:
    CaptureFile()
    {
        char tmpl[] = "/tmp/levelkit-capture-XXXXXX";
        fd_ = mkstemp(tmpl);
        if (fd_ >= 0)
            path_ = tmpl;
    }
    ~CaptureFile()
    {
        if (fd_ >= 0) {
            close(fd_);
            unlink(path_.c_str());
        }
    }
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::string text() const { return ReadWholeFile(path_); }

private:
    int fd_ = -1;
    std::string path_;
};

// Runs body in a forked child with no standard input, in opt.cwd when it is
// given (status 126 when that fails). A body that returns ends the child
// with status 0, without running exit handlers or destructors: whatever the
// parent set up stays the parent's.
template <typename Body>
ChildResult RunInChild(Body body, const ChildOptions &opt = {})
{
    ChildResult r;
    CaptureFile out, err;
    if (!out.ok() || !err.ok()) {
        r.failure = std::string("cannot make a capture file: ") + strerror(errno);
        return r;
    }
    fflush(nullptr);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        r.failure = std::string("cannot fork: ") + strerror(errno);
        return r;
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDWR);
        int to = opt.out_path.empty() ? out.fd()
                                      : open(opt.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int to_err = !opt.err_path.empty()
                         ? open(opt.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)
                         : opt.capture_err ? err.fd() : in;
        if (in < 0 || to < 0 || to_err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(to, 1);
        dup2(to_err, 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        body();
        fflush(nullptr);
#ifdef LEVELKIT_COVERAGE_BUILD
        __gcov_dump();
#endif
        _exit(0);
    }
    int ws = 0;
    rusage ru{};
    for (;;) {
        if (wait4(pid, &ws, opt.on_stop ? WUNTRACED : 0, &ru) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!WIFSTOPPED(ws))
            break;
        opt.on_stop();
        kill(pid, SIGCONT);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
    r.max_rss_kb = ru.ru_maxrss;
    r.minflt = ru.ru_minflt;
    if (opt.out_path.empty())
        r.out = out.text();
    if (opt.capture_err && opt.err_path.empty())
        r.err = err.text();
    return r;
}

// Replaces the process by the program argv[0] (a path, or a name looked up
// in PATH) with its arguments; status 127 when it cannot be started.
inline void Exec(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace lk

#endif
