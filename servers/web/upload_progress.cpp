// The process-wide progress table of the uploads.
#include "servers/web/upload_progress.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace {

struct progress_table {
  std::map<std::string, int> values;
  std::deque<std::string> order;  // ids of values, oldest first
  std::deque<std::pair<std::string, int>> refusals;  // newest last
};

std::mutex table_mutex;
progress_table& table() {
  static auto* t = new progress_table;  // outlives every worker at exit
  return *t;
}

}  // namespace

int progress_get(const std::string& id) {
  std::lock_guard<std::mutex> lock(table_mutex);
  progress_table& t = table();
  auto it = t.values.find(id);
  if (it != t.values.end()) return it->second;
  for (auto r = t.refusals.rbegin(); r != t.refusals.rend(); ++r)
    if (r->first == id) return r->second;
  return 0;
}

void progress_set(const std::string& id, int value) {
  if (id.size() > max_upload_id_length) return;
  std::lock_guard<std::mutex> lock(table_mutex);
  progress_table& t = table();
  auto it = t.values.find(id);
  if (it != t.values.end()) {
    it->second = value;
    return;
  }
  if (value < 0) {
    // A request refused before it became an upload of this table.
    if (t.refusals.size() == max_upload_refusals) t.refusals.pop_front();
    t.refusals.emplace_back(id, value);
    return;
  }
  if (t.values.size() == max_upload_entries) {
    t.values.erase(t.order.front());
    t.order.pop_front();
  }
  t.values.emplace(id, value);
  t.order.push_back(id);
}

size_t progress_entry_count() {
  std::lock_guard<std::mutex> lock(table_mutex);
  return table().values.size() + table().refusals.size();
}

std::string progress_text(int value) {
  if (value <= 0) return std::to_string(value);
  if (value >= 100) return "1";
  char text[16];
  std::snprintf(text, sizeof text, "0.%02d", value);
  return text;
}
