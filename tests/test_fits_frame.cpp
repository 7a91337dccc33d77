// load_fits_frame: the reader's faults come back as a reason instead of
// ending the process, and the value changes follow the frame, not a setting.
#include <string>
#include <thread>
#include <vector>

#include "fileio/fileio.h"
#include "globals/globals.h"
#include "test_support.h"

namespace {

// The outcome of one load. img is null when the frame was refused, and why then holds the reason;
// the caller destroys the image.
struct Loaded {
    Image *img;
    std::string why;
};

// Cards are requested only when the caller passes a vector for them. Otherwise list stays null,
// and the free at the end has nothing to do.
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
    // The reason is copied into a string here, because the buffer it was written to ends with this
    // call.
    return {img, why};
}

TEST(FitsFrame, EveryReaderFaultIsReportedAndTheProcessGoesOn)
{
    lk::TempDir dir;
    // A sound 3 x 2 frame with 12 bytes of samples. Cut to 5 of them it gives the short read, and
    // stored whole as frame.FIT it shows that the name alone is refused, capitals included.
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
            // This one file is never created, so the reason comes from the failed open.
            if (std::string(c.name) != "missing.fit")
                lk::WriteFile(dir / c.name, c.bytes);
            Loaded l = Load(dir / c.name, FITS_VALUES_PER_FRAME);
            // The last field is 1 when no image came back. One line per case lets the parent
            // compare the whole output, so a child that stopped halfway would show as missing
            // lines.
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
    // The faint frame is stretched so that its brightest pixel, 30000, becomes 65530; 15000 at the
    // same factor becomes 32765. The tiny frame is multiplied by 256, so 100 becomes 25600. The
    // faint frame comes again after the bright one to show that no decision carries over from one
    // frame to the next.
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
    // The same results are expected under each value of the global setting, and the setting must
    // read the same after the loads: these calls neither follow it nor change it.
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
    // Put back for the tests that run later in the same process.
    InputHistoStretch = -1;
}

