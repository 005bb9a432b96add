// The process-wide progress table of the uploads.
#include "servers/web/upload_progress.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

std::mutex table_mutex;
std::map<std::string, int>& table() {
  static auto* t = new std::map<std::string, int>;  // outlives every worker at exit
  return *t;
}

}  // namespace

int progress_get(const std::string& id) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table().find(id);
  return it == table().end() ? 0 : it->second;
}

void progress_set(const std::string& id, int value) {
  std::lock_guard<std::mutex> lock(table_mutex);
  table()[id] = value;
}

std::string progress_text(int value) {
  if (value <= 0) return std::to_string(value);
  if (value >= 100) return "1";
  char text[16];
  std::snprintf(text, sizeof text, "0.%02d", value);
  return text;
}
