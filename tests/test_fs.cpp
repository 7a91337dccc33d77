// File-system and process helpers: directories, write permission, the log
// directory, supported names, Random and the cores a process may use.
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "globals/globals.h"
#include "test_support.h"
#include "util/platform.h"
#include "util/util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs each helper on real temporary directories and checks its return value, the text it prints
// and what it leaves on disk. Calls that may end the process, need their own working directory or
// need an untouched random generator go through lk::InChild, and the parent then judges the exit
// status, the output and the files left behind. The write settings and the Slurm variable are
// process-wide state, so the tests that change them also put them back to 0 or unset.
bool IsDir(const std::string &path)
{
    struct stat st;
    // The mode is looked at only after stat succeeds, because st holds nothing before that; a
    // missing path therefore gives false.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ------------------------------------------------------------------ Mkdir

TEST(Mkdir, CreatesOneLevel)
{
    lk::TempDir tmp;
    // Only one capture of stdout can be active at a time, so each one is closed by
    // GetCapturedStdout before the next begins.
    CaptureStdout();
    Mkdir((tmp / "new").c_str());
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(IsDir(tmp / "new"));
}

TEST(Mkdir, ExistingDirectoryAndEmptyPathsDoNothing)
{
    lk::TempDir tmp;
    CaptureStdout();
    Mkdir(tmp.path().c_str());
    Mkdir("");
    Mkdir(nullptr);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(IsDir(tmp.path()));
}

TEST(Mkdir, EndsTheProcessWhenNoDirectoryResults)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / "file", "x");
    struct {
        std::string path;
    } cases[] = {
        {tmp / "file"},            // a regular file of that name
        {tmp / "missing/child"},   // parents are never made
    };
    // Mkdir ends the process with status 1 here, which would stop the whole test run, so each case
    // gets a child.
    for (const auto &c : cases) {
        lk::RunResult r = lk::InChild([&] { Mkdir(c.path.c_str()); });
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "Cannot create output directory " + c.path + "\n");
    }
    // The failed calls must leave the disk as it was: no parent made on the way, and the regular
    // file's content intact.
    EXPECT_FALSE(lk::FileExists(tmp / "missing"));
    EXPECT_EQ(lk::ReadFile(tmp / "file"), "x");
}

// ------------------------------------------------------ isDirectory, isFile

