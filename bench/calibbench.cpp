// calibbench: a night's frames calibrated by levelbatch with a flat only,
// with a bias, a scaled dark, the flat and the cosmetic correction, and
// with the dark's factor optimised for each frame, against the floor (cp
// of the same frames to the same disk) and Siril's preprocess with the
// same options side by side (where siril-cli is installed), as ratios.
// Run by `make bench`.
//
//   calibbench [--frames N] [--siril-frames S] [--mpx M] [--runs R] [--dir DIR] [--keep]
//
// N frames of M megapixels (default 40 of 61) in a new folder in DIR
// (default $TMPDIR or /tmp); outputs are removed after each step. Siril
// takes seconds a frame with a dark (about 20 with -opt at 61 Mpx), so it
// calibrates the first S frames (default 8), once: its rows compare the
// time a frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fits_cards.h"
#include "tests/support/scratch.h"

namespace {

// Makes synthetic masters and light frames on disk, runs cp, levelbatch and, where it is
// installed, Siril on them as child processes, and prints each time with its ratio. Control runs
// straight down main: options, frames, timed steps, table, with no result printed until the timing
// is over. A timed step goes through best, which runs an untimed shell command and then the
// program through run. The steps share one scratch folder, which is also their working directory,
// so the frames and masters are named by relative paths. An error ends the program through fail,
// while a missed goal changes only the printed text and leaves the exit status 0.
lk::Scratch bench_scratch{"calibbench"};
// A reference, so the folder name main assigns here is the one bench_scratch itself holds when it
// cleans up.
std::string &scratch = bench_scratch.path;

[[noreturn]] void fail(const std::string &what) { bench_scratch.fail(what); }

using Run = lk::ChildResult;

Run run(const std::vector<std::string> &argv, const std::string &cwd)
{
    lk::ChildOptions opt;
    opt.cwd = cwd;
    opt.out_path = "/dev/null";
    opt.capture_err = false;
    Run r = lk::RunInChild([&] { lk::Exec(argv); }, opt);
    // This covers a child that could not be run or followed; a program that ran and returned a
    // non-zero status comes back in r.status for the caller to judge.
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
        // The first run sets the time whatever b.seconds started as; later runs replace it only
        // when faster.
        if (i == 0 || r.seconds < b.seconds)
            b.seconds = r.seconds;
        // Memory takes the highest of the runs, not the figure of the fastest one, so the time and
        // the memory in the result may come from different runs.
        b.max_rss_kb = std::max(b.max_rss_kb, r.max_rss_kb);
        b.status = 0;
    }
    return b;
}

// A xorshift generator. The state must not be zero, since shifts and exclusive-ors of zero give
// zero for ever. main seeds it with a constant, so the same size gives the same pixels on every
// run.
struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s);
    }
    // 24 random bits over 2^24, so the result runs from 0 up to but not including 1.
    double uniform() { return (next() & 0xFFFFFF) / 16777216.0; }
};

