// The counts of connections ended by each limit, per phase, between two log
// lines.
#include "servers/net/end_report.h"

#include "core/log.h"
#include "platform/clock.h"
#include "servers/net/held_report.h"

#include <mutex>
#include <string>

namespace {

// Tallies ended connections in a table of limit by phase and turns it into one log line whenever
// the held_report says a line is due. An end that comes too soon after the last line only adds to
// the table, which a later end or a call to report_held_connection_ends empties. Both build the
// text under the mutex and log it after release, so threads counting other ends don't wait for the
// log.
constexpr int limit_count = 4;
// Holds only while idle is the last phase; one added after it would index past the table.
constexpr int phase_count = int(conn_phase::idle) + 1;

// Indexed by the value of conn_limit, so the order must match the enum.
const char* const limit_names[limit_count] = {"request deadline", "idle limit", "write stall",
                                              "TLS handshake deadline"};
const char* const phase_names[phase_count] = {"awaiting a head", "reading a body",   "reading a login's body",
                                              "waiting on the box", "queued for its turn", "streaming", "in a session",
                                              "idle"};

struct end_counts {
  std::mutex mutex;
  long counts[limit_count][phase_count] = {};
  held_report report;

  // The line of the counts since the last one, which start again; under mutex.
  std::string take_line() {
    std::string line;
    for (int l = 0; l < limit_count; ++l)
      for (int p = 0; p < phase_count; ++p) {
        if (!counts[l][p]) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(counts[l][p]) + " " + phase_names[p] + " by the " + limit_names[l];
        counts[l][p] = 0;
      }
    // Zeroes the report's own total along with the table; otherwise held_due would find counts to
    // log where none are left.
    report.take();
    return line;
  }
};

end_counts& counts() {
  static end_counts* c = new end_counts;  // connection threads may end after main
  return *c;
}

void log_line(const std::string& line) { log_info("connections ended since the last report: %s", line.c_str()); }

}  // namespace

void report_connection_end(conn_limit limit, conn_phase phase) {
  end_counts& c = counts();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.counts[int(limit)][int(phase)];
    if (!c.report.count(platform::monotonic_ms())) return;  // held for report_held_connection_ends
    line = c.take_line();
  }
  log_line(line);
}

void report_held_connection_ends(held_lines which) {
  end_counts& c = counts();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.report.held_due(platform::monotonic_ms(), which)) return;
    line = c.take_line();
  }
  log_line(line);
}
