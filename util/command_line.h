// The two options of the programs whose command lines are otherwise fixed
// (levelmap, levelfix, ftaextract): an argument that is exactly --help or
// --version. A file of either name is given as ./--help.
#ifndef LEVELKIT_UTIL_COMMAND_LINE_H
#define LEVELKIT_UTIL_COMMAND_LINE_H

#include <cstdio>
#include <cstring>

// With --help (or --version) among the arguments, the first of them seen:
// prints `help` (or "PROGRAM VERSION") on standard output and returns
// true, the caller then exiting with status 0.
inline bool print_help_or_version(int argc, char **argv, const char *program, const char *help)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(help, stdout);
            return true;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", program, LEVELKIT_VERSION);
            return true;
        }
    }
    return false;
}

#endif
