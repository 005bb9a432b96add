// Host back end of the video driver port: the in-process emulator.
#include "platform/iav.h"

#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_driver.h"

#include <sys/mman.h>

namespace platform {

int iav_open(const char* node) {
  emu::install_command_rules();
  return emu::driver::instance().open_node(node);
}

int iav_close(int fd) { return emu::driver::instance().close_node(fd); }

int iav_request(int fd, uint32_t code, void* block) { return emu::driver::instance().request(fd, code, block); }

int iav_request_value(int fd, uint32_t code, unsigned long value) {
  return emu::driver::instance().request_value(fd, code, value);
}

void* iav_map(int fd, size_t length, bool writable, uint64_t phys_addr) {
  return emu::driver::instance().map(fd, length, writable, phys_addr);
}

int iav_unmap(void* addr, size_t length) { return ::munmap(addr, length); }

// Image tuning has nothing to tune on an emulated input: the stand-in checks
// it was handed an open /dev/iav and notes the start in the board's journal.
int create_img_flow(int iav_fd) {
  uint32_t state = 0;
  if (emu::driver::instance().request(iav_fd, IAV_IOC_GET_IAV_STATE, &state) < 0) return -1;
  emu::note("create_img_flow");
  return 0;
}

void video_platform_start() {
  emu::install_command_rules();
  emu::install_board_files();
  emu::start_control_socket();
}

void video_platform_stop() {
  emu::stop_control_socket();
  emu::cancel_reboot();
}

}  // namespace platform
