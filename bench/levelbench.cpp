// levelbench: times levelmap and levelfix against the plain reference
// programs on synthetic 16-bit frames, checks that every output is the
// same byte for byte, and prints a table. Run by `make bench`.
//
//   levelbench [--runs N] [--reference-runs N] [--sizes 16,61] [--dir DIR] [--keep]
//              [--no-scaling]
//
// Beside each program's time it measures the floor in the same run (the
// bytes the program must read and write, moved by cat and cp) and, per
// frame size, a scaling table: both programs pinned to 1, 2, 4, 8 and all
// cores.
//
// Scratch files (about 2.5 GB for the 61 Mpx frame) go to a new folder in
// DIR (default $TMPDIR or /tmp) and are removed at the end.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t interrupted = 0;

void on_signal(int)
{
    interrupted = 1;
}

std::string scratch;  // the scratch folder, once made
bool keep_scratch = false;

// Removes the scratch folder (several GB) unless asked to keep it.
void clean_up()
{
    if (scratch.empty() || keep_scratch)
        return;
    std::string cmd = "rm -rf '" + scratch + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "levelbench: could not remove %s\n", scratch.c_str());
    scratch.clear();
}

[[noreturn]] void fail(const char *fmt, const std::string &a = "", const std::string &b = "")
{
    fprintf(stderr, "levelbench: FAILED: ");
    fprintf(stderr, fmt, a.c_str(), b.c_str());
    fprintf(stderr, "\n");
    if (!scratch.empty() && !keep_scratch)
        fprintf(stderr, "levelbench: run with --keep to keep the files in %s\n", scratch.c_str());
    clean_up();
    exit(1);
}

// ------------------------------------------------------------ processes

struct Run {
    int status = -1;     // exit status, 128 + signal when killed
    double seconds = 0;  // wall time
    long max_rss_kb = 0;
    long minflt = 0;     // page faults served without I/O
    std::string out;     // standard output
};

// The first `cores` CPUs of this process's affinity mask, for a child to
// be pinned to; 0 leaves the mask as it is.
bool pin_to(int cores)
{
    cpu_set_t have, want;
    if (cores <= 0)
        return true;
    if (sched_getaffinity(0, sizeof have, &have) != 0)
        return false;
    CPU_ZERO(&want);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cores; c++)
        if (CPU_ISSET(c, &have)) {
            CPU_SET(c, &want);
            taken++;
        }
    return sched_setaffinity(0, sizeof want, &want) == 0;
}

// The CPUs this process may run on.
int usable_cores()
{
    cpu_set_t have;
    if (sched_getaffinity(0, sizeof have, &have) != 0)
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&have);
}

std::string read_file(const std::string &path)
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

