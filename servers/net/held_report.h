// "Count, log at most once in 10 s, flush what is held": the one rule every
// summary of what clients cause follows, so a flood is a line per 10 s, not
// a line per connection or request, and nothing counted goes untold.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

constexpr int64_t report_every_ms = 10000;

// Not locked: its owner guards it. Times are platform::monotonic_ms().
class held_report {
 public:
  // Counts n events, caused by address when it is not empty. True when a
  // line is due now (none within report_every_ms): the caller then writes
  // it, with take() and take_addresses(), and the counts start again.
  bool count(int64_t now_ms, const std::string& address = std::string(), long long n = 1);
  // True when counts are held and a line is due: the supervision's flush,
  // so a crowd counted at once is told in full even if nothing follows.
  bool held_due(int64_t now_ms);
  bool empty() const { return since_logged_ == 0; }
  // The count since the last line; starts again.
  long long take();
  // ", from A (n), B (m), ..." with the addresses that caused most, most
  // first, at most `most` of them and "... and k more"; empty when none was
  // named. Starts again.
  std::string take_addresses(size_t most = 3);

 private:
  long long since_logged_ = 0;
  int64_t last_logged_ms_ = -1;
  std::unordered_map<std::string, long long> by_address_;
};
