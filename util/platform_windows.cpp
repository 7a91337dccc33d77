// The Windows implementation (mingw-w64); platform.cpp is the POSIX one.
// Paths are the programs' own char strings, in the process's ANSI code
// page, as the C runtime's fopen takes them: every call here uses the same
// "A" functions, so a name that opens also passes the tests made on it.
#include "util/platform.h"

#ifdef _WIN32

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <vector>
#include <windows.h>

namespace platform {

namespace {

// The system's reasons are reported through errno, as the C runtime does
// for its own calls, so that last_error_text() has one source and the
// messages read as on Linux.
void set_errno_from_system()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_DIR_NOT_EMPTY:
        errno = ENOTEMPTY;
        break;
    case ERROR_NOT_SAME_DEVICE:
        errno = EXDEV;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    default:
        errno = EINVAL;
        break;
    }
}

HANDLE os_handle(FILE *f)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

// A handle for reading a file's attributes only: it does not stand in the
// way of other programs, and it opens directories too; a link at the name
// is followed or, with follow false, opened itself.
HANDLE open_for_attributes(const char *path, bool follow)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// A file's kind and size from its handle: a console, NUL or a pipe is
// neither a regular file nor a directory, as a device is on POSIX.
bool describe(HANDLE h, FileStatus *out)
{
    out->is_directory = out->is_regular = out->is_link = false;
    out->size = 0;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        set_errno_from_system();
        return false;
    }
    out->is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out->is_directory = !out->is_link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->is_regular = !out->is_link && !out->is_directory;
    out->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
    return true;
}

bool same_identity(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

bool status(const char *path, FileStatus *out)
{
    // Through a handle, so that a link is followed as stat() follows it.
    HANDLE h = open_for_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    bool ok = describe(h, out);
    CloseHandle(h);
    out->is_link = false;
    return ok;
}

bool make_directory(const char *path)
{
    if (CreateDirectoryA(path, nullptr))
        return true;
    set_errno_from_system();
    return false;
}

bool can_read(const char *path)
{
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    CloseHandle(h);
    return true;
}

const char *last_error_text()
{
    return strerror(errno);
}

long long bytes_left(FILE *f)
{
    HANDLE h = os_handle(f);
    LARGE_INTEGER size;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size))
        return -1;
    long long pos = _ftelli64(f);
    if (pos < 0)
        return -1;
    long long left = static_cast<long long>(size.QuadPart) - pos;
    return left < 0 ? 0 : left;
}

bool same_file(const char *a, const char *b)
{
    HANDLE ha = open_for_attributes(a, true);
    if (ha == INVALID_HANDLE_VALUE)
        return false;
    HANDLE hb = open_for_attributes(b, true);
    bool same = hb != INVALID_HANDLE_VALUE && same_identity(ha, hb);
    CloseHandle(ha);
    if (hb != INVALID_HANDLE_VALUE)
        CloseHandle(hb);
    return same;
}

bool is_stream_file(FILE *f, const char *path)
{
    HANDLE h = open_for_attributes(path, false);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    HANDLE hf = os_handle(f);
    bool same = hf != INVALID_HANDLE_VALUE && same_identity(hf, h);
    CloseHandle(h);
    return same;
}

bool stream_version(FILE *f, FileVersion *out)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    out->size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // 100 ns steps; Windows keeps no change time apart from the write time.
    out->modified_ns = static_cast<long long>(
        ((static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime) * 100);
    out->changed_ns = out->modified_ns;
    return true;
}

bool file_id(const char *path, FileId *out)
{
    HANDLE h = open_for_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    if (!ok)
        set_errno_from_system();
    CloseHandle(h);
    if (ok) {
        out->device = info.dwVolumeSerialNumber;
        out->inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    return ok;
}

bool rename_over(const char *from, const char *to)
{
    // Fails, leaving both files as they were, when the destination is
    // read-only or open in a program that does not share it for deletion.
    // The read-only test is Windows' own, made here too so that Wine (which
    // keeps the attribute as permission bits) refuses alike.
    DWORD attributes = GetFileAttributesA(to);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        errno = EACCES;
        return false;
    }
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING))
        return true;
    set_errno_from_system();
    return false;
}

void remove_file(const char *path)
{
    DeleteFileA(path);
}

bool modified_time(const char *path, long long *ns)
{
    HANDLE h = open_for_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    FILETIME written;
    bool ok = GetFileTime(h, nullptr, nullptr, &written) != 0;
    if (!ok)
        set_errno_from_system();
    CloseHandle(h);
    if (ok) {
        // 100 ns steps since 1601.
        long long ticks = static_cast<long long>((static_cast<unsigned long long>(written.dwHighDateTime) << 32) |
                                                 written.dwLowDateTime);
        *ns = (ticks - 116444736000000000LL) * 100;
    }
    return ok;
}

