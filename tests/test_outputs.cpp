// The programs' outputs under attack and failure, run as processes: links
// planted where an output goes, outputs that are one of the inputs, writes
// that fail part way, names that would drive the terminal. Nothing outside
// the output may change, a failure must say so, and no temporary file may
// stay behind.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "fuzz/alloc_limit.h"
#include "fileio/fileio.h"
#include "test_support.h"

namespace {

using Names = std::vector<std::string>;

bool IsLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

lk::RunResult Program(const std::string &name, const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv = {lk::Program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::Run(argv, cwd);
}

// Runs a program with files limited to `limit` bytes and SIGXFSZ ignored
// (a write past the limit fails, as on a full disk) or left to its default
// action (the process dies of it).
lk::RunResult WithFileLimit(const std::string &name, const std::vector<std::string> &args,
                            const std::string &cwd, rlim_t limit, bool ignore_signal)
{
    std::vector<std::string> argv = {lk::Program(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return lk::InChild(
        [&] {
            signal(SIGXFSZ, ignore_signal ? SIG_IGN : SIG_DFL);
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            lk::Exec(argv);
        },
        cwd);
}

std::string Entry(const std::string &name, const std::string &fits) { return name + std::string(1, '\0') + fits; }

const std::string kFrame1 = lk::Fits16(1, 1, {40000});

// ------------------------------------------------------------ ftaextract

TEST(ExtractOutputs, LinkAtAnEntrysNameIsReplacedNotFollowed)
{
    lk::TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0777), 0);
    lk::WriteFile(tmp / "elsewhere/victim", "precious");
    ASSERT_EQ(symlink("../elsewhere/victim", (tmp / "out/x.fit").c_str()), 0);
    lk::WriteFile(tmp / "a.fta", Entry("x.fit", kFrame1));
    lk::RunResult r = Program("ftaextract", {"a.fta", "out"}, tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a.fta:out/x.fit\nFinished reading archive\n");
    EXPECT_EQ(lk::ReadFile(tmp / "elsewhere/victim"), "precious");
    EXPECT_FALSE(IsLink(tmp / "out/x.fit"));
    EXPECT_EQ(lk::ReadFile(tmp / "out/x.fit").substr(0, 30), "SIMPLE  =                    T");
    EXPECT_EQ(lk::Listing(tmp / "out"), Names{"x.fit"});
}

// The demo's sample maker saves as the programs do: a link planted at one of
// its names is replaced, and nothing but the samples is left in the folder.
TEST(SampleOutputs, LinkAtASampleNameIsReplacedNotFollowed)
{
    lk::TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0777), 0);
    lk::WriteFile(tmp / "elsewhere/victim", "precious");
    ASSERT_EQ(symlink("../elsewhere/victim", (tmp / "out/flat.fit").c_str()), 0);
    lk::RunResult r = Program("make_sample", {"out"}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lk::ReadFile(tmp / "elsewhere/victim"), "precious");
    EXPECT_FALSE(IsLink(tmp / "out/flat.fit"));
    EXPECT_EQ(lk::ReadFile(tmp / "out/flat.fit").substr(0, 30), "SIMPLE  =                    T");
    Names want = {"flat.fit", "light.fit", "bias.fit", "dark.fit", "raw.fit"};
    for (int j = 1; j <= 16; j++)
        want.push_back("flat_" + std::string(j < 10 ? "0" : "") + std::to_string(j) + ".fit");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lk::Listing(tmp / "out"), want);
}

TEST(ExtractOutputs, LinkAtASubfolderIsRefused)
{
    lk::TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink("../elsewhere", (tmp / "out/sub").c_str()), 0);
    lk::WriteFile(tmp / "a.fta", Entry("ok.fit", kFrame1) + Entry("sub/x.fit", kFrame1) + Entry("after.fit", kFrame1));
    lk::RunResult r = Program("ftaextract", {"a.fta", "out"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a.fta:out/ok.fit\n"
                     "Archive entry 'sub/x.fit' error: name leads through a link in the output directory\n"
                     "Fatal error reading archive 'a.fta'\n");
    EXPECT_TRUE(lk::Listing(tmp / "elsewhere").empty());

    // The output folder itself may be a link: the user named it.
    ASSERT_EQ(symlink("elsewhere", (tmp / "named").c_str()), 0);
    lk::WriteFile(tmp / "b.fta", Entry("y.fit", kFrame1));
    r = Program("ftaextract", {"b.fta", "named"}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lk::Listing(tmp / "elsewhere"), Names{"y.fit"});
}

