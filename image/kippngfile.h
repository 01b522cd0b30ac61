#pragma once
// PNG snapshots of images through libpng's write interface.

#include <string>

class KipImage;

class KipPngFile
{
public:
    // Writes the image as it lies in memory (row 0 first, row padding left out) into fileName,
    // overwriting an existing file:
    //   INDEXED_8_BYTE  palette (colour type 3) from the image's 256-entry LUT, 8 bit
    //   ARGB_4X8_DWORD  RGBA (6), or RGB (2) with withoutAlpha, 8 bit
    //   BGR_3X8_BYTE    RGB (2), 8 bit;        BGR_3X16_WORD  RGB (2), 16 bit
    //   GRAY_8_BYTE     grey (0), 8 bit;       GRAY_16_WORD   grey (0), 16 bit
    //   AGRAY_2X8_BYTE  grey with alpha (4), 8 bit
    // The file is written under a temporary name in the same folder ("<fileName>.tmp-<pid>-<n>")
    // and renamed over fileName only when complete: a failed save leaves an existing file as it
    // was and removes its temporary file. A save removes the temporaries of fileName that saves
    // killed while writing left (those whose process is gone).
    // Throws KxFileError: "KipPngFile::save unsupported color format", "KipPngFile::save empty
    // image" (width or height 0) and "KipPngFile::save image buffer too small" (the data buffer
    // does not hold the rows), all before any file is touched; "KipPngFile::save error while file
    // opening", "KipPngFile::save png_create_write_struct failed", "KipPngFile::save
    // png_create_info_struct failed", "KipPngFile::save bad signature" for every error libpng
    // reports while writing, and "KipPngFile::save error while file writing" when the finished
    // file cannot be flushed or renamed.
    static void save(const std::string& fileName, const KipImage& image, bool withoutAlpha);
};