bool list_directory(const char *path, std::vector<std::string> *names)
{
    std::string pattern = path;
    if (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\'))
        pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA entry;
    HANDLE h = FindFirstFileA(pattern.c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    names->clear();
    do {
        if (strcmp(entry.cFileName, ".") != 0 && strcmp(entry.cFileName, "..") != 0)
            names->push_back(entry.cFileName);
    } while (FindNextFileA(h, &entry));
    bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    if (!ok)
        set_errno_from_system();
    FindClose(h);
    return ok;
}

bool link_status(const char *path, FileStatus *out)
{
    HANDLE h = open_for_attributes(path, false);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    bool ok = describe(h, out);
    CloseHandle(h);
    return ok;
}

bool follow_links(const char *path, std::string *out)
{
    FileStatus st;
    if (!link_status(path, &st)) {
        if (errno != ENOENT)
            return false;
        *out = path;  // a file still to be made
        return true;
    }
    if (!st.is_link) {
        *out = path;
        return true;
    }
    // The file at the end of the links, by its full name. A link to a file
    // that does not exist yet is refused: Windows gives its target only
    // through the link's raw reparse data.
    HANDLE h = open_for_attributes(path, true);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return false;
    }
    char name[MAX_PATH + 8];
    DWORD len = GetFinalPathNameByHandleA(h, name, sizeof name, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (len == 0 || len >= sizeof name) {
        errno = len == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    std::string full(name, len);
    if (full.compare(0, 8, "\\\\?\\UNC\\") == 0)
        full = "\\\\" + full.substr(8);
    else if (full.compare(0, 4, "\\\\?\\") == 0)
        full = full.substr(4);
    *out = full;
    return true;
}

namespace {

// ---- Files still being written, removed when Ctrl+C, closing the console
// or exit() ends the process first.
constexpr int kSlots = 64;
std::atomic<char *> live_files[kSlots];

void remove_live_files()
{
    for (auto &slot : live_files) {
        char *p = slot.load();
        if (p)
            DeleteFileA(p);  // open with FILE_SHARE_DELETE: gone at the close
    }
}

extern "C" void remove_live_files_at_exit() { remove_live_files(); }

BOOL WINAPI on_console_event(DWORD)
{
    remove_live_files();
    return FALSE;  // the default handler then ends the process
}

void install_cleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(remove_live_files_at_exit);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

// A binary stream on the handle, or null with the handle closed.
FILE *stream_on(HANDLE h)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE *f = _fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        _close(fd);
        errno = e;
        return nullptr;
    }
    // Frames are written in large pieces; a bigger buffer saves calls.
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
}

}  // namespace

FILE *create_new_file(const char *path, const char *like, int *error, int *slot)
{
    // The stream's errors show in its error flag (no cookie streams here):
    // *error stays 0. Windows has no owner or permission bits to copy from
    // `like`: the new file takes the folder's inherited access rights.
    (void)like;
    (void)error;
    *slot = -1;
    install_cleanup();
    char *copy = _strdup(path);
    if (!copy)
        return nullptr;
    // CREATE_NEW with the link itself opened: an existing name, a link
    // included, fails.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        free(copy);
        return nullptr;
    }
    for (int i = 0; i < kSlots; i++) {
        char *expected = nullptr;
        if (live_files[i].compare_exchange_strong(expected, copy)) {
            *slot = i;
            break;
        }
    }
    if (*slot < 0)
        free(copy);  // more outputs than slots: this one has no cleanup
    FILE *f = stream_on(h);
    if (!f) {
        int e = errno;
        DeleteFileA(path);
        forget_new_file(*slot);
        *slot = -1;
        errno = e;
    }
    return f;
}

FILE *open_for_writing(const char *path, int *error)
{
    (void)error;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_system();
        return nullptr;
    }
    return stream_on(h);
}

void forget_new_file(int slot)
{
    if (slot < 0 || slot >= kSlots)
        return;
    free(live_files[slot].exchange(nullptr));
}

// Where a read or write at an offset takes place.
namespace {

OVERLAPPED at_offset(unsigned long long at)
{
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    return where;
}

}  // namespace

