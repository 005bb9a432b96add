// encoderd: the network video encoder's one process.
#include "program/main_loop.h"
#include "platform/iav.h"

#include <malloc.h>

#ifdef ENCODERD_HOST
#include "platform/host/emulator/emu_board.h"
#endif

int main(int argc, char** argv) {
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold: blocks of 1 MiB and more (HLS segments, fragments,
  // grown rings) are mapped and go back to the system when freed. Left
  // dynamic, the threshold rises to the largest block freed so far (up to
  // 32 MiB), and from then on such blocks come from the per-thread arenas,
  // which keep the pages after the blocks are freed. Lower, every key picture
  // and JPEG copy would cost a map and unmap.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
#ifdef ENCODERD_HOST
  // A reboot of the emulated box starts this program again in place.
  emu::set_reboot_action(emu::restart_in_place);
#endif
  // The emulated board answers from the first command on (the kernel log
  // read that finds the SDI receiver comes before everything else).
  platform::video_platform_start();
  encoderd_main(argc, argv);
}
