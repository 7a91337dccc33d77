// levelfix on a frame large enough (2^22 pixels and more) that the gains are
// applied on several threads, as on every real sensor: each pixel must come
// out as the single-threaded product would, wherever the shares meet.
#include <cmath>

#include "fileio/fileio.h"
#include "tests/test_support.h"

namespace {

TEST(LevelfixThreads, EveryPixelOfALargeFrameIsItsValueTimesItsGain)
{
    // 2048 x 2049: just over 2^22 pixels, so the shares are not whole rows.
    const int w = 2048, h = 2049;
    const size_t n = static_cast<size_t>(w) * h;
    // Gains as levelmap writes them and others a map may hold: clamped at
    // 65535, zero, not a number, negative.
    const char *const kGains[] = {"1.000000", "0.500000", "1.234567", "2.000000", "0.999999",
                                  "65535.000000", "0.000000", "nan", "-1.500000", "1.500001"};
    const size_t kinds = sizeof kGains / sizeof kGains[0];
    std::vector<int> frame(n);
    std::vector<size_t> gain_of(n);
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    map.reserve(n * 10);
    for (size_t i = 0; i < n; i++) {
        frame[i] = static_cast<int>((i * 2654435761u) >> 8 & 0xFFFF);
        // Runs of one gain of changing length, not in step with rows or shares.
        gain_of[i] = (i / 997 + i % 3) % kinds;
        map += kGains[gain_of[i]];
        map += '\n';
    }
    frame[2] = 65535;  // a bright frame: loaded without the faint-frame stretch

    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", map);
    lk::WriteFile(dir / "frame.fit", lk::Fits16FromBuffer(w, h, frame));
    lk::RunResult r = lk::Run({lk::Program("levelfix"), "map.txt", "frame.fit", "out.fit"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    Image *out = LoadImage((dir / "out.fit").c_str(), "unused.fit");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, w);
    ASSERT_EQ(out->height, h);
    const uint16_t *px = reinterpret_cast<const uint16_t *>(out->data);
    size_t wrong = 0, first_wrong = 0;
    // Pixels 0 and 1 hold the writer's markers and come back cleared.
    for (size_t i = 2; i < n; i++) {
        double x = frame[i] * strtod(kGains[gain_of[i]], nullptr);
        if (!(x >= 0))
            x = 0;
        if (x > 65535)
            x = 65535;
        if (px[i] != static_cast<uint16_t>(x) && wrong++ == 0)
            first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first at pixel " << first_wrong << ": " << px[first_wrong] << " for "
                         << frame[first_wrong] << " x " << kGains[gain_of[first_wrong]];
    DestroyImage(out);
}

// levelfix corrects a bright FITS frame while it parses the map, reading
// each block's pixels as that block's gains arrive and holding no array of
// gains; a map that can be read only once (a pipe) it reads whole first,
// then the frame. Both must agree on every byte of output and every
// message, whatever the map or the frame: for the frames the streamed
// correction takes and for those it must leave to the other way, on all
// cores (blocks read side by side) and on one (read in order).
TEST(LevelfixThreads, FrameCorrectedAsTheMapIsReadGivesWhatReadingItFirstGives)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a child pinned to one core (sched_setaffinity before exec)");
#else
    // Gains in the forms a map may hold, one a line, in runs that fall out
    // of step with rows and blocks.
    const char *const kGains[] = {"1.000000", "0.500000", "1.234567", "2.000000", "0.999999",
                                  "65535.000000", "0.000000", "nan", "-1.500000", "1.5",
                                  "inf", "1e-1", "  3.25", "1.000001"};
    const size_t kinds = sizeof kGains / sizeof kGains[0];
    auto gain_lines = [&](size_t n, size_t from = 0) {
        std::string text;
        text.reserve(n * 10);
        for (size_t i = from; i < n; i++) {
            text += kGains[(i / 613 + i % 5) % kinds];
            text += '\n';
        }
        return text;
    };
    // Values in buffer order, one of 32000 or more unless `top` is lower.
    auto frame_values = [](int w, int h, int top) {
        std::vector<int> v(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = static_cast<int>((i * 2654435761u) >> 9 & 0x7FFF) % (top + 1);
        v[v.size() / 2] = top;
        return v;
    };
    auto header = [](int w, int h) { return std::to_string(w) + " " + std::to_string(h) + "\n"; };

    // Maps of five blocks of 2 MiB and more, so that they are read side by
    // side, where the streamed correction starts.
    const int w = 1024, h = 1536;
    const size_t n = static_cast<size_t>(w) * h;
    const std::string bright = lk::Fits16FromBuffer(w, h, frame_values(w, h, 65535));
    const std::string map = header(w, h) + gain_lines(n);
    std::string signed_frame;
    {
        // BZERO 0: stored values are the physical ones, read as signed.
        std::vector<std::string> cards = lk::BasicCards(16, w, h, 0);
        cards.push_back(lk::RawCard("END"));
        std::vector<int> stored = frame_values(w, h, 32767);
        signed_frame = lk::HeaderBlocks(cards) + lk::PadToBlock(lk::Samples16(stored));
    }
    std::string long_lines = header(w, h);
    {
        // Lines of two pieces (fgets takes 79 bytes at a time) now and then.
        std::string lines = gain_lines(n - 1000);
        for (int i = 0; i < 500; i++)
            long_lines += "1.5" + std::string(76, ' ') + "0.75\n";
        long_lines += lines;
    }
    std::string bad_middle = map;
    bad_middle.replace(bad_middle.find('\n', 9 * n / 2) + 1, 1, "x");
    struct Case {
        std::string what, map, frame, dest;
    } const cases[] = {
        {"a bright frame", map, bright, "out.fit"},
        {"a frame of BZERO 0", map, signed_frame, "out.fit"},
        {"lines of two pieces", long_lines, bright, "out.fit"},
        {"a bad piece mid-way", bad_middle, bright, "out.fit"},
        {"a bad piece past the last gain", map + "junk\n", bright, "out.fit"},
        {"a map a gain short", header(w, h) + gain_lines(n - 1), bright, "out.fit"},
        {"a faint frame", map, lk::Fits16FromBuffer(w, h, frame_values(w, h, 31999)), "out.fit"},
        {"a frame of another size", map, lk::Fits16FromBuffer(w, h - 1, frame_values(w, h - 1, 65535)),
         "out.fit"},
        {"a frame cut short", map, bright.substr(0, bright.size() - 4000), "out.fit"},
        {"saved over the frame", map, bright, "frame.fit"},
        {"a frame one pixel wide", header(1, static_cast<int>(n)) + gain_lines(n),
         lk::Fits16FromBuffer(1, static_cast<int>(n), frame_values(1, static_cast<int>(n), 65535)), "out.fit"},
        {"rows out of step with everything", header(1000, 1601) + gain_lines(1000 * 1601),
         lk::Fits16FromBuffer(1000, 1601, frame_values(1000, 1601, 40000)), "out.fit"},
    };
    for (const Case &c : cases) {
        ASSERT_GE(c.map.size(), size_t{5} << 21) << c.what;
        lk::TempDir dir, piped;
        lk::WriteFile(dir / "map.txt", c.map);
        const std::vector<std::string> args = {lk::Program("levelfix"), "map.txt", "frame.fit", c.dest};
        lk::WriteFile(piped / "frame.fit", c.frame);
        lk::RunResult in_order = lk::RunWithPipe(args, piped.path(), "map.txt", c.map);
        const std::string want = lk::ReadFile(piped / c.dest);
        for (bool one_core : {false, true}) {
            SCOPED_TRACE(c.what + (one_core ? ", one core" : ", all cores"));
            lk::WriteFile(dir / "frame.fit", c.frame);
            std::remove((dir / "out.fit").c_str());
            lk::RunResult streamed = one_core ? lk::RunOnOneCore(args, dir.path()) : lk::Run(args, dir.path());
            ASSERT_NE(streamed.status, 125);
            EXPECT_EQ(streamed.status, in_order.status);
            EXPECT_EQ(streamed.out, in_order.out);
            const std::string got = lk::ReadFile(dir / c.dest);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
        }
    }
#endif
}

// What the streamed correction is for: no array of gains, 8 bytes a pixel,
// is held at all, on one core or many. A faint frame, which the loader
// stretches, still takes the array: the same map and size, for the count.
TEST(LevelfixThreads, FrameCorrectedAsTheMapIsReadHoldsNoArrayOfGains)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a child pinned to one core (sched_setaffinity before exec)");
#else
    const int w = 4096, h = 2048;
    const size_t n = static_cast<size_t>(w) * h;
    lk::TempDir dir;
    {
        // Given back before the runs, which are forked from this process.
        std::vector<int> frame(n, 1000);
        frame[n / 3] = 31999;
        lk::WriteFile(dir / "faint.fit", lk::Fits16FromBuffer(w, h, frame));
        frame[n / 3] = 50000;
        lk::WriteFile(dir / "bright.fit", lk::Fits16FromBuffer(w, h, frame));
        std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
        for (size_t i = 0; i < n; i++)
            map += i % 7 ? "1.000000\n" : "1.250000\n";
        lk::WriteFile(dir / "map.txt", map);
    }
    auto args = [](const char *frame) {
        return std::vector<std::string>{lk::Program("levelfix"), "map.txt", frame, "out.fit"};
    };
    lk::RunResult faint = lk::Run(args("faint.fit"), dir.path());
    ASSERT_EQ(faint.status, 0) << faint.out;
    // Counted in pages first touched, not in peak memory: a child's peak
    // includes what the test process held when it forked. The frame, the
    // text blocks and each thread's block of gains are touched either way.
    const long gain_pages = static_cast<long>(n * sizeof(double) / 4096);
    for (bool one_core : {false, true}) {
        lk::RunResult bright = one_core ? lk::RunOnOneCore(args("bright.fit"), dir.path())
                                        : lk::Run(args("bright.fit"), dir.path());
        ASSERT_EQ(bright.status, 0) << bright.out;
        EXPECT_LT(bright.minflt, faint.minflt - gain_pages / 2)
            << (one_core ? "one core" : "all cores") << ": page faults " << bright.minflt << " against "
            << faint.minflt << " for a faint frame";
    }
#endif
}

}  // namespace
