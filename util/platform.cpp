#include "util/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <getopt.h>
#include <unistd.h>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {

bool status(const char *path, FileStatus *out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    out->is_directory = S_ISDIR(st.st_mode);
    out->is_regular = S_ISREG(st.st_mode);
    out->size = static_cast<long long>(st.st_size);
    return true;
}

bool make_directory(const char *path)
{
    return mkdir(path, 0777) == 0;
}

bool can_read(const char *path)
{
    return access(path, R_OK) == 0;
}

const char *last_error_text()
{
    return strerror(errno);
}

long long bytes_left(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    long pos = ftell(f);
    if (pos < 0)
        return -1;
    long long left = static_cast<long long>(st.st_size) - pos;
    return left < 0 ? 0 : left;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool rename_over(const char *from, const char *to)
{
    return rename(from, to) == 0;
}

bool temp_beside(const char *path, std::string *temp)
{
    std::string name = std::string(path) + ".tmp-XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0)
        return false;
    struct stat st;
    if (stat(path, &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    close(fd);
    *temp = name;
    return true;
}

void remove_file(const char *path)
{
    unlink(path);
}

void reuse_freed_blocks()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_MAX, 0);
#endif
}

long long read_at(FILE *f, long long offset, void *buf, size_t n)
{
    int fd = fileno(f);
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<char *>(buf) + done, n - done,
                            static_cast<off_t>(offset + static_cast<long long>(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long long>(done);
}

bool is_terminal(FILE *f)
{
    return isatty(fileno(f)) == 1;
}

int next_option(int argc, char **argv, const char *short_options, const LongOption *long_options,
                int long_count, const char **arg, int *operands)
{
    std::vector<option> table;
    for (int i = 0; i < long_count; i++)
        table.push_back({long_options[i].name, long_options[i].has_arg ? required_argument : no_argument,
                         nullptr, long_options[i].code});
    table.push_back({nullptr, 0, nullptr, 0});
    int code = getopt_long(argc, argv, short_options, table.data(), nullptr);
    *arg = optarg;
    *operands = optind;
    return code;
}

}  // namespace platform
