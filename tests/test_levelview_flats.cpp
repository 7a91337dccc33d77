// levelview --flat on the flats people bring: float, tile-compressed.
#include <string>
#include <vector>

#include "fileio/frame.h"
#include "test_support.h"

namespace {

// levelview --flat on a float flat, and on the same flat tile-compressed:
// the mean over every pixel, the figures of its gains, a picture.
TEST(BatchFormats, LevelviewDrawsAFloatFlat)
{
    lk::TempDir dir;
    const size_t w = 64, h = 48;
    std::vector<float> flat(w * h);
    double sum = 0;
    for (size_t i = 0; i < w * h; i++) {
        const double dx = static_cast<double>(i % w) - 32, dy = static_cast<double>(i / w) - 24;
        flat[i] = static_cast<float>(0.9 - 0.0001 * (dx * dx + dy * dy));  // normalised, vignetted
        sum += flat[i] * 65535.0f;
    }
    char why[256];
    ASSERT_EQ(frame_write((dir / "flat.fits").c_str(), w, h, FRAME_F32, flat.data(), nullptr, 0, nullptr, why, sizeof why), 1);
    std::vector<std::string> files = {"flat.fits"};
#ifndef _WIN32
    if (lk::Succeeds("command -v fpack") && lk::Succeeds("cd '" + dir.path() + "' && fpack -q 0 -g -O Flat.FZ flat.fits"))
        files.push_back("Flat.FZ");
#endif
    char average[64];
    snprintf(average, sizeof average, "Average = %-5.2f\n", sum / static_cast<double>(w * h));
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        lk::RunResult r = lk::Run({lk::Program("levelview"), "--flat", f, "flat.bmp"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(average, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Brightest spot: x 32, y 24"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Writing flat.bmp\n"), std::string::npos) << r.out;
        EXPECT_GT(lk::ReadFile(dir / "flat.bmp").size(), 1000u);
    }
}

}  // namespace
