// batchbench: a night's frames through levelbatch against the floor (cp of
// the same frames to the same disk) and the peers (a loop of levelfix,
// Siril's preprocess with the same master flat, levelmap and the loop for
// --flat, and the same night through a colour flat's gains), in one run,
// as ratios. Checks that levelbatch's pixels are
// levelfix's. Run by `make bench`.
//
//   batchbench [--frames N] [--mpx M] [--runs R] [--dir DIR] [--keep]
//
// N frames of M megapixels (default 40 of 61: 4.9 GB of frames, as much
// again for each set of outputs, removed after each step) in a new folder
// in DIR (default $TMPDIR or /tmp).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fits_cards.h"
#include "tests/support/scratch.h"

namespace {

lk::Scratch bench_scratch{"batchbench"};
std::string &scratch = bench_scratch.path;

void clean_up()
{
    bench_scratch.clean_up();
}

[[noreturn]] void fail(const std::string &what)
{
    bench_scratch.fail(what);
}

// One run of a program: the shared child-process runner's result.
using Run = lk::ChildResult;

// Runs argv in cwd, its output thrown away; wall time and peak memory.
Run run(const std::vector<std::string> &argv, const std::string &cwd)
{
    lk::ChildOptions opt;
    opt.cwd = cwd;
    opt.out_path = "/dev/null";
    opt.capture_err = false;
    Run r = lk::RunInChild([&] { lk::Exec(argv); }, opt);
    if (!r.failure.empty())
        fail(r.failure);
    return r;
}

void shell(const std::string &cmd)
{
    if (system(cmd.c_str()) != 0)
        fail(cmd);
}

// The best of `runs` runs, each after `prepare` (not timed).
Run best(int runs, const std::vector<std::string> &argv, const std::string &cwd, const std::string &prepare,
         const char *what)
{
    Run b;
    for (int i = 0; i < runs; i++) {
        shell(prepare);
        Run r = run(argv, cwd);
        if (r.status != 0)
            fail(std::string(what) + " exited with status " + std::to_string(r.status));
        if (i == 0 || r.seconds < b.seconds)
            b.seconds = r.seconds;
        b.max_rss_kb = std::max(b.max_rss_kb, r.max_rss_kb);
        b.status = 0;
    }
    return b;
}

std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The data unit: after the header block that holds END.
std::string data_unit(const std::string &file)
{
    for (size_t at = 0; at + 80 <= file.size(); at += 80)
        if (file.compare(at, 3, "END") == 0 && file.compare(at + 3, 77, std::string(77, ' ')) == 0)
            return file.substr((at / 2880 + 1) * 2880);
    return "(no END)";
}

// ------------------------------------------------------------ frames

struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s);
    }
};

