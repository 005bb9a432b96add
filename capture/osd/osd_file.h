// .osd logo pictures: a 1024-byte colour table and 8-bit rows, little-endian
// width and height first.
#pragma once
#include "core/buffer.h"

#include <cstdint>
#include <string>

constexpr size_t osd_file_header = 8;
constexpr size_t osd_clut_size = 1024;
// Pictures of this size or larger are not read.
constexpr size_t osd_file_max = 0x500000;

// The file's bytes, or an empty buffer when it does not open, cannot be read
// whole or is osd_file_max bytes or larger. path is a real path.
varn::shared_buffer load_file_buffer(const std::string& path);

// The table followed by the rows at a pitch of the width rounded up to 32, or
// an empty buffer when the file is too short for its rows or its size is
// unusable. width and height are set from the header when it is there.
varn::shared_buffer parse_osd_file(const varn::shared_buffer& file, uint32_t& width, uint32_t& height);

// The box path of the picture for a logo setting ("logo.png" -> "/box/logo.osd"),
// or "" when the name is not a plain file name.
std::string logo_box_path(const std::string& bmp);
