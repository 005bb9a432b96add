// encoderd: the network video encoder's one process.
#include "core/startup/main_loop.h"

#ifdef ENCODERD_HOST
#include "platform/host/emulator/emu_board.h"
#endif

int main(int argc, char** argv) {
#ifdef ENCODERD_HOST
  // A reboot of the emulated box starts this program again in place.
  emu::set_reboot_action(emu::restart_in_place);
#endif
  encoderd_main(argc, argv);
}
