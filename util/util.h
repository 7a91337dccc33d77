/* Allocation, console output, file-system and process helpers. */
#ifndef LEVELKIT_UTIL_H
#define LEVELKIT_UTIL_H

#include <stdio.h>

#if defined(__GNUC__) || defined(__clang__)
#define LEVELKIT_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define LEVELKIT_PRINTF(fmt, first)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Never return null: out of memory prints a message and exits with status 1. */
void *Malloc(int size);
void *ZeroMalloc(int size);

/* printf to standard output, each line prefixed by CurrentFile when it is set. */
int Print(const char *format, ...) LEVELKIT_PRINTF(1, 2);
const char *TypeName(int type);

void Mkdir(const char *path);
int isDirectory(const char *path);
int isFile(const char *path);
int isSupportedFile(const char *name);
int AllowWrite(const char *path);
FILE *OpenLogfile(const char *name, const char *mode);
int Random(int n);
int Srandom(void);
void Usleep(int delay);

#ifdef __cplusplus
}
#endif

#endif
