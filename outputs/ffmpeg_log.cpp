// FFmpeg's log callback: pieces of a line are collected per thread and each
// whole line becomes one line of the box's log.
#include "outputs/ffmpeg_log.h"

#include "core/client_text.h"
#include "core/log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <string>

namespace {

int box_level(int ffmpeg_level) {
  if (ffmpeg_level <= AV_LOG_ERROR) return log_level_error;
  if (ffmpeg_level <= AV_LOG_WARNING) return log_level_info;
  if (ffmpeg_level <= AV_LOG_VERBOSE) return log_level_debug;
  return -1;
}

// FFmpeg's lines carry what the servers it talks to said (an RTMP server's
// error text, an RTSP server's status line): they are escaped as any text
// from outside.
void write_line(int level, const std::string& line) {
  const std::string text = client_text_for_log(line);
  switch (level) {
    case log_level_error: log_error("%s", text.c_str()); break;
    case log_level_info: log_info("%s", text.c_str()); break;
    default: log_debug("%s", text.c_str()); break;
  }
}

void ffmpeg_log_callback(void* context, int ffmpeg_level, const char* format, va_list args) {
  // A line may come in several calls (the stream dumps do); it takes the
  // level of its first piece.
  thread_local std::string pending;
  thread_local int pending_level = -1;
  thread_local int print_prefix = 1;
  int level = box_level(ffmpeg_level);
  if (level < 0) return;
  char piece[1024];
  va_list copy;
  va_copy(copy, args);
  int n = av_log_format_line2(context, ffmpeg_level, format, copy, piece, sizeof piece, &print_prefix);
  va_end(copy);
  if (n < 0) return;
  if (pending.empty()) pending_level = level;
  pending += piece;
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') != std::string::npos) write_line(pending_level, line);
    pending_level = level;
  }
}

}  // namespace

void install_ffmpeg_log() { av_log_set_callback(ffmpeg_log_callback); }

void remove_ffmpeg_log() { av_log_set_callback(nullptr); }