// An entry whose output is the archive (by name or by a hard link) is
// refused before anything is written: the archive stays whole.
TEST(ExtractOutputs, TheArchiveCannotOverwriteItself)
{
    for (bool hard_link : {false, true}) {
        lk::TempDir tmp;
        ASSERT_EQ(mkdir((tmp / "self").c_str(), 0777), 0);
        const std::string archive = Entry("pack.fit", kFrame1) + Entry("next.fit", kFrame1);
        lk::WriteFile(tmp / "self/pack.fit", archive);
        std::string out = "self";
        if (hard_link) {
            ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
            ASSERT_EQ(link((tmp / "self/pack.fit").c_str(), (tmp / "out/pack.fit").c_str()), 0);
            out = "out";
        }
        lk::RunResult r = Program("ftaextract", {"self/pack.fit", out}, tmp.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Archive entry 'pack.fit' error: its output " + out +
                             "/pack.fit is the archive itself\nFatal error reading archive 'self/pack.fit'\n");
        EXPECT_TRUE(lk::ReadFile(tmp / "self/pack.fit") == archive) << "the archive changed";
    }
}

// A failed write prints no success line, leaves no partial file, and the
// run ends with a count and status 1; the other entries are extracted.
TEST(ExtractOutputs, FailedWritesAreCountedAndLeaveNothing)
{
    lk::TempDir tmp;
    // 100 x 100 16-bit pixels take 20000 bytes of data: past the limit.
    const std::string big = lk::Fits16(100, 100, std::vector<int>(10000, 40000));
    // A header without BITPIX loads as a frame of depth 0, which no writer takes.
    const std::string no_depth = lk::HeaderBlocks({lk::Card("SIMPLE", "T"), lk::Card("NAXIS", "2"),
                                                   lk::Card("NAXIS1", "1"), lk::Card("NAXIS2", "1"),
                                                   lk::RawCard("END")});
    lk::WriteFile(tmp / "a.fta", Entry("big.fit", big) + Entry("small.fit", kFrame1) +
                                     Entry("none/x.fit", kFrame1) + Entry("nodepth.fit", no_depth));
    ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
    lk::WriteFile(tmp / "out/big.fit", "old big");
    lk::RunResult r = WithFileLimit("ftaextract", {"a.fta", "out"}, tmp.path(), 10000, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Short write on output to out/big.fit\nError writing image data\n"
                     "a.fta:out/small.fit\n"
                     "Error writing file 'out/none/x.fit'\n"
                     "write_fits_data: Invalid depth 0\nError writing image data\n"
                     "Finished reading archive\n3 of 4 entries could not be written\n");
    EXPECT_EQ(lk::ReadFile(tmp / "out/big.fit"), "old big");
    EXPECT_EQ(lk::Listing(tmp / "out"), (Names{"big.fit", "small.fit"}));
}

// A name with a control byte is refused, and every message shows such a
// name escaped: no terminal escape and no forged line reaches the output.
TEST(ExtractOutputs, ControlBytesInNamesAreRefusedAndEscaped)
{
    struct Case {
        std::string name;
        std::string out;
    } cases[] = {
        {"\x1b]0;owned\x07.fit", "Archive entry '\\x1b]0;owned\\x07.fit' error: name holds a control byte\n"},
        {"x\nFinished reading archive.fit",
         "Archive entry 'x\\x0aFinished reading archive.fit' error: name holds a control byte\n"},
        {"del\x7f.fit", "Archive entry 'del\\x7f.fit' error: name holds a control byte\n"},
        {"\x1b[2J.xyz", "Unsupported filetype: '\\x1b[2J.xyz'\nUnknown image type for entry '\\x1b[2J.xyz'\n"},
        {"\x1b[2J.ppm", "Archive entry '\\x1b[2J.ppm' error: FITS frames cannot be stored as PPM or PGM\n"},
    };
    for (const auto &c : cases) {
        lk::TempDir tmp;
        lk::WriteFile(tmp / "a.fta", Entry(c.name, kFrame1));
        lk::RunResult r = Program("ftaextract", {"a.fta", "out"}, tmp.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out + "Fatal error reading archive 'a.fta'\n");
        EXPECT_TRUE(lk::Listing(tmp / "out").empty());
    }
    // A name too long for the archive is shown escaped too.
    lk::TempDir tmp;
    lk::WriteFile(tmp / "a.fta", std::string(31, 'a') + "\x1b" + kFrame1);
    lk::RunResult r = Program("ftaextract", {"a.fta", "out"}, tmp.path());
    EXPECT_EQ(r.out, "Archive entry '" + std::string(31, 'a') +
                         "\\x1b' error: filename too long\nFatal error reading archive 'a.fta'\n");
}

