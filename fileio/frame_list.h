// The frames a night program is given: names on its command line and in a
// list file, a folder standing for its FITS files. Internal to the programs
// that read frames; not installed.
#ifndef LEVELKIT_FILEIO_FRAME_LIST_H
#define LEVELKIT_FILEIO_FRAME_LIST_H

#include <cstdio>
#include <string>
#include <vector>

// Whether the file is FITS by its content: a first card SIMPLE = T, or
// gzip's magic bytes in a file whose name less ".gz" ends in .fit, .fits or
// .fts (any case), since what a gzip file holds shows only once unpacked.
bool is_fits_file(const std::string &path);

// Appends to `frames` each of `names` in its order; a name that is a folder
// stands for the FITS files in it (not its subfolders), in name order.
// False with the reason (naming the folder) when a folder cannot be read.
bool add_frames(const std::vector<std::string> &names, std::vector<std::string> *frames, std::string *why);

// The names in a list file, one a line (blank lines skipped, a CR before
// the LF dropped); "-" reads the stream `stdin_stream`. False with the
// reason when the file cannot be read.
bool read_frame_list(const std::string &list, FILE *stdin_stream, std::vector<std::string> *names,
                     std::string *why);

#endif
