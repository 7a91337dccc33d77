/*
 * Turns the names a program is given into a flat list of frame paths. read_frame_list splits a
 * list file into names, and add_frames then replaces a folder among such names by the entries
 * is_fits_file accepts. Both append to the caller's vectors without clearing them, so names from
 * several sources can share one vector, and a false return leaves there what was added before the
 * failure.
 */
#include "fileio/frame_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "util/platform.h"

namespace {

// `tail` must be given in lower case, since only the characters of `s` are folded.
bool ends_with_ignoring_case(const std::string &s, const char *tail)
{
    const size_t n = strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i])
            return false;
    return true;
}

}  // namespace

bool is_fits_file(const std::string &path)
{
    platform::FileStatus st;
    if (!platform::status(path.c_str(), &st) || !st.is_regular)
        return false;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char card[80];
    const size_t got = fread(card, 1, sizeof card, f);
    fclose(f);
    if (got >= 2 && static_cast<unsigned char>(card[0]) == 0x1f && static_cast<unsigned char>(card[1]) == 0x8b) {
        // "m31.FITS.GZ" is cut to "m31.FITS" and passes; a gzip file named just "m31.fits" is
        // tested whole and passes too.
        std::string inner = path.substr(0, path.size() - (ends_with_ignoring_case(path, ".gz") ? 3 : 0));
        return ends_with_ignoring_case(inner, ".fit") || ends_with_ignoring_case(inner, ".fits") ||
               ends_with_ignoring_case(inner, ".fts");
    }
    // SIMPLE, blanks to column 8, "= ", then T as the value.
    if (got < 80 || memcmp(card, "SIMPLE  = ", 10) != 0)
        return false;
    // The T may stand anywhere from column 11 on. The card has no terminator, so the bound is
    // tested before each read.
    const char *v = card + 10;
    while (v < card + 80 && *v == ' ')
        v++;
    return v < card + 80 && *v == 'T';
}

bool add_frames(const std::vector<std::string> &names, std::vector<std::string> *frames, std::string *why)
{
    for (const auto &name : names) {
        platform::FileStatus st;
        if (!platform::status(name.c_str(), &st) || !st.is_directory) {
            frames->push_back(name);  // a file, or a name that fails on its own
            continue;
        }
        std::vector<std::string> entries;
        if (!platform::list_directory(name.c_str(), &entries)) {
            *why = name + ": " + platform::last_error_text();
            return false;
        }
        // Plain byte order: "f10.fits" comes before "f2.fits", and capitals before small letters.
        std::sort(entries.begin(), entries.end());
        const std::string prefix = name.back() == '/' ? name : name + "/";
        for (const auto &e : entries) {
            const std::string path = prefix + e;
            if (is_fits_file(path))
                frames->push_back(path);
        }
    }
    return true;
}

bool read_frame_list(const std::string &list, FILE *stdin_stream, std::vector<std::string> *names,
                     std::string *why)
{
    FILE *f = list == "-" ? stdin_stream : fopen(list.c_str(), "rb");
    if (!f) {
        *why = list + ": " + platform::last_error_text();
        return false;
    }
    std::string line;
    bool ok = true;
    for (int c;;) {
        // EOF is handled as a line end, so a last line without LF still counts.
        c = fgetc(f);
        if (c == EOF || c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                names->push_back(line);
            line.clear();
            if (c == EOF)
                break;
            continue;
        }
        line += static_cast<char>(c);
    }
    // fgetc returns EOF for an error as well as for the end; only ferror tells them apart.
    if (ferror(f)) {
        *why = list + ": " + platform::last_error_text();
        ok = false;
    }
    // The stdin stream stays open, as it belongs to the caller.
    if (f != stdin_stream)
        fclose(f);
    return ok;
}
