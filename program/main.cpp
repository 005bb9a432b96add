// encoderd: the network video encoder's one process.
#include "core/reboot.h"
#include "program/main_loop.h"
#include "program/process_end.h"
#include "platform/iav.h"

#include <malloc.h>

#ifdef ENCODERD_HOST
#include "platform/host/emulator/emu_board.h"
#endif

int main(int argc, char** argv) {
  hold_exit_signals();
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold: blocks of 1 MiB and more (HLS segments, fragments,
  // grown rings) are mapped and go back to the system when freed. Left
  // dynamic, the threshold rises to the largest block freed so far (up to
  // 32 MiB), and from then on such blocks come from the per-thread arenas,
  // which keep the pages after the blocks are freed. Lower, every key picture
  // and JPEG copy would cost a map and unmap.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
#ifdef M_TRIM_THRESHOLD
  // The free top of a heap goes back to the system only beyond 2 MiB, twice
  // the mapping threshold, as glibc pairs the two when it sets them itself.
  // At the default 128 KiB, the buffer libavformat gathers each fMP4
  // fragment's media in (under the mapping threshold at 8 Mbit/s) was given
  // back after every fragment and faulted in again page by page for the next
  // one: about a hundred page faults a second on the capture thread with no
  // client, a fifth of its CPU on a virtual machine.
  mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
#endif
#ifdef M_ARENA_MAX
  // Eight heaps for all threads (what a 32-bit quad-core board gets anyway).
  // Left alone on a 64-bit machine, glibc makes up to eight heaps per core,
  // and the connections' threads spread over all of them; every heap keeps
  // up to the trim threshold free at its top, which malloc_trim gives back
  // for none but the first, so a crowd of connections on an eight-core
  // machine left some 50 MB resident after it had gone. Small blocks come
  // from each thread's own cache without taking a heap's lock.
  mallopt(M_ARENA_MAX, 8);
#endif
#ifdef ENCODERD_HOST
  // A reboot of the emulated box starts this program again in place, unless
  // an exit has been taken meanwhile.
  emu::set_reboot_action([] { complete_reboot(emu::restart_in_place); });
#endif
  // The emulated board answers from the first command on (the kernel log
  // read that finds the SDI receiver comes before everything else).
  platform::video_platform_start();
  return encoderd_main(argc, argv);
}
