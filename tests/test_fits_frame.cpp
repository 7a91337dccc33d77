// load_fits_frame: the reader's faults come back as a reason instead of
// ending the process, and the value changes follow the frame, not a setting.
#include <string>
#include <thread>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"

namespace {

struct Loaded {
    Image *img;
    std::string why;
};

Loaded Load(const std::string &path, int values, std::vector<std::string> *cards = nullptr)
{
    char why[256];
    char *list = nullptr;
    int n = 0;
    Image *img = load_fits_frame(path.c_str(), values, cards ? &list : nullptr, &n, why, sizeof why);
    if (cards)
        for (int i = 0; i < n; i++)
            cards->emplace_back(list + 80 * i, 80);
    free(list);
    return {img, why};
}

TEST(FitsFrame, EveryReaderFaultIsReportedAndTheProcessGoesOn)
{
    lk::TempDir dir;
    std::string good = lk::Fits16FromBuffer(3, 2, {0, 0, 500, 600, 700, 800});
    struct Case {
        const char *name;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"empty.fit", "", "Tavrin: Short read on header line 1"},
        {"short.fit", good.substr(0, 2880 + 5), "Error in reading data, only read 5 bytes of 12"},
        {"float.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "-32"), lk::RawCard("END")}),
         "FITS error: depth -32 not understood"},
        {"bscale.fit",
         lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BSCALE", "2.5"), lk::RawCard("END")}),
         "FITS: BSCALE of 2.500000 is out of accepted range"},
        {"simple.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "F"), lk::RawCard("END")}),
         "Tavrin: Only handle SIMPLE format"},
        {"frame.FIT", good, "not a FITS file name (.fit, .fts or .fits)"},
        {"missing.fit", "", "No such file or directory"},
    };
    // In a child: a fault that ended the process would show as its status.
    lk::RunResult r = lk::InChild([&] {
        for (const Case &c : cases) {
            if (std::string(c.name) != "missing.fit")
                lk::WriteFile(dir / c.name, c.bytes);
            Loaded l = Load(dir / c.name, FITS_VALUES_PER_FRAME);
            printf("%s|%s|%d\n", c.name, l.why.c_str(), l.img == nullptr);
        }
    });
    ASSERT_EQ(r.status, 0) << r.out;
    std::string want;
    for (const Case &c : cases)
        want += std::string(c.name) + "|" + c.why + "|1\n";
    EXPECT_EQ(r.out, want);
}

TEST(FitsFrame, ValueChangesFollowTheFrameAndTouchNoSetting)
{
    lk::TempDir dir;
    // Faint (stretched when decided per frame), bright, and all within 8 bits.
    lk::WriteFile(dir / "faint.fit", lk::Fits16FromBuffer(2, 2, {0, 0, 15000, 30000}));
    lk::WriteFile(dir / "bright.fit", lk::Fits16FromBuffer(2, 2, {0, 0, 10000, 40000}));
    lk::WriteFile(dir / "tiny.fit", lk::Fits16FromBuffer(2, 2, {0, 0, 100, 200}));
    struct Case {
        const char *name;
        int values;
        int a, b;
    } cases[] = {
        {"faint.fit", FITS_VALUES_PER_FRAME, 32765, 65530},
        {"bright.fit", FITS_VALUES_PER_FRAME, 10000, 40000},
        {"faint.fit", FITS_VALUES_PER_FRAME, 32765, 65530},
        {"tiny.fit", FITS_VALUES_PER_FRAME, 25600, 51200},  // scaled, not stretched
        {"faint.fit", FITS_VALUES_AS_STORED, 15000, 30000},
        {"tiny.fit", FITS_VALUES_AS_STORED, 100, 200},
    };
    for (int setting : {-1, 0, 1}) {
        InputHistoStretch = setting;
        for (const Case &c : cases) {
            Loaded l = Load(dir / c.name, c.values);
            ASSERT_NE(l.img, nullptr) << l.why;
            const uint16_t *px = reinterpret_cast<const uint16_t *>(l.img->data);
            EXPECT_EQ(px[0], 0);
            EXPECT_EQ(px[2], c.a) << c.name << " " << c.values;
            EXPECT_EQ(px[3], c.b) << c.name << " " << c.values;
            DestroyImage(l.img);
        }
        EXPECT_EQ(InputHistoStretch, setting);
    }
    InputHistoStretch = -1;
}

