// The Windows implementation (mingw-w64); platform.cpp is the POSIX one.
// Paths are the programs' own char strings, in the process's ANSI code
// page, as the C runtime's fopen takes them: every call here uses the same
// "A" functions, so a name that opens also passes the tests made on it.
#include "util/platform.h"

#ifdef _WIN32

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <getopt.h>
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
// way of other programs, and it opens directories too.
HANDLE open_for_attributes(const char *path)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool status(const char *path, FileStatus *out)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        set_errno_from_system();
        return false;
    }
    out->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->is_regular = !out->is_directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    out->size = static_cast<long long>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                       data.nFileSizeLow);
    return true;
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
    HANDLE ha = open_for_attributes(a);
    if (ha == INVALID_HANDLE_VALUE)
        return false;
    HANDLE hb = open_for_attributes(b);
    if (hb == INVALID_HANDLE_VALUE) {
        CloseHandle(ha);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION ia, ib;
    bool same = GetFileInformationByHandle(ha, &ia) && GetFileInformationByHandle(hb, &ib) &&
                ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
                ia.nFileIndexLow == ib.nFileIndexLow;
    CloseHandle(ha);
    CloseHandle(hb);
    return same;
}

bool rename_over(const char *from, const char *to)
{
    // Fails, leaving both files as they were, when the destination is
    // read-only or open in a program that does not share it for deletion.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING))
        return true;
    set_errno_from_system();
    return false;
}

bool temp_beside(const char *path, std::string *temp)
{
    // Windows has no permission bits to copy: the new file takes the
    // folder's inherited access rights, as every new file there does.
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                              reinterpret_cast<unsigned long long>(temp);
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = std::string(path) + ".tmp-";
        for (int i = 0; i < 6; i++) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            name += kDigits[(seed >> 33) % 36];
        }
        HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            *temp = name;
            return true;
        }
        DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
            set_errno_from_system();
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

void remove_file(const char *path)
{
    DeleteFileA(path);
}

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
        unsigned long long at = static_cast<unsigned long long>(offset) + done;
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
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

void reuse_freed_blocks()
{
    // The Windows heap has no separate mappings for large blocks to turn off.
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

#endif  // _WIN32
