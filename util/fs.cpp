// File-system and process helpers: not built yet.
#include <cstdlib>

#include "util/util.h"

[[noreturn]] static void not_yet(const char *what)
{
    Print("%s is not available yet\n", what);
    exit(1);
}

void Mkdir(const char *) { not_yet("Mkdir"); }
int isDirectory(const char *) { not_yet("isDirectory"); }
int isFile(const char *) { not_yet("isFile"); }
int isSupportedFile(const char *) { not_yet("isSupportedFile"); }
int AllowWrite(const char *) { not_yet("AllowWrite"); }
FILE *OpenLogfile(const char *, const char *) { not_yet("OpenLogfile"); }
int Random(int) { not_yet("Random"); }
int Srandom(void) { not_yet("Srandom"); }
void Usleep(int) { not_yet("Usleep"); }