// A 16-bit frame with a capture program's cards, physical values in file
// order, rotated by `shift` pixels so that no two frames are the same.
void write_frame(const std::string &path, int w, int h, const std::vector<uint16_t> &px, size_t shift,
                 int index, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    cards.insert(cards.end(), extra.begin(), extra.end());
    for (const auto &c : {lk::Card("BSCALE", "1"), lk::Card("EXPTIME", "120."),
                          lk::Card("DATE-OBS", "'2026-12-19T21:" + std::to_string(10 + index % 50) + ":00'"),
                          lk::Card("FILTER", "'Ha'"), lk::Card("CCD-TEMP", "-10.2"), lk::Card("GAIN", "100"),
                          lk::RawCard("END")})
        cards.push_back(c);
    const std::string hdr = lk::HeaderBlocks(cards);
    const size_t n = px.size();
    std::vector<unsigned char> data((n * 2 + 2879) / 2880 * 2880, 0);
    for (size_t i = 0; i < n; i++) {
        uint16_t s = static_cast<uint16_t>(px[(i + shift) % n] - 32768);
        data[2 * i] = static_cast<unsigned char>(s >> 8);
        data[2 * i + 1] = static_cast<unsigned char>(s);
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(hdr.data(), 1, hdr.size(), f) != hdr.size() ||
        fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
        fail("cannot write " + path);
}

// The same frame as 32-bit floats in ADU (BITPIX -32), as stackers write
// calibrated and master frames.
void write_float_frame(const std::string &path, int w, int h, const std::vector<uint16_t> &px, size_t shift)
{
    std::vector<std::string> cards = lk::BasicCards(-32, w, h);
    cards.push_back(lk::Card("EXPTIME", "120."));
    cards.push_back(lk::RawCard("END"));
    const std::string hdr = lk::HeaderBlocks(cards);
    const size_t n = px.size();
    std::vector<unsigned char> data((n * 4 + 2879) / 2880 * 2880, 0);
    for (size_t i = 0; i < n; i++) {
        float v = static_cast<float>(px[(i + shift) % n]) + 0.25f;
        uint32_t u;
        memcpy(&u, &v, 4);
        for (int b = 0; b < 4; b++)
            data[4 * i + static_cast<size_t>(b)] = static_cast<unsigned char>(u >> (24 - 8 * b));
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(hdr.data(), 1, hdr.size(), f) != hdr.size() ||
        fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
        fail("cannot write " + path);
}

// An evenly lit flat: about 36000 in the middle, darker corners, noise.
std::vector<uint16_t> make_flat(int w, int h)
{
    std::vector<uint16_t> px(static_cast<size_t>(w) * h);
    Rng rng{0x9E3779B97F4A7C15ull};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
            double v = 36000 * (1 - 0.6 * (dx * dx + dy * dy)) + (rng.next() % 400) - 200.0;
            px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(v);
        }
    return px;
}

// The flat of a colour sensor (RGGB from the first stored pixel) under
// the same light: red and blue see about half and a third of what green
// does.
std::vector<uint16_t> make_colour_flat(int w, int h)
{
    std::vector<uint16_t> px = make_flat(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double response = y % 2 == 0 ? (x % 2 == 0 ? 0.55 : 1) : (x % 2 == 0 ? 1 : 0.35);
            uint16_t &v = px[static_cast<size_t>(y) * w + x];
            v = static_cast<uint16_t>(v * response);
        }
    return px;
}

// A light frame: sky background with noise, a few stars, bright enough
// that the reader does not stretch it.
std::vector<uint16_t> make_light(int w, int h)
{
    std::vector<uint16_t> px(static_cast<size_t>(w) * h);
    Rng rng{0x2545F4914F6CDD1Dull};
    for (auto &v : px)
        v = static_cast<uint16_t>(1800 + rng.next() % 300);
    for (int s = 0; s < 2000; s++) {
        int cx = static_cast<int>(rng.next() % w), cy = static_cast<int>(rng.next() % h);
        for (int y = std::max(0, cy - 3); y < std::min(h, cy + 4); y++)
            for (int x = std::max(0, cx - 3); x < std::min(w, cx + 4); x++)
                px[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(60000 - 6000 * (abs(x - cx) + abs(y - cy)));
    }
    return px;
}

double ms_per(double seconds, int frames) { return 1000.0 * seconds / frames; }

void row(const char *what, double seconds, int frames, const std::string &ratio)
{
    printf("  %-34s %8.2f s %9.1f ms/frame  %s\n", what, seconds, ms_per(seconds, frames), ratio.c_str());
}

std::string goal(const char *text, double value, bool met)
{
    char buf[160];
    snprintf(buf, sizeof buf, "%s %.2f %s", text, value, met ? "(goal met)" : "(goal MISSED)");
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    int frames = 40, runs = 2, fz_frames = 8;
    double mpx = 61.17;
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--frames")
            frames = atoi(value().c_str());
        else if (a == "--mpx")
            mpx = atof(value().c_str());
        else if (a == "--runs")
            runs = atoi(value().c_str());
        else if (a == "--dir")
            dir = value();
        else if (a == "--fz-frames")
            fz_frames = atoi(value().c_str());
        else if (a == "--keep")
            bench_scratch.keep = true;
        else
            fail("usage: batchbench [--frames N] [--fz-frames N] [--mpx M] [--runs R] [--dir DIR] [--keep]");
    }
    fz_frames = std::max(1, std::min(fz_frames, frames));
    if (frames < 2 || runs < 1 || !(mpx > 0.001 && mpx <= 200))
        fail("frames must be 2 or more, runs 1 or more, mpx up to 200");
    // The aspect of a 61 Mpx full-frame sensor (9576 x 6388).
    const int w = static_cast<int>(std::lround(std::sqrt(mpx * 1e6 * 9576.0 / 6388.0)));
    const int h = static_cast<int>(std::lround(mpx * 1e6 / w));
    const std::string bin = LEVELKIT_BIN_DIR;

    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/batchbench-XXXXXX", dir.c_str());
    if (!mkdtemp(tmpl))
        fail("cannot make a folder in " + dir);
    scratch = tmpl;
    printf("batchbench: %d frames of %d x %d (%.1f Mpx) in %s, best of %d runs\n", frames, w, h,
           w * static_cast<double>(h) / 1e6, scratch.c_str(), runs);
    fflush(stdout);

    shell("mkdir '" + scratch + "/frames'");
    write_frame(scratch + "/flat.fit", w, h, make_flat(w, h), 0, 0);
    write_frame(scratch + "/colourflat.fit", w, h, make_colour_flat(w, h), 0, 0, {lk::Card("BAYERPAT", "'RGGB'")});
    std::vector<std::string> names;
    {
        std::vector<uint16_t> light = make_light(w, h);
        for (int k = 0; k < frames; k++) {
            char name[64];
            snprintf(name, sizeof name, "frames/light_%03d.fit", k + 1);
            write_frame(scratch + "/" + name, w, h, light, static_cast<size_t>(k) * 7919, k);
            names.push_back(name);
        }
    }
    Run map = run({bin + "/levelmap", "flat.fit"}, scratch);
    if (map.status != 0)
        fail("levelmap");
    // Everything read once, so that every step starts from the page cache.
    shell("cat '" + scratch + "'/frames/* '" + scratch + "/flat-avg.fit' > /dev/null");

    auto with_frames = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), names.begin(), names.end());
        return argv;
    };
    const std::string out = scratch + "/out";
    const std::string fresh = "rm -rf '" + out + "' && mkdir '" + out + "'";

    std::vector<std::string> cp_argv = with_frames({"cp"});
    cp_argv.push_back("out");
    Run cp = best(runs, cp_argv, scratch, fresh, "cp");
    Run batch = best(runs, with_frames({bin + "/levelbatch", "flat-avg.fit", "out"}), scratch,
                     "rm -rf '" + out + "'", "levelbatch");
    // levelfix's bytes are --bare's; the default differs from them in
    // pixels 0 and 1 only (corrected, not markers), at the start of the
    // file's last row, for these bright frames.
    const std::string stored_first = data_unit(read_file(out + "/light_001.fit"));
    const size_t markers = static_cast<size_t>(h - 1) * static_cast<size_t>(w) * 2;
    Run bare = best(1, with_frames({bin + "/levelbatch", "--bare", "flat-avg.fit", "out"}), scratch,
                    "rm -rf '" + out + "'", "levelbatch --bare");
    const std::string first = data_unit(read_file(out + "/light_001.fit"));
    const std::string last = data_unit(read_file(out + "/" + names.back().substr(7)));
    if (stored_first.size() != first.size() || stored_first.compare(0, markers, first, 0, markers) != 0 ||
        stored_first.compare(markers + 4, std::string::npos, first, markers + 4, std::string::npos) != 0)
        fail("levelbatch's pixels differ from levelfix's beyond pixels 0 and 1");

    // levelfix, one process a frame, as a user's loop would run it.
    std::string loop = "for f in frames/*.fit; do '" + bin + "/levelfix' flat-avg.fit \"$f\" \"out/${f#frames/}\" || exit 1; done";
    Run fix = best(1, {"/bin/sh", "-c", loop}, scratch, fresh, "the levelfix loop");
    if (data_unit(read_file(out + "/light_001.fit")) != first ||
        data_unit(read_file(out + "/" + names.back().substr(7))) != last)
        fail("levelbatch's pixels differ from levelfix's");

    Run flat = best(runs, with_frames({bin + "/levelbatch", "--flat", "flat.fit", "out"}), scratch,
                    "rm -rf '" + out + "'", "levelbatch --flat");
    best(1, with_frames({bin + "/levelbatch", "--bare", "--flat", "flat.fit", "out"}), scratch, "rm -rf '" + out + "'",
         "levelbatch --bare --flat");
    if (data_unit(read_file(out + "/light_001.fit")) != first)
        fail("levelbatch --bare --flat's pixels differ from levelmap and levelfix");

    // A colour night: the same frames through a colour flat's gains,
    // channel by channel, which must cost no more than one mean's.
    Run colour = best(runs, with_frames({bin + "/levelbatch", "--flat", "colourflat.fit", "out"}), scratch,
                      "rm -rf '" + out + "'", "levelbatch --flat, colour flat");
    best(1, with_frames({bin + "/levelbatch", "--bare", "--flat", "colourflat.fit", "out"}), scratch,
         "rm -rf '" + out + "'", "levelbatch --bare --flat, colour flat");
    const std::string colour_first = data_unit(read_file(out + "/light_001.fit"));
    if (run({bin + "/levelmap", "--cfa", "colourflat.fit"}, scratch).status != 0 ||
        run({bin + "/levelfix", "colourflat-avg.fit", names[0], "colour_001.fit"}, scratch).status != 0 ||
        data_unit(read_file(scratch + "/colour_001.fit")) != colour_first)
        fail("levelbatch --flat's pixels of the colour flat differ from levelmap --cfa and levelfix");
    shell("rm -f '" + scratch + "/colour_001.fit' '" + scratch + "/colourflat-avg.fit'");

    // Float frames (4 bytes a pixel): levelbatch --flat against cp of the
    // same files; their outputs are float too.
    shell("rm -rf '" + out + "' '" + scratch + "'/frames/*");
    std::vector<std::string> float_names;
    {
        std::vector<uint16_t> light = make_light(w, h);
        for (int k = 0; k < frames; k++) {
            char name[64];
            snprintf(name, sizeof name, "frames/light_%03d.fits", k + 1);
            write_float_frame(scratch + "/" + name, w, h, light, static_cast<size_t>(k) * 7919);
            float_names.push_back(name);
        }
    }
    shell("cat '" + scratch + "'/frames/* > /dev/null");
    auto with = [&](const std::vector<std::string> &list, std::vector<std::string> argv) {
        argv.insert(argv.end(), list.begin(), list.end());
        return argv;
    };
    std::vector<std::string> fcp_argv = with(float_names, {"cp"});
    fcp_argv.push_back("out");
    Run fcp = best(runs, fcp_argv, scratch, fresh, "cp of float frames");
    Run ffloat = best(runs, with(float_names, {bin + "/levelbatch", "--flat", "flat.fit", "out"}), scratch,
                      "rm -rf '" + out + "'", "levelbatch --flat, float frames");
    if (read_file(out + "/light_001.fits").size() != read_file(scratch + "/frames/light_001.fits").size())
        fail("levelbatch --flat's float output is not the float frame's size");

    // Tile-compressed frames (fpack's Rice): levelbatch against what
    // CFITSIO's own funpack -S takes to decompress them.
    bool have_fz = system("command -v fpack > /dev/null 2>&1 && command -v funpack > /dev/null 2>&1") == 0;
    Run fz, funpack;
    if (have_fz) {
        shell("rm -rf '" + out + "' '" + scratch + "'/frames/*");
        std::vector<uint16_t> light = make_light(w, h);
        std::vector<std::string> fz_names;
        std::string unpack = "for f in frames/*.fz; do funpack -S \"$f\" > /dev/null || exit 1; done";
        for (int k = 0; k < fz_frames; k++) {
            char name[64];
            snprintf(name, sizeof name, "frames/light_%03d.fit", k + 1);
            write_frame(scratch + "/" + name, w, h, light, static_cast<size_t>(k) * 7919, k);
            shell("cd '" + scratch + "' && fpack -D '" + name + "'");
            fz_names.push_back(std::string(name) + ".fz");
        }
        shell("cat '" + scratch + "'/frames/* > /dev/null");
        funpack = best(runs, {"/bin/sh", "-c", unpack}, scratch, "", "funpack -S");
        fz = best(runs, with(fz_names, {bin + "/levelbatch", "flat-avg.fit", "out"}), scratch, "rm -rf '" + out + "'",
                  "levelbatch, .fz frames");
        if (data_unit(read_file(out + "/light_001.fit")) != stored_first)
            fail("levelbatch's pixels of the .fz frame differ from those of the plain frame");
    }

    bool have_siril = system("command -v siril-cli > /dev/null 2>&1") == 0;
    Run siril;
    if (have_siril) {
        FILE *s = fopen((scratch + "/night.ssf").c_str(), "w");
        fprintf(s, "requires 1.0.0\nset16bits\ncd frames\nlink light -out=../seq\ncd ../seq\n"
                   "preprocess light -flat=../flat.fit\n");
        fclose(s);
        siril = best(runs, {"siril-cli", "-s", "night.ssf", "-d", scratch}, scratch,
                     "rm -rf '" + out + "' '" + scratch + "/seq'", "siril-cli");
    }
    shell("rm -rf '" + out + "' '" + scratch + "/seq'");

    const double px = static_cast<double>(w) * h;
    printf("\n  %-34s %10s %19s  %s\n", "step", "time", "per frame", "ratio");
    row("cp of the frames (floor)", cp.seconds, frames, "");
    row("levelbatch MAP", batch.seconds, frames,
        goal("x cp:", batch.seconds / cp.seconds, batch.seconds <= 1.5 * cp.seconds) + " (<= 1.5)");
    row("loop of levelfix", fix.seconds, frames,
        goal("levelbatch faster by", fix.seconds / batch.seconds, fix.seconds >= 3 * batch.seconds) + " (>= 3)");
    if (have_siril)
        row("siril-cli preprocess, master flat", siril.seconds, frames,
            goal("levelbatch faster by", siril.seconds / batch.seconds, siril.seconds > batch.seconds) + " (> 1)");
    else
        printf("  siril-cli not installed: no Siril row\n");
    row("levelmap + loop of levelfix", map.seconds + fix.seconds, frames, "");
    row("levelbatch --flat FLAT", flat.seconds, frames,
        goal("faster than levelmap + loop by", (map.seconds + fix.seconds) / flat.seconds,
             flat.seconds < map.seconds + fix.seconds) + " (> 1)");
    row("levelbatch --flat, colour flat", colour.seconds, frames,
        goal("x the monochrome flat's:", colour.seconds / flat.seconds, colour.seconds <= 1.1 * flat.seconds) +
            " (<= 1.1)");
    row("cp of the float frames (floor)", fcp.seconds, frames, "");
    row("levelbatch --flat, float frames", ffloat.seconds, frames,
        goal("x cp:", ffloat.seconds / fcp.seconds, ffloat.seconds <= 1.5 * fcp.seconds) + " (<= 1.5)");
    if (have_fz) {
        row("funpack -S of the .fz frames", funpack.seconds, fz_frames, "");
        row("levelbatch MAP, .fz frames", fz.seconds, fz_frames,
            goal("x funpack -S:", fz.seconds / funpack.seconds, fz.seconds <= 1.2 * funpack.seconds) + " (<= 1.2)");
    } else {
        printf("  fpack or funpack not installed (Debian package libcfitsio-bin): no .fz rows\n");
    }
    double bpp = batch.max_rss_kb * 1024.0 / px, flat_bpp = flat.max_rss_kb * 1024.0 / px;
    double float_bpp = ffloat.max_rss_kb * 1024.0 / px;
    printf("  peak memory: levelbatch --flat on float frames %.1f bytes/pixel %s (goal <= 20 + 2 for the float samples)\n",
           float_bpp, float_bpp <= 22 ? "(goal met)" : "(goal MISSED)");
    printf("  peak memory: levelbatch MAP %.1f bytes/pixel %s, --flat %.1f bytes/pixel %s (goal <= 20)\n",
           bpp, bpp <= 20 ? "(goal met)" : "(goal MISSED)", flat_bpp, flat_bpp <= 20 ? "(goal met)" : "(goal MISSED)");
    printf("  pixels of levelbatch --bare and --bare --flat equal levelfix's, and levelbatch's too but for pixels 0 and "
           "1: yes; of the colour flat with --bare, levelmap --cfa's and levelfix's: yes\n");
    (void)bare;
    clean_up();
    return 0;
}
