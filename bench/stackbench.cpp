// stackbench: times levelstack on synthetic flats against the floor (cat of
// the same files from the page cache) and the peers, where installed:
// Siril's `stack ... median -norm=mul` and astropy ccdproc's `combine`.
// Checks levelstack's master byte for byte against the plain reference of
// reference_levelstack, and prints a table of times, ratios and peak
// memory; last, levelstack on up to 10 float32 flats against cat of them.
// Run by `make bench`.
//
//   stackbench [--runs N] [--mpx 61] [--flats 30] [--check-mpx 4]
//              [--dir DIR] [--keep]
//
// --mpx: the frame size timed against cat and Siril. --check-mpx: the size
// at which the reference (whole frames in memory: 8 bytes a value) checks
// every method byte for byte, and at which ccdproc runs (it takes about
// 400 s at 61 Mpx). Scratch files (about 3.7 GB at
// 61 Mpx and 30 flats) go to a new folder in DIR (default $TMPDIR or /tmp)
// and are removed at the end.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "fileio/fileio.h"
#include "fileio/frame.h"
#include "tests/support/child.h"
#include "tests/support/scratch.h"

namespace {

lk::Scratch bench_scratch{"stackbench"};
std::string &scratch = bench_scratch.path;

void clean_up()
{
    bench_scratch.clean_up();
}

[[noreturn]] void fail(const std::string &what)
{
    bench_scratch.fail(what);
}

void on_signal(int)
{
    clean_up();
    _exit(130);
}

// One run of a program: the shared child-process runner's result.
using Run = lk::ChildResult;

std::string read_text(const std::string &path) { return lk::ReadWholeFile(path); }

// Runs argv in cwd, standard output to `out` ("" keeps it in Run::out),
// standard error to a log beside it.
Run run(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out = "")
{
    lk::ChildOptions opt;
    opt.cwd = cwd;
    opt.out_path = out;
    opt.err_path = cwd + "/.stderr";
    Run r = lk::RunInChild([&] { lk::Exec(argv); }, opt);
    if (!r.failure.empty())
        fail("cannot fork");
    return r;
}

bool on_path(const std::string &program)
{
    std::string cmd = "command -v " + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

bool same_bytes(const std::string &a, const std::string &b)
{
    std::string x = read_text(a), y = read_text(b);
    return !x.empty() && x == y;
}

// Best (least) time of the runs and the largest peak memory.
struct Series {
    double best = 1e30;
    long rss_kb = 0;
    int runs = 0;
    void add(const Run &r)
    {
        best = std::min(best, r.seconds);
        rss_kb = std::max(rss_kb, r.max_rss_kb);
        runs++;
    }
};

// ------------------------------------------------------------ the flats

uint64_t mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

// Flat j: vignetting, a level of its own and shot-like noise (about 0.5 %),
// a few hot pixels; rows shared out among threads.
void make_flat(int w, int h, int j, uint16_t *px)
{
    const double level = 30000 * (1 + 0.03 * (j % 7));
    auto rows = [&](int y0, int y1) {
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < w; x++) {
                double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / w;
                uint64_t r = mix((static_cast<uint64_t>(j) << 40) ^ (static_cast<uint64_t>(y) * w + x));
                // Irwin-Hall: four uniforms, about Gaussian.
                double g = ((r & 0xFFFF) + (r >> 16 & 0xFFFF) + (r >> 32 & 0xFFFF) + (r >> 48)) / 65536.0 - 2;
                double v = level * (1 - 0.6 * (dx * dx + dy * dy)) * (1 + 0.005 * 1.73 * g);
                if ((r >> 20 & 0xFFFFF) == 7)
                    v = 65535;  // a cosmic-ray hit
                px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
            }
    };
    int threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back(rows, h * t / threads, h * (t + 1) / threads);
    for (auto &t : pool)
        t.join();
}

// Flats named as Siril finds a sequence: flat_00001.fit ...
std::vector<std::string> write_flats(const std::string &dir, int w, int h, int n)
{
    std::vector<std::string> names;
    std::vector<uint16_t> px(static_cast<size_t>(w) * h);
    for (int j = 0; j < n; j++) {
        char name[64];
        snprintf(name, sizeof name, "flat_%05d.fit", j + 1);
        names.push_back(name);
        make_flat(w, h, j, px.data());
        std::string path = dir + "/" + name;
        Image *img = CreateFitsImage(path.c_str(), w, h, 16, reinterpret_cast<unsigned char *>(px.data()), -1, -1);
        int ok = WriteImage(img);
        img->data = nullptr;  // the buffer is reused
        DestroyImage(img);
        if (!ok)
            fail("cannot write " + path);
    }
    return names;
}

// The same flats as 32-bit floats, a quarter ADU above (as stackers write
// masters): float_00001.fits ...
std::vector<std::string> write_float_flats(const std::string &dir, int w, int h, int n)
{
    std::vector<std::string> names;
    const size_t npix = static_cast<size_t>(w) * h;
    std::vector<uint16_t> px(npix);
    std::vector<float> v(npix);
    for (int j = 0; j < n; j++) {
        char name[64];
        snprintf(name, sizeof name, "float_%05d.fits", j + 1);
        names.push_back(name);
        make_flat(w, h, j, px.data());
        for (size_t i = 0; i < npix; i++)
            v[i] = static_cast<float>(px[i]) + 0.25f;
        const std::string path = dir + "/" + name;
        char why[256];
        if (!frame_write(path.c_str(), static_cast<size_t>(w), static_cast<size_t>(h), FRAME_F32, v.data(), nullptr, 0,
                         nullptr, why, sizeof why))
            fail("cannot write " + path + ": " + why);
    }
    return names;
}

void size_for(double mpx, int *w, int *h)
{
    // The 3:2 frame of a 61 Mpx full-frame sensor (9576 x 6388), scaled.
    double scale = std::sqrt(mpx * 1e6 / (9576.0 * 6388.0));
    *w = std::max(3, static_cast<int>(std::lround(9576 * scale)));
    *h = std::max(3, static_cast<int>(std::lround(6388 * scale)));
}

std::string make_dir(const std::string &parent, const std::string &name)
{
    std::string d = parent + "/" + name;
    if (mkdir(d.c_str(), 0755) != 0)
        fail("cannot create " + d);
    return d;
}

void row(const char *what, double mpx, int flats, const Series &s, const std::string &ratio)
{
    printf("%-42s %5.1f Mpx x %-3d %8.2f s  %7.0f MB  %s\n", what, mpx, flats, s.best,
           s.rss_kb / 1024.0, ratio.c_str());
}

std::string ratio_text(const char *fmt, double x)
{
    char buf[160];
    snprintf(buf, sizeof buf, fmt, x);
    return buf;
}

std::string goal(bool met) { return met ? "  [goal met]" : "  [GOAL MISSED]"; }

}  // namespace

