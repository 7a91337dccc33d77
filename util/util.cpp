#include "util/util.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "globals/globals.h"
#include "util/fatal.h"
#include "util/printable.h"

namespace {
// A fault caught by catch_fatal on this thread: unwinds to it.
struct CaughtFault {};
thread_local std::string *fatal_report = nullptr;
}  // namespace

bool catch_fatal(const std::function<void()> &body, std::string *message)
{
    std::string *outer = fatal_report;
    fatal_report = message;
    bool ok = true;
    try {
        body();
    } catch (const CaughtFault &) {
        ok = false;
    }
    fatal_report = outer;
    return ok;
}

void fatal_exit()
{
    if (fatal_report) {
        if (fatal_report->empty())
            *fatal_report = "fatal error";
        throw CaughtFault();
    }
    exit(1);
}

void *Malloc(int size)
{
    // A negative size is a caller's overflow; treat it like exhausted memory.
    void *p = size < 0 ? nullptr : malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (!p)
        fatal_error("Malloc: Out of Memory\n");
    return p;
}

void *ZeroMalloc(int size)
{
    void *p = Malloc(size);
    memset(p, 0, static_cast<size_t>(size));
    return p;
}

// 1 exactly when the last character Print wrote was a newline. Process-wide
// and unguarded: Print carries the specified functions' messages, and the
// paths that run on several threads (levelbatch's frames) report through
// reasons of their own, reaching Print only for a writer's misuse (a bad
// card) that no program commits.
static int start_of_line = 1;

static int print_out_of_memory()
{
    static const char msg[] = "Print: Out of memory!\n";
    fwrite(msg, 1, sizeof msg - 1, stdout);
    fflush(stdout);
    return 0;
}

// Print's body, formatting anew from `args` on every attempt.
static int print_list(const char *format, va_list args)
{
    size_t size = 100;
    char *buf = static_cast<char *>(malloc(size));
    if (!buf)
        return print_out_of_memory();

    int len;
    for (;;) {
        va_list ap;
        va_copy(ap, args);
        len = vsnprintf(buf, size, format, ap);
        va_end(ap);
        if (len >= 0 && static_cast<size_t>(len) < size)
            break;
        size = len < 0 ? size * 2 : static_cast<size_t>(len) + 1;
        char *bigger = static_cast<char *>(realloc(buf, size));
        if (!bigger) {
            free(buf);
            return print_out_of_memory();
        }
        buf = bigger;
    }

    for (int i = 0; i < len; i++) {
        if (start_of_line && CurrentFile) {
            printf("%s: ", printable(CurrentFile).c_str());
            fflush(stdout);
        }
        putchar(buf[i]);
        start_of_line = buf[i] == '\n';
    }
    free(buf);
    fflush(stdout);
    return 1;
}

int Print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int result = print_list(format, ap);
    va_end(ap);
    return result;
}

void fatal_error(const char *format, ...)
{
    if (fatal_report) {
        char text[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        *fatal_report = text;
        throw CaughtFault();
    }
    va_list ap;
    va_start(ap, format);
    print_list(format, ap);
    va_end(ap);
    fatal_exit();
}

const char *TypeName(int type)
{
    switch (type) {
    case 1: return "ppm";
    case 2: return "bmp";
    case 3: return "fit";
    default: return "(unknown)";
    }
}
