// .osd logo pictures: the reader's size checks, the row layout it hands to the
// overlay, and which logo names reach a file inside /box/.
#include "capture/osd/osd.h"
#include "capture/osd/osd_file.h"
#include "core/file_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Builds .osd pictures in memory, writes them below the fixture's root and compares what the
// loader, the parser and the size reader return with the bytes that went in. A picture is two
// little-endian 32-bit sizes, a 1024-byte table and then the rows, so pixels start at byte 1032.
// The parser works on the buffer the loader returned, while the size reader is given the path. The
// logo name cases touch no file and need no fixture.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

// A picture whose row r holds bytes r*16 + column; row length is the width
// rounded up to 4, the bytes past the width are 0xEE. rows_present cuts it.
std::string osd_picture(uint32_t width, uint32_t height, uint32_t rows_present) {
  std::string f = le32(width) + le32(height);
  // No two entries are alike, so a table taken from a wrong offset fails the comparison.
  for (int k = 0; k < 256; ++k) f += std::string{char(k), char(255 - k), char(k / 2), char(200)};
  uint32_t row = (width + 3) & ~3u;
  for (uint32_t r = 0; r < rows_present; ++r)
    for (uint32_t c = 0; c < row; ++c) f += c < width ? char(r * 16 + c) : char(0xEE);
  return f;
}

class osd_file : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    ::mkdir((root_ + "/box").c_str(), 0755);
  }
};

TEST_F(osd_file, the_reader_takes_whole_pictures_and_refuses_short_or_impossible_ones) {
  struct row {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // In 32 bits 0xffffffff + 3 wraps to 2 and rounds down to a row of 0 bytes, so a wrapped total
  // would seem to fit.
  std::string huge = le32(0xffffffffu) + le32(0xffffffffu) + std::string(1024 + 64, '\1');
  // 0x40000000 times 4 rows is 2^32, which is 0 in 32 bits.
  std::string wide = le32(0x40000000u) + le32(4) + std::string(1024 + 64, '\1');
  const std::vector<row> rows = {
      {"30 x 2: 1032 + 2 rows of 32", osd_picture(30, 2, 2), true},
      {"one row missing", osd_picture(30, 2, 1), false},
      {"header and table only", osd_picture(30, 2, 0), false},
      {"one byte short of the table", osd_picture(1, 1, 0).substr(0, 1031), false},
      {"header only", le32(4) + le32(4), false},
      {"sizes that overflow 32 bits", huge, false},
      {"a width far past the bytes", wide, false},
      {"zero width", osd_picture(0, 3, 3), false},
      {"zero height", osd_picture(8, 0, 0), false},
      {"4 x 1, no row padding", osd_picture(4, 1, 1), true},
      {"33 x 3, pitch 64", osd_picture(33, 3, 3), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = real("/box/p.osd");
    ASSERT_TRUE(write_whole_file(path, r.bytes));
    varn::shared_buffer file = load_file_buffer(path);
    // Malformed pictures load whole too, so a refusal below comes from the parser.
    ASSERT_EQ(file.size(), r.bytes.size());
    uint32_t w = 0, h = 0;
    varn::shared_buffer pic = parse_osd_file(file, w, h);
    EXPECT_EQ(pic.size() != 0, r.accepted);
    // The size is tested as well, so that a wrongly refused picture is not read through an empty
    // buffer.
    if (!r.accepted || !pic.size()) continue;
    // File rows are padded to 4 bytes, parsed rows to 32: width 33 gives row_len 36 but pitch 64.
    uint32_t pitch = (w + 31) & ~31u, row_len = (w + 3) & ~3u;
    ASSERT_EQ(pic.size(), 1024 + size_t(pitch) * h);
    // The result drops the 8 size bytes and starts with the table.
    EXPECT_EQ(0, std::memcmp(pic.data(), r.bytes.data() + 8, 1024));
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < pitch; ++x) {
        // Padding must come out as 0: at width 30 the file holds 0xEE in columns 30 and 31, which
        // must not reach the result.
        uint8_t want = x < w ? uint8_t(r.bytes[8 + 1024 + y * row_len + x]) : 0;
        ASSERT_EQ(pic.data()[1024 + y * pitch + x], want) << "row " << y << " column " << x;
      }
  }
}

TEST_F(osd_file, files_too_large_or_missing_are_not_read) {
  EXPECT_EQ(load_file_buffer(real("/box/none.osd")).size(), 0u);
  std::string big = real("/box/big.osd");
  // The limit is exclusive: a file of exactly osd_file_max bytes is refused, one byte less is
  // loaded.
  ASSERT_TRUE(write_whole_file(big, std::string(osd_file_max, '\0')));
  EXPECT_EQ(load_file_buffer(big).size(), 0u);
  ASSERT_TRUE(write_whole_file(big, std::string(osd_file_max - 1, '\0')));
  EXPECT_EQ(load_file_buffer(big).size(), osd_file_max - 1);
}

TEST_F(osd_file, read_osd_size_reads_the_header_of_any_file_of_eight_bytes_or_more) {
  struct row {
    const char* name;
    std::string bytes;
    int rc, width, height;
  };
  const std::vector<row> rows = {
      {"five bytes", "\x01\x02\x03\x04\x05", -1, 7, 7},
      {"empty", "", -1, 7, 7},
      {"header only", le32(640) + le32(480), 0, 640, 480},
      {"whole picture", osd_picture(30, 2, 2), 0, 30, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = real("/box/s.osd");
    ASSERT_TRUE(write_whole_file(path, r.bytes));
    // 7 marks an output that was not written; the failing rows expect it back.
    int w = 7, h = 7;
    EXPECT_EQ(read_osd_size(&w, &h, path.c_str()), r.rc);
    EXPECT_EQ(w, r.width);
    EXPECT_EQ(h, r.height);
  }
  int w = 7, h = 7;
  EXPECT_EQ(read_osd_size(&w, &h, real("/box/missing.osd").c_str()), -1);
  // Only one output: the file is read, nothing is stored.
  EXPECT_EQ(read_osd_size(&w, nullptr, real("/box/s.osd").c_str()), 0);
  // s.osd still holds the 30 x 2 picture of the last row, so a stored width would show as 30.
  EXPECT_EQ(w, 7);
}

TEST(osd_logo_path, logo_names_are_plain_file_names_inside_box) {
  struct row {
    const char* bmp;
    const char* path;
  };
  // Endings match by case, and an inner .bmp is replaced too; a refused name gives an empty path.
  const std::vector<row> rows = {
      {"logo.png", "/box/logo.osd"},  {"logo.osd", "/box/logo.osd"},   {"a.bmp.png", "/box/a.osd.osd"},
      {"logo.PNG", "/box/logo.PNG"},  {"logo1.bmp", "/box/logo1.osd"}, {"../etc/passwd", ""},
      {"../../x.png", ""},            {"sub/logo.png", ""},            {"/abs.osd", ""},
      {"..", ""},                     {".", ""},                       {"", ""},
      {"a\\b.png", ""},
  };
  for (const row& r : rows) EXPECT_EQ(logo_box_path(r.bmp), r.path) << r.bmp;
}

}  // namespace
