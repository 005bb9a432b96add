// Record file names and listings of the record disk.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct record_file {
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;
};

// Names the cycle deletion and the listings take: ending with ".ts", ".mp4"
// or ".m4s", whoever wrote them.
bool is_record_file_name(const std::string& name);
// Names the recorder itself gives: "YYYYMMDD_hhmmss[_n].ts|.mp4", a plain
// file name. The web deletions accept only these.
bool is_recording_name(const std::string& name);
// Files of dir (a box path ending with "/"), oldest first.
std::vector<record_file> list_record_files(const std::string& dir);
// "%04d-%02d-%02d %02d:%02d:%02d" in local time.
std::string format_file_time(int64_t t);

// Creates the next record file in /tmp/disk/, named by the local time
// `start`; a name already taken gets "_1", "_2", ... so no recording is ever
// replaced. The descriptor (path filled), or -1 with errno set.
int create_record_file(std::time_t start, bool mp4, std::string& path);
