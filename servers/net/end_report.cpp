// The counts of connections ended by each limit, per phase, between two log
// lines.
#include "servers/net/end_report.h"

#include "core/log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr int limit_count = 4;
constexpr int phase_count = int(conn_phase::idle) + 1;
constexpr std::chrono::milliseconds report_every{10000};
using clock_type = std::chrono::steady_clock;

const char* const limit_names[limit_count] = {"request deadline", "idle limit", "write stall",
                                              "TLS handshake deadline"};
const char* const phase_names[phase_count] = {"awaiting a head", "reading a body",   "reading a login's body",
                                              "waiting on the box", "streaming", "in a session",
                                              "idle"};

struct end_counts {
  std::mutex mutex;
  std::condition_variable held;  // counts wait for their line
  long counts[limit_count][phase_count] = {};
  bool any = false;
  bool logged_once = false;
  clock_type::time_point last_logged;
  bool writer_started = false;

  // The line of the counts since the last one, which start again; under mutex.
  std::string take_line(clock_type::time_point now) {
    std::string line;
    for (int l = 0; l < limit_count; ++l)
      for (int p = 0; p < phase_count; ++p) {
        if (!counts[l][p]) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(counts[l][p]) + " " + phase_names[p] + " by the " + limit_names[l];
        counts[l][p] = 0;
      }
    any = false;
    logged_once = true;
    last_logged = now;
    return line;
  }
};

end_counts& counts() {
  static end_counts* c = new end_counts;  // connection threads may end after main
  return *c;
}

void log_line(const std::string& line) { log_info("connections ended since the last report: %s", line.c_str()); }

// Counts that came too soon after a line get theirs once it is due, whether
// or not another connection ends by then: a crowd ended at once is told in
// full, not only its first.
void write_held_lines() {
  end_counts& c = counts();
  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(c.mutex);
      c.held.wait(lock, [&c] { return c.any; });
      // Counts logged by the ending thread meanwhile leave nothing to wait for.
      if (c.held.wait_until(lock, c.last_logged + report_every, [&c] { return !c.any; })) continue;
      line = c.take_line(clock_type::now());
    }
    log_line(line);
  }
}

}  // namespace

void report_connection_end(conn_limit limit, conn_phase phase) {
  end_counts& c = counts();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.counts[int(limit)][int(phase)];
    c.any = true;
    auto now = clock_type::now();
    if (c.logged_once && now - c.last_logged < report_every) {
      if (!c.writer_started) {
        try {
          std::thread(write_held_lines).detach();
          c.writer_started = true;
        } catch (const std::system_error&) {
          // No thread now: the counts go with the next line, and another
          // end tries again.
        }
      }
      c.held.notify_one();
      return;
    }
    line = c.take_line(now);
  }
  c.held.notify_one();
  log_line(line);
}