// Runs argv in `cwd` with standard output to `out_path` (standard output
// is captured to a file and returned when out_path is empty), pinned to
// the first `cores` CPUs when cores > 0.
Run run(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out_path = "",
        int cores = 0)
{
    std::string capture = out_path.empty() ? cwd + "/.stdout" : out_path;
    fflush(nullptr);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0)
        fail("cannot fork: %s", strerror(errno));
    if (pid == 0) {
        int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (fd < 0 || null < 0 || chdir(cwd.c_str()) != 0 || !pin_to(cores))
            _exit(126);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int ws = 0;
    rusage ru{};
    while (wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    Run r;
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
    r.max_rss_kb = ru.ru_maxrss;
    r.minflt = ru.ru_minflt;
    if (out_path.empty()) {
        r.out = read_file(capture);
        unlink(capture.c_str());
    }
    return r;
}

bool same_bytes(const std::string &a, const std::string &b)
{
    FILE *fa = fopen(a.c_str(), "rb"), *fb = fopen(b.c_str(), "rb");
    bool same = fa && fb;
    char ba[1 << 15], bb[1 << 15];
    while (same) {
        size_t na = fread(ba, 1, sizeof ba, fa), nb = fread(bb, 1, sizeof bb, fb);
        same = na == nb && memcmp(ba, bb, na) == 0;
        if (na == 0)
            break;
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool on_path(const std::string &program)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// ------------------------------------------------------------ frames

// A small fast generator, so that the frames are the same on every run.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Roughly normal: the sum of four uniforms, centred and scaled.
    double normal()
    {
        double sum = 0;
        for (int i = 0; i < 4; i++)
            sum += static_cast<double>(next() >> 11) * 0x1p-53;
        return (sum - 2.0) * std::sqrt(3.0);
    }
};

std::string card(const char *keyword, const std::string &value)
{
    char buf[81];
    snprintf(buf, sizeof buf, "%-8.8s= %20s", keyword, value.c_str());
    std::string c(buf);
    c.resize(80, ' ');
    return c;
}

// A 16-bit FITS file, BZERO 32768, from physical values in file order.
void write_fits(const std::string &path, int w, int h, const std::vector<uint16_t> &px)
{
    std::string header = card("SIMPLE", "T") + card("BITPIX", "16") + card("NAXIS", "2") +
                         card("NAXIS1", std::to_string(w)) + card("NAXIS2", std::to_string(h)) +
                         card("BZERO", "32768") + card("BSCALE", "1");
    header += std::string("END").append(77, ' ');
    header.resize(2880, ' ');
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot create %s", path);
    fwrite(header.data(), 1, header.size(), f);
    std::vector<unsigned char> row(2 * static_cast<size_t>(w));
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint16_t s = static_cast<uint16_t>(px[static_cast<size_t>(y) * w + x] - 32768);
            row[2 * x] = static_cast<unsigned char>(s >> 8);
            row[2 * x + 1] = static_cast<unsigned char>(s);
        }
        fwrite(row.data(), 1, row.size(), f);
    }
    size_t data = 2 * static_cast<size_t>(w) * h;
    std::vector<char> pad((2880 - data % 2880) % 2880, 0);
    fwrite(pad.data(), 1, pad.size(), f);
    if (fclose(f) != 0)
        fail("cannot write %s", path);
}

// An evenly lit flat: about 36000 in the middle, 30 % darker in the
// corners, photon noise, a few dust shadows and dead pixels.
std::vector<uint16_t> make_flat(int w, int h)
{
    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<uint16_t> px(static_cast<size_t>(w) * h);
    const double cx = w / 2.0, cy = h / 2.0, r2max = cx * cx + cy * cy;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2max;
            double v = 40000 * (1 - 0.3 * r2) + 190 * rng.normal();
            px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
    for (int d = 0; d < 20; d++) {
        int dx = static_cast<int>(rng.next() % w), dy = static_cast<int>(rng.next() % h);
        for (int y = std::max(0, dy - 40); y < std::min(h, dy + 40); y++)
            for (int x = std::max(0, dx - 40); x < std::min(w, dx + 40); x++)
                if ((x - dx) * (x - dx) + (y - dy) * (y - dy) < 1600)
                    px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(px[static_cast<size_t>(y) * w + x] * 0.9);
    }
    for (int k = 0; k < 200; k++)
        px[rng.next() % px.size()] = 0;
    return px;
}

// A light frame: sky background with noise, stars, hot pixels.
std::vector<uint16_t> make_light(int w, int h)
{
    Rng rng{0xD1B54A32D192ED03ull};
    std::vector<uint16_t> px(static_cast<size_t>(w) * h);
    for (auto &v : px)
        v = static_cast<uint16_t>(std::clamp(2000 + 45 * rng.normal(), 0.0, 65535.0));
    int stars = w * h / 4000;
    for (int s = 0; s < stars; s++) {
        int sx = static_cast<int>(rng.next() % w), sy = static_cast<int>(rng.next() % h);
        double peak = 1000 + static_cast<double>(rng.next() % 80000);
        for (int y = std::max(0, sy - 4); y < std::min(h, sy + 5); y++)
            for (int x = std::max(0, sx - 4); x < std::min(w, sx + 5); x++) {
                double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                size_t i = static_cast<size_t>(y) * w + x;
                px[i] = static_cast<uint16_t>(std::min(65535.0, px[i] + peak * std::exp(-d2 / 3)));
            }
    }
    for (int k = 0; k < 500; k++)
        px[rng.next() % px.size()] = 65535;
    return px;
}