// ------------------------------------------------------------- readers

std::string Le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// An 8-bit grey BMP header with its 256-entry map: 1078 bytes.
std::string GreyBmpHeader(uint32_t width, uint32_t height, uint32_t compression)
{
    std::string s = "BM" + Le32(0) + Le32(0) + Le32(1078) + Le32(40) + Le32(width) + Le32(height);
    s += std::string("\x01\x00\x08\x00", 4) + Le32(compression) + Le32(0) + Le32(0) + Le32(0) + Le32(256) + Le32(0);
    for (int c = 0; c < 256; c++)
        s += std::string(3, static_cast<char>(c)) + std::string(1, '\0');
    return s;
}

// A reader that takes a frame from a pipe grows its buffer as rows arrive:
// a header declaring 2.1 GB and then ending makes no such allocation.
TEST(ReaderFaults, BmpFromAPipeAllocatesAsRowsArrive)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "header.bmp", GreyBmpHeader(46000, 46000, 0) + std::string(46000 * 3, '\x10'));
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
#ifdef LK_HAVE_ASAN
    const std::string limit = "ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=256 ";
#else
    const std::string limit = "ulimit -v 1048576; ";
#endif
    std::string cmd = "timeout 30 sh -c 'cat header.bmp > pipe.bmp' & " + limit + "'" + lk::Program("levelmap") +
                      "' pipe.bmp; s=$?; wait; exit $s";
    lk::RunResult r = lk::Run({"/bin/sh", "-c", cmd}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Short read on image data\nread_image: failed\nLoading image 'pipe.bmp' failed\n");
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

// A whole BMP from a pipe, past the first buffer's size, loads exactly as
// from the file: rows in place, top row first.
TEST(ReaderFaults, BmpFromAPipeLoadsAsFromAFile)
{
    lk::TempDir dir;
    const int w = 1100, h = 1000;  // 1.1 MB of pixels: the buffer grows once
    std::string rows;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            rows += static_cast<char>((x * 7 + y * 13) & 0xFF);
    lk::WriteFile(dir / "file.bmp", GreyBmpHeader(w, h, 0) + rows);
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
    auto load = [&](const std::string &name) {
        return lk::InChild(
            [&] {
                if (name == "pipe.bmp" && system("timeout 30 sh -c 'cat file.bmp > pipe.bmp' &") != 0)
                    return;
                Image *img = LoadImage(name.c_str(), nullptr);
                if (!img)
                    return;
                printf("%d %d %d\n", img->width, img->height, img->depth);
                fwrite(img->data, 1, static_cast<size_t>(img->width) * img->height, stdout);
            },
            dir.path());
    };
    lk::RunResult from_file = load("file.bmp"), from_pipe = load("pipe.bmp");
    ASSERT_EQ(from_file.out.substr(0, 12), "1100 1000 8\n");
    EXPECT_EQ(from_file.out.size(), 12u + w * h);
    EXPECT_TRUE(from_pipe.out == from_file.out) << from_pipe.out.substr(0, 40);
    // The buffer's first row is the file's last.
    EXPECT_EQ(from_file.out[12], rows[static_cast<size_t>(h - 1) * w]);
}

TEST(ReaderFaults, CompressedBmpIsRefusedByName)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "rle.bmp", GreyBmpHeader(2, 2, 1) + std::string(8, '\0'));
    lk::RunResult r = Program("levelmap", {"rle.bmp"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "load_bmp_header: compressed bitmap (RLE8, compression 1) in 'rle.bmp' not supported\n");
}

