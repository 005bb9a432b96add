// The summaries of wrong logins and of refusals a client can cause.
#include "servers/net/client_events.h"

#include "core/log.h"
#include "platform/clock.h"
#include "servers/net/event_origin.h"
#include "servers/net/held_report.h"

#include <functional>
#include <map>
#include <mutex>

namespace {

// Counts wrong logins and other client-caused events into held reports and logs them as summary
// lines. Both counting functions add to one shared table under its mutex, and a line is written
// when the report's count() says one is due. What is held back comes out later through
// report_held_client_events, which asks held_due of each report.
const char* const place_names[] = {"web", "RTSP", "ONVIF"};

struct client_summaries {
  std::mutex mutex;
  held_report wrong_logins;
  // Indexed by login_place, as place_names is: a new enumerator needs an entry in both and the
  // loop bound of 3 raised.
  long long wrong_by_place[3] = {};
  // The last wrong login counted: the same request checked again is not.
  uint64_t last_event = 0;
  uint32_t last_conn = 0;
  size_t last_detail = 0;
  std::map<std::string, held_report> events;  // by what

  // Under mutex.
  std::string wrong_login_line() {
    // Web 3 and RTSP 1 give "4 (web 3, RTSP 1)" and then the addresses; places at zero are left
    // out.
    std::string places;
    for (int i = 0; i < 3; ++i) {
      if (!wrong_by_place[i]) continue;
      places += std::string(places.empty() ? "" : ", ") + place_names[i] + " " + std::to_string(wrong_by_place[i]);
      wrong_by_place[i] = 0;
    }
    // Taken in its own statement, as the operands of + have no fixed order of evaluation.
    long long n = wrong_logins.take();
    return std::to_string(n) + " (" + places + ")" + wrong_logins.take_addresses();
  }
};

client_summaries& summaries() {
  static client_summaries* s = new client_summaries;  // connection threads may report after main
  return *s;
}

// The caller holds the mutex, since r lives in the shared map.
void log_event_line(const std::string& what, held_report& r) {
  long long n = r.take();
  log_info("%lld %s since the last report%s", n, what.c_str(), r.take_addresses().c_str());
}

}  // namespace

void count_wrong_login(login_place where, std::string_view detail) {
  const event_origin& origin = delivering_event();
  client_summaries& s = summaries();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t hash = std::hash<std::string_view>()(detail);
    // An origin with id 0 names no connection to compare, so each of its wrong logins counts.
    if (origin.id != 0 && origin.event == s.last_event && origin.id == s.last_conn && hash == s.last_detail) return;
    s.last_event = origin.event;
    s.last_conn = origin.id;
    s.last_detail = hash;
    ++s.wrong_by_place[int(where)];
    // When no line is due, the per-place counts stay and add up for the next one.
    if (!s.wrong_logins.count(platform::monotonic_ms(), origin.key())) return;
    line = s.wrong_login_line();
  }
  log_info("wrong logins since the last report: %s", line.c_str());
}

void count_client_event(const std::string& what, const std::string& address) {
  const std::string& from = address.empty() ? delivering_event().key() : address;
  client_summaries& s = summaries();
  std::lock_guard<std::mutex> lock(s.mutex);
  held_report& r = s.events[what];
  if (r.count(platform::monotonic_ms(), from)) log_event_line(what, r);
}

void report_held_client_events(held_lines which) {
  client_summaries& s = summaries();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    int64_t now = platform::monotonic_ms();
    for (auto& [what, r] : s.events)
      if (r.held_due(now, which)) log_event_line(what, r);
    if (s.wrong_logins.held_due(now, which)) line = s.wrong_login_line();
  }
  // A built line always has its count and brackets, so empty means none was due; logging waits
  // until the mutex is released.
  if (!line.empty()) log_info("wrong logins since the last report: %s", line.c_str());
}
