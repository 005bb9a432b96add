// The process-wide progress table of the uploads.
#include "servers/web/upload_progress.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace {

// Keeps one progress value per upload id and, apart from these, a short list of refusals, all
// under one mutex. progress_begin puts a fresh serial in both the entry and the ticket, and
// progress_set stores a value only while the two still agree. progress_get looks among the entries
// first and falls back to the refusals.
struct entry {
  int value = 0;
  uint64_t serial = 0;  // the upload that holds the entry
};

struct progress_table {
  std::map<std::string, entry> entries;
  std::deque<std::string> order;  // ids of entries, oldest first
  std::deque<std::pair<std::string, int>> refusals;  // newest last
  uint64_t last_serial = 0;
};

std::mutex table_mutex;
progress_table& table() {
  static auto* t = new progress_table;  // outlives every worker at exit
  return *t;
}

}  // namespace

progress_ticket progress_begin(const std::string& id) {
  progress_ticket ticket{id, 0};
  if (id.size() > max_upload_id_length) return ticket;
  std::lock_guard<std::mutex> lock(table_mutex);
  progress_table& t = table();
  // Incrementing before use makes the first serial 1, which leaves 0 free to mean no entry.
  ticket.serial = ++t.last_serial;
  auto it = t.entries.find(id);
  if (it != t.entries.end()) {
    // The id already stands in order and must not be pushed again: with a duplicate there, a later
    // eviction could erase nothing and let the map outgrow its limit.
    it->second = entry{0, ticket.serial};
    return ticket;
  }
  if (t.entries.size() == max_upload_entries) {
    t.entries.erase(t.order.front());
    t.order.pop_front();
  }
  t.entries.emplace(id, entry{0, ticket.serial});
  t.order.push_back(id);
  return ticket;
}

void progress_set(const progress_ticket& ticket, int value) {
  if (ticket.serial == 0) return;
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table().entries.find(ticket.id);
  // After an eviction or a takeover the ticket's serial matches no entry, so a late write is
  // dropped.
  if (it != table().entries.end() && it->second.serial == ticket.serial) it->second.value = value;
}

void progress_refuse(const std::string& id, int code) {
  if (id.size() > max_upload_id_length) return;
  std::lock_guard<std::mutex> lock(table_mutex);
  progress_table& t = table();
  if (t.refusals.size() == max_upload_refusals) t.refusals.pop_front();
  t.refusals.emplace_back(id, code);
}

int progress_get(const std::string& id) {
  std::lock_guard<std::mutex> lock(table_mutex);
  progress_table& t = table();
  auto it = t.entries.find(id);
  if (it != t.entries.end()) return it->second.value;
  // Searched from the newest back, so an id refused twice reports its latest code.
  for (auto r = t.refusals.rbegin(); r != t.refusals.rend(); ++r)
    if (r->first == id) return r->second;
  return 0;
}

bool progress_held(const std::string& id) {
  std::lock_guard<std::mutex> lock(table_mutex);
  return table().entries.count(id) != 0;
}

size_t progress_entry_count() {
  std::lock_guard<std::mutex> lock(table_mutex);
  return table().entries.size() + table().refusals.size();
}

std::string progress_text(int value) {
  if (value <= 0) return std::to_string(value);
  if (value >= 100) return "1";
  char text[16];
  // The leading zero matters: 7 becomes 0.07, while 70 becomes 0.70.
  std::snprintf(text, sizeof text, "0.%02d", value);
  return text;
}
