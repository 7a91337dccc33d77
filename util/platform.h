// The few operating-system services the library needs, behind one small
// layer so that nothing else includes POSIX headers.
#ifndef LEVELKIT_PLATFORM_H
#define LEVELKIT_PLATFORM_H

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

// Pixel arithmetic relies on an x87-style extended type: 64-bit significand.
static_assert(std::numeric_limits<long double>::digits == 64,
              "levelkit needs long double with a 64-bit significand (x86-64)");

// The 64-bit unsigned decimal conversion the FITS reader scans with.
#define LK_SCNu64 "%" SCNu64

namespace platform {

struct FileStatus {
    bool is_directory;
    bool is_regular;
    long long size;
    bool is_link;  // set by link_status only
};

// False when the path's status cannot be read.
bool status(const char *path, FileStatus *out);
// Creates one directory level; the result says whether the call succeeded.
bool make_directory(const char *path);
// Whether the path can be opened for reading.
bool can_read(const char *path);
// The system's text for the last failed call.
const char *last_error_text();
// Bytes between the stream's position and the end of its file, or -1 when
// the stream is not a regular file.
long long bytes_left(FILE *f);
// Whether two paths name the same existing file (same device and inode).
bool same_file(const char *a, const char *b);
// Whether `path` itself (a link there not followed) is the stream's file.
bool is_stream_file(FILE *f, const char *path);
// What the status of an open regular file says of its contents: two
// readings give equal versions unless the file was written between them.
struct FileVersion {
    long long size, modified_ns, changed_ns;
    bool operator==(const FileVersion &o) const
    {
        return size == o.size && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
};
// False when the stream's status cannot be read.
bool stream_version(FILE *f, FileVersion *out);
// A file's identity: two names of one file give equal ids.
struct FileId {
    unsigned long long device, inode;
    bool operator==(const FileId &o) const { return device == o.device && inode == o.inode; }
};
// False when the path's status cannot be read.
bool file_id(const char *path, FileId *out);
// Replaces `to` by `from` in one step.
bool rename_over(const char *from, const char *to);
// Makes the stream's written bytes durable: flushed, then on the disk
// (fsync; FlushFileBuffers on Windows) before the call returns. False with
// the reason in errno, for a failed write or a file that cannot be synced
// (a pipe).
bool sync_file(FILE *f);
// Makes the folder's entries durable (fsync of the folder), so that a
// file renamed into it stays there after a power cut. False with the
// reason in errno. On Windows, where a folder cannot be opened for this
// everywhere, a folder that refuses is taken as flushed with its files.
bool sync_directory(const char *path);
// Removes a file; its result is not needed.
void remove_file(const char *path);
// When the file (links followed) was last modified, in nanoseconds since
// 1970 (100 ns steps on Windows); false when its status cannot be read.
bool modified_time(const char *path, long long *ns);
// The names in a directory, without "." and ".."; false when it cannot be
// read.
bool list_directory(const char *path, std::vector<std::string> *names);

// ---- Outputs (see util/safe_output.h). Failures leave the reason in errno.

// The status of the name itself: a symbolic link there is not followed.
bool link_status(const char *path, FileStatus *out);
// The file that a chain of symbolic links at `path` ends at: `path` itself
// when it is not a link, or the name the last link holds (relative links
// taken from their own directory) when that file does not exist yet. False
// for a loop or a link that cannot be read.
bool follow_links(const char *path, std::string *out);
// Creates `path` as a new file: exclusively (an existing name, a link
// included, fails with EEXIST) and never through a link. When `like` names
// a regular file (not through a link), the new file gets its owner and
// group where the process may, and its permission bits less set-user-ID
// and set-group-ID; otherwise the bits a plain create gives. Until
// forget_new_file(*slot), the file is removed when the process ends by an
// interrupt, termination or file-size signal or through exit(). The stream
// stores the error number of its first failed write, flush or close in
// *error, which must outlive the stream.
FILE *create_new_file(const char *path, const char *like, int *error, int *slot);
// Opens an existing device or pipe for writing, with the stream's errors
// stored as above. Nothing is created or removed.
FILE *open_for_writing(const char *path, int *error);
// The file of create_new_file's slot is no longer removed by a signal or
// at exit: it has been renamed or removed.
void forget_new_file(int slot);
// Reads up to n bytes of the stream's file from byte `offset` on without
// moving the stream, so that several threads may read one file at once.
// Returns the bytes read (fewer only at the end of the file), or -1.
long long read_at(FILE *f, long long offset, void *buf, size_t n);
// Writes the n bytes at byte `offset` of the stream's file, past its
// buffer and without moving the stream, so that several threads may write
// parts of one file at once; the stream itself must hold no unwritten
// bytes. False with the reason in errno unless every byte was written.
bool write_at(FILE *f, long long offset, const void *buf, size_t n);
// From now on large blocks come from the heap, not from mappings of their
// own, so that a block given back is reused by the next one without
// faulting in fresh pages. Where the C library has no such setting, nothing
// changes.
void reuse_freed_blocks();
// Memory freed is never given back to the system while the program runs:
// each giving back stops every thread to flush the pages. The process's
// exit gives it all back at once.
void keep_freed_memory();
// reuse_freed_blocks, and the heap is never given back to the system: a
// program that handles one large frame after another keeps its pages for
// the next instead of faulting in fresh ones for each. Peak memory is then
// the most the program ever held at once.
void keep_freed_blocks();
// Maps in the pages of [p, p + n), memory of the caller's not yet touched,
// in one call instead of one page fault a page; their contents are left as
// they are. Where the system cannot, the pages fault in as they are
// touched.
void prefault_for_writing(void *p, size_t n);
// The buffer of a fully buffered output stream that follows the GNU C
// library's rules for fwrite (fill the buffer, write it when full, write
// whole buffers' worth straight through, keep the rest): its size and the
// bytes waiting in it. False where those rules are not known to hold.
bool stream_buffer(FILE *f, size_t *size, size_t *pending);
// The cores this process may run on (its affinity mask), at least 1.
unsigned affinity_cores();
// affinity_cores(), and no more than SLURM_CPUS_PER_TASK when that is a
// positive number: a Slurm task that is not bound to its cores still gets
// only as many threads as it was given.
unsigned usable_cores();

// ---- Shared libraries loaded when first needed, so that a program does not
// pay for one (and the libraries it brings) on every start when only some
// inputs need it.

// Loads the shared library `name`, searched for as the system searches for
// a program's own libraries, with its symbols resolved now and kept to
// itself (RTLD_NOW | RTLD_LOCAL; LoadLibrary on Windows). It stays loaded
// until the process ends. Null, with the system's reason in *why, when it
// cannot be loaded.
void *load_library(const char *name, std::string *why);
// The address of `symbol` in a library from load_library; null, with the
// system's reason in *why, when the library has no such symbol.
void *library_symbol(void *library, const char *symbol, std::string *why);

// sscanf(text, "%lf", value) == 1, with the correctly rounded value that
// glibc gives on every system (mingw-w64's scanf rounds some decimals the
// wrong way).
bool scan_double(const char *text, double *value);

// The characters that end the folder part of a path: "/", and on Windows
// also the backslash and a drive's ":" ("C:frame.fit").
#ifdef _WIN32
constexpr const char *kPathSeparators = "/\\:";
#else
constexpr const char *kPathSeparators = "/";
#endif

// A test's pause between two readings of an input: when the environment's
// LEVELKIT_TEST_STOP names `point`, the process stops itself (SIGSTOP)
// until it is continued, so that a test can change a file there without
// racing the program. Otherwise, and on Windows, nothing happens.
void stop_for_test(const char *point);

// Whether the stream is a terminal: progress goes to standard error only then.
bool is_terminal(FILE *f);

// A long option for next_option: "--name", with or without an argument.
struct LongOption {
    const char *name;
    bool has_arg;
    int code;
    bool optional_arg = false;  // "--name" or "--name=VALUE" (has_arg false)
};
// Command lines in the getopt_long style. Each call returns the next
// option's code (its short letter, or the LongOption's code) and sets *arg
// to its argument or null; '?' for an unknown option or a missing argument
// (a line "PROGRAM: invalid option -- 'x'" or the like, PROGRAM the bare
// name of argv[0], has gone to standard error); -1 after the last
// option, when *operands is the index of the first operand in argv.
int next_option(int argc, char **argv, const char *short_options, const LongOption *long_options,
                int long_count, const char **arg, int *operands);

}  // namespace platform

#endif
