// levelbatch run as a user runs it, against levelfix (and levelmap) run on
// each frame alone, and against the definition of the dark subtraction.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

lk::RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                  const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

lk::RunResult Levelbatch(const std::vector<std::string> &args, const std::string &cwd)
{
    return RunProgram("levelbatch", args, cwd);
}

// Where the data unit starts: after the header block that holds END.
size_t DataOffset(const std::string &file)
{
    for (size_t at = 0; at + 80 <= file.size(); at += 80)
        if (file.compare(at, 80, lk::RawCard("END")) == 0)
            return (at / 2880 + 1) * 2880;
    return std::string::npos;
}

std::string DataUnit(const std::string &file)
{
    size_t at = DataOffset(file);
    return at == std::string::npos ? "(no END)" : file.substr(at);
}

std::vector<std::string> HeaderCards(const std::string &file)
{
    std::vector<std::string> cards;
    for (size_t at = 0; at + 80 <= file.size(); at += 80) {
        cards.push_back(file.substr(at, 80));
        if (cards.back() == lk::RawCard("END"))
            break;
    }
    return cards;
}

// A 16-bit frame in buffer order with extra capture cards in its header.
std::string Frame(int w, int h, const std::vector<int> &buffer, const std::vector<std::string> &extra = {})
{
    std::string plain = lk::Fits16FromBuffer(w, h, buffer);
    std::vector<std::string> cards = lk::BasicCards(16, w, h, 32768);
    cards.insert(cards.end(), extra.begin(), extra.end());
    cards.push_back(lk::RawCard("END"));
    return lk::HeaderBlocks(cards) + plain.substr(2880);
}

std::vector<int> Ramp(int n, int from, int step)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[static_cast<size_t>(i)] = (from + step * i) % 65536;
    return v;
}

// A gain map of w x h with gains written as levelmap writes them.
std::string GainMap(int w, int h)
{
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int i = 0; i < w * h; i++) {
        char line[32];
        snprintf(line, sizeof line, "%f\n", i < 2 ? 1.0 : 0.8 + 0.037 * (i % 13));
        map += line;
    }
    return map;
}

std::vector<std::string> Capture()
{
    return {lk::Card("EXPTIME", "120."), lk::Card("FILTER", "'Ha'"), lk::Card("CCD-TEMP", "-10.2"),
            lk::RawCard("COMMENT = '__TIMESTAMP' 1734728400/99"), lk::Card("CHECKSUM", "'0123'"),
            lk::Card("GAIN", "100")};
}

