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
#include <filesystem>
#include <sched.h>
#include <string>
#include <system_error>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fits_cards.h"
#include "tests/support/scratch.h"

namespace {

volatile sig_atomic_t interrupted = 0;

void on_signal(int)
{
    interrupted = 1;
}

lk::Scratch bench_scratch{"levelbench"};
std::string &scratch = bench_scratch.path;

void clean_up()
{
    bench_scratch.clean_up();
}

[[noreturn]] void fail(const char *fmt, const std::string &a = "", const std::string &b = "")
{
    char what[1024];
    snprintf(what, sizeof what, fmt, a.c_str(), b.c_str());
    bench_scratch.fail(what);
}

// ------------------------------------------------------------ processes

// One run of a program: the shared child-process runner's result.
using Run = lk::ChildResult;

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

// Runs argv in `cwd` with standard output to `out_path` (standard output
// is captured and returned when out_path is empty), standard error to
// /dev/null, pinned to the first `cores` CPUs when cores > 0.
Run run(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out_path = "",
        int cores = 0)
{
    lk::ChildOptions opt;
    opt.cwd = cwd;
    opt.out_path = out_path;
    opt.capture_err = false;
    Run r = lk::RunInChild(
        [&] {
            if (!pin_to(cores))
                _exit(126);
            lk::Exec(argv);
        },
        opt);
    if (!r.failure.empty())
        fail("%s", r.failure);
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

// A 16-bit FITS file, BZERO 32768, from physical values in file order.
void write_fits(const std::string &path, int w, int h, const std::vector<uint16_t> &px)
{
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    cards.push_back(lk::Card("BSCALE", "1"));
    cards.push_back(lk::RawCard("END"));
    const std::string header = lk::HeaderBlocks(cards);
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
    const std::string out = dir + "/out.fit", map = dir + "/flat-avg.fit";
    fprintf(stderr, "levelbench: %s: scaling\n", size.c_str());
    add_text("\nScaling at %s, best of %d runs (speed-up against one core):\n\n", size.c_str(), runs);
    add_text("| %5s | %10s | %8s | %10s | %8s |\n", "cores", "levelmap s", "speed-up", "levelfix s",
             "speed-up");
    add_text("|-------|------------|----------|------------|----------|\n");
    double map_one = 0, fix_one = 0, fix_eight = 0;
    for (int c : counts) {
        Series m, f;
        for (int i = 0; i < runs; i++) {
            // Each run writes a new map, as in the main runs: replacing the
            // last one would add its removal.
            unlink(map.c_str());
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

// One frame size: its scratch folder and its frames.
struct Frames {
    int w, h;
    long long pixels;
    std::string size;  // "16 Mpx"
    std::string dir;   // ours run here, the references in dir/ref
};

// The flat and light frames of the size, and the reference's links to them.
Frames make_frames(int mpx)
{
    Frames fr;
    fr.w = mpx == 16 ? 4656 : 9576;
    fr.h = mpx == 16 ? 3520 : 6388;
    fr.pixels = static_cast<long long>(fr.w) * fr.h;
    fr.size = std::to_string(mpx) + " Mpx";
    fr.dir = scratch + "/" + std::to_string(mpx);
    mkdir(fr.dir.c_str(), 0755);
    mkdir((fr.dir + "/ref").c_str(), 0755);
    fprintf(stderr, "levelbench: %s (%d x %d): making frames\n", fr.size.c_str(), fr.w, fr.h);
    // In a child of its own: this process stays small, and the peak memory
    // that a child reports includes what it had before its exec.
    lk::ChildOptions opt;
    opt.cwd = fr.dir;
    opt.capture_err = false;
    Run made = lk::RunInChild(
        [&] {
            write_fits(fr.dir + "/flat.fit", fr.w, fr.h, make_flat(fr.w, fr.h));
            write_fits(fr.dir + "/light.fit", fr.w, fr.h, make_light(fr.w, fr.h));
        },
        opt);
    if (!made.failure.empty() || made.status != 0)
        fail("cannot make the frames in %s", fr.dir);
    check_interrupt();
    if (symlink("../flat.fit", (fr.dir + "/ref/flat.fit").c_str()) != 0 ||
        symlink("../light.fit", (fr.dir + "/ref/light.fit").c_str()) != 0)
        fail("cannot link the frames in %s", fr.dir);
    return fr;
}

struct MapTimes {
    Series ours, reference;
    Run want;  // the reference's last run: its messages
    double map_mb = 0;
};

// levelmap and the reference in turn, every map compared.
MapTimes bench_levelmap(const Frames &fr, const Options &opt)
{
    const std::string lm = bin_dir + "/levelmap", rlm = bin_dir + "/reference_levelmap";
    const std::string map = fr.dir + "/flat-avg.fit", ref_map = fr.dir + "/ref/flat-avg.fit";
    fprintf(stderr, "levelbench: %s: levelmap\n", fr.size.c_str());
    MapTimes t;
    for (int i = 0; i < std::max(opt.runs, opt.reference_runs); i++) {
        if (i < opt.reference_runs) {
            unlink(ref_map.c_str());
            Run r = run({rlm, "flat.fit"}, fr.dir + "/ref");
            check_interrupt();
            if (r.status != 0)
                fail("reference levelmap failed:\n%s", r.out);
            t.want = r;
            t.reference.add(r);
        }
        if (i < opt.runs) {
            unlink(map.c_str());
            Run r = run({lm, "flat.fit"}, fr.dir);
            expect_run(r, t.want, "levelmap");
            if (!same_bytes(map, ref_map))
                fail("levelmap's gain map %s differs from the reference's %s", map, ref_map);
            t.ours.add(r);
        }
    }
    t.map_mb = file_size(map) / 1e6;
    return t;
}

struct Floors {
    Series map, fix;
};

// levelmap's floor: the flat read, and a map's bytes written to a new file.
// levelfix's: the map and the frame read, the frame written to a new file.
Floors time_floors(const Frames &fr, const Options &opt)
{
    const std::string map = fr.dir + "/flat-avg.fit";
    Floors f;
    f.map = time_floor({{"cat", "flat.fit"}, {"cat", map}}, {"/dev/null", fr.dir + "/copy.txt"}, fr.dir,
                       opt.runs);
    f.fix = time_floor({{"cat", map, "light.fit"}, {"cp", "light.fit", "copy.fit"}}, {"/dev/null", ""},
                       fr.dir, opt.runs);
    unlink((fr.dir + "/copy.fit").c_str());
    return f;
}

// The mean levelmap printed ("Average = %-5.2f"), without its padding.
std::string mean_of(const Run &levelmap_run)
{
    std::string mean;
    const std::string &out = levelmap_run.out;
    size_t at = out.find("Average = ");
    if (at != std::string::npos)
        mean = out.substr(at + 10, out.find('\n', at) - at - 10);
    while (!mean.empty() && mean.back() == ' ')
        mean.pop_back();
    return mean;
}

// Siril's own default keeps 32-bit floats and saves them; set16bits makes
// it save 16-bit frames as levelfix does. One script for each.
void write_siril_scripts(const Frames &fr, const std::string &mean)
{
    for (int bits : {16, 32}) {
        std::string script = fr.dir + "/ref/calibrate" + std::to_string(bits) + ".ssf";
        FILE *f = fopen(script.c_str(), "w");
        if (!f)
            fail("cannot write the Siril script %s", script);
        fprintf(f, "requires 1.0.0\n%sload light\nfdiv flat %s\nsave siril-out\n",
                bits == 16 ? "set16bits\n" : "set32bits\n", mean.c_str());
        fclose(f);
    }
}

struct FixTimes {
    Series ours, reference, siril16, siril32;
    Run want;  // the reference's last run: its messages
};

// levelfix, the reference and Siril in turn on the same light frame, every
// corrected frame compared with the reference's.
FixTimes bench_levelfix(const Frames &fr, const Options &opt, bool siril)
{
    const std::string lf = bin_dir + "/levelfix", rlf = bin_dir + "/reference_levelfix";
    const std::string out = fr.dir + "/out.fit", ref_out = fr.dir + "/ref/out.fit";
    fprintf(stderr, "levelbench: %s: levelfix%s\n", fr.size.c_str(), siril ? " and Siril" : "");
    FixTimes t;
    for (int i = 0; i < std::max(opt.runs, opt.reference_runs); i++) {
        if (i < opt.reference_runs) {
            unlink(ref_out.c_str());
            Run r = run({rlf, "flat-avg.fit", "light.fit", "out.fit"}, fr.dir + "/ref");
            check_interrupt();
            if (r.status != 0)
                fail("reference levelfix failed:\n%s", r.out);
            t.want = r;
            t.reference.add(r);
        }
        if (i < opt.runs) {
            unlink(out.c_str());
            Run r = run({lf, "flat-avg.fit", "light.fit", "out.fit"}, fr.dir);
            expect_run(r, t.want, "levelfix");
            if (!same_bytes(out, ref_out))
                fail("levelfix's corrected frame %s differs from the reference's %s", out, ref_out);
            t.ours.add(r);
        }
        for (int bits : {16, 32}) {
            if (!siril || i >= opt.runs)
                break;
            unlink((fr.dir + "/ref/siril-out.fit").c_str());
            std::string script = "calibrate" + std::to_string(bits) + ".ssf";
            Run r = run({"siril-cli", "-d", fr.dir + "/ref", "-s", script}, fr.dir + "/ref",
                        fr.dir + "/siril.log");
            check_interrupt();
            if (r.status != 0 || file_size(fr.dir + "/ref/siril-out.fit") <= 0)
                fail("siril-cli failed, see %s", fr.dir + "/siril.log");
            (bits == 16 ? t.siril16 : t.siril32).add(r);
        }
    }
    return t;
}

void print_rows(const Frames &fr, const MapTimes &m, const FixTimes &x, const Floors &fl, bool siril)
{
    const char *size = fr.size.c_str();
    const double mb = m.map_mb;
    char ratio[64];
    snprintf(ratio, sizeof ratio, "1/%.1f of the reference", m.reference.med() / m.ours.med());
    row("levelmap", size, m.ours, mb, fr.pixels, ratio);
    row("reference levelmap", size, m.reference, mb, fr.pixels, "1");
    snprintf(ratio, sizeof ratio, "levelmap %.2f x this (best)", m.ours.best() / fl.map.best());
    row("floor: cat flat, cat map", size, fl.map, mb, fr.pixels, ratio);
    snprintf(ratio, sizeof ratio, "1/%.1f of the reference", x.reference.med() / x.ours.med());
    row("levelfix", size, x.ours, mb, fr.pixels, ratio);
    row("reference levelfix", size, x.reference, mb, fr.pixels, "1");
    snprintf(ratio, sizeof ratio, "levelfix %.2f x this (best)", x.ours.best() / fl.fix.best());
    row("floor: cat map+frame, cp", size, fl.fix, mb, fr.pixels, ratio);
    if (siril) {
        snprintf(ratio, sizeof ratio, "levelfix is %.2f x this", x.ours.med() / x.siril16.med());
        row("Siril, 16-bit output", size, x.siril16, mb, fr.pixels, ratio);
        snprintf(ratio, sizeof ratio, "levelfix is %.2f x this", x.ours.med() / x.siril32.med());
        row("Siril, 32-bit output", size, x.siril32, mb, fr.pixels, ratio);
    }
}

// The goals, checked on the 61 Mpx frame; the number missed. `eight` is
// levelfix's speed-up on 8 cores, 0 when the scaling table was not made.
int check_goals(const Frames &fr, const MapTimes &m, const FixTimes &x, const Floors &fl, double eight,
                const Options &opt, bool siril)
{
    int missed = 0;
    auto goal = [&](bool met, const char *text) {
        printf("goal %s: %s\n", met ? "met   " : "MISSED", text);
        missed += met ? 0 : 1;
    };
    goal(m.ours.med() * 15 <= m.reference.med(), "levelmap at most 1/15 of the reference's time");
    goal(m.ours.best() <= 1.2 * fl.map.best(), "levelmap at most 1.2 x its floor (best of runs)");
    goal(x.ours.best() <= 2 * fl.fix.best(), "levelfix at most 2 x its floor (best of runs)");
    if (opt.scaling && eight > 0)
        goal(eight >= 5, "levelfix on 8 cores at least 5 x as fast as on one");
    goal(x.ours.med() * 10 <= x.reference.med(), "levelfix at most 1/10 of the reference's time");
    goal(x.ours.max_rss_kb * 1024.0 <= 12.5 * fr.pixels, "levelfix at most 12.5 bytes a pixel");
    goal(m.ours.max_rss_kb * 1024.0 <= 3.0 * fr.pixels, "levelmap at most 3 bytes a pixel");
    if (siril)
        goal(x.ours.med() <= x.siril16.med(), "levelfix no slower than Siril a frame (16-bit output)");
    return missed;
}

// One frame size from its frames to its table rows; the goals missed.
int bench_size(int mpx, const Options &opt, bool siril)
{
    const Frames fr = make_frames(mpx);
    const MapTimes m = bench_levelmap(fr, opt);
    const Floors fl = time_floors(fr, opt);
    if (siril)
        write_siril_scripts(fr, mean_of(m.want));
    const FixTimes x = bench_levelfix(fr, opt, siril);
    print_rows(fr, m, x, fl, siril);

    double eight = 0;
    if (opt.scaling)
        eight = scaling_table(fr.dir, fr.size, bin_dir + "/levelmap", bin_dir + "/levelfix", x.want,
                              fr.dir + "/ref/out.fit", std::max(2, (opt.runs + 1) / 2));
    const int missed = mpx == 61 ? check_goals(fr, m, x, fl, eight, opt, siril) : 0;
    if (!opt.keep) {
        std::error_code ignored;
        std::filesystem::remove_all(fr.dir, ignored);
    }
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
    bench_scratch.keep = opt.keep;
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