// ------------------------------------------------------------ table

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> seconds;
    std::vector<double> faults;
    long max_rss_kb = 0;
    void add(const Run &r)
    {
        seconds.push_back(r.seconds);
        faults.push_back(static_cast<double>(r.minflt));
        max_rss_kb = std::max(max_rss_kb, r.max_rss_kb);
    }
    double med() const { return median(seconds); }
    // The run least disturbed by the machine's other work.
    double best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
};

struct Options {
    int runs = 5;
    int reference_runs = 3;
    std::vector<int> sizes = {16, 61};
    std::string dir;
    bool keep = false;
    bool scaling = true;
};

std::string bin_dir;

void check_interrupt()
{
    if (!interrupted)
        return;
    fprintf(stderr, "levelbench: interrupted\n");
    clean_up();
    exit(130);
}

void expect_run(const Run &r, const Run &want, const char *what)
{
    check_interrupt();
    if (r.status != want.status || r.out != want.out)
        fail("%s: exit status or messages differ from the reference's:\n%s", what,
             "got status " + std::to_string(r.status) + ", output:\n" + r.out + "want status " +
                 std::to_string(want.status) + ", output:\n" + want.out);
}

void row(const char *program, const char *size, const Series &s, double map_mb, long long pixels,
         const char *ratio)
{
    double med = s.med();
    printf("| %-24s | %-6s | %8.3f | %8.3f | %9.0f | %8.2f | %9.0f | %-32s |\n", program, size, med,
           s.best(), med > 0 ? map_mb / med : 0, s.max_rss_kb * 1024.0 / static_cast<double>(pixels),
           median(s.faults), ratio);
}

// Each run of the floor is the sum of its commands' times, run one after
// the other; its faults and memory are theirs at most.
Series time_floor(const std::vector<std::vector<std::string>> &commands, const std::vector<std::string> &outs,
                  const std::string &dir, int runs)
{
    Series floor;
    for (int i = 0; i < runs; i++) {
        Run sum;
        sum.status = 0;
        for (size_t c = 0; c < commands.size(); c++) {
            if (!outs[c].empty() && outs[c] != "/dev/null")
                unlink(outs[c].c_str());
            Run r = run(commands[c], dir, outs[c]);
            check_interrupt();
            if (r.status != 0)
                fail("%s failed in %s", commands[c][0], dir);
            sum.seconds += r.seconds;
            sum.max_rss_kb = std::max(sum.max_rss_kb, r.max_rss_kb);
            sum.minflt = std::max(sum.minflt, r.minflt);
        }
        floor.add(sum);
    }
    for (const std::string &o : outs)
        if (!o.empty() && o != "/dev/null")
            unlink(o.c_str());
    return floor;
}

// The scaling tables, printed after the main table.
std::string scaling_text;

void add_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void add_text(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    scaling_text += buf;
}

// Both programs pinned to 1, 2, 4, 8 and all cores, best of `runs` each:
// how far the threads carry. levelfix's outputs are compared as in the
// main runs.
double scaling_table(const std::string &dir, const std::string &size, const std::string &lm,
                     const std::string &lf, const Run &want_fix, const std::string &ref_out, int runs)
{
    std::vector<int> counts;
    const int all = usable_cores();
    for (int c : {1, 2, 4, 8})
        if (c < all)
            counts.push_back(c);
    counts.push_back(all);
    const std::string out = dir + "/out.fit";
    fprintf(stderr, "levelbench: %s: scaling\n", size.c_str());
    add_text("\nScaling at %s, best of %d runs (speed-up against one core):\n\n", size.c_str(), runs);
    add_text("| %5s | %10s | %8s | %10s | %8s |\n", "cores", "levelmap s", "speed-up", "levelfix s",
             "speed-up");
    add_text("|-------|------------|----------|------------|----------|\n");
    double map_one = 0, fix_one = 0, fix_eight = 0;
    for (int c : counts) {
        Series m, f;
        for (int i = 0; i < runs; i++) {
            Run r = run({lm, "flat.fit"}, dir, "", c);
            check_interrupt();
            if (r.status != 0)
                fail("levelmap failed on %s cores", std::to_string(c));
            m.add(r);
            unlink(out.c_str());
            r = run({lf, "flat-avg.fit", "light.fit", "out.fit"}, dir, "", c);
            expect_run(r, want_fix, "levelfix (pinned)");
            if (!same_bytes(out, ref_out))
                fail("levelfix's corrected frame %s differs from the reference's %s", out, ref_out);
            f.add(r);
        }
        if (c == 1) {
            map_one = m.best();
            fix_one = f.best();
        }
        if (c == 8)
            fix_eight = f.best();
        add_text("| %5d | %10.3f | %7.2fx | %10.3f | %7.2fx |\n", c, m.best(), map_one / m.best(), f.best(),
                 fix_one / f.best());
    }
    return fix_eight > 0 ? fix_one / fix_eight : 0;
}

