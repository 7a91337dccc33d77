// Shared helpers for the tests: scratch directories, files, FITS fixtures
// and running the programs as a user would.
#ifndef LEVELKIT_TEST_SUPPORT_H
#define LEVELKIT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lk {

inline std::string BinDir() { return LEVELKIT_BIN_DIR; }
inline std::string TestDir() { return LEVELKIT_TEST_DIR; }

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
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs body in a forked child, in `cwd` when it is given, with no standard
// input and both output streams captured: how a library call that ends the
// process is observed. A body that returns counts as exit status 0.
template <typename Body>
RunResult InChild(Body body, const std::string &cwd = "")
{
    RunResult r;
    char out_tmpl[] = "/tmp/levelkit-out-XXXXXX";
    char err_tmpl[] = "/tmp/levelkit-err-XXXXXX";
    int out_fd = mkstemp(out_tmpl);
    int err_fd = mkstemp(err_tmpl);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        body();
        fflush(nullptr);
        _exit(0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    close(out_fd);
    close(err_fd);
    r.out = ReadFile(out_tmpl);
    r.err = ReadFile(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

// Replaces the process by argv[0] (a path) with its arguments.
inline void Exec(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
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

// Whether a shell command succeeds quietly (e.g. a tool is installed).
inline bool Succeeds(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Debian's interpreter, which carries the python3-* packages.
inline std::string Python() { return "/usr/bin/python3"; }
inline bool HavePythonModule(const std::string &module)
{
    return Succeeds(Python() + " -c 'import " + module + "'");
}

// ------------------------------------------------------------ FITS fixtures

// One 80-character card: keyword padded to 8, "= ", value right-justified
// to column 30, as capture programs write them.
inline std::string Card(const std::string &keyword, const std::string &value)
{
    char buf[81];
    snprintf(buf, sizeof buf, "%-8.8s= %20s", keyword.c_str(), value.c_str());
    std::string c(buf);
    c.resize(80, ' ');
    return c;
}

// A card taken as it is, padded with blanks to 80 characters.
inline std::string RawCard(std::string text)
{
    text.resize(80, ' ');
    return text;
}

// Cards joined and padded with blank cards to whole 2880-byte blocks.
inline std::string HeaderBlocks(const std::vector<std::string> &cards)
{
    std::string h;
    for (const auto &c : cards)
        h += c;
    if (h.size() % 2880)
        h.append(2880 - h.size() % 2880, ' ');
    return h;
}

inline std::vector<std::string> BasicCards(int bitpix, int w, int h, int bzero = -1)
{
    std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", std::to_string(bitpix)),
                                      Card("NAXIS", "2"), Card("NAXIS1", std::to_string(w)),
                                      Card("NAXIS2", std::to_string(h))};
    if (bzero >= 0)
        cards.push_back(Card("BZERO", std::to_string(bzero)));
    return cards;
}

// 16-bit samples as stored: big-endian, each already less BZERO.
inline std::string Samples16(const std::vector<int> &stored)
{
    std::string d;
    for (int v : stored) {
        uint16_t s = static_cast<uint16_t>(v);
        d += static_cast<char>(s >> 8);
        d += static_cast<char>(s & 0xFF);
    }
    return d;
}

inline std::string PadToBlock(std::string data)
{
    if (data.size() % 2880)
        data.append(2880 - data.size() % 2880, '\0');
    return data;
}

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

// A whole 8-bit FITS file, bytes in file order.
inline std::string Fits8(int w, int h, const std::string &bytes)
{
    std::vector<std::string> cards = BasicCards(8, w, h);
    cards.push_back(RawCard("END"));
    return HeaderBlocks(cards) + PadToBlock(bytes);
}

}  // namespace lk

#endif
