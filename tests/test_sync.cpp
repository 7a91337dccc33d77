// --sync on the programs that write a night's outputs: the same outputs,
// each on the disk before it is reported written.
#include "test_support.h"

#include <filesystem>
#include <sstream>

namespace {

// --sync waits for the disk and changes nothing else: the same lines, the
// same files, no temporary left.
TEST(SyncedOutputs, LevelbatchAndLevelstackWriteTheSameWithSync)
{
    lk::TempDir dir;
    const int w = 8, h = 6;
    std::string map = std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int i = 0; i < w * h; i++)
        map += i % 3 ? "1.250000\n" : "0.900000\n";
    lk::WriteFile(dir / "map.txt", map);
    for (int i = 0; i < 3; i++) {
        std::vector<int> px(static_cast<size_t>(w) * h);
        for (size_t k = 0; k < px.size(); k++)
            px[k] = 33000 + static_cast<int>(k) * 50 + i * 700;
        lk::WriteFile(dir / ("f" + std::to_string(i) + ".fit"), lk::Fits16(w, h, px));
    }
    struct Case {
        std::string program;
        std::vector<std::string> args;  // OUT stands for the output folder or master
        std::string output;
    } const cases[] = {
        {"levelbatch", {"-j", "2", "map.txt", "OUT", "f0.fit", "f1.fit", "f2.fit"}, "folder"},
        {"levelstack", {"-o", "OUT/master.fit", "f0.fit", "f1.fit", "f2.fit"}, "master"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        std::string out[2];
        for (int sync = 0; sync < 2; sync++) {
            const std::string where = std::string(sync ? "synced" : "plain") + "-" + c.program;
            if (c.program == "levelstack") {
                ASSERT_TRUE(std::filesystem::create_directories(dir / where));
            }
            std::vector<std::string> argv = {lk::Program(c.program)};
            if (sync)
                argv.push_back("--sync");
            for (const std::string &a : c.args)
                argv.push_back(a.rfind("OUT", 0) == 0 ? where + a.substr(3) : a);
            lk::RunResult r = lk::Run(argv, dir.path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            out[sync] = r.out;
        }
        std::string plain = "plain-" + c.program, synced = "synced-" + c.program;
        // The lines name the folder: the same once it is named alike.
        for (size_t at; (at = out[1].find(synced)) != std::string::npos;)
            out[1].replace(at, synced.size(), plain);
        EXPECT_EQ(out[0], out[1]);
        const std::vector<std::string> names = lk::Listing(dir / plain);
        EXPECT_EQ(lk::Listing(dir / synced), names);
        EXPECT_FALSE(names.empty());
        for (const std::string &n : names)
            EXPECT_TRUE(lk::ReadFile(dir / (plain + "/" + n)) == lk::ReadFile(dir / (synced + "/" + n))) << n;
    }
}

#ifndef _WIN32
// The calls themselves, as strace sees them: with --sync each output's
// temporary file is synced before it is renamed into place and the folder
// after; without, nothing is synced.
TEST(SyncedOutputs, EachOutputIsSyncedThenRenamedThenItsFolderSynced)
{
    lk::TempDir dir;
    if (lk::Run({"strace", "-o", "/dev/null", "true"}).status != 0)
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    const int w = 4, h = 4;
    std::string map = "4 4\n";
    for (int i = 0; i < w * h; i++)
        map += "1.100000\n";
    lk::WriteFile(dir / "map.txt", map);
    for (const char *f : {"a.fit", "b.fit"})
        lk::WriteFile(dir / f, lk::Fits16(w, h, std::vector<int>(static_cast<size_t>(w) * h, 35000)));
    ASSERT_TRUE(std::filesystem::create_directories(dir / "m"));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;  // as renamed, relative to dir
        std::string folder;
    } const cases[] = {
        {{lk::Program("levelbatch"), "-j", "2", "map.txt", "out", "a.fit", "b.fit"}, {"out/a.fit", "out/b.fit"}, "out"},
        {{lk::Program("levelstack"), "-o", "m/master.fit", "a.fit", "b.fit"}, {"m/master.fit"}, "m"},
    };
    for (const Case &c : cases) {
        for (bool sync : {false, true}) {
            SCOPED_TRACE(c.args[0] + (sync ? " --sync" : ""));
            // LeakSanitizer cannot work under ptrace: off for the traced run.
            std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-e",
                                             "trace=fsync,rename,renameat,renameat2", "-o", dir / "trace"};
            argv.push_back(c.args[0]);
            if (sync)
                argv.push_back("--sync");
            argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
            lk::RunResult r = lk::Run(argv, dir.path());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::vector<std::string> lines;
            std::istringstream in(lk::ReadFile(dir / "trace"));
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            for (const std::string &o : c.outputs) {
                SCOPED_TRACE(o);
                size_t renamed = lines.size();
                std::string temp;
                for (size_t i = 0; i < lines.size(); i++) {
                    // A call another thread interrupts is cut after its
                    // arguments ("<unfinished ...>").
                    const size_t at = lines[i].find("\", \"" + o + "\"");
                    const size_t from = lines[i].find("rename(\"");
                    if (at != std::string::npos && from != std::string::npos) {
                        renamed = i;
                        temp = lines[i].substr(from + 8, at - from - 8);
                    }
                }
                ASSERT_LT(renamed, lines.size()) << "no rename to " << o;
                bool synced_before = false, folder_after = false;
                for (size_t i = 0; i < lines.size(); i++) {
                    const bool fsync = lines[i].find("fsync(") != std::string::npos;
                    if (fsync && i < renamed && lines[i].find("<" + dir / temp + ">") != std::string::npos)
                        synced_before = true;
                    if (fsync && i > renamed && lines[i].find("<" + dir / c.folder + ">") != std::string::npos)
                        folder_after = true;
                }
                EXPECT_EQ(synced_before, sync);
                EXPECT_EQ(folder_after, sync);
            }
            if (!sync) {
                for (const std::string &l : lines)
                    EXPECT_EQ(l.find("fsync("), std::string::npos) << l;
            }
        }
    }
}
#endif

}  // namespace