TEST(Levelbatch, FramesMatchLevelfixRunOnEachAlone)
{
    lk::TempDir dir;
    const int w = 24, h = 10;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    // Many cards: a header of two blocks.
    std::vector<std::string> many = Capture();
    for (int i = 0; i < 40; i++)
        many.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
    struct Row {
        const char *name;
        std::string bytes;
        bool corrected;
    } rows[] = {
        // Bright first: a single process would then not stretch the faint one.
        {"bright.fit", Frame(w, h, Ramp(w * h, 30000, 97), Capture()), true},
        {"faint.fit", Frame(w, h, Ramp(w * h, 1000, 31), Capture()), true},
        {"small.fit", Frame(w, h - 1, Ramp(w * (h - 1), 30000, 97)), false},
        {"eightbit.fit", Frame(w, h, Ramp(w * h, 3, 1)), true},
        {"twoblock.fit", Frame(w, h, Ramp(w * h, 40000, 7), many), true},
    };
    std::vector<std::string> args = {"map.txt", "out"}, bare_args = {"--bare", "map.txt", "bare"};
    for (const Row &r : rows) {
        lk::WriteFile(dir / r.name, r.bytes);
        args.push_back(r.name);
        bare_args.push_back(r.name);
    }
    lk::RunResult run = Levelbatch(args, dir.path());
    EXPECT_EQ(run.status, 1) << run.out;  // small.fit fails
    lk::RunResult bare = Levelbatch(bare_args, dir.path());
    EXPECT_EQ(bare.status, 1) << bare.out;

    for (const Row &r : rows) {
        std::string name = r.name;
        lk::RunResult fix = RunProgram("levelfix", {"map.txt", name, "fixed-" + name}, dir.path());
        ASSERT_EQ(fix.status, r.corrected ? 0 : 1) << name << fix.out;
        if (!r.corrected) {
            EXPECT_FALSE(lk::FileExists(dir / ("out/" + name)));
            EXPECT_NE(run.out.find(name + ": image dimensions (24x9) do not match reference image "
                                          "dimensions (24x10)\n"),
                      std::string::npos)
                << run.out;
            continue;
        }
        std::string want = lk::ReadFile(dir / ("fixed-" + name));
        EXPECT_EQ(lk::ReadFile(dir / ("bare/" + name)), want) << name;
        std::string got = lk::ReadFile(dir / ("out/" + name));
        EXPECT_EQ(DataUnit(got), want.substr(2880)) << name;
        EXPECT_NE(run.out.find(name + " -> out/" + name + "\n"), std::string::npos) << run.out;

        // The writer's own cards as levelfix writes them, then the frame's
        // other cards in their order, then the run's HISTORY.
        std::vector<std::string> cards = HeaderCards(got), fixed = HeaderCards(want);
        fixed.pop_back();  // END
        ASSERT_GT(cards.size(), fixed.size());
        EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), cards.begin())) << name;
        std::vector<std::string> carried(cards.begin() + static_cast<long>(fixed.size()), cards.end() - 2);
        std::vector<std::string> expect;
        if (name == "bright.fit" || name == "faint.fit")
            expect = {lk::Card("EXPTIME", "120."), lk::Card("FILTER", "'Ha'"),
                      lk::Card("CCD-TEMP", "-10.2"), lk::Card("GAIN", "100")};
        if (name == "twoblock.fit") {
            expect = {lk::Card("EXPTIME", "120."), lk::Card("FILTER", "'Ha'"),
                      lk::Card("CCD-TEMP", "-10.2"), lk::Card("GAIN", "100")};
            for (int i = 0; i < 40; i++)
                expect.push_back(lk::Card("NOTE" + std::to_string(i), std::to_string(i)));
            EXPECT_EQ(DataOffset(got), 2 * 2880u);
        }
        EXPECT_EQ(carried, expect) << name;
        EXPECT_EQ(cards[cards.size() - 2], lk::RawCard("HISTORY levelbatch: gain map map.txt")) << name;
    }
    EXPECT_NE(run.out.find("frames corrected: 4, failed: 1\n"), std::string::npos) << run.out;
}

TEST(Levelbatch, FlatGivesTheFilesOfLevelmapThenLevelfix)
{
    lk::TempDir dir;
    const int w = 16, h = 8;
    std::vector<int> flat = Ramp(w * h, 20000, 211);
    for (int i : {5, 17, 40})
        flat[static_cast<size_t>(i)] = 0;  // dead pixels: gain 1.0
    lk::WriteFile(dir / "flat.fit", Frame(w, h, flat));
    lk::WriteFile(dir / "a.fit", Frame(w, h, Ramp(w * h, 31000, 173)));
    lk::WriteFile(dir / "b.fit", Frame(w, h, Ramp(w * h, 2000, 41)));
    ASSERT_EQ(RunProgram("levelmap", {"flat.fit"}, dir.path()).status, 0);
    lk::RunResult run = Levelbatch({"--flat", "--bare", "-s", "_cal", "flat.fit", "out", "a.fit", "b.fit"},
                                   dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "a.fit -> out/a_cal.fit\nb.fit -> out/b_cal.fit\nframes corrected: 2, failed: 0\n");
    for (std::string f : {"a", "b"}) {
        ASSERT_EQ(RunProgram("levelfix", {"flat-avg.fit", f + ".fit", f + "-fixed.fit"}, dir.path()).status, 0);
        EXPECT_EQ(lk::ReadFile(dir / ("out/" + f + "_cal.fit")), lk::ReadFile(dir / (f + "-fixed.fit"))) << f;
    }
}

