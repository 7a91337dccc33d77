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

}  // namespace
