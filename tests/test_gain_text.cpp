// levelmap's gain map writer against fprintf "%f\n", and a calibration
// through both programs on frames that hold every 16-bit value.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fileio/cfa.h"
#include "gainmap/gain_text.h"
#include "test_support.h"

namespace {

// The gain lines as levelmap wrote them before: one fprintf a pixel.
std::string reference_lines(const std::vector<uint16_t> &px, double mean)
{
    std::string text;
    char buf[64];
    for (size_t i = 0; i < px.size(); i++) {
        double gain = i < 2 || px[i] == 0 ? 1.0 : mean / px[i];
        snprintf(buf, sizeof buf, "%f\n", gain);
        text += buf;
    }
    return text;
}

// With `runs`, through GainLineWriter, the pixels handed to it in runs of
// those lengths in turn.
std::string fast_lines(const std::vector<uint16_t> &px, double mean, bool *ok,
                       const std::vector<size_t> &runs = {})
{
    lk::TempDir dir;
    std::string path = dir / "map.txt";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot create " << path;
        return "";
    }
    if (runs.empty()) {
        *ok = write_gain_lines(f, px.data(), px.size(), mean);
    } else {
        GainLineWriter w(f, mean);
        *ok = true;
        for (size_t at = 0, k = 0; at < px.size(); k++) {
            size_t n = std::min(runs[k % runs.size()], px.size() - at);
            *ok = w.add(px.data() + at, n) && *ok;
            at += n;
        }
        *ok = w.finish() && *ok;
    }
    fclose(f);
    return lk::ReadFile(path);
}

// Every value 0 to 65535 once, in a shuffled order.
std::vector<uint16_t> every_value(unsigned seed)
{
    std::vector<uint16_t> px(65536);
    std::iota(px.begin(), px.end(), 0);
    std::mt19937 rng(seed);
    std::shuffle(px.begin(), px.end(), rng);
    return px;
}

TEST(WriteGainLines, EveryValueAndMeanAsFprintfWritesThem)
{
    std::vector<uint16_t> px = every_value(1);
    // Means of real frames, ones that give the longest lines and gains far
    // below 0.000001, and means no frame has, whose lines are longer.
    for (double mean : {32767.5, 35999.51, 1.0 / 3, 65535.0, 0.0001, 1e-9, -2.5, -65535.0, 1e9}) {
        bool ok = false;
        std::string got = fast_lines(px, mean, &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == reference_lines(px, mean)) << "mean " << mean;
    }
}

TEST(WriteGainLines, FirstTwoPixelsAndZerosGiveOne)
{
    struct Case {
        std::vector<uint16_t> px;
        std::string text;
    } const cases[] = {
        {{}, ""},
        {{7}, "1.000000\n"},
        {{65535, 0}, "1.000000\n1.000000\n"},
        {{65535, 0, 0, 3, 6}, "1.000000\n1.000000\n1.000000\n1.000000\n0.500000\n"},
    };
    for (const auto &c : cases) {
        bool ok = false;
        EXPECT_EQ(fast_lines(c.px, 3.0, &ok), c.text);
        EXPECT_TRUE(ok);
    }
}

TEST(WriteGainLines, MapsLargerThanOneBlock)
{
    // Several output blocks, with lines across every block boundary.
    std::mt19937 rng(3);
    std::vector<uint16_t> px(300000);
    for (auto &v : px)
        v = static_cast<uint16_t>(rng() % 40 == 0 ? rng() % 10 : 30000 + rng() % 12000);
    bool ok = false;
    EXPECT_TRUE(fast_lines(px, 35999.51, &ok) == reference_lines(px, 35999.51));
    EXPECT_TRUE(ok);
}