// A PPM header from an endless stream without blanks ends at its cap
// instead of never (the alarm stops a run that hangs).
TEST(ReaderFaults, EndlessPpmHeaderStopsAtItsCap)
{
    if (!lk::FileExists("/dev/zero"))
        GTEST_SKIP() << "no /dev/zero";
    lk::TempDir dir;
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.ppm").c_str()), 0);
    lk::RunResult r = lk::InChild(
        [&] {
            alarm(20);
            lk::Exec({lk::Program("levelmap"), "zero.ppm"});
        },
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "load_ppm_header: header longer than 65536 bytes\n");
}

// Sizes beyond the int range are pinned, not wrapped: 4294967297 is not 1.
TEST(ReaderFaults, FitsSizeBeyondTheIntRangeIsRefused)
{
    lk::TempDir dir;
    for (const char *naxis1 : {"4294967297", "99999999999999999999999"}) {
        std::vector<std::string> cards = {lk::Card("SIMPLE", "T"), lk::Card("BITPIX", "16"),
                                          lk::Card("NAXIS", "2"),  lk::Card("NAXIS1", naxis1),
                                          lk::Card("NAXIS2", "3"), lk::RawCard("END")};
        lk::WriteFile(dir / "wide.fit", lk::HeaderBlocks(cards) + std::string(2880, '\0'));
        lk::RunResult r = Program("levelmap", {"wide.fit"}, dir.path());
        EXPECT_EQ(r.status, 1) << naxis1;
        EXPECT_EQ(r.out, "FITS: image size 2147483647 x 3 at 16 bits in 'wide.fit' is not supported\n") << naxis1;
    }
}