// Buffer values of a 16-bit output file written by the library (data unit
// bottom row first, BZERO 32768).
std::vector<int> Values(const std::string &file, int w, int h)
{
    size_t at = DataOffset(file);
    std::vector<int> v(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++) {
            size_t s = at + 2 * (static_cast<size_t>(h - 1 - r) * w + x);
            int stored = static_cast<unsigned char>(file[s]) << 8 | static_cast<unsigned char>(file[s + 1]);
            v[static_cast<size_t>(r) * w + x] = (stored + 32768) & 0xFFFF;
        }
    return v;
}

TEST(Levelbatch, DarkIsSubtractedFromTheStoredValuesBeforeTheGain)
{
    lk::TempDir dir;
    const int w = 6, h = 4, n = w * h;
    std::string map = "6 4\n";
    std::vector<double> gain(n);
    for (int i = 0; i < n; i++) {
        gain[static_cast<size_t>(i)] = i < 2 ? 1.0 : 0.5 + 0.25 * (i % 5);
        map += std::to_string(gain[static_cast<size_t>(i)]) + "\n";
    }
    lk::WriteFile(dir / "map.txt", map);
    // Faint frames and an 8-bit-range one: the reader would stretch or scale
    // them, and must not here.
    std::vector<int> dark = Ramp(n, 100, 37), faint = Ramp(n, 90, 211), tiny = Ramp(n, 0, 9);
    faint[7] = 60000;  // brighter than the gain can keep: 65535
    lk::WriteFile(dir / "dark.fit", Frame(w, h, dark));
    lk::WriteFile(dir / "faint.fit", Frame(w, h, faint, Capture()));
    lk::WriteFile(dir / "tiny.fit", Frame(w, h, tiny));
    lk::RunResult run = Levelbatch({"-d", "dark.fit", "map.txt", "out", "faint.fit", "tiny.fit"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    for (const auto &frame : {std::make_pair("faint.fit", faint), std::make_pair("tiny.fit", tiny)}) {
        std::vector<int> want(static_cast<size_t>(n));
        for (size_t i = 2; i < want.size(); i++) {
            double x = std::max(frame.second[i] - dark[i], 0) * gain[i];
            want[i] = static_cast<int>(std::min(x, 65535.0));
        }
        want[0] = 0;
        want[1] = 65535;  // the writer's markers
        std::string out = lk::ReadFile(dir / (std::string("out/") + frame.first));
        EXPECT_EQ(Values(out, w, h), want) << frame.first;
        EXPECT_NE(out.find("HISTORY levelbatch: gain map map.txt, dark dark.fit"), std::string::npos);
    }
    // --bare with a dark: levelfix's header over the dark-subtracted pixels.
    ASSERT_EQ(Levelbatch({"--bare", "-d", "dark.fit", "map.txt", "bare", "faint.fit"}, dir.path()).status, 0);
    ASSERT_EQ(RunProgram("levelfix", {"map.txt", "faint.fit", "fixed.fit"}, dir.path()).status, 0);
    std::string bare = lk::ReadFile(dir / "bare/faint.fit");
    EXPECT_EQ(bare.substr(0, 2880), lk::ReadFile(dir / "fixed.fit").substr(0, 2880));
    EXPECT_EQ(bare.substr(2880), lk::ReadFile(dir / "out/faint.fit").substr(DataOffset(lk::ReadFile(dir / "out/faint.fit"))));
}

TEST(Levelbatch, ABadMapDarkOrFolderStopsTheRunBeforeAnyFrame)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", GainMap(4, 4));
    lk::WriteFile(dir / "f.fit", Frame(4, 4, Ramp(16, 30000, 5)));
    lk::WriteFile(dir / "dark3.fit", Frame(4, 3, Ramp(12, 0, 5)));
    lk::WriteFile(dir / "bad.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "-32"), lk::RawCard("END")}));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"missing.txt", "out", "f.fit"}, ""},
        {{"-d", "dark3.fit", "map.txt", "out", "f.fit"}, "levelbatch: dark3.fit: image dimensions (4x3)"},
        {{"-d", "bad.fit", "map.txt", "out", "f.fit"}, "levelbatch: bad.fit: FITS error: depth -32 not understood"},
        {{"--flat", "bad.fit", "out", "f.fit"}, "levelbatch: bad.fit: FITS error: depth -32"},
        {{"map.txt", "no/such/out", "f.fit"}, "levelbatch: no/such/out: No such file or directory"},
        {{"map.txt", "f.fit", "f.fit"}, "levelbatch: f.fit: not a directory"},
    };
    for (const Case &c : cases) {
        lk::RunResult r = Levelbatch(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
        EXPECT_EQ(r.out.find("f.fit ->"), std::string::npos) << r.out;
        EXPECT_FALSE(lk::FileExists(dir / "out")) << c.args[0];
    }
    EXPECT_EQ(lk::Run({lk::Program("levelbatch"), "missing.txt", "out", "f.fit"}, dir.path()).out,
              "Cannot open reference image missing.txt\n");
}

TEST(Levelbatch, BadFramesAndRefusedOutputsFailAndTheRunGoesOn)
{
    lk::TempDir dir;
    const int w = 4, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    std::string good = Frame(w, h, Ramp(w * h, 33000, 77));
    for (const char *sub : {"a", "b", "out"})
        ASSERT_TRUE(std::filesystem::create_directories(dir / sub)) << sub;
    lk::WriteFile(dir / "a/f.fit", good);
    lk::WriteFile(dir / "b/f.fit", good);  // the same output name as a/f.fit
    lk::WriteFile(dir / "g.fit", good);
    lk::WriteFile(dir / "out/in.fit", good);  // an input where its output goes
    lk::WriteFile(dir / "out/old.fit", "an old output, replaced");
    lk::WriteFile(dir / "old.fit", good);
    lk::WriteFile(dir / "short.fit", good.substr(0, 2880 + 10));
    lk::WriteFile(dir / "float.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "-32"),
                                                       lk::Card("NAXIS", "2"), lk::RawCard("END")}));
    lk::WriteFile(dir / "naxis3.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"),
                                                        lk::Card("NAXIS", "3"), lk::RawCard("END")}));
    lk::WriteFile(dir / "eight.fit", lk::Fits8(w, h, std::string(16, 'x')));
    // Control bytes in a name and in a card the reader quotes. Windows allows
    // no control byte in a file name: there the name is still shown escaped.
