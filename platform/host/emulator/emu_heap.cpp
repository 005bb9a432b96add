/*
 * Trims glibc's heap on request, or does nothing in a sanitizer build.
 */
#include "platform/host/emulator/emu_heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EMU_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Tested in a nested #if because compilers lacking __has_feature cannot parse the call.
#define EMU_OWN_ALLOCATOR 0
#endif
#endif
#ifndef EMU_OWN_ALLOCATOR
#define EMU_OWN_ALLOCATOR 1
#endif

namespace emu {

// The 0 keeps no slack at the heap top.
void give_back_freed_heap() {
#if EMU_OWN_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace emu
