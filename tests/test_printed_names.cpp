// Names typed on the command line or read from files reach the terminal
// with their control bytes escaped, whichever program prints them; a
// printable name keeps its bytes.
#include "test_support.h"

namespace {

// An escape sequence that would set the terminal's title, and a bell.
const std::string kRaw = "a\x1b]0;owned\x07z";
const std::string kShown = "a\\x1b]0;owned\\x07z";

bool HasControlByte(const std::string &s)
{
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return true;
    return false;
}

struct Case {
    const char *what;
    std::vector<std::string> args;  // "@" stands for the hostile name
};

// Every program, with the name in a place it prints: files that do not
// exist, so that the names need not be valid on the system.
TEST(PrintedNames, EveryProgramEscapesControlBytes)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", "3 1\n1.0\n1.0\n1.0\n");
    lk::WriteFile(dir / "frame.fit", lk::Fits16FromBuffer(3, 1, {40000, 40000, 40000}));
    const std::string name = kRaw + ".fit";
    const Case cases[] = {
        {"levelmap flat", {"levelmap", "@"}},
        {"levelfix map", {"levelfix", "@", "frame.fit", "out.fit"}},
        {"levelfix frame", {"levelfix", "map.txt", "@", "out.fit"}},
        {"levelfix destination", {"levelfix", "map.txt", "frame.fit", "missing/@"}},
        {"levelview map", {"levelview", "@", "pic.bmp"}},
        {"levelview picture", {"levelview", "map.txt", "missing/@.bmp"}},
        {"levelview width", {"levelview", "-w", "@", "map.txt", "pic.bmp"}},
        {"levelstack flat", {"levelstack", "-o", "master.fit", "frame.fit", "@"}},
        {"levelstack output", {"levelstack", "-o", "missing/@", "frame.fit", "frame.fit"}},
        {"levelstack method", {"levelstack", "-m", "@", "-o", "master.fit", "frame.fit", "frame.fit"}},
        {"levelbatch map", {"levelbatch", "@", "out", "frame.fit"}},
        {"levelbatch frame", {"levelbatch", "map.txt", "out", "@"}},
        {"ftaextract archive", {"ftaextract", "@", "out"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv;
        for (const std::string &a : c.args)
            argv.push_back(a == "@" ? name : a == "missing/@" ? "missing/" + name
                                         : a == "missing/@.bmp" ? "missing/" + name + ".bmp"
                                                                : a);
        argv[0] = lk::Program(argv[0]);
        lk::RunResult r = lk::Run(argv, dir.path());
        EXPECT_NE(r.status, 0);
        const std::string all = r.out + r.err;
        EXPECT_FALSE(HasControlByte(all)) << all;
        EXPECT_NE(all.find(kShown), std::string::npos) << all;
    }
}

// levelstack's lines about flats that exist, named as a glob of a folder
// passes them: the line of each flat, and the size error.
TEST(PrintedNames, LevelstackFlatLinesAndSizeError)
{
    LK_POSIX_ONLY("control bytes in file names");
    lk::TempDir dir;
    const std::string a = kRaw + "1.fit", b = kRaw + "2.fit", c = kRaw + "3.fit";
    lk::WriteFile(dir / a, lk::Fits16FromBuffer(2, 2, {30000, 30000, 30000, 30000}));
    lk::WriteFile(dir / b, lk::Fits16FromBuffer(2, 2, {31000, 31000, 31000, 31000}));
    lk::WriteFile(dir / c, lk::Fits16FromBuffer(4, 1, {31000, 31000, 31000, 31000}));
    lk::RunResult ok = lk::Run({lk::Program("levelstack"), "-o", "master.fit", a, b}, dir.path());
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_FALSE(HasControlByte(ok.out + ok.err)) << ok.out;
    EXPECT_NE(ok.out.find(kShown + "1.fit: 2 x 2, mean"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(kShown + "2.fit: 2 x 2, mean"), std::string::npos) << ok.out;
    lk::RunResult bad = lk::Run({lk::Program("levelstack"), "-o", "master2.fit", a, c}, dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(HasControlByte(bad.out + bad.err)) << bad.err;
    EXPECT_EQ(bad.err, "levelstack: " + kShown + "3.fit: 4 x 1, not the first flat's 2 x 2\n");
}

}  // namespace
