/*
 * Writes an Image record to the file named by its dest_fname, choosing the header and data writers
 * by img->type. WriteImage writes directly to that file, while SaveImage and save_fits_encoded
 * share save_with, which writes through a SafeOutput and commits only after both parts succeed.
 * Header and data go to the same stream in that order. A source size of 0 counts as unset and is
 * filled from the current size before the header is written, so saving can change the record.
 */
#include <cstdio>

#include "fileio/fileio.h"
#include "fileio/internal.h"
#include "globals/globals.h"
#include "util/printable.h"
#include "util/safe_output.h"
#include "util/util.h"

int write_image_header(FILE *f, Image *img)
{
    if (!img) {
        Print("oops: write_image_header called with NULL ptr\n");
        return 0;
    }
    switch (img->type) {
    case IMAGE_PPM: return write_ppm_header(f, img);
    case IMAGE_BMP: return write_bmp_header(f, img);
    case IMAGE_FITS: return write_fits_header(f, img);
    default:
        Print("write_image_header: unknown image type %d\n", img->type);
        return 0;
    }
}

int write_image_data(FILE *f, Image *img)
{
    switch (img->type) {
    case IMAGE_PPM: return write_ppm_data(f, img);
    case IMAGE_BMP: return write_bmp_data(f, img);
    case IMAGE_FITS: return write_fits_data(f, img);
    default:
        Print("write_image_data: Unknown filetype %d for %s\n", img->type,
              img->src_fname ? img->src_fname : "(null)");
        return 0;
    }
}

int WriteImage(Image *img)
{
    if (!img || !img->dest_fname) {
        Print("WriteImage: NULL parameter\n");
        return 0;
    }
    // Opening with "wb" empties an existing file at once, so a failure further down leaves a
    // partial file in its place. save_with avoids this by leaving the destination alone until
    // commit().
    FILE *f = fopen(img->dest_fname, "wb");
    if (!f) {
        Print("Error writing file '%s'\n", printable(img->dest_fname).c_str());
        return 0;
    }
    if (img->src_width == 0)
        img->src_width = img->width;
    if (img->src_height == 0)
        img->src_height = img->height;

    if (!write_image_header(f, img)) {
        Print("Error writing image header\n");
        fclose(f);
        return 0;
    }
    if (!write_image_data(f, img)) {
        Print("Error writing image data\n");
        fclose(f);
        return 0;
    }
    // A full disk may only show when the buffered tail is flushed.
    bool failed = fflush(f) != 0 || ferror(f);
    // fclose stands first in the condition so that it runs even when the flush has already failed.
    if (fclose(f) != 0 || failed) {
        Print("Error closing file '%s': the image was not saved completely\n", printable(img->dest_fname).c_str());
        return 0;
    }
    return 1;
}

namespace {

// SaveImage with the data written by write_data.
int save_with(Image *img, int flags, int (*write_data)(FILE *, Image *))
{
    if (!img || !img->dest_fname) {
        Print("SaveImage: NULL parameter\n");
        return 0;
    }
    const char *name = img->dest_fname;
    // The printable form is for messages; the file is opened under the raw name.
    const std::string shown = printable(name);
    const bool reasons = (flags & SAVE_GIVE_REASONS) != 0;
    SafeOutput out;
    if (!out.open(name, (flags & SAVE_REPLACE_LINK) ? SafeOutput::kReplaceLink : SafeOutput::kResolveLink)) {
        if (reasons)
            Print("Error writing file '%s': %s\n", shown.c_str(), out.reason().c_str());
        else
            Print("Error writing file '%s'\n", shown.c_str());
        return 0;
    }
    if (img->src_width == 0)
        img->src_width = img->width;
    if (img->src_height == 0)
        img->src_height = img->height;

    // A writer that fails has printed its own line; a failed write through
    // the stream then also has the system's reason.
    const char *part = nullptr;
    // The data writer is not tried after a failed header. `part` stays null only when both
    // succeeded, and otherwise names the failed step for the message.
    if (!write_image_header(out.stream(), img))
        part = "header";
    else if (!write_data(out.stream(), img))
        part = "data";
    if (part) {
        if (reasons && out.write_failed())
            Print("Error writing image %s to '%s': %s\n", part, shown.c_str(), out.reason().c_str());
        else
            Print("Error writing image %s\n", part);
        return 0;  // out removes the temporary file
    }
    // Nothing has replaced the destination up to here. A failure to finish the file shows as
    // false, so success is reported only after this call.
    if (!out.commit()) {
        if (reasons)
            Print("Error saving file '%s': %s\n", shown.c_str(), out.reason().c_str());
        else
            Print("Error closing file '%s': the image was not saved completely\n", shown.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

int SaveImage(Image *img, int flags) { return save_with(img, flags, write_image_data); }

// Saves a buffer that already holds the stored FITS data in file order. Since the data is written
// as it stands, images that would need conversion are refused: another type or depth, an active
// HistoStretch, or a source size that differs from the current one.
int save_fits_encoded(Image *img, int flags)
{
    // A null image or name skips this test and is reported by save_with. A source size of 0
    // passes, because save_with sets it to the current size: 0 with a width of 1024 is accepted,
    // 2048 with 1024 is not.
    if (img && img->dest_fname &&
        (img->type != IMAGE_FITS || img->depth != 16 || !img->info || HistoStretch ||
         (img->src_width != 0 && img->src_width != img->width) ||
         (img->src_height != 0 && img->src_height != img->height))) {
        Print("save_fits_encoded: cannot save %s\n", printable(img->dest_fname).c_str());
        return 0;
    }
    return save_with(img, flags, write_fits_encoded_data);
}
