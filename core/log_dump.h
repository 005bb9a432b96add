// The saved log files of the box (left in /tmp/logs by other programs) as one
// text, for the web debug page.
#pragma once
#include <ctime>
#include <string>
#include <vector>

// Every "*.log" file of /tmp/logs, oldest first, each behind the line
// "=== Log File: <path> ===". Empty when there is none; what went wrong is
// written to standard error. Any thread; built whole in memory.
std::string log_files_dump();

// The paths (dir + "/" + name) of the entries of dir whose names end in
// ".log", in directory-read order; no test of the entry's type.
std::vector<std::string> list_log_files(const std::string& dir);

// Modification time in whole seconds; 0 when it cannot be read.
std::time_t file_mtime(const std::string& path);
