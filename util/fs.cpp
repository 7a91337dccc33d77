// File-system and process helpers: directories, write permission, the log
// directory, supported file names and a small random source.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "globals/globals.h"
#include "util/platform.h"
#include "util/fatal.h"
#include "util/util.h"
#include "util/printable.h"

namespace {

constexpr const char *kLogDirectory = ".korvel";
constexpr size_t kLogPathSize = 260;  // the whole path and its NUL

bool same_ignoring_case(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// Text files are written in binary mode, so that their lines end in a
// single LF on Windows too: "a" opens as "ab", "w+x" as "w+bx".
std::string binary_mode(const char *mode)
{
    std::string m = mode ? mode : "";
    if (m.find('b') != std::string::npos || m.empty())
        return m;
    size_t at = m.size() > 1 && m[1] == '+' ? 2 : 1;
    return m.insert(at, 1, 'b');
}

}  // namespace

void Mkdir(const char *path)
{
    if (!path || !*path)
        return;
    if (isDirectory(path))
        return;
    // A failure shows in the test that follows: missing parent, a file of
    // that name and no permission all leave no directory.
    platform::make_directory(path);
    if (isDirectory(path))
        return;
    fatal_error("Cannot create output directory %s\n", printable(path).c_str());
}

int isDirectory(const char *path)
{
    platform::FileStatus st;
    if (!platform::status(path, &st))
        return 0;
    return st.is_directory ? 1 : 0;
}

int isFile(const char *path)
{
    platform::FileStatus st;
    if (!platform::status(path, &st)) {
        Print("Cannot stat '%s'\n", printable(path).c_str());
        return 0;
    }
    return st.is_regular ? 1 : 0;
}

int isSupportedFile(const char *name)
{
    static const char *const extensions[] = {".bmp", ".fit", ".ppm", ".fta"};
    if (!name || !*name)
        return 0;
    const char *dot = strrchr(name, '.');
    if (!dot)
        return 0;
    for (const char *ext : extensions)
        if (same_ignoring_case(dot, ext))
            return 1;
    return 0;
}

int AllowWrite(const char *path)
{
    if (NoSave)
        return 0;
    if (AllowOverwrite)
        return 1;
    if (!platform::can_read(path))
        return 1;
    platform::FileStatus st;
    if (!platform::status(path, &st))
        fatal_error("stat error on [%s]\n", printable(path).c_str());
    return st.size == 0 ? 1 : 0;
}

FILE *OpenLogfile(const char *name, const char *mode)
{
    Mkdir(kLogDirectory);
    if (!isDirectory(kLogDirectory)) {
        printf("Cannot create log directory %s\n", kLogDirectory);
        fflush(stdout);
        fatal_exit();
    }
    // A cut-off path would name some other file: refuse the name instead.
    char path[kLogPathSize];
    int len = snprintf(path, sizeof path, "%s/%s", kLogDirectory, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        printf("OpenLogfile: log file name '%s' is too long\n", name);
        fflush(stdout);
        return nullptr;
    }
    return fopen(path, binary_mode(mode).c_str());
}

// The generator behind Random: the classic 15-bit linear congruential one,
// ours so that every platform draws the same sequence from the same seed.
// Process-wide and unguarded, as the interface it keeps has it: nothing in
// levelkit draws from it, and a caller that draws from several threads at
// once must take turns.
static uint32_t random_state = 1;

static int next_random_15()
{
    random_state = random_state * 1103515245u + 12345u;
    return static_cast<int>((random_state / 65536u) % 32768u);
}

int Random(int n)
{
    if (n <= 0)
        return 0;
    for (;;) {
        int r = next_random_15();
        // r = 32767 maps onto n itself and is drawn again.
        int k = static_cast<int>(r / 32767.0 * n);
        if (k != n)
            return k;
    }
}

int Srandom(void)
{
    random_state = static_cast<uint32_t>(time(nullptr));
    return 1;
}

void Usleep(int)
{
    // Never waits: nothing in the library needs a delay.
}