TEST(FitsFrame, CardsOfTheWholeHeaderComeBack)
{
    lk::TempDir dir;
    // With 50 NOTE cards the header runs past the 36 cards of one block, so a reader that stopped
    // after the first block would return too few.
    std::vector<std::string> cards = lk::BasicCards(16, 2, 2, 32768);
    for (int i = 0; i < 50; i++)
        cards.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
    // END goes only into the copy that is written. The list that comes back is compared with the
    // cards before it, so END must not be among them.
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
    // One counter per thread. Different elements of a vector<int> may be written at the same time
    // without a lock, and the main thread reads them only after the joins.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // captures are references to locals that outlive the threads.
    for (size_t t = 0; t < wrong.size(); t++)
        threads.emplace_back([&, t] {
            // Odd threads load the bad frame and even ones the good frame, 50 times each, so
            // faults and successes overlap. A reason or a failure that leaked to another thread
            // would show as a mismatch there.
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
    // The third case below asks for the right shape of the short file, so it gets as far as the
    // pixels and fails there with 4 bytes of 12. The first two differ in width or depth and must
    // give the shape reason instead.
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
        // The shape goes in as the one wanted and comes back as the one found, also when the frame
        // is refused, so each case works on a copy.
        FitsShape shape = c.want;
        char why[200];
        Image *img = load_fits_frame_shaped((dir / c.name).c_str(), FITS_VALUES_AS_STORED, &shape,
                                            nullptr, nullptr, why, sizeof why);
        // An image is expected exactly when the case has no reason.
        EXPECT_EQ(img != nullptr, *c.why == '\0') << c.name;
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(shape.width, c.got.width);
        EXPECT_EQ(shape.height, c.got.height);
        EXPECT_EQ(shape.depth, c.got.depth);
        DestroyImage(img);
    }
}

// The record without the pixels is the record with them, less the buffer,
// and the layout says where the stored samples are: what a caller that
// reads them itself needs to save the frame as load_fits_frame would.
TEST(FitsFrame, RecordWithoutPixelsIsTheLoadedRecordWithoutItsBuffer)
{
    lk::TempDir dir;
    // At least 43 cards with END, so the samples start behind a second block, at 5760. The header
    // also has BZERO 0, a BSCALE and a timestamp, which gives the comparison of the two records
    // values other than those of the plain frame.
    std::vector<std::string> long_header = lk::BasicCards(16, 3, 2, 0);
    for (int i = 0; i < 40; i++)
        long_header.push_back(lk::Card("COMMENT", "x"));
    long_header.push_back(lk::Card("BSCALE", "1"));
    long_header.push_back(lk::RawCard("COMMENT = '__TIMESTAMP' 1234567890/42"));
    long_header.push_back(lk::RawCard("END"));
    // Apart from the first two, each file is refused for another reason. The cut one lacks a
    // single byte of its 12, which has to be noticed although this call hands back no pixels.
    struct Case {
        const char *name;
        std::string bytes;
        long long offset;  // of the data; -1: refused, for the reason `why`
        const char *why;
    } const cases[] = {
        {"plain.fit", lk::Fits16FromBuffer(3, 2, {0, 0, 1, 2, 3, 40000}), 2880, ""},
        {"two-blocks.fit", lk::HeaderBlocks(long_header) + lk::PadToBlock(lk::Samples16({1, 2, 3, 4, 5, 6})),
         5760, ""},
        {"cut.fit", lk::Fits16FromBuffer(3, 2, {0, 0, 1, 2, 3, 4}).substr(0, 2880 + 11), -1,
         "only 11 bytes of the 12 the data unit needs"},
        {"eight.fit", lk::Fits8(3, 2, "abcdef"), -1, "depth 8, not a 16-bit frame"},
        {"wide.fit", lk::Fits16FromBuffer(4, 2, {0, 0, 1, 2, 3, 4, 5, 6}), -1,
         "a 4x2 frame of 16 bits, not 3x2 of 16"},
        {"frame.FIT", lk::Fits16FromBuffer(3, 2, {0, 0, 1, 2, 3, 4}), -1,
         "not a FITS file name (.fit, .fts or .fits)"},
        {"simple.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "F"), lk::RawCard("END")}), -1,
         "Tavrin: Only handle SIMPLE format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        lk::WriteFile(path, c.bytes);
        // Set afresh for each case, since the call gets a pointer to it and may overwrite it.
        FitsShape shape = {3, 2, 16};
        FitsLayout layout = {};
        char why[200];
        Image *rec = load_fits_frame_record(path.c_str(), &shape, &layout, why, sizeof why);
        EXPECT_STREQ(why, c.why);
        // An offset of -1 marks the refused files. They are done once their reason has been
        // checked, as there is no record to compare.
        ASSERT_EQ(rec != nullptr, c.offset >= 0);
        if (!rec)
            continue;
        // The same file loaded with its pixels is the reference for the fields below. AS_STORED
        // keeps the value changes out of the comparison.
        Image *full = load_fits_frame(path.c_str(), FITS_VALUES_AS_STORED, nullptr, nullptr, why, sizeof why);
        ASSERT_NE(full, nullptr) << why;
        EXPECT_EQ(rec->data, nullptr);
        EXPECT_EQ(layout.data_offset, c.offset);
        EXPECT_EQ(layout.width, 3);
        EXPECT_EQ(layout.height, 2);
        // The offset tells the two accepted files apart: 2880 is the plain frame with BZERO 32768
        // and no timestamp, 5760 the long header with BZERO 0 and its time of 1234567890. These
        // fixed numbers catch an error that both loaders share.
        EXPECT_EQ(layout.bzero, c.offset == 2880 ? 32768 : 0);
        EXPECT_EQ(rec->type, full->type);
        EXPECT_EQ(rec->width, full->width);
        EXPECT_EQ(rec->height, full->height);
        EXPECT_EQ(rec->depth, full->depth);
        EXPECT_EQ(rec->src_width, full->src_width);
        EXPECT_EQ(rec->src_height, full->src_height);
        EXPECT_EQ(rec->tm_sec, full->tm_sec);
        EXPECT_EQ(rec->tm_sec, c.offset == 2880 ? 0u : 1234567890u);
        EXPECT_EQ(rec->tm_tsc, full->tm_tsc);
        EXPECT_STREQ(rec->src_fname, full->src_fname);
        // info is an untyped pointer, and both images come from the FITS loaders, so it is read as
        // FitsInfo on both sides.
        const FitsInfo *a = static_cast<const FitsInfo *>(rec->info), *b = static_cast<const FitsInfo *>(full->info);
        EXPECT_EQ(a->bzero, b->bzero);
        EXPECT_EQ(a->bscale, b->bscale);
        DestroyImage(full);
        DestroyImage(rec);
    }
}

}  // namespace