long long read_at(FILE *f, long long offset, void *buf, size_t n)
{
    // A read at an offset moves a Windows file's position, which the
    // stream's buffer relies on: the position is put back before another
    // thread reads, so the stream reads on from where it was.
    static std::mutex reading;
    std::lock_guard<std::mutex> hold(reading);
    HANDLE h = os_handle(f);
    LARGE_INTEGER zero = {}, was;
    if (h == INVALID_HANDLE_VALUE || !SetFilePointerEx(h, zero, &was, FILE_CURRENT))
        return -1;
    size_t done = 0;
    bool failed = false;
    while (done < n) {
        OVERLAPPED where = at_offset(static_cast<unsigned long long>(offset) + done);
        DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(h, static_cast<char *>(buf) + done, want, &got, &where)) {
            if (GetLastError() != ERROR_HANDLE_EOF) {
                set_errno_from_system();
                failed = true;
            }
            break;
        }
        if (got == 0)
            break;
        done += got;
    }
    SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
    return failed ? -1 : static_cast<long long>(done);
}

bool write_at(FILE *f, long long offset, const void *buf, size_t n)
{
    // As read_at: the file's position is put back before another thread
    // writes.
    static std::mutex writing;
    std::lock_guard<std::mutex> hold(writing);
    HANDLE h = os_handle(f);
    LARGE_INTEGER zero = {}, was;
    if (h == INVALID_HANDLE_VALUE || !SetFilePointerEx(h, zero, &was, FILE_CURRENT)) {
        errno = EBADF;
        return false;
    }
    size_t done = 0;
    bool failed = false;
    while (done < n) {
        OVERLAPPED where = at_offset(static_cast<unsigned long long>(offset) + done);
        DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(h, static_cast<const char *>(buf) + done, want, &put, &where)) {
            set_errno_from_system();
            failed = true;
            break;
        }
        if (put == 0) {
            errno = EIO;
            failed = true;
            break;
        }
        done += put;
    }
    SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
    return !failed;
}

void reuse_freed_blocks()
{
    // The Windows heap has no separate mappings for large blocks to turn off.
}

void keep_freed_memory()
{
    // The Windows heap decides for itself what it gives back.
}

void keep_freed_blocks()
{
    // The Windows heap keeps freed blocks for reuse already.
}

bool stream_buffer(FILE *, size_t *, size_t *)
{
    return false;  // the C runtime's fwrite follows rules of its own
}

void prefault_for_writing(void *, size_t)
{
    // Windows has no call that maps fresh pages in for writing in one go
    // (PrefetchVirtualMemory reads pages in): they fault in as touched.
}

unsigned affinity_cores()
{
    DWORD_PTR mine = 0, all = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &all) && mine != 0)
        return static_cast<unsigned>(__builtin_popcountll(static_cast<unsigned long long>(mine)));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

namespace {

// The system's text for an error number, as "NAME: TEXT" (dlerror's form).
std::string system_message(const char *name, DWORD error)
{
    char text[512] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
        text[--n] = '\0';
    return std::string(name) + ": " + (n > 0 ? text : "error " + std::to_string(error));
}

}  // namespace

void *load_library(const char *name, std::string *why)
{
    HMODULE library = LoadLibraryA(name);
    if (!library)
        *why = system_message(name, GetLastError());
    return reinterpret_cast<void *>(library);
}

void *library_symbol(void *library, const char *symbol, std::string *why)
{
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
    if (!address)
        *why = system_message(symbol, GetLastError());
    return reinterpret_cast<void *>(address);
}

bool scan_double(const char *text, double *value)
{
    // scanf decides what it takes; strtod converts just those characters.
    double rough;
    int taken = 0;
    if (sscanf(text, "%lf%n", &rough, &taken) != 1 || taken <= 0)
        return false;
    std::string number(text, static_cast<size_t>(taken));
    *value = strtod(number.c_str(), nullptr);
    return true;
}

bool is_terminal(FILE *f)
{
    // _isatty also says yes for NUL and other character devices: only a
    // console has a console mode.
    DWORD mode;
    HANDLE h = os_handle(f);
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void stop_for_test(const char *) {}

bool sync_file(FILE *f)
{
    if (fflush(f) != 0)
        return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
        set_errno_from_system();
        return false;
    }
    return true;
}

bool sync_directory(const char *path)
{
    // A folder opened for writing with backup semantics can be flushed on
    // NTFS; file systems and rights that refuse the open have written the
    // entry with the file's own flush.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION)
            return true;
        set_errno_from_system();
        return false;
    }
    bool ok = FlushFileBuffers(h) != 0;
    const DWORD e = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok && (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_FUNCTION || e == ERROR_INVALID_HANDLE))
        return true;
    if (!ok)
        set_errno_from_system();
    return ok;
}

}  // namespace platform

#endif  // _WIN32
