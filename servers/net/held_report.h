// "Count, log at most once in 10 s, flush what is held": the one rule every
// summary of what clients cause follows, so a flood is a line per 10 s, not
// a line per connection or request, and nothing counted goes untold (the
// orderly stop writes what is held, report_held_summaries).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr int64_t report_every_ms = 10000;

// Which held lines to write: those due now, or at the orderly stop all that
// hold a count.
enum class held_lines { due, all };

// Not locked: its owner guards it. Times are platform::monotonic_ms().
class held_report {
 public:
  // Counts n events, caused by address when it is not empty. True when a
  // line is due now (none within report_every_ms): the caller then writes
  // it, with take() and take_addresses(), and the counts start again.
  bool count(int64_t now_ms, const std::string& address = std::string(), long long n = 1);
  // True when counts are held and a line is due (or, with held_lines::all,
  // when any are held): the supervision's flush, so a crowd counted at once
  // is told in full even if nothing follows, and the stop's.
  bool held_due(int64_t now_ms, held_lines which = held_lines::due);
  bool empty() const { return since_logged_ == 0; }
  // The count since the last line; starts again.
  long long take();
  // ", from A (n), B (m), ..." with the addresses that caused most, most
  // first, at most `most` of them and "... and k more"; empty when none was
  // named. Starts again.
  std::string take_addresses(size_t most = 3);

 private:
  // An address's count since it was last taken into the table: seen is
  // what it caused since then, over what it may have caused before, while
  // another address held its place (the count of the one it replaced).
  struct address_count {
    long long seen = 0;
    long long over = 0;
  };
  long long since_logged_ = 0;
  int64_t last_logged_ms_ = -1;
  // Addresses given up to make room for another since the last line.
  long long given_up_ = 0;
  std::unordered_map<std::string, address_count> by_address_;
};

// ", from A (n), B (m) and k more": the counts most first (ties by address),
// at most `most` of them, and how many more there are; more_at_least: that
// many is a floor. Empty without counts.
std::string most_first(std::vector<std::pair<std::string, long long>> counts, size_t most, size_t more_at_least = 0);
