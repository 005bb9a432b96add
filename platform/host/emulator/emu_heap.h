// Gives the emulator's freed heap back to the system.
#pragma once

namespace emu {

// Returns the allocator's free pages at the top of its arenas to the system
// (the encoder's frames and lookahead, once a loop is encoded). A sanitizer
// build has an allocator of its own and nothing is done there: glibc's trim
// would first set up glibc's unused heap from the calling thread, and two
// threads doing that at once leave it counting one thread too few, which
// aborts the process when the second of them ends.
void give_back_freed_heap();

}  // namespace emu
