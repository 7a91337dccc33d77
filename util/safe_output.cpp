#include "util/safe_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/platform.h"

namespace {

#ifdef _WIN32
constexpr const char *kSeparators = "/\\";
#else
constexpr const char *kSeparators = "/";
#endif

// The temporary file's name keeps at most this much of the destination's,
// so that it stays far below any file system's name limit.
constexpr size_t kKeptName = 32;

constexpr char kSuffixDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;

// Six letters and digits; the exclusive create makes them safe, the
// randomness only makes a clash unlikely.
std::string unique_suffix()
{
    thread_local std::mt19937 gen{std::random_device{}()};
    std::string s;
    for (size_t i = 0; i < kSuffixLength; i++)
        s += kSuffixDigits[gen() % (sizeof kSuffixDigits - 1)];
    return s;
}

// What a temporary file's name holds before its unique suffix.
std::string stem_of(const std::string &base, const char *tag)
{
    std::string stem = "." + base.substr(0, kKeptName);
    if (tag) {
        // FNV-1a of the whole name: names that share their first
        // kKeptName bytes still get stems of their own.
        unsigned long long h = 14695981039346656037ULL;
        for (unsigned char c : base)
            h = (h ^ c) * 1099511628211ULL;
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", h);
        stem += std::string(".") + tag + "-" + hex;
    }
    return stem + "-";
}

}  // namespace

SafeOutput::~SafeOutput() { discard(); }

bool SafeOutput::fail(int error)
{
    reason_ = strerror(error ? error : EIO);
    return false;
}

std::string SafeOutput::temp_stem(const std::string &destination, const char *tag)
{
    size_t cut = destination.find_last_of(kSeparators);
    return stem_of(cut == std::string::npos ? destination : destination.substr(cut + 1), tag);
}

bool SafeOutput::is_temp_name(const std::string &name, const std::string &stem)
{
    if (name.size() != stem.size() + kSuffixLength || name.compare(0, stem.size(), stem) != 0)
        return false;
    return name.find_first_not_of(kSuffixDigits, stem.size()) == std::string::npos;
}

bool SafeOutput::open(const char *dest, Links links, const char *tag)
{
    discard();
    reason_.clear();
    temp_.clear();
    target_.clear();
    error_ = 0;
    placed_error_ = 0;
    direct_ = false;
    if (!dest || !*dest)
        return fail(ENOENT);

    // A device or a pipe the user named is written as it is: there is no
    // file to replace. The name may be a link to it (/dev/stdout).
    platform::FileStatus named;
    if (links == kResolveLink && platform::status(dest, &named) && !named.is_regular && !named.is_directory) {
        stream_ = platform::open_for_writing(dest, &error_);
        if (!stream_)
            return fail(errno);
        target_ = temp_ = dest;
        direct_ = true;
        return true;
    }

    std::string target = dest;
    if (links == kResolveLink && !platform::follow_links(dest, &target))
        return fail(errno);
    size_t cut = target.find_last_of(kSeparators);
    std::string dir = cut == std::string::npos ? "" : target.substr(0, cut + 1);
    std::string base = target.substr(dir.size());
    platform::FileStatus st;
    bool exists = platform::link_status(target.c_str(), &st);
    if (base.empty() || (exists && st.is_directory))
        return fail(EISDIR);

    for (int attempt = 0; attempt < 100; attempt++) {
        std::string temp = dir + stem_of(base, tag) + unique_suffix();
        stream_ = platform::create_new_file(temp.c_str(), target.c_str(), &error_, &slot_);
        if (stream_) {
            temp_ = temp;
            target_ = target;
            return true;
        }
        if (errno != EEXIST)
            return fail(errno);
    }
    return fail(EEXIST);
}

bool SafeOutput::commit(Sync sync)
{
    if (!stream_)
        return fail(EBADF);
    bool ok = fflush(stream_) == 0 && !ferror(stream_);
    if (placed_error_ != 0) {
        error_ = placed_error_;
        ok = false;
    }
    if (ok && sync == kSync && !this->sync()) {
        error_ = errno;
        ok = false;
    }
    if (fclose(stream_) != 0)
        ok = false;
    stream_ = nullptr;
    if (!ok) {
        fail(error_);
        discard();
        return false;
    }
    if (direct_) {
        temp_.clear();
        return true;
    }
    if (!platform::rename_over(temp_.c_str(), target_.c_str())) {
        fail(errno);
        discard();
        return false;
    }
    platform::forget_new_file(slot_);
    slot_ = -1;
    temp_.clear();
    return sync == kNoSync || sync_folder();
}

bool SafeOutput::sync()
{
    if (!stream_)
        return fail(EBADF);
    // A device or pipe written in place has nothing to sync.
    if (direct_ || platform::sync_file(stream_))
        return true;
    const int error = errno;
    fail(error);
    errno = error;
    return false;
}

bool SafeOutput::sync_folder()
{
    if (direct_)
        return true;
    const size_t cut = target_.find_last_of(kSeparators);
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : target_.substr(0, cut);
    return platform::sync_directory(dir.c_str()) || fail(errno);
}

bool SafeOutput::write_at(long long offset, const void *data, size_t n)
{
    if (!stream_)
        return fail(EBADF);
    if (platform::write_at(stream_, offset, data, n))
        return true;
    int none = 0;
    const int error = errno ? errno : EIO;
    placed_error_.compare_exchange_strong(none, error);
    return false;
}

bool SafeOutput::write_failed()
{
    if (!stream_)
        return false;
    if (placed_error_ != 0) {
        fail(placed_error_);
        return true;
    }
    if (error_ == 0 && !ferror(stream_))
        return false;
    fail(error_);
    return true;
}

void SafeOutput::discard()
{
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
    if (!direct_ && !temp_.empty())
        platform::remove_file(temp_.c_str());
    platform::forget_new_file(slot_);
    slot_ = -1;
    temp_.clear();
}