// A frame handed over a run at a time, as levelmap reads a flat in bands:
// the same bytes whatever the runs, across block boundaries, the first two
// pixels split between runs, and for means whose lines take fprintf.
TEST(WriteGainLines, RunsOfAnyLengthGiveTheSameBytes)
{
    std::mt19937 rng(5);
    std::vector<uint16_t> px(300000);
    for (auto &v : px)
        v = static_cast<uint16_t>(rng() % 40 == 0 ? rng() % 10 : 30000 + rng() % 12000);
    const std::vector<std::vector<size_t>> runs = {{1}, {2, 3}, {1, 80659, 7}, {9576}, {65536}, {300000}};
    for (double mean : {35999.51, 65535.0, 1e9}) {
        const std::string want = reference_lines(px, mean);
        for (const auto &r : runs) {
            bool ok = false;
            EXPECT_TRUE(fast_lines(px, mean, &ok, r) == want) << "mean " << mean << ", first run " << r[0];
            EXPECT_TRUE(ok);
            // Handed to a sink that keeps every block it is given and
            // leaves the writer a new one.
            std::string text;
            std::vector<std::vector<unsigned char>> kept;
            GainLineWriter w(
                [&](std::vector<unsigned char> &block, size_t len) {
                    EXPECT_LE(len, block.size());
                    text.append(reinterpret_cast<const char *>(block.data()), len);
                    kept.emplace_back(block.size());
                    kept.back().swap(block);
                    return true;
                },
                mean);
            for (size_t at = 0, k = 0; at < px.size(); k++) {
                size_t n = std::min(r[k % r.size()], px.size() - at);
                EXPECT_TRUE(w.add(px.data() + at, n));
                at += n;
            }
            EXPECT_TRUE(w.finish());
            EXPECT_TRUE(text == want) << "sink, mean " << mean << ", first run " << r[0];
        }
    }
}

