// A host root with the recorder, the emulated disks and the configuration
// back at their start-up state.
#pragma once
#include "tests/support/host_fixture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class record_fixture : public host_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file of the given size (sparse) and modification time on the mounted
  // disk, as another recorder left it.
  void put_disk_file(const std::string& name, uint64_t size, int64_t mtime);
  std::vector<std::string> disk_names() const;
  std::string read_disk_file(const std::string& name) const;
};

// Polls cond every 5 ms for up to timeout; true once it holds.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));
