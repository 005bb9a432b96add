// What an HTTPS HLS upload that keeps failing writes to the log: its reason
// once, not a line for every try (a refused ingest is tried every second).
#pragma once
#include <cstdint>
#include <string>

// Not thread-safe: the publisher calls it under its own lock.
class upload_failure_log {
 public:
  // One more failure of stream index's upload for reason (a short text without
  // the stream). The first of a run is logged; a repeat of the same reason is
  // only counted; another reason ends the run with its count and is logged.
  void failed(int index, const std::string& reason);
  // A segment went up: a run of failures ends with one line that counts it.
  void succeeded(int index);
  // The process stops: a run of failures that holds repeats not yet told
  // ends with one line that counts them.
  void stopping(int index);
  // Whether the last try failed.
  bool failing() const { return count_ > 0; }

 private:
  std::string reason_;
  uint64_t count_ = 0;
  std::string since_;  // local time of the run's first failure
};
