// SafeOutput, tested in child processes where a fault ends the process: the
// destination is replaced whole or not at all, links are resolved or
// replaced as asked, the replaced file's bits and owner stay, and no
// temporary file outlives a failed write, a signal or exit().
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/platform.h"
#include "util/safe_output.h"

namespace {

std::string LinkText(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

bool IsLink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Writes `bytes` to dest through a SafeOutput and commits; the child's
// output is "ok" or "fail: REASON".
lk::RunResult Save(const std::string &dest, SafeOutput::Links links, const std::string &bytes)
{
    return lk::InChild([&] {
        SafeOutput out;
        if (!out.open(dest.c_str(), links)) {
            printf("open: %s", out.reason().c_str());
            return;
        }
        fwrite(bytes.data(), 1, bytes.size(), out.stream());
        if (out.commit())
            printf("ok");
        else
            printf("fail: %s", out.reason().c_str());
    });
}

TEST(SafeOutput, ReplacesTheFileWholeAndLeavesNothingElse)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "out.fit", "old contents");
    std::string big(300000, 'x');
    lk::RunResult r = Save(dir / "out.fit", SafeOutput::kResolveLink, big);
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(lk::ReadFile(dir / "out.fit"), big);
    EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{"out.fit"});

    // A new name is created with the bits a plain create gives.
    EXPECT_EQ(Save(dir / "new.fit", SafeOutput::kReplaceLink, "n").out, "ok");
    EXPECT_EQ(lk::ReadFile(dir / "new.fit"), "n");
    struct stat st;
    ASSERT_EQ(stat((dir / "new.fit").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST(SafeOutput, TheTemporaryFileIsBesideTheTargetAndExclusive)
{
    lk::TempDir dir;
    lk::RunResult r = lk::InChild([&] {
        SafeOutput out;
        if (!out.open((dir / "a.fit").c_str(), SafeOutput::kReplaceLink))
            return;
        std::string t = out.temp_name();
        struct stat st;
        // Created in the destination's folder, empty, and not the destination.
        printf("%d %d %d", t.rfind(dir.path() + "/", 0) == 0 && t.find('/', dir.path().size() + 1) == std::string::npos,
               lstat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0,
               !lk::FileExists(dir / "a.fit"));
        // A second output at the same destination gets a name of its own.
        SafeOutput other;
        printf(" %d", other.open((dir / "a.fit").c_str(), SafeOutput::kReplaceLink) && other.temp_name() != t);
    });
    EXPECT_EQ(r.out, "1 1 1 1");
    EXPECT_TRUE(lk::Listing(dir.path()).empty());  // both discarded by their destructors
}

// The writes go through the descriptor that created the file: a link
// swapped in at the temporary file's name is never written through.
TEST(SafeOutput, WritesGoThroughTheCreatingDescriptor)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "victim", "precious");
    lk::RunResult r = lk::InChild([&] {
        SafeOutput out;
        if (!out.open((dir / "out.fit").c_str(), SafeOutput::kReplaceLink))
            return;
        const std::string t = out.temp_name();
        if (unlink(t.c_str()) != 0 || symlink((dir / "victim").c_str(), t.c_str()) != 0)
            return;
        fputs("frame data", out.stream());
        printf("%d", out.commit());
    });
    EXPECT_EQ(r.out, "1");
    EXPECT_EQ(lk::ReadFile(dir / "victim"), "precious");
}

TEST(SafeOutput, LongestNameTheSystemAcceptsStillSaves)
{
    lk::TempDir dir;
    long max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 8);
    std::string name(static_cast<size_t>(max) - 4, 'n');
    name += ".fit";
    lk::WriteFile(dir / name, "old");
    ASSERT_EQ(lk::ReadFile(dir / name), "old");
    EXPECT_EQ(Save(dir / name, SafeOutput::kResolveLink, "new").out, "ok");
    EXPECT_EQ(lk::ReadFile(dir / name), "new");
    EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{name});
}

