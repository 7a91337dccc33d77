// A benchmark's scratch folder (gigabytes of frames): removed on every way
// out unless the user asked to keep it. One copy for the benchmarks.
#ifndef LEVELKIT_TESTS_SUPPORT_SCRATCH_H
#define LEVELKIT_TESTS_SUPPORT_SCRATCH_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace lk {

struct Scratch {
    explicit Scratch(const char *name) : program(name) {}

    const char *program;  // names the benchmark in its messages
    std::string path;     // the folder, once made
    bool keep = false;

    // Removes the folder, without a shell, unless it is to be kept.
    void clean_up()
    {
        if (path.empty() || keep)
            return;
        std::error_code failed;
        std::filesystem::remove_all(path, failed);
        if (failed)
            fprintf(stderr, "%s: could not remove %s\n", program, path.c_str());
        path.clear();
    }

    // Says what failed and where the files are, cleans up, exits 1.
    [[noreturn]] void fail(const std::string &what)
    {
        fprintf(stderr, "%s: FAILED: %s\n", program, what.c_str());
        if (!path.empty() && !keep)
            fprintf(stderr, "%s: run with --keep to keep the files in %s\n", program, path.c_str());
        clean_up();
        exit(1);
    }
};

}  // namespace lk

#endif