int bench_size(int mpx, const Options &opt, bool siril)
{
    const int w = mpx == 16 ? 4656 : 9576, h = mpx == 16 ? 3520 : 6388;
    const long long pixels = static_cast<long long>(w) * h;
    const std::string size = std::to_string(mpx) + " Mpx";
    std::string dir = scratch + "/" + std::to_string(mpx);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/ref").c_str(), 0755);
    fprintf(stderr, "levelbench: %s (%d x %d): making frames\n", size.c_str(), w, h);
    // In a child of its own: this process stays small, and the peak memory
    // that a child reports includes what it had before its exec.
    fflush(nullptr);
    pid_t maker = fork();
    if (maker == 0) {
        write_fits(dir + "/flat.fit", w, h, make_flat(w, h));
        write_fits(dir + "/light.fit", w, h, make_light(w, h));
        _exit(0);
    }
    int ws = 0;
    if (maker < 0 || waitpid(maker, &ws, 0) != maker || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        fail("cannot make the frames in %s", dir);
    check_interrupt();
    if (symlink("../flat.fit", (dir + "/ref/flat.fit").c_str()) != 0 ||
        symlink("../light.fit", (dir + "/ref/light.fit").c_str()) != 0)
        fail("cannot link the frames in %s", dir);
    const std::string lm = bin_dir + "/levelmap", lf = bin_dir + "/levelfix";
    const std::string rlm = bin_dir + "/reference_levelmap", rlf = bin_dir + "/reference_levelfix";
    const std::string map = dir + "/flat-avg.fit", ref_map = dir + "/ref/flat-avg.fit";

    // levelmap: runs of the two programs in turn, every map compared.
    fprintf(stderr, "levelbench: %s: levelmap\n", size.c_str());
    Series ours_map, ref_map_s;
    Run want_map;
    for (int i = 0; i < std::max(opt.runs, opt.reference_runs); i++) {
        if (i < opt.reference_runs) {
            unlink(ref_map.c_str());
            Run r = run({rlm, "flat.fit"}, dir + "/ref");
            check_interrupt();
            if (r.status != 0)
                fail("reference levelmap failed:\n%s", r.out);
            want_map = r;
            ref_map_s.add(r);
        }
        if (i < opt.runs) {
            unlink(map.c_str());
            Run r = run({lm, "flat.fit"}, dir);
            expect_run(r, want_map, "levelmap");
            if (!same_bytes(map, ref_map))
                fail("levelmap's gain map %s differs from the reference's %s", map, ref_map);
            ours_map.add(r);
        }
    }
    const long long map_bytes = file_size(map);
    const double map_mb = map_bytes / 1e6;
    // levelmap's floor: the flat read, and a map's bytes written to a new
    // file. levelfix's: the map and the frame read, the frame written to a
    // new file.
    const Series map_floor = time_floor({{"cat", "flat.fit"}, {"cat", map}},
                                        {"/dev/null", dir + "/copy.txt"}, dir, opt.runs);
    const Series fix_floor = time_floor({{"cat", map, "light.fit"}, {"cp", "light.fit", "copy.fit"}},
                                        {"/dev/null", ""}, dir, opt.runs);
    unlink((dir + "/copy.fit").c_str());

    // levelfix, the reference and Siril in turn on the same light frame.
    std::string mean;
    size_t at = want_map.out.find("Average = ");
    if (at != std::string::npos)
        mean = want_map.out.substr(at + 10, want_map.out.find('\n', at) - at - 10);
    while (!mean.empty() && mean.back() == ' ')
        mean.pop_back();
    // Siril's own default keeps 32-bit floats and saves them; set16bits
    // makes it save 16-bit frames as levelfix does.
    if (siril) {
        for (int bits : {16, 32}) {
            std::string script = dir + "/ref/calibrate" + std::to_string(bits) + ".ssf";
            FILE *f = fopen(script.c_str(), "w");
            if (!f)
                fail("cannot write the Siril script %s", script);
            fprintf(f, "requires 1.0.0\n%sload light\nfdiv flat %s\nsave siril-out\n",
                    bits == 16 ? "set16bits\n" : "set32bits\n", mean.c_str());
            fclose(f);
        }
    }
    fprintf(stderr, "levelbench: %s: levelfix%s\n", size.c_str(), siril ? " and Siril" : "");
    Series ours_fix, ref_fix, siril_fix, siril32_fix;
    Run want_fix;
    const std::string out = dir + "/out.fit", ref_out = dir + "/ref/out.fit";
    for (int i = 0; i < std::max(opt.runs, opt.reference_runs); i++) {
        if (i < opt.reference_runs) {
            unlink(ref_out.c_str());
            Run r = run({rlf, "flat-avg.fit", "light.fit", "out.fit"}, dir + "/ref");
            check_interrupt();
            if (r.status != 0)
                fail("reference levelfix failed:\n%s", r.out);
            want_fix = r;
            ref_fix.add(r);
        }
        if (i < opt.runs) {
            unlink(out.c_str());
            Run r = run({lf, "flat-avg.fit", "light.fit", "out.fit"}, dir);
            expect_run(r, want_fix, "levelfix");
            if (!same_bytes(out, ref_out))
                fail("levelfix's corrected frame %s differs from the reference's %s", out, ref_out);
            ours_fix.add(r);
        }
        for (int bits : {16, 32}) {
            if (!siril || i >= opt.runs)
                break;
            unlink((dir + "/ref/siril-out.fit").c_str());
            std::string script = "calibrate" + std::to_string(bits) + ".ssf";
            Run r = run({"siril-cli", "-d", dir + "/ref", "-s", script}, dir + "/ref", dir + "/siril.log");
            check_interrupt();
            if (r.status != 0 || file_size(dir + "/ref/siril-out.fit") <= 0)
                fail("siril-cli failed, see %s", dir + "/siril.log");
            (bits == 16 ? siril_fix : siril32_fix).add(r);
        }
    }

    char ratio[64];
    snprintf(ratio, sizeof ratio, "1/%.1f of the reference", ref_map_s.med() / ours_map.med());
    row("levelmap", size.c_str(), ours_map, map_mb, pixels, ratio);
    row("reference levelmap", size.c_str(), ref_map_s, map_mb, pixels, "1");
    snprintf(ratio, sizeof ratio, "levelmap %.2f x this (best)", ours_map.best() / map_floor.best());
    row("floor: cat flat, cat map", size.c_str(), map_floor, map_mb, pixels, ratio);
    snprintf(ratio, sizeof ratio, "1/%.1f of the reference", ref_fix.med() / ours_fix.med());
    row("levelfix", size.c_str(), ours_fix, map_mb, pixels, ratio);
    row("reference levelfix", size.c_str(), ref_fix, map_mb, pixels, "1");
    snprintf(ratio, sizeof ratio, "levelfix %.2f x this (best)", ours_fix.best() / fix_floor.best());
    row("floor: cat map+frame, cp", size.c_str(), fix_floor, map_mb, pixels, ratio);
    if (siril) {
        snprintf(ratio, sizeof ratio, "levelfix is %.2f x this", ours_fix.med() / siril_fix.med());
        row("Siril, 16-bit output", size.c_str(), siril_fix, map_mb, pixels, ratio);
        snprintf(ratio, sizeof ratio, "levelfix is %.2f x this", ours_fix.med() / siril32_fix.med());
        row("Siril, 32-bit output", size.c_str(), siril32_fix, map_mb, pixels, ratio);
    }

    double eight = 0;
    if (opt.scaling)
        eight = scaling_table(dir, size, lm, lf, want_fix, ref_out, std::max(2, (opt.runs + 1) / 2));

    int missed = 0;
    if (mpx == 61) {
        auto goal = [&](bool met, const char *text) {
            printf("goal %s: %s\n", met ? "met   " : "MISSED", text);
            missed += met ? 0 : 1;
        };
        goal(ours_map.med() * 15 <= ref_map_s.med(), "levelmap at most 1/15 of the reference's time");
        goal(ours_map.best() <= 1.2 * map_floor.best(), "levelmap at most 1.2 x its floor (best of runs)");
        goal(ours_fix.best() <= 2 * fix_floor.best(), "levelfix at most 2 x its floor (best of runs)");
        if (opt.scaling && eight > 0)
            goal(eight >= 5, "levelfix on 8 cores at least 5 x as fast as on one");
        goal(ours_fix.med() * 10 <= ref_fix.med(), "levelfix at most 1/10 of the reference's time");
        goal(ours_fix.max_rss_kb * 1024.0 <= 12.5 * pixels, "levelfix at most 12.5 bytes a pixel");
        goal(ours_map.max_rss_kb * 1024.0 <= 3.0 * pixels, "levelmap at most 3 bytes a pixel");
        if (siril)
            goal(ours_fix.med() <= siril_fix.med(), "levelfix no slower than Siril a frame (16-bit output)");
    }
    if (!opt.keep)
        run({"rm", "-rf", dir}, "/");
    return missed;
}

Options parse_options(int argc, char **argv)
{
    Options o;
    const char *tmp = getenv("TMPDIR");
    o.dir = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("%s needs a value", a);
            return argv[++i];
        };
        if (a == "--runs")
            o.runs = std::max(1, atoi(value().c_str()));
        else if (a == "--reference-runs")
            o.reference_runs = std::max(1, atoi(value().c_str()));
        else if (a == "--dir")
            o.dir = value();
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--no-scaling")
            o.scaling = false;
        else if (a == "--sizes") {
            o.sizes.clear();
            std::string list = value();
            for (size_t p = 0; p < list.size();) {
                int s = atoi(list.c_str() + p);
                if (s != 16 && s != 61)
                    fail("sizes are 16 and 61 (Mpx), not %s", list);
                o.sizes.push_back(s);
                size_t comma = list.find(',', p);
                p = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            fail("usage: levelbench [--runs N] [--reference-runs N] [--sizes 16,61] [--dir DIR] [--keep] "
                 "[--no-scaling]%s", "");
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt = parse_options(argc, argv);
    bin_dir = LEVELKIT_BIN_DIR;
    for (const char *p : {"levelmap", "levelfix", "reference_levelmap", "reference_levelfix"})
        if (access((bin_dir + "/" + p).c_str(), X_OK) != 0)
            fail("%s is not built in %s", p, bin_dir);
    std::string tmpl = opt.dir + "/levelbench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("cannot make a scratch folder in %s: %s", opt.dir, strerror(errno));
    scratch = buf.data();
    keep_scratch = opt.keep;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    bool siril = on_path("siril-cli");
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    printf("levelbench: %ld cores, build type %s, %d runs (reference %d), median wall time; scratch %s\n",
           cores, LEVELKIT_BUILD_TYPE, opt.runs, opt.reference_runs, scratch.c_str());
    if (!siril)
        printf("note: siril-cli is not installed (Debian package siril): no Siril comparison\n");
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    printf("note: a child's peak memory includes this process's %ld kB from before its exec\n",
           self.ru_maxrss);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        printf("note: load average at the start %.2f %.2f %.2f (other work on the machine slows every row)\n",
               load[0], load[1], load[2]);
    printf("\n| %-24s | %-6s | %8s | %8s | %9s | %8s | %9s | %-32s |\n", "program", "frame", "median s",
           "best s", "map MB/s", "RSS B/px", "faults", "ratio");
    printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(26, '-').c_str(), std::string(8, '-').c_str(),
           std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(11, '-').c_str(),
           std::string(10, '-').c_str(), std::string(11, '-').c_str(), std::string(34, '-').c_str());
    int missed = 0;
    for (int mpx : opt.sizes)
        missed += bench_size(mpx, opt, siril);
    clean_up();
    printf("%s", scaling_text.c_str());
    printf("\nEvery gain map, corrected frame, message and exit status equalled the reference's.\n");
    if (missed)
        printf("%d goal%s missed on this run (timings vary with the machine's load).\n", missed,
               missed == 1 ? "" : "s");
    return 0;
}
