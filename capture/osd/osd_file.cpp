// Reading .osd logo pictures.
#include "capture/osd/osd_file.h"

#include "capture/osd/osd.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift: as an int, a byte of 128 or more shifted by 24 would
  // not fit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Replaces only the last occurrence, wherever it stands: a.bmp.bmp becomes a.bmp.osd.
void replace_last(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.rfind(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// The file must be a regular one, not empty and smaller than osd_file_max; otherwise nothing is
// read.
varn::shared_buffer load_file_buffer(const std::string& path) {
  varn::shared_buffer out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && size_t(st.st_size) < osd_file_max &&
      out.payload->reserve(size_t(st.st_size))) {
    size_t want = size_t(st.st_size), got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, out.payload->data + got, want - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    // A file that shrank or failed while being read counts as empty, not as a partial picture.
    out.payload->size = got == want ? want : 0;
  }
  ::close(fd);
  return out;
}

// Copies the osd_clut_size bytes unchanged, then takes each row from 4-byte to 32-byte padding. At
// width 50 a row has 52 bytes in the file and 64 in the result, the last 14 zero. On failure width
// and height may already hold the header's values, so judge by the returned buffer.
varn::shared_buffer parse_osd_file(const varn::shared_buffer& file, uint32_t& width, uint32_t& height) {
  varn::shared_buffer out;
  width = height = 0;
  if (file.size() < osd_file_header + osd_clut_size) return out;
  width = le32(file.data());
  height = le32(file.data() + 4);
  // Sizes are checked in 64 bits: a header of 0xffffffff must not wrap.
  uint64_t row = (uint64_t(width) + 3) & ~uint64_t(3);
  uint64_t pitch = (uint64_t(width) + 31) & ~uint64_t(31);
  // The subtraction cannot go below zero after the size check above.
  if (width == 0 || height == 0 || row * height > file.size() - osd_file_header - osd_clut_size) return out;
  if (!out.payload->reserve(size_t(osd_clut_size + pitch * height))) return out;
  uint8_t* dst = out.payload->data;
  const uint8_t* src = file.data() + osd_file_header;
  std::copy(src, src + osd_clut_size, dst);
  dst += osd_clut_size;
  src += osd_clut_size;
  for (uint32_t r = 0; r < height; ++r) {
    std::copy(src, src + width, dst);
    std::fill(dst + width, dst + pitch, uint8_t(0));
    src += row;
    dst += pitch;
  }
  out.payload->size = size_t(osd_clut_size + pitch * height);
  out.width = int(width);
  out.height = int(height);
  return out;
}

std::string logo_box_path(const std::string& bmp) {
  // Only a plain file name inside /box/: no directories, no way out of it.
  if (bmp.empty() || bmp == "." || bmp == ".." || bmp.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return "";
  std::string path = "/box/" + bmp;
  // logo.png gives /box/logo.osd; a name containing neither .bmp nor .png is kept.
  replace_last(path, ".bmp", ".osd");
  replace_last(path, ".png", ".osd");
  return path;
}

int read_osd_size(int* width, int* height, const char* path) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return -1;
  uint8_t head[osd_file_header];
  bool ok = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  if (!ok) return -1;
  // Unless both pointers are given, the call only tells whether the header can be read.
  if (width && height) {
    *width = int(le32(head));
    *height = int(le32(head + 4));
  }
  return 0;
}