// A colour flat's lines, each pixel's gain its channel's mean over its
// value, in runs that start and end anywhere in a row, against fprintf.
TEST(WriteGainLines, ColourFlatTakesEachChannelsMean)
{
    std::mt19937 rng(7);
    const size_t w = 613, h = 500;
    std::vector<uint16_t> px(w * h);
    for (auto &v : px)
        v = static_cast<uint16_t>(rng() % 50 == 0 ? rng() % 10 : 9000 + rng() % 40000);
    // The channel of pixel (x, row) for the cell G R / B G from the first
    // pixel: 0 red, 1 green, 2 blue.
    auto channel = [](size_t x, size_t row) { return (x + row) % 2 == 0 ? 1 : row % 2 == 0 ? 0 : 2; };
    const double mean[3] = {12345.678, 30001.5, 7777.25};
    std::string want;
    char line[64];
    for (size_t k = 0; k < px.size(); k++) {
        snprintf(line, sizeof line, "%f\n", k < 2 || px[k] == 0 ? 1.0 : mean[channel(k % w, k / w)] / px[k]);
        want += line;
    }
    for (const std::vector<size_t> &runs : std::vector<std::vector<size_t>>{{px.size()}, {1, 612, 3}, {w}, {100000}}) {
        lk::TempDir dir;
        FILE *f = fopen((dir / "map.txt").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        GainLineWriter writer(f, mean, w, CFA_GRBG);
        bool ok = true;
        for (size_t at = 0, k = 0; at < px.size(); k++) {
            const size_t n = std::min(runs[k % runs.size()], px.size() - at);
            ok = writer.add(px.data() + at, n) && ok;
            at += n;
        }
        ok = writer.finish() && ok;
        fclose(f);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(lk::ReadFile(dir / "map.txt") == want) << "first run " << runs[0];
    }
}

TEST(WriteGainLines, SinkThatFailsStopsTheWriter)
{
    std::vector<uint16_t> px = every_value(4);
    for (double mean : {35999.51, 1e9}) {
        int calls = 0;
        GainLineWriter w([&](std::vector<unsigned char> &, size_t) { return ++calls < 2; }, mean);
        bool ok = true;
        for (int round = 0; round < 40; round++)
            ok = w.add(px.data(), px.size()) && ok;
        EXPECT_FALSE(ok);
        EXPECT_FALSE(w.finish());
        EXPECT_EQ(calls, 2) << "mean " << mean;
    }
}

TEST(WriteGainLines, FailedWriteIsReported)
{
    FILE *f = fopen("/dev/full", "wb");
    if (!f)
        GTEST_SKIP() << "no /dev/full on this system";
    std::vector<uint16_t> px = every_value(2);
    EXPECT_FALSE(write_gain_lines(f, px.data(), px.size(), 100.0));
    fclose(f);
}

// ------------------------------------------------ through both programs

constexpr int kSide = 256;

// The frame as the FITS reader leaves it in memory: rows turned over
// (the file holds the bottom row first) and pixels 0 and 1 cleared. No
// stretch, as the frame's largest value is 65535.
std::vector<uint16_t> as_loaded(const std::vector<uint16_t> &file_order)
{
    std::vector<uint16_t> px(file_order.size());
    for (int r = 0; r < kSide; r++)
        std::copy_n(file_order.begin() + static_cast<long>(r) * kSide, kSide,
                    px.begin() + static_cast<long>(kSide - 1 - r) * kSide);
    px[0] = px[1] = 0;
    return px;
}

std::string fits_file(const std::vector<uint16_t> &file_order)
{
    return lk::Fits16(kSide, kSide, std::vector<int>(file_order.begin(), file_order.end()));
}

TEST(Calibration, EveryValueThroughLevelmapAndLevelfix)
{
    lk::TempDir dir;
    std::vector<uint16_t> flat = every_value(11), light = every_value(12);
    lk::WriteFile(dir / "flat.fit", fits_file(flat));
    lk::WriteFile(dir / "light.fit", fits_file(light));

    std::vector<uint16_t> fpx = as_loaded(flat);
    double sum = 0;
    for (size_t i = 2; i < fpx.size(); i++)
        sum += fpx[i];
    double mean = sum / static_cast<double>(fpx.size() - 2);
    char average[64];
    snprintf(average, sizeof average, "Average = %-5.2f\n", mean);

    lk::RunResult map = lk::Run({lk::Program("levelmap"), "flat.fit"}, dir.path());
    EXPECT_EQ(map.status, 0);
    EXPECT_EQ(map.out, std::string(average) + "Writing flat-avg.fit\n");
    std::string map_text = lk::ReadFile(dir / "flat-avg.fit");
    std::string want_map = "256 256\n" + reference_lines(fpx, mean);
    ASSERT_TRUE(map_text == want_map) << "the gain map differs from fprintf's";

    lk::RunResult fix =
        lk::Run({lk::Program("levelfix"), "flat-avg.fit", "light.fit", "out.fit"}, dir.path());
    EXPECT_EQ(fix.status, 0);
    EXPECT_EQ(fix.out,
              "Reference: (256 x 256)\nLoaded 65536 compensation values from flat-avg.fit\n"
              "Writing out.fit\n");

    // The gains as sscanf reads the map's lines, applied to the light frame.
    std::vector<uint16_t> lpx = as_loaded(light);
    size_t pos = want_map.find('\n') + 1;
    for (size_t i = 0; i < lpx.size(); i++) {
        double g;
        ASSERT_EQ(sscanf(want_map.c_str() + pos, "%lf", &g), 1);
        pos = want_map.find('\n', pos) + 1;
        double x = lpx[i] * g;
        x = x >= 0 ? x : 0;
        lpx[i] = static_cast<uint16_t>(x > 65535 ? 65535 : x);
    }
    // Written bottom row first, less BZERO 32768, most significant byte
    // first, the two markers in front.
    std::string data;
    for (int r = kSide - 1; r >= 0; r--)
        for (int c = 0; c < kSide; c++) {
            size_t i = static_cast<size_t>(r) * kSide + c;
            uint16_t s = static_cast<uint16_t>(lpx[i] - 32768);
            if (i < 2)
                s = i == 0 ? 0x8000 : 0x7FFF;
            data += static_cast<char>(s >> 8);
            data += static_cast<char>(s & 0xFF);
        }
    std::string out = lk::ReadFile(dir / "out.fit");
    ASSERT_EQ(out.size(), 2880 + lk::PadToBlock(data).size());
    EXPECT_EQ(out.substr(0, 80), lk::RawCard("SIMPLE  =                    T"));
    EXPECT_TRUE(out.substr(2880) == lk::PadToBlock(data)) << "the corrected pixels differ";
}

}  // namespace
