// The counts of connections ended by each limit, per phase, between two log
// lines.
#include "servers/net/end_report.h"

#include "core/log.h"

#include <chrono>
#include <mutex>
#include <string>

namespace {

constexpr int limit_count = 4;
constexpr int phase_count = int(conn_phase::idle) + 1;
constexpr int64_t report_every_ms = 10000;

const char* const limit_names[limit_count] = {"request deadline", "idle limit", "write stall",
                                              "TLS handshake deadline"};
const char* const phase_names[phase_count] = {"awaiting a head", "reading a body",   "reading a login's body",
                                              "waiting on the box", "streaming", "in a session",
                                              "idle"};

struct end_counts {
  std::mutex mutex;
  long counts[limit_count][phase_count] = {};
  int64_t last_logged_ms = -1;
};

end_counts& counts() {
  static end_counts* c = new end_counts;  // connection threads may end after main
  return *c;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void report_connection_end(conn_limit limit, conn_phase phase) {
  end_counts& c = counts();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.counts[int(limit)][int(phase)];
    int64_t now = now_ms();
    if (c.last_logged_ms >= 0 && now - c.last_logged_ms < report_every_ms) return;
    c.last_logged_ms = now;
    for (int l = 0; l < limit_count; ++l)
      for (int p = 0; p < phase_count; ++p) {
        if (!c.counts[l][p]) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(c.counts[l][p]) + " " + phase_names[p] + " by the " + limit_names[l];
        c.counts[l][p] = 0;
      }
  }
  log_info("connections ended since the last report: %s", line.c_str());
}
