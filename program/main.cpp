// encoderd: the network video encoder's one process.
#include "program/main_loop.h"
#include "platform/iav.h"

#ifdef ENCODERD_HOST
#include "platform/host/emulator/emu_board.h"
#endif

int main(int argc, char** argv) {
#ifdef ENCODERD_HOST
  // A reboot of the emulated box starts this program again in place.
  emu::set_reboot_action(emu::restart_in_place);
#endif
  // The emulated board answers from the first command on (the kernel log
  // read that finds the SDI receiver comes before everything else).
  platform::video_platform_start();
  encoderd_main(argc, argv);
}