#ifdef _WIN32
    const std::string evil = "evil\\x0a.fit: cannot load: Invalid argument\n";
#else
    lk::WriteFile(dir / "evil\n.fit", lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::RawCard("NAXIS   = 3 \x1b[2J"),
                                                          lk::RawCard("END")}));
    const std::string evil = "evil\\x0a.fit: cannot load: Tavrin: Unsupported header 'NAXIS = 3 \\x1b[2J" +
                             std::string(64, ' ') + "'\n";
#endif
    for (const char *jobs : {"1", "4"}) {
        lk::RunResult r = Levelbatch({"-j", jobs, "map.txt", "out", "short.fit", "a/f.fit", "float.fit",
                                      "b/f.fit", "naxis3.fit", "out/in.fit", "eight.fit", "evil\n.fit", "old.fit", "g.fit"},
                                     dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "Reference: (4 x 4)\n"
                  "Loaded 16 compensation values from map.txt\n"
                  "short.fit: cannot load: Error in reading data, only read 10 bytes of 32\n"
                  "a/f.fit -> out/f.fit\n"
                  "float.fit: cannot load: FITS error: depth -32 not understood\n"
                  "b/f.fit: refused: out/f.fit is written in this run for a/f.fit\n"
                  "naxis3.fit: cannot load: Tavrin: Unsupported header 'NAXIS = 3" +
                      std::string(50, ' ') +
                      "'\n"
                      "out/in.fit: refused: out/in.fit is one of this run's inputs\n"
                      "eight.fit: Depth 8 unsupported\n" +
                      evil +
                      "old.fit -> out/old.fit\n"
                      "g.fit -> out/g.fit\n"
                      "frames corrected: 3, failed: 7\n")
            << jobs;
        EXPECT_EQ(lk::ReadFile(dir / "out/in.fit"), good);
        EXPECT_EQ(DataUnit(lk::ReadFile(dir / "out/old.fit")), DataUnit(lk::ReadFile(dir / "out/g.fit")));
    }
    // A link at an output name that leads to an input is refused too, and
    // the input stays as it was.
