// Loading a FITS frame for a program that goes on past a bad one: the
// reader's faults come back as a reason, nothing is printed, and no
// setting decides how the values change, so that frames may load on
// several threads at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "globals/globals.h"
#include "util/fatal.h"
#include "util/platform.h"
#include "util/util.h"

namespace {

void set_reason(char *why, int why_size, std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (why && why_size > 0)
        snprintf(why, static_cast<size_t>(why_size), "%s", text.c_str());
}

// A FITS record for the file `path` names; null with the reason when the
// name is not a FITS name.
Image *frame_record(const char *path, char *why, int why_size)
{
    if (file_type_of(path) != IMAGE_FITS) {
        set_reason(why, why_size, "not a FITS file name (.fit, .fts or .fits)");
        return nullptr;
    }
    Image *img = CreateImage();
    img->type = IMAGE_FITS;
    img->src_fname = CopyString(path);
    img->dest_fname = CopyString("");
    return img;
}

// The file opened and a FITS record made for it; null with the reason
// when the name is not a FITS name or the file cannot be opened.
Image *open_frame(const char *path, FILE **f, char *why, int why_size)
{
    if (file_type_of(path) == IMAGE_FITS) {
        *f = fopen(path, "rb");
        if (!*f) {
            set_reason(why, why_size, platform::last_error_text());
            return nullptr;
        }
    }
    return frame_record(path, why, why_size);
}

// Whether the header gave the shape wanted; *shape then holds the one it
// gave, and *fault says how they differ.
bool has_shape(const Image *img, FitsShape *shape, std::string *fault)
{
    const FitsShape want = *shape;
    *shape = {img->width, img->height, img->depth};
    if (img->width == want.width && img->height == want.height && img->depth == want.depth)
        return true;
    char text[160];
    snprintf(text, sizeof text, "a %dx%d frame of %d bits, not %dx%d of %d", img->width, img->height,
             img->depth, want.width, want.height, want.depth);
    *fault = text;
    return false;
}

}  // namespace

Image *load_fits_frame(const char *path, int values, char **cards, int *ncards, char *why,
                       int why_size)
{
    return load_fits_frame_shaped(path, values, nullptr, cards, ncards, why, why_size);
}

Image *load_fits_frame_shaped(const char *path, int values, FitsShape *shape, char **cards,
                              int *ncards, char *why, int why_size)
{
    if (cards)
        *cards = nullptr;
    if (ncards)
        *ncards = 0;
    set_reason(why, why_size, "");
    if (values != FITS_VALUES_PER_FRAME && values != FITS_VALUES_AS_STORED) {
        set_reason(why, why_size, "unknown value mode " + std::to_string(values));
        return nullptr;
    }
    FILE *f = nullptr;
    Image *img = open_frame(path, &f, why, why_size);
    if (!img)
        return nullptr;
    const FitsValues how = values == FITS_VALUES_AS_STORED ? FitsValues::kAsStored : FitsValues::kPerFrame;
    std::string fault;
    bool loaded = catch_fatal([&] { load_fits_header(f, img); }, &fault);
    // A frame of another shape is refused before its pixels take memory.
    if (loaded && shape)
        loaded = has_shape(img, shape, &fault);
    if (loaded)
        loaded = catch_fatal([&] { load_fits_data_as(f, img, kLoadPixels, how); }, &fault);
    if (loaded && cards) {
        // The header again, whole: the record keeps only its first block.
        int n = 0;
        if (fseek(f, 0, SEEK_SET) != 0 || !read_fits_cards(f, cards, &n)) {
            fault = "cannot read the header's cards again";
            loaded = false;
        } else if (ncards) {
            *ncards = n;
        }
    }
    fclose(f);
    if (!loaded) {
        set_reason(why, why_size, fault);
        DestroyImage(img);
        if (cards) {
            free(*cards);
            *cards = nullptr;
        }
        if (ncards)
            *ncards = 0;
        return nullptr;
    }
    img->src_width = img->width;
    img->src_height = img->height;
    SetCutoutRegion(img, 0, 0, img->width - 1, img->height - 1);
    return img;
}

Image *load_fits_frame_record(const char *path, FitsShape *shape, FitsLayout *layout, char *why,
                              int why_size)
{
    set_reason(why, why_size, "");
    FILE *f = nullptr;
    Image *img = open_frame(path, &f, why, why_size);
    if (!img)
        return nullptr;
    DestroyImage(img);
    img = load_fits_frame_record_from(f, path, shape, layout, why, why_size);
    fclose(f);
    return img;
}

Image *load_fits_frame_record_from(FILE *f, const char *path, FitsShape *shape, FitsLayout *layout,
                                   char *why, int why_size)
{
    set_reason(why, why_size, "");
    Image *img = frame_record(path, why, why_size);
    if (!img)
        return nullptr;
    std::string fault;
    int described = 0;
    bool loaded = catch_fatal([&] { described = fits_layout_or_reason(f, img, layout, &fault); }, &fault) &&
                  described == 1;
    if (loaded && shape)
        loaded = has_shape(img, shape, &fault);
    if (!loaded) {
        set_reason(why, why_size, fault);
        DestroyImage(img);
        return nullptr;
    }
    // What loading the pixels leaves in the record: the samples come back
    // as unsigned values.
    static_cast<FitsInfo *>(img->info)->bzero = 32768;
    img->src_width = img->width;
    img->src_height = img->height;
    SetCutoutRegion(img, 0, 0, img->width - 1, img->height - 1);
    return img;
}