TEST(SafeOutput, KeepsPermissionBitsWithoutSetIdAndTheOwner)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "f", "old");
    ASSERT_EQ(chmod((dir / "f").c_str(), 06750), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "f").c_str(), 1234, 4321), 0);
    }
    EXPECT_EQ(Save(dir / "f", SafeOutput::kResolveLink, "new").out, "ok");
    struct stat st;
    ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    } else {
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_EQ(lk::ReadFile(dir / "f"), "new");
}

TEST(SafeOutput, ResolveLinkReplacesTheFileTheLinkNames)
{
    lk::TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0777), 0);
    lk::WriteFile(dir / "real/frame.fit", "old");
    ASSERT_EQ(chmod((dir / "real/frame.fit").c_str(), 0604), 0);
    // A chain: a relative link to a relative link in another folder.
    ASSERT_EQ(symlink("real/hop", (dir / "link.fit").c_str()), 0);
    ASSERT_EQ(symlink("frame.fit", (dir / "real/hop").c_str()), 0);
    EXPECT_EQ(Save(dir / "link.fit", SafeOutput::kResolveLink, "new").out, "ok");
    EXPECT_EQ(LinkText(dir / "link.fit"), "real/hop");
    EXPECT_EQ(LinkText(dir / "real/hop"), "frame.fit");
    EXPECT_EQ(lk::ReadFile(dir / "real/frame.fit"), "new");
    struct stat st;
    ASSERT_EQ(stat((dir / "real/frame.fit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(lk::Listing(dir / "real"), (std::vector<std::string>{"frame.fit", "hop"}));

    // A link to a file not made yet makes that file; a loop is refused.
    ASSERT_EQ(symlink("later.fit", (dir / "dangling").c_str()), 0);
    EXPECT_EQ(Save(dir / "dangling", SafeOutput::kResolveLink, "made").out, "ok");
    EXPECT_EQ(lk::ReadFile(dir / "later.fit"), "made");
    EXPECT_TRUE(IsLink(dir / "dangling"));
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    EXPECT_EQ(Save(dir / "loop", SafeOutput::kResolveLink, "x").out,
              std::string("open: ") + strerror(ELOOP));
}

TEST(SafeOutput, ReplaceLinkReplacesTheLinkAndSparesWhatItNames)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "victim", "precious");
    ASSERT_EQ(symlink("victim", (dir / "map.txt").c_str()), 0);
    EXPECT_EQ(Save(dir / "map.txt", SafeOutput::kReplaceLink, "map").out, "ok");
    EXPECT_FALSE(IsLink(dir / "map.txt"));
    EXPECT_EQ(lk::ReadFile(dir / "map.txt"), "map");
    EXPECT_EQ(lk::ReadFile(dir / "victim"), "precious");
}

TEST(SafeOutput, RefusesWhatCannotBeReplacedWithTheSystemsReason)
{
    lk::TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
    struct Case {
        std::string dest;
        int error;
    } cases[] = {
        {dir / "sub", EISDIR},
        {dir / "missing/x.fit", ENOENT},
        {dir / "sub/", EISDIR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Save(c.dest, SafeOutput::kResolveLink, "x").out, std::string("open: ") + strerror(c.error))
            << c.dest;
    EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(lk::Listing(dir / "sub").empty());
}

TEST(SafeOutput, DevicesTheUserNamedAreWrittenInPlace)
{
    EXPECT_EQ(Save("/dev/null", SafeOutput::kResolveLink, "x").out, "ok");
    if (lk::FileExists("/dev/full")) {
        EXPECT_EQ(Save("/dev/full", SafeOutput::kResolveLink, std::string(100000, 'x')).out,
                  std::string("fail: ") + strerror(ENOSPC));
    }
}

// A file-size limit makes a write fail part way, as a full disk would.
// With SIGXFSZ ignored the commit reports it; with the signal's default
// action the process dies of it. Either way the old file stays whole and
// no temporary file is left.
TEST(SafeOutput, FileSizeLimitKeepsTheOldFile)
{
    for (bool ignore : {true, false}) {
        lk::TempDir dir;
        lk::WriteFile(dir / "out.fit", "old contents");
        lk::RunResult r = lk::InChild([&] {
            signal(SIGXFSZ, ignore ? SIG_IGN : SIG_DFL);
            struct rlimit rl = {100000, 100000};
            setrlimit(RLIMIT_FSIZE, &rl);
            SafeOutput out;
            if (!out.open((dir / "out.fit").c_str(), SafeOutput::kResolveLink))
                return;
            std::string big(250000, 'x');
            fwrite(big.data(), 1, big.size(), out.stream());
            printf(out.commit() ? "ok" : "fail: %s", out.reason().c_str());
        });
        if (ignore) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string("fail: ") + strerror(EFBIG));
        } else {
            EXPECT_EQ(r.status, 128 + SIGXFSZ);
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(lk::ReadFile(dir / "out.fit"), "old contents");
        EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{"out.fit"});
    }
}

