// Frame archive: FITS frames one after another, each behind a NUL-ended
// file name of at most 31 characters. Read only.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "util/fatal.h"
#include "util/platform.h"
#include "util/printable.h"
#include "util/util.h"

namespace {

constexpr int kMaxName = 31;  // characters, before the NUL
constexpr int kGreyLevels = 256;

// A refused entry: its record goes, and the archive cannot be read on.
Image *refuse(Image *img, int *status)
{
    DestroyImage(img);
    *status = -1;
    return nullptr;
}

// An entry is typed by its name but always holds a FITS frame. A BMP entry
// becomes an 8-bit grey BMP image, so that its info block and pixels are
// what the BMP writer expects: 16-bit pixels keep their high byte.
void make_grey_bmp(Image *img)
{
    if (img->data && img->depth == 16) {
        size_t count = static_cast<size_t>(img->width) * img->height;
        unsigned char *grey = static_cast<unsigned char *>(Malloc(static_cast<int>(count)));
        for (size_t i = 0; i < count; i++) {
            uint16_t v;
            memcpy(&v, img->data + 2 * i, sizeof v);
            grey[i] = static_cast<unsigned char>(v >> 8);
        }
        free(img->data);
        img->data = grey;
    }
    img->depth = 8;

    release_info(img);
    BmpInfo *bi = static_cast<BmpInfo *>(ZeroMalloc(sizeof(BmpInfo)));
    bi->cmap_entries = kGreyLevels;
    bi->cmap = static_cast<unsigned char *>(Malloc(4 * kGreyLevels));
    fill_grey_ramp(bi->cmap, RampReserved::kZero);
    img->info = bi;
    img->type = IMAGE_BMP;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Whether "dir/name" names a file inside dir: no leading separator, no ".."
// component, and a last component that is neither empty nor ".". Both
// separators count, so that a name made on another system cannot climb out.
bool stays_inside(const char *name)
{
    if (!*name || is_separator(name[0]))
        return false;
    const char *p = name;
    for (;;) {
        const char *end = p;
        while (*end && !is_separator(*end))
            end++;
        size_t len = static_cast<size_t>(end - p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (!*end)
            return !(len == 0 || (len == 1 && p[0] == '.'));
        p = end + 1;
    }
}

// Names that leave the output directory on Windows only, refused on every
// system so that an archive extracts alike everywhere: a drive ("C:x",
// "C:\\x") or any other colon (a file's alternate stream), and a component
// ending in a dot or a blank, which Windows drops ("..." would climb).
bool leaves_on_windows(const char *name)
{
    if (strchr(name, ':'))
        return true;
    for (const char *p = name; *p; p++)
        if ((*p == '.' || *p == ' ') && (is_separator(p[1]) || !p[1])) {
            const char *start = p;
            while (start > name && !is_separator(start[-1]))
                start--;
            if (!(p == start && *p == '.'))  // "." alone is judged above
                return true;
        }
    return false;
}

// A component that Windows opens as a device whatever the folder: CON, PRN,
// AUX, NUL, COM0-9, LPT0-9, CONIN$ and CONOUT$, in any case, with or
// without an extension ("aux.fit"). Writing there would hang or vanish.
bool names_a_device(const char *name)
{
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    const char *p = name;
    for (;;) {
        const char *end = p;
        while (*end && !is_separator(*end))
            end++;
        // The stem: up to the first dot or blank.
        std::string stem;
        for (const char *q = p; q < end && *q != '.' && *q != ' '; q++)
            stem += static_cast<char>(toupper(static_cast<unsigned char>(*q)));
        for (const char *d : kDevices)
            if (stem == d)
                return true;
        if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
            stem[3] >= '0' && stem[3] <= '9')
            return true;
        if (!*end)
            return false;
        p = end + 1;
    }
}

}  // namespace

Image *ArchiveLoadNextImage(FILE *archive, int *status, int load_mode)
{
    char name[kMaxName + 2];
    int len = 0;
    bool failed = false;
    for (;;) {
        if (len == kMaxName + 1)
            break;
        int c = fgetc(archive);
        if (c == EOF) {
            failed = true;
            break;
        }
        if (c == 0)
            break;
        name[len++] = static_cast<char>(c);
    }
    name[len] = '\0';

    if (failed) {
        // End of file anywhere in a name ends the archive; a partial name
        // is dropped.
        *status = feof(archive) ? 0 : -1;
        return nullptr;
    }
    // Names from the archive are printed with their control bytes escaped.
    const std::string shown = printable(name);
    if (len == kMaxName + 1) {
        Print("Archive entry '%s' error: filename too long\n", shown.c_str());
        *status = -1;
        return nullptr;
    }

    // The record's type follows its info block: FITS from the header on,
    // BMP only once a BMP entry's frame has become a BMP image. The type the
    // name asks for is kept here until then.
    Image *img = CreateImage();
    const int header_read = load_fits_header(archive, img);
    img->type = IMAGE_FITS;  // the header reader has attached a FitsInfo
    if (!header_read) {
        Print("Failed to load FITS header for archive entry '%s'\n", shown.c_str());
        return refuse(img, status);
    }

    const int type = parse_file_type(shown.c_str());
    if (type == 0) {
        Print("Unknown image type for entry '%s'\n", shown.c_str());
        return refuse(img, status);
    }
    if (type == IMAGE_PPM) {
        Print("Archive entry '%s' error: FITS frames cannot be stored as PPM or PGM\n", shown.c_str());
        return refuse(img, status);
    }
    if (type == IMAGE_BMP && img->depth != 8 && img->depth != 16) {
        Print("Archive entry '%s' error: depth %d cannot be stored as BMP\n", shown.c_str(), img->depth);
        return refuse(img, status);
    }

    // The data reader's messages name src_fname: the printable form until
    // the data is in.
    img->src_fname = CopyString(shown.c_str());
    img->dest_fname = CopyString(name);

    if (!load_fits_data(archive, img, load_mode == kLoadPixels ? kLoadPixels : kSkipPixels)) {
        Print("Failed to load FITS data for entry '%s'\n", shown.c_str());
        return refuse(img, status);
    }
    free(img->src_fname);
    img->src_fname = CopyString(name);
    // Only sizes that the data reader accepted: a header may declare any.
    img->src_width = img->width;
    img->src_height = img->height;
    SetCutoutRegion(img, 0, 0, img->width - 1, img->height - 1);
    if (type == IMAGE_BMP)
        make_grey_bmp(img);

    *status = 1;
    return img;
}

namespace {

// Ends the extraction of a damaged or hostile archive.
[[noreturn]] void refuse_entry(Image *img, const char *archive_path)
{
    DestroyImage(img);
    fatal_error("Fatal error reading archive '%s'\n", printable(archive_path).c_str());
}

// Whether a folder on the way from the output folder to the entry's file is
// a link (which could lead anywhere): "sub/x.fit" is refused when out/sub is
// one. A folder that does not exist makes the save fail instead.
bool passes_a_link(const char *out_dir, const char *name)
{
    std::string path = out_dir;
    for (const char *p = name; *p;) {
        const char *end = p;
        while (*end && !is_separator(*end))
            end++;
        if (!*end)
            return false;  // the entry's own name: a link there is replaced
        path += '/';
        path.append(p, static_cast<size_t>(end - p));
        platform::FileStatus st;
        if (platform::link_status(path.c_str(), &st) && st.is_link)
            return true;
        p = end + 1;
    }
    return false;
}

}  // namespace

void ExtractArchive(const char *archive_path, const char *out_dir)
{
    int entries = 0;
    ExtractArchiveCounted(archive_path, out_dir, &entries);
}

int ExtractArchiveCounted(const char *archive_path, const char *out_dir, int *entries)
{
    *entries = 0;
    int failures = 0;
    FILE *archive = fopen(archive_path, "rb");
    if (!archive) {
        // Printing may change the error number: take the text first.
        std::string reason = platform::last_error_text();
        Print("Cannot open archive '%s'\n", printable(archive_path).c_str());
        fprintf(stderr, "%s\n", reason.c_str());
        fatal_exit();
    }
    // An empty directory name would turn "dir/name" into "/name".
    if (!out_dir || !*out_dir)
        fatal_error("ExtractArchive: empty output directory name\n");
    // Mkdir leaves an existing directory as it is.
    Mkdir(out_dir);

    const size_t dir_len = strlen(out_dir);
    for (;;) {
        int status = 0;
        Image *img = ArchiveLoadNextImage(archive, &status, kLoadPixels);
        if (status == -1)
            fatal_error("Fatal error reading archive '%s'\n", printable(archive_path).c_str());
        if (status == 0) {
            Print("Finished reading archive\n");
            fclose(archive);
            return failures;
        }
        if (status != 1)
            fatal_error("Unknown return value %d\n", status);
        ++*entries;

        const char *name = img->dest_fname;
        const std::string shown = printable(name);
        if (!stays_inside(name)) {
            Print("Archive entry '%s' error: name leads outside the output directory\n", shown.c_str());
            refuse_entry(img, archive_path);
        }
        if (leaves_on_windows(name)) {
            Print("Archive entry '%s' error: name leads outside the output directory\n", shown.c_str());
            refuse_entry(img, archive_path);
        }
        if (names_a_device(name)) {
            Print("Archive entry '%s' error: name is a device on Windows\n", shown.c_str());
            refuse_entry(img, archive_path);
        }
        // A control byte in a file name would reach every listing and shell
        // that shows the folder.
        if (has_control_byte(name)) {
            Print("Archive entry '%s' error: name holds a control byte\n", shown.c_str());
            refuse_entry(img, archive_path);
        }
        if (passes_a_link(out_dir, name)) {
            Print("Archive entry '%s' error: name leads through a link in the output directory\n",
                  shown.c_str());
            refuse_entry(img, archive_path);
        }
        int64_t size = static_cast<int64_t>(dir_len) + static_cast<int64_t>(strlen(name)) + 2;
        if (size > INT_MAX) {
            Print("Output directory name too long for entry '%s'\n", shown.c_str());
            DestroyImage(img);
            fatal_exit();
        }
        char *path = static_cast<char *>(Malloc(static_cast<int>(size)));
        snprintf(path, static_cast<size_t>(size), "%s/%s", out_dir, name);
        free(img->dest_fname);
        img->dest_fname = path;

        // Replacing the archive would lose the entries after this one.
        if (platform::is_stream_file(archive, path)) {
            Print("Archive entry '%s' error: its output %s is the archive itself\n", shown.c_str(), printable(path).c_str());
            refuse_entry(img, archive_path);
        }

        // The entry's name is the archive's, not the user's: a link at it is
        // replaced, never written through. A failed write has told the user
        // and leaves no file; the other entries still count.
        if (SaveImage(img, SAVE_REPLACE_LINK))
            Print("%s:%s\n", printable(archive_path).c_str(), printable(img->dest_fname).c_str());
        else
            failures++;
        DestroyImage(img);
    }
}
