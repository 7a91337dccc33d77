#include "util/util.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "globals/globals.h"

void *Malloc(int size)
{
    // A negative size is a caller's overflow; treat it like exhausted memory.
    void *p = size < 0 ? nullptr : malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (!p) {
        Print("Malloc: Out of Memory\n");
        exit(1);
    }
    return p;
}

void *ZeroMalloc(int size)
{
    void *p = Malloc(size);
    memset(p, 0, static_cast<size_t>(size));
    return p;
}

// 1 exactly when the last character Print wrote was a newline.
static int start_of_line = 1;

static int print_out_of_memory()
{
    static const char msg[] = "Print: Out of memory!\n";
    fwrite(msg, 1, sizeof msg - 1, stdout);
    fflush(stdout);
    return 0;
}

int Print(const char *format, ...)
{
    size_t size = 100;
    char *buf = static_cast<char *>(malloc(size));
    if (!buf)
        return print_out_of_memory();

    int len;
    for (;;) {
        va_list ap;
        va_start(ap, format);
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
            printf("%s: ", CurrentFile);
            fflush(stdout);
        }
        putchar(buf[i]);
        start_of_line = buf[i] == '\n';
    }
    free(buf);
    fflush(stdout);
    return 1;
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
