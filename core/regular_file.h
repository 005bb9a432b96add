// Reading a file that a request names, without following a last link and
// without waiting on a FIFO or device that stands where a file should be.
#pragma once
#include <cstddef>
#include <string>

// The first limit bytes of the regular file at path. False (content empty)
// when path names a link, a FIFO, a device or a directory, or cannot be
// opened.
bool read_regular_file(const std::string& path, size_t limit, std::string& content);

// The same for a path that names no link in any of its components (a path as
// realpath gives it): it is opened one component at a time, never following a
// link, so a directory swapped for a link after the path was resolved and
// checked makes the read fail instead of leading somewhere else.
bool read_regular_file_without_links(const std::string& path, size_t limit, std::string& content);
