// Whole-file reading and writing, lines, commands and the program directory.
#pragma once
#include <list>
#include <string>

// These take real paths; box paths go through platform::box_path first.
std::string read_whole_file(const std::string& path);
// Creates or truncates the file and writes the text; false (and a log line)
// when it cannot be written.
bool write_whole_file(const std::string& path, const std::string& text);
// Writes through a temporary file in the same directory, fsyncs it and renames
// it over the target, so a power cut leaves the old or the new file. mode is
// the new file's permission bits.
bool write_file_atomic(const std::string& path, const std::string& text, unsigned mode = 0600);
void split_lines(const char* text, size_t length, std::list<std::string>& lines);
bool file_exists(const std::string& path);
// Runs a command through the command seam and appends its standard output.
void read_command_output(const std::string& command, std::string& out);
std::string get_exe_path();
