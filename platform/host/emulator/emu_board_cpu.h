// CPU the emulated board spends on the program's own threads. Its library
// stand-ins (the AAC encoder, the driver's requests) run on the caller's
// thread, so per-thread CPU alone cannot tell board from program; each entry
// point counts the thread CPU time of its call here. Nested calls count once.
#pragma once

#include <cstdint>

namespace emu {

class board_cpu_scope {
 public:
  board_cpu_scope();
  ~board_cpu_scope();
  board_cpu_scope(const board_cpu_scope&) = delete;
  board_cpu_scope& operator=(const board_cpu_scope&) = delete;

 private:
  int64_t start_ns_ = -1;  // -1: an outer scope of this thread counts
};

// Nanoseconds counted by every scope so far.
uint64_t board_cpu_ns();

// The thread CPU clock, in nanoseconds.
int64_t thread_cpu_ns();

}  // namespace emu