TEST(FitsFrame, CardsOfTheWholeHeaderComeBack)
{
    lk::TempDir dir;
    std::vector<std::string> cards = lk::BasicCards(16, 2, 2, 32768);
    for (int i = 0; i < 50; i++)
        cards.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
    std::vector<std::string> header = cards;
    header.push_back(lk::RawCard("END"));
    lk::WriteFile(dir / "f.fit", lk::HeaderBlocks(header) + lk::PadToBlock(lk::Samples16({1, 2, 3, 4})));
    std::vector<std::string> got;
    Loaded l = Load(dir / "f.fit", FITS_VALUES_AS_STORED, &got);
    ASSERT_NE(l.img, nullptr) << l.why;
    EXPECT_EQ(got, cards);
    EXPECT_EQ(l.img->width, 2);
    DestroyImage(l.img);
}

TEST(FitsFrame, FaultsOnSeveralThreadsStayWithTheirOwnFrame)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "good.fit", lk::Fits16FromBuffer(2, 2, {0, 0, 40000, 50000}));
    lk::WriteFile(dir / "bad.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "24"), lk::RawCard("END")}));
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); t++)
        threads.emplace_back([&, t] {
            const std::string want = t % 2 ? "FITS error: depth 24 not understood" : "loaded";
            for (int round = 0; round < 50; round++) {
                Loaded l = Load(dir / (t % 2 ? "bad.fit" : "good.fit"), FITS_VALUES_PER_FRAME);
                if ((l.img ? "loaded" : l.why) != want)
                    wrong[t]++;
                DestroyImage(l.img);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace

namespace {

TEST(FitsFrame, AFrameOfAnotherShapeIsRefusedBeforeItsPixels)
{
    lk::TempDir dir;
    // Its header promises 3 x 2 pixels the file does not hold: a read of the
    // pixels would fail with the short-read reason.
    lk::WriteFile(dir / "short.fit", lk::Fits16FromBuffer(3, 2, {0, 0, 1, 2, 3, 4}).substr(0, 2880 + 4));
    lk::WriteFile(dir / "good.fit", lk::Fits16FromBuffer(3, 2, {0, 0, 1000, 2000, 3000, 40000}));
    struct Case {
        const char *name;
        FitsShape want;
        FitsShape got;
        const char *why;
    } cases[] = {
        {"short.fit", {4, 2, 16}, {3, 2, 16}, "a 3x2 frame of 16 bits, not 4x2 of 16"},
        {"short.fit", {3, 2, 8}, {3, 2, 16}, "a 3x2 frame of 16 bits, not 3x2 of 8"},
        {"short.fit", {3, 2, 16}, {3, 2, 16}, "Error in reading data, only read 4 bytes of 12"},
        {"good.fit", {3, 2, 16}, {3, 2, 16}, ""},
    };
    for (const Case &c : cases) {
        FitsShape shape = c.want;
        char why[200];
        Image *img = load_fits_frame_shaped((dir / c.name).c_str(), FITS_VALUES_AS_STORED, &shape,
                                            nullptr, nullptr, why, sizeof why);
        EXPECT_EQ(img != nullptr, *c.why == '\0') << c.name;
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(shape.width, c.got.width);
        EXPECT_EQ(shape.height, c.got.height);
        EXPECT_EQ(shape.depth, c.got.depth);
        DestroyImage(img);
    }
}

}  // namespace