// Signals that end the process, and exit() before the commit: the
// temporary file goes, the process ends as it would have.
TEST(SafeOutput, NoTemporaryFileOutlivesASignalOrExit)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, 0}) {
        lk::TempDir dir;
        lk::WriteFile(dir / "out.fit", "old");
        lk::RunResult r = lk::InChild([&] {
            SafeOutput out;
            if (!out.open((dir / "out.fit").c_str(), SafeOutput::kResolveLink))
                return;
            fputs("partial", out.stream());
            fflush(out.stream());
            // A second live output is removed too.
            SafeOutput other;
            if (!other.open((dir / "other.fit").c_str(), SafeOutput::kReplaceLink))
                return;
            if (sig)
                raise(sig);
            exit(3);
        });
        EXPECT_EQ(r.status, sig ? 128 + sig : 3) << sig;
        EXPECT_EQ(lk::ReadFile(dir / "out.fit"), "old");
        EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{"out.fit"}) << sig;
    }
}

TEST(SafeOutput, DiscardAndDestructorKeepTheTarget)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "out.fit", "old");
    lk::RunResult r = lk::InChild([&] {
        SafeOutput out;
        if (out.open((dir / "out.fit").c_str(), SafeOutput::kResolveLink)) {
            fputs("new", out.stream());
            out.discard();
            printf("%d", out.stream() == nullptr && out.temp_name().empty());
        }
        SafeOutput dropped;
        if (dropped.open((dir / "out.fit").c_str(), SafeOutput::kResolveLink))
            fputs("new", dropped.stream());
    });
    EXPECT_EQ(r.out, "1");
    EXPECT_EQ(lk::ReadFile(dir / "out.fit"), "old");
    EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{"out.fit"});
}

// A synced commit replaces the file as a plain one does; a device the user
// named is written in place with nothing to sync. What cannot be synced
// fails with the system's reason.
TEST(SafeOutput, SyncedCommitReplacesTheFileAndSyncFailuresAreReported)
{
    lk::TempDir dir;
    lk::WriteFile(dir / "out.fit", "old");
    lk::RunResult r = lk::InChild([&] {
        SafeOutput out;
        if (!out.open((dir / "out.fit").c_str(), SafeOutput::kResolveLink))
            _exit(2);
        fputs("new", out.stream());
        printf("%d", out.commit(SafeOutput::kSync));
        SafeOutput device;
        if (!device.open("/dev/null", SafeOutput::kResolveLink))
            _exit(3);
        fputs("new", device.stream());
        printf(" %d", device.commit(SafeOutput::kSync));
        int fds[2];
        if (pipe(fds) != 0)
            _exit(4);
        FILE *p = fdopen(fds[1], "w");
        printf(" %d", platform::sync_file(p) ? 0 : errno);
        printf(" %d", platform::sync_directory((dir / "missing").c_str()) ? 0 : errno);
        printf(" %d", platform::sync_directory(dir.path().c_str()));
    });
    EXPECT_EQ(r.out, "1 1 " + std::to_string(EINVAL) + " " + std::to_string(ENOENT) + " 1");
    EXPECT_EQ(lk::ReadFile(dir / "out.fit"), "new");
    EXPECT_EQ(lk::Listing(dir.path()), std::vector<std::string>{"out.fit"});
}

}  // namespace

#else  // _WIN32

#include "test_support.h"

TEST(SafeOutputOnWindows, PosixOnly)
{
    LK_POSIX_ONLY("symbolic links, permission bits and owners, signals and file-size limits; test_windows.cpp has the Windows cases");
}

#endif