int main(int argc, char **argv)
{
    int runs = 3, flats = 30;
    double mpx = 61, check_mpx = 4;
    const char *tmp = getenv("TMPDIR");
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--runs")
            runs = std::max(1, atoi(value()));
        else if (a == "--mpx")
            mpx = atof(value());
        else if (a == "--flats")
            flats = std::max(2, atoi(value()));
        else if (a == "--check-mpx")
            check_mpx = atof(value());
        else if (a == "--dir")
            parent = value();
        else if (a == "--keep")
            bench_scratch.keep = true;
        else {
            fprintf(stderr, "Usage: stackbench [--runs N] [--mpx 61] [--flats 30] [--check-mpx 4] "
                            "[--dir DIR] [--keep]\n");
            return 1;
        }
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::string tmpl = parent + "/levelstack-bench-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        fail("cannot create a folder in " + parent);
    scratch = tmpl;
    const std::string bin = LEVELKIT_BIN_DIR;
    const std::string stack = bin + "/levelstack", reference = bin + "/reference_levelstack";
    const bool siril = on_path("siril-cli");
    const bool ccdproc = system("/usr/bin/python3 -c 'import ccdproc' >/dev/null 2>&1") == 0;
    const unsigned cores = std::thread::hardware_concurrency();

    printf("levelstack benchmark: %d flats, best of %d runs, %u cores, build %s\n", flats, runs, cores,
           LEVELKIT_BUILD_TYPE);
    printf("%-42s %-16s %10s  %10s  %s\n", "what", "size", "time", "peak RSS", "ratio");

    // ---- Byte-for-byte checks against the reference, and ccdproc, at the
    // smaller size.
    {
        int w, h;
        size_for(check_mpx, &w, &h);
        std::string dir = make_dir(scratch, "check");
        fprintf(stderr, "stackbench: writing %d flats of %d x %d for the checks\n", flats, w, h);
        std::vector<std::string> names = write_flats(dir, w, h, flats);
        for (const char *method : {"median", "mean", "sigma"}) {
            std::vector<std::string> ref = {reference, method, "3", "scale", "-", "ref.fit"};
            ref.insert(ref.end(), names.begin(), names.end());
            Run r = run(ref, dir);
            if (r.status != 0)
                fail(std::string("the reference failed on ") + method);
            std::vector<std::string> ours = {stack, "-m", method, "-o", "master.fit"};
            ours.insert(ours.end(), names.begin(), names.end());
            Series s;
            for (int i = 0; i < runs; i++) {
                Run o = run(ours, dir);
                if (o.status != 0)
                    fail(std::string("levelstack failed on ") + method);
                s.add(o);
            }
            if (!same_bytes(dir + "/ref.fit", dir + "/master.fit"))
                fail(std::string("levelstack's ") + method + " master differs from the reference's");
            Series rs;
            rs.add(r);
            row((std::string("reference, ") + method + " (whole frames, loops)").c_str(), w * h / 1e6, flats,
                rs, "");
            row((std::string("levelstack -m ") + method + ": same bytes").c_str(), w * h / 1e6, flats, s,
                ratio_text("%.1f x faster than the reference", rs.best / s.best));
            if (std::string(method) == "median" && ccdproc) {
                std::string script = dir + "/combine.py";
                FILE *f = fopen(script.c_str(), "w");
                if (!f)
                    fail("cannot write " + script);
                fprintf(f, "import sys, numpy as np, ccdproc\n"
                           "ccdproc.combine(sys.argv[1:], output_file='ccdproc.fit', method='median',\n"
                           "                scale=lambda a: 1 / np.ma.average(a), mem_limit=4e9,\n"
                           "                unit='adu', overwrite_output=True)\n");
                fclose(f);
                std::vector<std::string> py = {"/usr/bin/python3", script};
                py.insert(py.end(), names.begin(), names.end());
                Series cs;
                Run c = run(py, dir);
                if (c.status != 0)
                    fail("ccdproc's combine failed; see " + dir + "/.stderr");
                cs.add(c);
                row("ccdproc combine, median, scaled, 4 GB", w * h / 1e6, flats, cs,
                    ratio_text("levelstack median is %.1f x faster", cs.best / s.best) +
                        goal(cs.best > s.best));
            }
        }
        std::error_code failed;
        std::filesystem::remove_all(dir, failed);
        if (failed)
            fail("cannot remove " + dir);
    }

    // ---- The timed size: cat, levelstack median and sigma, Siril.
    int w, h;
    size_for(mpx, &w, &h);
    std::string dir = make_dir(scratch, "timed");
    fprintf(stderr, "stackbench: writing %d flats of %d x %d\n", flats, w, h);
    std::vector<std::string> names = write_flats(dir, w, h, flats);
    const double size = w * h / 1e6;

    std::vector<std::string> cat = {"cat"};
    cat.insert(cat.end(), names.begin(), names.end());
    Series cat_s;
    run(cat, dir, "/dev/null");  // into the page cache
    for (int i = 0; i < runs; i++)
        cat_s.add(run(cat, dir, "/dev/null"));
    row("cat of the flats (floor)", size, flats, cat_s, "");

    Series med, sig;
    for (int i = 0; i < runs; i++) {
        for (const char *method : {"median", "sigma"}) {
            std::vector<std::string> ours = {stack, "-m", method, "-o", "master.fit"};
            ours.insert(ours.end(), names.begin(), names.end());
            Run o = run(ours, dir);
            if (o.status != 0)
                fail(std::string("levelstack failed on ") + method);
            (std::string(method) == "median" ? med : sig).add(o);
        }
    }
    const double frame_mb = w * static_cast<double>(h) / 1048576.0;
    const double bound_mb = 6 * frame_mb + 256;
    row("levelstack -m median", size, flats, med,
        ratio_text("%.2f x cat (goal <= 4)", med.best / cat_s.best) + goal(med.best <= 4 * cat_s.best));
    row("levelstack -m sigma", size, flats, sig,
        ratio_text("%.2f x cat (goal <= 8)", sig.best / cat_s.best) + goal(sig.best <= 8 * cat_s.best));
    printf("%-42s %5.1f Mpx       %21.0f MB  (6 B/px + 256 MiB)%s\n", "peak memory bound", size, bound_mb,
           goal(std::max(med.rss_kb, sig.rss_kb) / 1024.0 < bound_mb).c_str());

    if (siril) {
        FILE *f = fopen((dir + "/stack.ssf").c_str(), "w");
        if (!f)
            fail("cannot write the Siril script");
        fprintf(f, "requires 1.0.0\nset16bits\nstack flat_ median -norm=mul -out=siril_master\n");
        fclose(f);
        Series first, again;
        for (int i = 0; i < runs; i++) {
            unlink((dir + "/flat_.seq").c_str());  // the normalisation is computed again
            Run r = run({"siril-cli", "-d", dir, "-s", dir + "/stack.ssf"}, dir);
            if (r.status != 0)
                fail("siril-cli failed; see " + dir + "/.stderr");
            first.add(r);
            r = run({"siril-cli", "-d", dir, "-s", dir + "/stack.ssf"}, dir);
            if (r.status != 0)
                fail("siril-cli failed; see " + dir + "/.stderr");
            again.add(r);
        }
        row("Siril stack median -norm=mul, first run", size, flats, first,
            ratio_text("levelstack median is %.1f x faster", first.best / med.best));
        row("Siril, normalisation cached", size, flats, again,
            ratio_text("levelstack median is %.1f x faster (goal >= 5)", again.best / med.best) +
                goal(again.best >= 5 * med.best));
    } else {
        printf("Siril: siril-cli is not installed (Debian package siril), not compared\n");
    }
    if (!ccdproc)
        printf("ccdproc: not installed (Debian package python3-ccdproc), not compared\n");

    // ---- Float flats: a float master, against cat of their own bytes.
    {
        std::error_code failed;
        std::filesystem::remove_all(dir, failed);  // room for the float flats
        const int nfloat = std::min(flats, 10);
        std::string fdir = make_dir(scratch, "float");
        fprintf(stderr, "stackbench: writing %d float flats of %d x %d\n", nfloat, w, h);
        std::vector<std::string> fnames = write_float_flats(fdir, w, h, nfloat);
        std::vector<std::string> fcat = {"cat"};
        fcat.insert(fcat.end(), fnames.begin(), fnames.end());
        Series fcat_s, fmed;
        run(fcat, fdir, "/dev/null");
        for (int i = 0; i < runs; i++) {
            fcat_s.add(run(fcat, fdir, "/dev/null"));
            std::vector<std::string> ours = {stack, "-m", "median", "-o", "master.fits"};
            ours.insert(ours.end(), fnames.begin(), fnames.end());
            Run o = run(ours, fdir);
            if (o.status != 0)
                fail("levelstack failed on the float flats");
            fmed.add(o);
        }
        row("cat of the float flats", size, nfloat, fcat_s, "");
        row("levelstack -m median, float flats", size, nfloat, fmed,
            ratio_text("%.2f x cat, a float master", fmed.best / fcat_s.best));
    }
    clean_up();
    return 0;
}