TEST(FileKinds, DirectoryFileAndMissingPath)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / "f.fit", "data");
    const std::string missing = tmp / "nothing";

    CaptureStdout();
    EXPECT_NE(isDirectory(tmp.path().c_str()), 0);
    EXPECT_EQ(isDirectory((tmp / "f.fit").c_str()), 0);
    EXPECT_EQ(isDirectory(missing.c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "");

    CaptureStdout();
    EXPECT_NE(isFile((tmp / "f.fit").c_str()), 0);
    EXPECT_EQ(isFile(tmp.path().c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "");

    // Captured apart from the calls above so that the message is tied to this one: isFile reports
    // a path it cannot stat, while isDirectory gave 0 for the same path silently.
    CaptureStdout();
    EXPECT_EQ(isFile(missing.c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "Cannot stat '" + missing + "'\n");
}

// --------------------------------------------------------- isSupportedFile

TEST(IsSupportedFile, ExtensionsIgnoreCase)
{
    // Only the part after the last dot of the last path component counts: "x.tar.fit" is accepted
    // and "frame.fit.gz" is not, and the dot in "dir.d/file" belongs to the directory. A bare
    // "bmp" has no dot and so no extension.
    struct {
        const char *name;
        int expected;
    } cases[] = {
        {"frame.FTA", 1}, {"image.Bmp", 1}, {"x.tar.fit", 1}, {"a.ppm", 1},
        {".fit", 1},      {"dir.fit/x.bmp", 1},
        {"frame.fits", 0}, {"frame.fts", 0}, {"frame.pgm", 0}, {"noext", 0},
        {"dir.d/file", 0}, {".", 0},         {"", 0},          {"frame.fit.gz", 0},
        {"frame.fitx", 0}, {"bmp", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isSupportedFile(c.name), c.expected) << c.name;
    EXPECT_EQ(isSupportedFile(nullptr), 0);
}

// -------------------------------------------------------------- AllowWrite

class AllowWriteTest : public testing::Test {
protected:
    // Both settings are globals. TearDown also runs after a failed assertion, so later tests still
    // start from 0.
    void TearDown() override
    {
        NoSave = 0;
        AllowOverwrite = 0;
    }
    lk::TempDir tmp;
};

TEST_F(AllowWriteTest, SettingsAndFileState)
{
    lk::WriteFile(tmp / "empty", "");
    lk::WriteFile(tmp / "one", "1");
    // These strings must outlive the table below, whose path member is a reference.
    const std::string missing = tmp / "missing", empty = tmp / "empty", one = tmp / "one";
    // NoSave wins over everything, even AllowOverwrite. With both at 0, an empty file counts like
    // a missing one, while a single byte of content is enough to refuse.
    struct {
        int no_save, allow_overwrite;
        const std::string &path;
        int expected;
    } cases[] = {
        {0, 0, missing, 1}, {0, 0, empty, 1}, {0, 0, one, 0},
        {0, 1, one, 1},     {0, 1, missing, 1},
        {1, 0, missing, 0}, {1, 1, missing, 0}, {1, 1, one, 0}, {1, 0, empty, 0},
    };
    for (const auto &c : cases) {
        NoSave = c.no_save;
        AllowOverwrite = c.allow_overwrite;
        EXPECT_EQ(AllowWrite(c.path.c_str()), c.expected)
            << c.path << " NoSave=" << c.no_save << " AllowOverwrite=" << c.allow_overwrite;
    }
}

TEST_F(AllowWriteTest, UnreadableFileMayBeWritten)
{
#ifdef _WIN32
    LK_POSIX_ONLY("a file cannot be made unreadable with permission bits");
#else
    if (geteuid() == 0)
        GTEST_SKIP() << "the superuser can read every file";
#endif
    lk::WriteFile(tmp / "locked", "data");
    // Mode 0200 lets the owner write but not read. The file holds four bytes, so if it were
    // readable the answer would be 0, as for "one" above.
    chmod((tmp / "locked").c_str(), 0200);
    EXPECT_EQ(AllowWrite((tmp / "locked").c_str()), 1);
}

// ------------------------------------------------------------- OpenLogfile

TEST(OpenLogfile, MakesTheLogDirectoryAndAppends)
{
    lk::TempDir tmp;
    lk::RunResult r = lk::InChild(
        [] {
            // The first pass has to create the directory and the second finds it there; append
            // mode must keep the first line.
            for (const char *text : {"one\n", "two\n"}) {
                FILE *f = OpenLogfile("run.log", "a");
                // The child reports through its exit status; 3 cannot be mistaken for the 1 that a
                // failed Mkdir gives.
                if (!f)
                    _exit(3);
                fputs(text, f);
                fclose(f);
            }
        },
        tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsDir(tmp / ".korvel"));
    EXPECT_EQ(lk::ReadFile(tmp / ".korvel/run.log"), "one\ntwo\n");
}

TEST(OpenLogfile, FailedOpenGivesNullQuietly)
{
    lk::TempDir tmp;
    lk::RunResult r = lk::InChild(
        [] {
            // The log directory itself can be made, but the subdirectory in the name is not, so
            // only the open fails and the process goes on.
            if (OpenLogfile("no-such-dir/run.log", "w") != nullptr)
                _exit(3);
        },
        tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(OpenLogfile, LogDirectoryBlockedByAFile)
{
    lk::TempDir tmp;
    lk::WriteFile(tmp / ".korvel", "not a directory");
    // Unlike a failed open, a log directory that cannot be made ends the process, with Mkdir's
    // message.
    lk::RunResult r = lk::InChild([] { OpenLogfile("run.log", "a"); }, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot create output directory .korvel\n");
}

// ".korvel/" and the NUL leave 251 characters of the 260-byte path for the
// name; a longer one is refused rather than cut into another file's name.
TEST(OpenLogfile, NameMustFitThePathBuffer)
{
    LK_POSIX_ONLY("Windows limits a whole path, folders included, to 260 characters");
    lk::TempDir tmp;
    const std::string fits = std::string(247, 'a') + ".log";  // 251
    const std::string too_long = std::string(248, 'a') + ".log";  // 252
    lk::RunResult r = lk::InChild(
        [&] {
            CurrentFile = "cam";
            FILE *f = OpenLogfile(fits.c_str(), "w");
            if (!f)
                _exit(3);
            fclose(f);
            if (OpenLogfile(too_long.c_str(), "w") != nullptr)
                _exit(4);
        },
        tmp.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(lk::FileExists(tmp / (".korvel/" + fits)));
    EXPECT_FALSE(lk::FileExists(tmp / (".korvel/" + too_long)));
    // The first 251 characters of the long name end in ".lo"; a file of that name would show that
    // the name had been cut.
    EXPECT_FALSE(lk::FileExists(tmp / (".korvel/" + too_long.substr(0, 251))));
    // Printed directly: no line prefix.
    EXPECT_EQ(r.out, "OpenLogfile: log file name '" + too_long + "' is too long\n");
}

// ------------------------------------------------------------------ Random

// Draws from a fresh process, whose generator starts from its fixed seed.
std::vector<int> FreshDraws(bool with_empty_ranges)
{
    lk::TempDir tmp;
    const std::string out = tmp / "draws";
    lk::RunResult r = lk::InChild([&] {
        FILE *f = fopen(out.c_str(), "w");
        // These calls come before the 20 draws, so if one of them used up a number, the whole
        // sequence would shift and differ from the plain run. INT_MIN is included because negating
        // it overflows an int.
        if (with_empty_ranges && (Random(0) != 0 || Random(-5) != 0 || Random(INT_MIN) != 0))
            _exit(3);
        for (int i = 0; i < 20; i++)
            fprintf(f, "%d\n", Random(1000));
        fclose(f);
    });
    EXPECT_EQ(r.status, 0);
    std::vector<int> v;
    std::istringstream in(lk::ReadFile(out));
    for (int x; in >> x;)
        v.push_back(x);
    return v;
}

TEST(Random, EmptyRangesGiveZeroWithoutDrawing)
{
    LK_POSIX_ONLY("a fresh process for each run (fork)");
    std::vector<int> plain = FreshDraws(false);
    // Without this check, two runs that wrote nothing would compare equal.
    ASSERT_EQ(plain.size(), 20u);
    EXPECT_EQ(FreshDraws(true), plain);
    // The sequence is really random-looking, not constant.
    EXPECT_GT(std::set<int>(plain.begin(), plain.end()).size(), 10u);
}

TEST(Random, ResultsStayBelowTheBound)
{
    EXPECT_EQ(Srandom(), 1);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(Random(1), 0);

    // With n = 100, an even spread gives each value about 200 of the 20000 draws, so a value never
    // seen means a gap in the range rather than bad luck.
    for (int n : {2, 7, 100}) {
        std::set<int> seen;
        for (int i = 0; i < 20000; i++) {
            int k = Random(n);
            ASSERT_GE(k, 0);
            ASSERT_LT(k, n);
            seen.insert(k);
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << n;
    }
    for (int i = 0; i < 1000; i++) {
        int k = Random(INT_MAX);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, INT_MAX);
    }
}

// The 15-bit draw reaches both ends of 0 ... 32766 and never 32767.
TEST(Random, FullFifteenBitRange)
{
    std::set<int> seen;
    // Two million draws are about 61 for each of the 32767 values; the loop stops as soon as all
    // have been seen.
    for (int i = 0; i < 2000000 && seen.size() < 32767; i++) {
        int k = Random(32767);
        ASSERT_LT(k, 32767);
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 32767u);
}

// ------------------------------------------------------------ usable_cores

void SetSlurmCpus(const char *value)
{
#ifdef _WIN32
    // An empty value removes the variable on Windows, so the "" case and the unset case are the
    // same there.
    _putenv_s("SLURM_CPUS_PER_TASK", value ? value : "");
#else
    if (value)
        setenv("SLURM_CPUS_PER_TASK", value, 1);
    else
        unsetenv("SLURM_CPUS_PER_TASK");
#endif
}

// A Slurm task gets the CPUs it was given even when it is not bound to
// them; a value that is no positive number is not one.
TEST(UsableCores, SlurmCpusPerTaskCapsTheAffinityMask)
{
    const unsigned mask = platform::affinity_cores();
    ASSERT_GE(mask, 1u);
    // Kept in a named string because the table stores its c_str(). On one core it stays "1", since
    // "0" would be ignored.
    const std::string one_less = std::to_string(mask > 1 ? mask - 1 : 1);
    // With a mask of 8 cores, "7" gives 7 and "100000" gives 8: the variable can lower the count
    // but never raise it. Zero, negative, trailing-letter, empty and overflowing values leave the
    // mask's count.
    struct Case {
        const char *value;
        unsigned cores;
    } cases[] = {
        {nullptr, mask}, {"1", 1},    {one_less.c_str(), mask > 1 ? mask - 1 : 1},
        {"100000", mask}, {"0", mask}, {"-2", mask}, {"2x", mask}, {"", mask}, {"99999999999999999999999", mask},
    };
    for (const Case &c : cases) {
        SetSlurmCpus(c.value);
        EXPECT_EQ(platform::usable_cores(), c.cores) << (c.value ? c.value : "unset");
    }
    SetSlurmCpus(nullptr);
}

// ------------------------------------------------------------ load_library

// A library loads and its functions can be called; a missing library or
// symbol gives null and the system's reason, naming what is missing.
TEST(LoadLibrary, GivesSymbolsOrTheReason)
{
#ifdef _WIN32
    const char *c_library = "msvcrt.dll";
#else
    const char *c_library = "libc.so.6";
#endif
    std::string why;
    void *library = platform::load_library(c_library, &why);
    ASSERT_NE(library, nullptr) << why;
    void *address = platform::library_symbol(library, "strlen", &why);
    ASSERT_NE(address, nullptr) << why;
    // The plain address must be cast to strlen's exact signature before the call; "levelkit" has 8
    // characters.
    EXPECT_EQ(reinterpret_cast<size_t (*)(const char *)>(address)("levelkit"), 8u);

    // Emptied so that the search below can only find text written by this lookup.
    why.clear();
    EXPECT_EQ(platform::library_symbol(library, "lk_no_such_symbol", &why), nullptr);
    EXPECT_NE(why.find("lk_no_such_symbol"), std::string::npos) << why;
    why.clear();
    EXPECT_EQ(platform::load_library("liblevelkit-no-such-library.so.0", &why), nullptr);
    EXPECT_NE(why.find("liblevelkit-no-such-library.so.0"), std::string::npos) << why;
}

}  // namespace
