// The file part of an upload's multipart/form-data body.
//
// Pure text work over the request bytes: no I/O, no allocation but the name.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Longest file name taken from a part header.
constexpr size_t max_upload_name = 255;

struct upload_part {
  std::string name;       // as sent, before the directories are cut off
  size_t data_start = 0;  // offset of the file data in the body
  size_t data_size = 0;
};

// Finds the "upgrade" file part in body (the bytes after the request head)
// and the end of its data: the CR LF "--" boundary that closes it. 0, or a
// negative upload_result code (no part, no name end, no data, no boundary).
int parse_upload_part(std::string_view body, std::string_view boundary, upload_part& out);

// The name after its last "\" and then after its last "/".
std::string upload_short_name(std::string_view name);