#ifdef _WIN32
    // A hard link there: the same file by another name.
    std::filesystem::create_hard_link(dir / "g.fit", dir / "out/link.fit");
#else
    ASSERT_EQ(symlink((dir / "g.fit").c_str(), (dir / "out/link.fit").c_str()), 0);
#endif
    lk::WriteFile(dir / "a/link.fit", good);
    lk::RunResult r = Levelbatch({"map.txt", "out", "a/link.fit", "g.fit"}, dir.path());
    EXPECT_NE(r.out.find("a/link.fit: refused: out/link.fit is one of this run's inputs\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(lk::ReadFile(dir / "g.fit"), good);
}

TEST(Levelbatch, ALinkAtAnOutputNameIsReplacedNeverFollowed)
{
    LK_POSIX_ONLY("symbolic links");
    namespace fs = std::filesystem;
    lk::TempDir dir;
    const int w = 4, h = 4;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    const std::string frame = Frame(w, h, Ramp(w * h, 30000, 11));
    lk::WriteFile(dir / "light.fit", frame);
    lk::WriteFile(dir / "null.fit", frame);
    ASSERT_TRUE(fs::create_directories(dir / "night"));
    ASSERT_TRUE(fs::create_directories(dir / "elsewhere"));
    lk::WriteFile(dir / "elsewhere/victim", "not yours");
    fs::create_symlink("../elsewhere/victim", dir / "night/light.fit");
    fs::create_symlink("/dev/null", dir / "night/null.fit");
    lk::RunResult r = Levelbatch({"map.txt", "night", "light.fit", "null.fit"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("light.fit -> night/light.fit\nnull.fit -> night/null.fit\n"), std::string::npos) << r.out;
    EXPECT_EQ(lk::ReadFile(dir / "elsewhere/victim"), "not yours");
    for (const char *name : {"night/light.fit", "night/null.fit"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
        // Both frames are the same: so are their data units.
        EXPECT_TRUE(DataUnit(lk::ReadFile(dir / name)) == DataUnit(lk::ReadFile(dir / "night/light.fit"))) << name;
    }
    EXPECT_EQ(lk::ReadFile(dir / "night/light.fit").size() % 2880, 0u);
    EXPECT_NE(DataUnit(lk::ReadFile(dir / "night/light.fit")), DataUnit(frame));
}

TEST(Levelbatch, AFullDiskFailsTheFrameAndLeavesNoFileBehind)
{
#ifdef _WIN32
    LK_POSIX_ONLY("file-size limits");
#else
    lk::TempDir dir;
    const int w = 64, h = 64;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    lk::WriteFile(dir / "big.fit", Frame(w, h, Ramp(w * h, 33000, 7)));
    ASSERT_TRUE(std::filesystem::create_directories(dir / "out"));
    lk::WriteFile(dir / "out/big.fit", "the old file");
    // Room for the header but not for the pixels.
    lk::RunResult r = lk::InChild(
        [&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {4000, 4000};
            setrlimit(RLIMIT_FSIZE, &rl);
            lk::Exec({lk::Program("levelbatch"), "-j", "2", "map.txt", "out", "big.fit"});
        },
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("big.fit: out/big.fit: File too large\nframes corrected: 0, failed: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(lk::ReadFile(dir / "out/big.fit"), "the old file");
    lk::RunResult ls = lk::Run({"/bin/ls", "-A", dir / "out"});
    EXPECT_EQ(ls.out, "big.fit\n");
#endif
}

TEST(Levelbatch, AnInterruptedRunLeavesOnlyWholeFrames)
{
#ifdef _WIN32
    LK_POSIX_ONLY("fork, kill and SIGTERM");
#else
    lk::TempDir dir;
    const int w = 256, h = 256, frames = 40;
    lk::WriteFile(dir / "map.txt", GainMap(w, h));
    std::vector<std::string> argv = {lk::Program("levelbatch"), "-j", "4", "map.txt", "out"};
    for (int i = 0; i < frames; i++) {
        std::string name = "f" + std::to_string(i) + ".fit";
        lk::WriteFile(dir / name, Frame(w, h, Ramp(w * h, 30000 + i, 7)));
        argv.push_back(name);
    }
    ASSERT_EQ(RunProgram("levelbatch", {"map.txt", "whole", "f0.fit"}, dir.path()).status, 0);
    const size_t size = lk::ReadFile(dir / "whole/f0.fit").size();
    // Stopped part way (wherever that is: the checks hold at any point).
    for (int delay_ms : {5, 30, 80}) {
        ASSERT_EQ(system(("rm -rf " + dir / "out").c_str()), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            lk::Exec(argv);
        }
        usleep(delay_ms * 1000);
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        lk::RunResult ls = lk::Run({"/bin/ls", "-A", dir / "out"});
        std::istringstream names(ls.out);
        for (std::string name; std::getline(names, name);) {
            ASSERT_EQ(name.rfind("f", 0), 0u) << name;
            ASSERT_EQ(name.substr(name.size() - 4), ".fit") << name << ": a temporary file stayed";
            EXPECT_EQ(lk::ReadFile(dir / ("out/" + name)).size(), size) << name << " after " << delay_ms;
        }
    }
#endif
}

TEST(Levelbatch, LinesComeInInputOrderWhateverTheJobs)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "map.txt", GainMap(64, 48));
    std::vector<std::string> args = {"-j", "6", "-s", "_c", "map.txt", "out"};
    std::string want = "Reference: (64 x 48)\nLoaded 3072 compensation values from map.txt\n";
    for (int i = 0; i < 24; i++) {
        std::string name = "f" + std::to_string(i) + ".fit";
        // Every third frame fails at once, the others take their time.
        if (i % 3 == 0)
            lk::WriteFile(dir / name, "not a frame");
        else
            lk::WriteFile(dir / name, Frame(64, 48, Ramp(64 * 48, 1000 * i, 3 + i)));
        args.push_back(name);
        want += i % 3 == 0 ? name + ": cannot load: Tavrin: Short read on header line 1\n"
                           : name + " -> out/f" + std::to_string(i) + "_c.fit\n";
    }
    want += "frames corrected: 16, failed: 8\n";
    for (int round = 0; round < 3; round++) {
        lk::RunResult r = Levelbatch(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");  // no progress when standard error is not a terminal
    }
}

TEST(Levelbatch, CommandLine)
{
    lk::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_starts;
        const char *err_starts;
    } cases[] = {
        {{"--help"}, 0, "Usage: levelbatch [options] MAP OUTDIR FRAME...\n", ""},
        {{"-h"}, 0, "Usage: levelbatch", ""},
        {{"--version"}, 0, "levelbatch " LEVELKIT_VERSION "\n", ""},
        {{}, 1, "", "levelbatch: a map, an output folder and at least one frame are needed\nUsage:"},
        {{"map", "out"}, 1, "", "levelbatch: a map, an output"},
        {{"--frob", "map", "out", "f.fit"}, 1, "", ""},
        {{"-j", "0", "map", "out", "f.fit"}, 1, "", "levelbatch: jobs must be"},
        {{"-j", "2x", "map", "out", "f.fit"}, 1, "", "levelbatch: jobs must be"},
        {{"-j", "65", "map", "out", "f.fit"}, 1, "", "levelbatch: jobs must be"},
        {{"-s", "a/b", "map", "out", "f.fit"}, 1, "", "levelbatch: the suffix"},
    };
    for (const Case &c : cases) {
        lk::RunResult r = Levelbatch(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
        if (*c.err_starts) {
            EXPECT_NE(r.err.find(c.err_starts), std::string::npos) << r.err;
        }
        if (c.status == 1) {
            EXPECT_NE(r.err.find("Usage: levelbatch"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
