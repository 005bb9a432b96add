// The file reads of /debug?cmd=cat: box files of a few directories only.
#pragma once
#include <cstddef>
#include <string>

// The most of one file /debug shows.
constexpr size_t debug_file_limit = 4 * 1024 * 1024;

// The content of the box file named by a path under /tmp/, /box/ or /proc/,
// up to debug_file_limit bytes; empty for any other path, for a path that
// resolves (through links) outside those directories and for anything but a
// regular file. Never waits on a FIFO or device, and never reads what a link
// swapped in after the path was checked points to.
std::string read_debug_file(const std::string& file);