// A 16-bit frame with a capture program's cards, values in file order.
void write_frame(const std::string &path, int w, int h, const std::vector<uint16_t> &px, const char *exptime)
{
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    for (const auto &c : {lk::Card("BSCALE", "1"), lk::Card("EXPTIME", exptime), lk::Card("CCD-TEMP", "-10.0"),
                          lk::Card("GAIN", "100"), lk::Card("OFFSET", "30"), lk::RawCard("END")})
        cards.push_back(c);
    const std::string hdr = lk::HeaderBlocks(cards);
    // FITS data fills whole blocks of 2880 bytes, so the size is rounded up and the tail stays
    // zero: 1000 pixels take 2000 bytes, and (2000 + 2879) / 2880 = 1 block.
    std::vector<unsigned char> data((px.size() * 2 + 2879) / 2880 * 2880, 0);
    for (size_t i = 0; i < px.size(); i++) {
        // FITS has no unsigned 16-bit type: values are stored signed, less the BZERO of 32768,
        // high byte first. A pixel of 500 becomes -32268, or 0x81F4, and is written as 81 F4.
        const uint16_t s = static_cast<uint16_t>(px[i] - 32768);
        data[2 * i] = static_cast<unsigned char>(s >> 8);
        data[2 * i + 1] = static_cast<unsigned char>(s);
    }
    FILE *f = fopen(path.c_str(), "wb");
    // fclose belongs to the test because buffered bytes may reach the disk only then, and a full
    // disk would show up there.
    if (!f || fwrite(hdr.data(), 1, hdr.size(), f) != hdr.size() ||
        fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
        fail("cannot write " + path);
}

// Limits first, then drops the fraction (508.9 gives 508); converting a double outside the range
// of uint16_t would be undefined.
uint16_t clamp16(double v) { return static_cast<uint16_t>(std::min(65535.0, std::max(0.0, v))); }

// `seconds` must be the time for all of `frames`, as the per-frame column divides one by the
// other.
void row(const char *what, double seconds, int frames, const std::string &ratio)
{
    printf("  %-48s %8.2f s %9.1f ms/frame  %s\n", what, seconds, 1000.0 * seconds / frames, ratio.c_str());
}

std::string goal(const char *text, double value, bool met, const char *bound)
{
    char buf[200];
    snprintf(buf, sizeof buf, "%s %.2f %s %s", text, value, bound, met ? "(goal met)" : "(goal MISSED)");
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    int frames = 40, runs = 2, siril_frames = 8;
    double mpx = 61.17;
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves the loop's own i forward, so the value is not read again as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--frames")
            frames = atoi(value().c_str());
        else if (a == "--siril-frames")
            siril_frames = atoi(value().c_str());
        else if (a == "--mpx")
            mpx = atof(value().c_str());
        else if (a == "--runs")
            runs = atoi(value().c_str());
        else if (a == "--dir")
            dir = value();
        else if (a == "--keep")
            bench_scratch.keep = true;
        else
            fail("usage: calibbench [--frames N] [--siril-frames S] [--mpx M] [--runs R] [--dir DIR] [--keep]");
    }
    // atoi and atof give 0 for text that is no number, which these limits refuse. The mpx test is
    // written as a negation so that NaN fails it too.
    if (frames < 2 || runs < 1 || !(mpx > 0.001 && mpx <= 200) || siril_frames < 1)
        fail("frames must be 2 or more, runs 1 or more, Siril's frames 1 or more, mpx up to 200");
    // The Siril links index names by frame, so there can be no more of them than frames.
    siril_frames = std::min(siril_frames, frames);
    // Keeps the proportions of a 9576 x 6388 sensor: the default 61.17 gives w = 9576, then h =
    // 61170000 / 9576, rounded to 6388.
    const int w = static_cast<int>(std::lround(std::sqrt(mpx * 1e6 * 9576.0 / 6388.0)));
    const int h = static_cast<int>(std::lround(mpx * 1e6 / w));
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    const std::string bin = LEVELKIT_BIN_DIR;

    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/calibbench-XXXXXX", dir.c_str());
    if (!mkdtemp(tmpl))
        fail("cannot make a folder in " + dir);
    scratch = tmpl;
    printf("calibbench: %d frames of %d x %d (%.1f Mpx) in %s, best of %d runs\n", frames, w, h, n / 1e6,
           scratch.c_str(), runs);
    fflush(stdout);

    // The masters: a bias, a 300 s dark (dark current, amplifier glow, 0.5 %
    // hot pixels), a flat; lights of 30 s made with the dark scaled by 0.1.
    std::vector<uint16_t> bias(n), dark(n), flat(n), light(n);
    Rng rng{0x9E3779B97F4A7C15ull};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            bias[i] = clamp16(500 + 8 * rng.uniform());
            // The glow adds 40 at the left edge and fades to about 15 by column 300.
            double d = bias[i] + 300 + 60 * rng.uniform() + 40 * std::exp(-x / 300.0);
            if (rng.next() % 200 == 0)
                d += 20000 * rng.uniform();
            dark[i] = clamp16(d);
            const double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
            // Falls off with the squared distance from the centre: in a corner dx and dy are both
            // 0.5 in size, so 36000 drops by 30 % to 25200, with noise of 200 either way.
            flat[i] = clamp16(36000 * (1 - 0.6 * (dx * dx + dy * dy)) + 400 * rng.uniform() - 200);
            // The sky is dimmed as the flat is: 1800 where the flat reads 36000, 1260 where it
            // reads 25200.
            light[i] = clamp16(bias[i] + 0.1 * (dark[i] - bias[i]) + 1800 * flat[i] / 36000.0 + 300 * rng.uniform());
        }
    // Stars are 7 x 7 pyramids, cut off at the frame's edges: 60000 in the middle, 24000 in the
    // corners, six steps away. They replace the pixels beneath instead of adding to them.
    for (int s = 0; s < 2000; s++) {
        const int cx = static_cast<int>(rng.next() % w), cy = static_cast<int>(rng.next() % h);
        for (int y = std::max(0, cy - 3); y < std::min(h, cy + 4); y++)
            for (int x = std::max(0, cx - 3); x < std::min(w, cx + 4); x++)
                light[static_cast<size_t>(y) * w + x] = clamp16(60000 - 6000 * (abs(x - cx) + abs(y - cy)));
    }
    shell("mkdir '" + scratch + "/frames'");
    write_frame(scratch + "/bias.fit", w, h, bias, "0.001");
    write_frame(scratch + "/dark.fit", w, h, dark, "300.");
    write_frame(scratch + "/flat.fit", w, h, flat, "2.");
    std::vector<std::string> names;
    for (int k = 0; k < frames; k++) {
        char name[64];
        snprintf(name, sizeof name, "frames/light_%03d.fit", k + 1);
        // Each frame a little different: rotated by a few rows.
        std::vector<uint16_t> px(n);
        // The shift counts pixels in file order and wraps at the end of the frame. At a width of
        // 9576, k = 3 starts 23757 pixels in, which is 2 rows and 4605 columns.
        const size_t shift = static_cast<size_t>(k) * 7919;
        for (size_t i = 0; i < n; i++)
            px[i] = light[(i + shift) % n];
        write_frame(scratch + "/" + name, w, h, px, "30.");
        names.push_back(name);
    }
    // Reads every file once so that, as far as memory holds them, the first timed step does not
    // pay for disk reads that later ones are spared.
    shell("cat '" + scratch + "'/*.fit '" + scratch + "'/frames/* > /dev/null");

    auto with_frames = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), names.begin(), names.end());
        return argv;
    };
    const std::string out = scratch + "/out";
    // cp needs the folder to exist, whereas the levelbatch steps use `gone` and start without one.
    const std::string fresh = "rm -rf '" + out + "' && mkdir '" + out + "'";
    const std::string gone = "rm -rf '" + out + "'";

    // cp takes its destination last, so it is added after the frames; levelbatch takes it before
    // them.
    std::vector<std::string> cp_argv = with_frames({"cp"});
    cp_argv.push_back("out");
    Run cp = best(runs, cp_argv, scratch, fresh, "cp");
    Run flat_only = best(runs, with_frames({bin + "/levelbatch", "--flat", "flat.fit", "out"}), scratch, gone,
                         "levelbatch --flat");
    Run full = best(runs,
                    with_frames({bin + "/levelbatch", "--flat", "-b", "bias.fit", "-d", "dark.fit", "--dark-scale",
                                 "--cosmetic", "flat.fit", "out"}),
                    scratch, gone, "levelbatch with bias, scaled dark and cosmetic");
    Run opt = best(runs,
                   with_frames({bin + "/levelbatch", "--flat", "-b", "bias.fit", "-d", "dark.fit", "--dark-optimize",
                                "flat.fit", "out"}),
                   scratch, gone, "levelbatch --dark-optimize");

    // Siril: the same masters, the same options.
    bool have_siril = system("command -v siril-cli > /dev/null 2>&1") == 0;
    std::string version;
    Run s_flat, s_full, s_opt;
    if (have_siril) {
        FILE *p = popen("siril-cli --version 2>/dev/null", "r");
        char text[200] = "";
        if (p) {
            if (fgets(text, sizeof text, p))
                version = text;
            pclose(p);
        }
        while (!version.empty() && (version.back() == '\n' || version.back() == ' '))
            version.pop_back();
        // Siril's frames: links to the first of ours.
        shell("mkdir '" + scratch + "/sframes'");
        // A link's target is resolved from the folder the link is in, hence the leading ../ to
        // reach frames/ from sframes/.
        for (int k = 0; k < siril_frames; k++)
            shell("ln -s '../" + names[static_cast<size_t>(k)] + "' '" + scratch + "/sframes/'");
        // The script ends up in seq, so the masters' paths in `options` start from there. The
        // timed run includes the link command as well as preprocess.
        auto script = [&](const char *name, const char *options) {
            FILE *s = fopen((scratch + "/" + name).c_str(), "w");
            fprintf(s, "requires 1.0.0\nset16bits\ncd sframes\nlink light -out=../seq\ncd ../seq\n"
                       "preprocess light %s\n",
                    options);
            fclose(s);
        };
        script("flat.ssf", "-flat=../flat.fit");
        script("full.ssf", "-bias=../bias.fit -dark=../dark.fit -flat=../flat.fit -cc=dark");
        script("opt.ssf", "-bias=../bias.fit -dark=../dark.fit -flat=../flat.fit -opt");
        // seq goes too, so that each script builds its sequence anew instead of meeting the last
        // one's files.
        const std::string clean = "rm -rf '" + out + "' '" + scratch + "/seq'";
        s_flat = best(1, {"siril-cli", "-s", "flat.ssf", "-d", scratch}, scratch, clean, "siril-cli -flat");
        s_full = best(1, {"siril-cli", "-s", "full.ssf", "-d", scratch}, scratch, clean, "siril-cli -cc=dark");
        s_opt = best(1, {"siril-cli", "-s", "opt.ssf", "-d", scratch}, scratch, clean, "siril-cli -opt");
        shell(clean);
    }
    shell(gone);

    printf("\n  %-48s %10s %19s  %s\n", "step", "time", "per frame", "ratio");
    row("cp of the frames (floor)", cp.seconds, frames, "");
    row("levelbatch --flat", flat_only.seconds, frames,
        goal("x cp:", flat_only.seconds / cp.seconds, flat_only.seconds <= 1.1 * cp.seconds, "(<= 1.1)"));
    row("levelbatch -b -d --dark-scale --cosmetic --flat", full.seconds, frames,
        goal("x cp:", full.seconds / cp.seconds, full.seconds <= 1.5 * cp.seconds, "(<= 1.5)"));
    row("levelbatch -b -d --dark-optimize --flat", opt.seconds, frames,
        goal("x cp:", opt.seconds / cp.seconds, opt.seconds <= 2.5 * cp.seconds, "(<= 2.5)"));
    if (have_siril) {
        printf("  Siril: %s, the first %d frames, one run; ratios of the time a frame\n",
               version.empty() ? "siril-cli (version unknown)" : version.c_str(), siril_frames);
        // A frame's time each, Siril's over its frames.
        const double sf = static_cast<double>(frames) / siril_frames;
        auto faster = [&](const Run &siril, const Run &ours) {
            const double ratio = siril.seconds * sf / ours.seconds;
            return goal("levelbatch faster by", ratio, ratio > 1, "(> 1)");
        };
        row("siril-cli preprocess -flat", s_flat.seconds * sf, frames, faster(s_flat, flat_only));
        row("siril-cli preprocess -bias -dark -flat -cc=dark", s_full.seconds * sf, frames, faster(s_full, full));
        row("siril-cli preprocess -bias -dark -flat -opt", s_opt.seconds * sf, frames, faster(s_opt, opt));
    } else {
        printf("  siril-cli not installed: no Siril rows\n");
    }
    const double px = static_cast<double>(n);
    // Peak memory is set against the pixels of one frame, not of the whole batch: 1000000 kB at
    // 61.17 Mpx is about 16.7 bytes a pixel. The goal applies to the highest of the three
    // levelbatch steps.
    const double worst = std::max({flat_only.max_rss_kb, full.max_rss_kb, opt.max_rss_kb}) * 1024.0 / px;
    printf("  peak memory: --flat %.1f, with bias, dark and cosmetic %.1f, --dark-optimize %.1f bytes/pixel %s\n",
           flat_only.max_rss_kb * 1024.0 / px, full.max_rss_kb * 1024.0 / px, opt.max_rss_kb * 1024.0 / px,
           worst <= 24 ? "(goal <= 24 met)" : "(goal <= 24 MISSED)");
    bench_scratch.clean_up();
    return 0;
}
