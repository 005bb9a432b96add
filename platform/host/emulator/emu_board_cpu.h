// CPU the emulated board spends on the program's own threads. Its library
// stand-ins run on the caller's thread, so per-thread CPU alone cannot tell
// board from program; an entry point whose work is worth two reads of the
// thread CPU clock (the AAC encoder's) counts its call here. The driver's
// requests are not counted: they cost less than the clock reads would, and
// their blocking wait is what the box's kernel does too. Nested calls count
// once.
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
