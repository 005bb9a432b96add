// Finding the file behind a request path, confined to the directory it may come from.
#pragma once
#include <string>
#include <string_view>

// The web pages' directory: "web" beside the program on the box, the box path
// /tmp/web in host mode (where config_save leaves its copies).
std::string web_directory();

struct static_file {
  int status = 404;        // 200 found, 403 refused, 404 not found
  std::string name;        // the file asked for, when status is 200
  std::string real;        // the file as resolved and checked: the one read
  bool needs_login = false;  // configuration copies, keys, logs
};

// Maps a cleaned request path to a regular file below the web directory (or
// the fMP4 directory, or the firmware image). A path with a ".." segment, or
// one that resolves (symlinks included) outside its directory, is refused.
static_file resolve_static_file(std::string_view path);

// The content of a file resolve_static_file found, opened by its resolved path
// without following a link at any component, so a directory swapped for a
// link since the check leads nowhere; empty when it cannot be read.
std::string read_static_file(const static_file& file);

// The reply content type for a file name (first of the known endings found
// anywhere in it).
const char* content_type_for(std::string_view name);