TEST(ReaderMessages, PpmFormatIsShownEscaped)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / "evil.ppm", "\x1b[2J\n3 2\n255\n");
    lk::RunResult r = Program("levelmap", {"evil.ppm"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "load_ppm_header: Unsupported format '\\x1b[2J'\n");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// ------------------------------------------------------------- levelfix

struct Fix {
    lk::TempDir dir;
    std::string frame = lk::Fits16(100, 100, std::vector<int>(10000, 40000));
    Fix()
    {
        lk::WriteFile(dir / "frame.fit", frame);
        std::string map = "100 100\n";
        for (int i = 0; i < 10000; i++)
            map += "1.500000\n";
        lk::WriteFile(dir / "map.txt", map);
    }
    // Whether the file holds the corrected frame: the source's size, and a
    // pixel of 40000 now 60000.
    bool Corrected(const std::string &path) const
    {
        std::string f = lk::ReadFile(path);
        if (f.size() != frame.size())
            return false;
        size_t at = 2880 + 2 * 500;
        int stored = static_cast<int16_t>(static_cast<unsigned char>(f[at]) << 8 | static_cast<unsigned char>(f[at + 1]));
        return stored + 32768 == 60000;
    }
};

const std::string kLoaded = "Reference: (100 x 100)\nLoaded 10000 compensation values from map.txt\n";

TEST(LevelfixOutputs, LinkToTheSourceCorrectsTheFrameItNames)
{
    Fix fix;
    ASSERT_EQ(mkdir((fix.dir / "links").c_str(), 0777), 0);
    ASSERT_EQ(symlink("../frame.fit", (fix.dir / "links/frame.fit").c_str()), 0);
    lk::RunResult r = Program("levelfix", {"map.txt", "frame.fit", "links/frame.fit"}, fix.dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLoaded + "Writing links/frame.fit\n");
    EXPECT_TRUE(IsLink(fix.dir / "links/frame.fit"));
    EXPECT_TRUE(fix.Corrected(fix.dir / "frame.fit"));
    EXPECT_EQ(lk::Listing(fix.dir.path()), (Names{"frame.fit", "links", "map.txt"}));
    EXPECT_EQ(lk::Listing(fix.dir / "links"), Names{"frame.fit"});
}

// What the README says: the destination's name gets the corrected frame as
// a file of its own; the source's other names keep the frame as it was.
TEST(LevelfixOutputs, HardLinkedDestinationGetsAFileOfItsOwn)
{
    Fix fix;
    ASSERT_EQ(link((fix.dir / "frame.fit").c_str(), (fix.dir / "other.fit").c_str()), 0);
    lk::RunResult r = Program("levelfix", {"map.txt", "frame.fit", "frame.fit"}, fix.dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fix.Corrected(fix.dir / "frame.fit"));
    EXPECT_TRUE(lk::ReadFile(fix.dir / "other.fit") == fix.frame);
}

TEST(LevelfixOutputs, ReplacedFrameKeepsItsBitsAndOwner)
{
    Fix fix;
    ASSERT_EQ(chmod((fix.dir / "frame.fit").c_str(), 02640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((fix.dir / "frame.fit").c_str(), 1234, 4321), 0);
    }
    lk::RunResult r = Program("levelfix", {"map.txt", "frame.fit", "frame.fit"}, fix.dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat((fix.dir / "frame.fit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_TRUE(fix.Corrected(fix.dir / "frame.fit"));
}

// A file-size limit stops the save part way: with SIGXFSZ ignored the
// failure gives the system's reason; with its default action the process
// dies of it. The source stays whole and no temporary file is left.
TEST(LevelfixOutputs, InPlaceSaveStoppedByAFileSizeLimit)
{
    for (bool ignore : {true, false}) {
        Fix fix;
        lk::RunResult r = WithFileLimit("levelfix", {"map.txt", "frame.fit", "frame.fit"}, fix.dir.path(), 10000, ignore);
        if (ignore) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, kLoaded + "Writing frame.fit\nShort write on output to frame.fit\n"
                                       "Error writing image data to 'frame.fit': " +
                                 strerror(EFBIG) + "\nFailed to write image frame.fit\n");
        } else {
            EXPECT_EQ(r.status, 128 + SIGXFSZ);
        }
        EXPECT_TRUE(lk::ReadFile(fix.dir / "frame.fit") == fix.frame) << "the source changed";
        EXPECT_EQ(lk::Listing(fix.dir.path()), (Names{"frame.fit", "map.txt"}));
    }
}

// An interrupt or termination signal while the frame is being saved over
// its source: the process dies of it, the source stays whole and the
// temporary file goes. The signal is sent once the temporary file shows.
TEST(LevelfixOutputs, SignalDuringAnInPlaceSaveLeavesNothing)
{
    lk::TempDir dir;
    const int w = 2000, h = 2000;
    const std::string frame = lk::Fits16(w, h, std::vector<int>(static_cast<size_t>(w) * h, 40000));
    lk::WriteFile(dir / "frame.fit", frame);
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int i = 0; i < w * h; i++)
        map += "1.500000\n";
    lk::WriteFile(dir / "map.txt", map);
    // The whole corrected frame, for a signal that lands after the rename.
    std::string corrected;
    {
        lk::TempDir other;
        lk::WriteFile(other / "frame.fit", frame);
        lk::WriteFile(other / "map.txt", map);
        lk::RunResult r = Program("levelfix", {"map.txt", "frame.fit", "out.fit"}, other.path());
        ASSERT_EQ(r.status, 0) << r.out;
        corrected = lk::ReadFile(other / "out.fit");
        ASSERT_NE(corrected, frame);
    }
    for (int sig : {SIGINT, SIGTERM}) {
        bool caught = false;
        for (int attempt = 0; attempt < 20 && !caught; attempt++) {
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                if (chdir(dir.path().c_str()) != 0)
                    _exit(126);
                lk::Exec({lk::Program("levelfix"), "map.txt", "frame.fit", "frame.fit"});
            }
            // Poll for the temporary file: any name but the two inputs.
            for (;;) {
                Names now = lk::Listing(dir.path());
                if (now.size() > 2) {
                    caught = kill(pid, sig) == 0;
                    break;
                }
                int ws;
                if (waitpid(pid, &ws, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                usleep(100);
            }
            if (pid > 0) {
                int ws = 0;
                waitpid(pid, &ws, 0);
                // It may have finished its save before the signal arrived.
                // Killed after its rename, it leaves the whole corrected
                // frame: nothing was caught in the act then either.
                const std::string now = lk::ReadFile(dir / "frame.fit");
                if (WIFSIGNALED(ws) && now != corrected) {
                    EXPECT_EQ(WTERMSIG(ws), sig);
                    EXPECT_TRUE(now == frame) << "the source changed";
                } else {
                    EXPECT_TRUE(now == frame || now == corrected) << "the frame is neither the source nor its correction";
                    caught = false;
                }
            }
            EXPECT_EQ(lk::Listing(dir.path()), (Names{"frame.fit", "map.txt"}));
            lk::WriteFile(dir / "frame.fit", frame);
        }
        EXPECT_TRUE(caught) << "no save was caught in the act for signal " << sig;
    }
}

// The temporary file's name stays within the name limit for the longest
// name the folder accepts.
TEST(LevelfixOutputs, LongestNameSavesInPlace)
{
    Fix fix;
    long max = pathconf(fix.dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 8);
    std::string name = std::string(static_cast<size_t>(max) - 4, 'f') + ".fit";
    ASSERT_EQ(rename((fix.dir / "frame.fit").c_str(), (fix.dir / name).c_str()), 0);
    lk::RunResult r = Program("levelfix", {"map.txt", name, name}, fix.dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fix.Corrected(fix.dir / name));
    EXPECT_EQ(lk::Listing(fix.dir.path()), (Names{name, "map.txt"}));
}

// A failure to create the output in place names the reason.
TEST(LevelfixOutputs, InPlaceFailureGivesTheReason)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: permission bits do not stop root's writes";
    Fix fix;
    ASSERT_EQ(chmod(fix.dir.path().c_str(), 0555), 0);
    lk::RunResult r = Program("levelfix", {"map.txt", "frame.fit", "frame.fit"}, fix.dir.path());
    chmod(fix.dir.path().c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLoaded + "Writing frame.fit\nError writing file 'frame.fit': " + strerror(EACCES) +
                         "\nFailed to write image frame.fit\n");
    EXPECT_TRUE(lk::ReadFile(fix.dir / "frame.fit") == fix.frame);
}

// A pipe named as the destination through a link to it (as /dev/stdout
// is; a link of the test's own, so that a fault cannot replace the
// system's) gets the frame written into it.
TEST(LevelfixOutputs, PipeNamedAsTheDestinationIsWrittenInPlace)
{
    Fix fix;
    ASSERT_EQ(Program("levelfix", {"map.txt", "frame.fit", "file.fit"}, fix.dir.path()).status, 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", (fix.dir / "stdout").c_str()), 0);
    lk::RunResult r =
        lk::Run({"/bin/sh", "-c", "'" + lk::Program("levelfix") + "' map.txt frame.fit stdout | cat > piped"},
                fix.dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsLink(fix.dir / "stdout"));
    EXPECT_TRUE(lk::ReadFile(fix.dir / "piped") == kLoaded + "Writing stdout\n" + lk::ReadFile(fix.dir / "file.fit"));
}

// levelfix MAP SRC MAP, or a destination linked to the map: refused before
// anything is written.
TEST(LevelfixOutputs, TheGainMapIsNeverTheDestination)
{
    Fix fix;
    const std::string map = lk::ReadFile(fix.dir / "map.txt");
    ASSERT_EQ(symlink("map.txt", (fix.dir / "alias.fit").c_str()), 0);
    for (std::string dest : {"map.txt", "alias.fit"}) {
        lk::RunResult r = Program("levelfix", {"map.txt", "frame.fit", dest}, fix.dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kLoaded + "Error: destination " + dest + " is the gain map map.txt\n");
        EXPECT_EQ(lk::ReadFile(fix.dir / "map.txt"), map);
    }
    EXPECT_TRUE(IsLink(fix.dir / "alias.fit"));
    EXPECT_EQ(lk::Listing(fix.dir.path()), (Names{"alias.fit", "frame.fit", "map.txt"}));
}

}  // namespace

#else  // _WIN32

#include "test_support.h"

TEST(OutputsOnWindows, PosixOnly)
{
    LK_POSIX_ONLY("symbolic links, permission bits and owners, signals and file-size limits; test_windows.cpp has the Windows cases");
}

#endif
