// Reading a file that a request names, without following a last link and
// without waiting on a FIFO or device that stands where a file should be.
#pragma once
#include <cstddef>
#include <string>

// The first limit bytes of the regular file at path. False (content empty)
// when path names a link, a FIFO, a device or a directory, or cannot be
// opened.
bool read_regular_file(const std::string& path, size_t limit, std::string& content);
