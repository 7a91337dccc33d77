// viewbench: times levelview on a gain map against levelfix reading the
// same map (the floor: both read it with one reader, and levelview does
// all its measuring and drawing on top), and levelview --flat on the flat
// the map came from; peak memory against levelfix's. Run by `make bench`.
//
//   viewbench [--runs N] [--mpx 61|16] [--dir DIR] [--keep]
//
// The flat (120 MB) and its map (550 MB at 61 Mpx) go to a new folder in
// DIR (default $TMPDIR or /tmp), removed at the end.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "fileio/fileio.h"
#include "tests/support/scratch.h"
#include "util/util.h"

namespace {

const std::string kBin = LEVELKIT_BIN_DIR;
constexpr double kGoal = 1.2;  // levelview's time at most this many times levelfix's read
// The gains once, as levelfix holds them: levelview's few extra megabytes
// (the picture, the kept gains of the ranks) within a tenth of that.
constexpr double kMemoryGoal = 1.1;

lk::Scratch bench_scratch{"viewbench"};
std::string &scratch = bench_scratch.path;

void clean_up()
{
    bench_scratch.clean_up();
}

[[noreturn]] void fail(const std::string &what)
{
    bench_scratch.fail(what);
}

struct Run {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
    std::string out;
};

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Runs a program with its standard output in a file, as the user would.
Run run(const std::vector<std::string> &argv)
{
    const std::string out_path = scratch + "/stdout.txt";
    Run r;
    const double start = now();
    pid_t pid = fork();
    if (pid < 0)
        fail(std::string("cannot fork: ") + strerror(errno));
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int ws = 0;
    rusage ru{};
    while (wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
    r.seconds = now() - start;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.max_rss_kb = ru.ru_maxrss;
    FILE *f = fopen(out_path.c_str(), "rb");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            r.out.append(buf, n);
        fclose(f);
    }
    return r;
}

// A flat through vignetted optics with dust shadows and noise.
void make_flat(const std::string &path, int w, int h)
{
    const size_t n = static_cast<size_t>(w) * h;
    uint16_t *px = static_cast<uint16_t *>(Malloc(static_cast<int>(n * 2)));
    uint64_t x = 88172645463325252ull;
    const double cx = w * 0.52, cy = h * 0.47, r2max = (w * 0.5) * (w * 0.5) + (h * 0.5) * (h * 0.5);
    for (int y = 0; y < h; y++)
        for (int c = 0; c < w; c++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const double r2 = ((c - cx) * (c - cx) + (y - cy) * (y - cy)) / r2max;
            double v = 30000 * (1 - 0.22 * r2) + static_cast<double>(x % 300);
            const double d = std::hypot(c - w * 0.3, y - h * 0.3) / (w * 0.01);
            if (d > 0.6 && d < 1.0)
                v *= 0.85;
            px[static_cast<size_t>(y) * w + c] = static_cast<uint16_t>(v);
        }
    Image *img = CreateFitsImage(path.c_str(), w, h, 16, reinterpret_cast<unsigned char *>(px), 32768, 1.0);
    if (!WriteImage(img))
        fail("cannot write " + path);
    DestroyImage(img);
}

struct Series {
    std::vector<double> seconds;
    long max_rss_kb = 0;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const
    {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

void row(const char *what, const Series &s, const Series *floor)
{
    printf("  %-34s %6.3f s  %6.3f s  %7.1f MB", what, s.best(), s.median(), s.max_rss_kb / 1024.0);
    if (floor)
        printf("  %5.2f x  %5.2f x", s.best() / floor->best(), static_cast<double>(s.max_rss_kb) / floor->max_rss_kb);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5, mpx = 61;
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (a == "--mpx" && i + 1 < argc)
            mpx = atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--keep")
            bench_scratch.keep = true;
        else {
            fprintf(stderr, "Usage: viewbench [--runs N] [--mpx 61|16] [--dir DIR] [--keep]\n");
            return 1;
        }
    }
    const int w = mpx == 16 ? 4656 : 9576, h = mpx == 16 ? 3520 : 6388;
    std::string tmpl = dir + "/viewbench-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        fail("cannot make a folder in " + dir);
    scratch = tmpl;

    const std::string flat = scratch + "/flat.fit", map = scratch + "/flat-avg.fit";
    make_flat(flat, w, h);
    if (run({kBin + "/levelmap", flat}).status != 0)
        fail("levelmap failed");

    // levelfix with a frame that does not exist reads the whole map, then
    // stops: its time is the map's reading.
    Series fix, view, view_flat;
    const std::string loaded = "Loaded " + std::to_string(static_cast<long long>(w) * h) + " compensation values";
    for (int i = 0; i < runs; i++) {
        Run f = run({kBin + "/levelfix", map, scratch + "/none.fit", scratch + "/out.fit"});
        if (f.status != 1 || f.out.find(loaded) == std::string::npos)
            fail("levelfix did not read the map: " + f.out);
        fix.seconds.push_back(f.seconds);
        fix.max_rss_kb = std::max(fix.max_rss_kb, f.max_rss_kb);

        Run v = run({kBin + "/levelview", map, scratch + "/map.png"});
        if (v.status != 0)
            fail("levelview failed: " + v.out);
        view.seconds.push_back(v.seconds);
        view.max_rss_kb = std::max(view.max_rss_kb, v.max_rss_kb);

        Run vf = run({kBin + "/levelview", "--flat", flat, scratch + "/flat.png"});
        if (vf.status != 0)
            fail("levelview --flat failed: " + vf.out);
        view_flat.seconds.push_back(vf.seconds);
        view_flat.max_rss_kb = std::max(view_flat.max_rss_kb, vf.max_rss_kb);
    }

    printf("levelview on a %d x %d gain map (%d Mpx), %d runs each, in turn\n", w, h, mpx, runs);
    printf("  %-34s %8s  %8s  %10s  %7s  %7s\n", "", "best", "median", "peak mem", "time", "memory");
    row("levelfix reading the map (floor)", fix, nullptr);
    row("levelview MAP PICTURE.png", view, &fix);
    row("levelview --flat FLAT PICTURE.png", view_flat, &fix);
    const double ratio = view.best() / fix.best();
    const double memory = static_cast<double>(view.max_rss_kb) / fix.max_rss_kb;
    printf("  goal: levelview's time at most %.1f x levelfix's read: %s; memory at most %.1f x: %s\n", kGoal,
           ratio <= kGoal ? "met" : "MISSED", kMemoryGoal, memory <= kMemoryGoal ? "met" : "MISSED");
    clean_up();
    return 0;
}
