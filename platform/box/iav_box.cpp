// Board back end of the video driver port: the chip maker's /dev/iav ioctls.
#include "platform/iav.h"

#include "platform/box/vendor_library.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

int iav_open(const char* node) { return ::open(node, O_RDWR, 0); }

int iav_close(int fd) { return fd >= 0 ? ::close(fd) : 0; }

int iav_request(int fd, uint32_t code, void* block) { return ::ioctl(fd, code, block); }

int iav_request_value(int fd, uint32_t code, unsigned long value) { return ::ioctl(fd, code, value); }

void* iav_map(int fd, size_t length, bool writable, uint64_t phys_addr) {
  int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  return ::mmap(nullptr, length, prot, MAP_SHARED, fd, off_t(phys_addr));
}

int iav_unmap(void* addr, size_t length) { return ::munmap(addr, length); }

// The chip maker's image-tuning library, opened on this one call; without it
// the picture goes untuned and -1 says nothing started.
int create_img_flow(int iav_fd) {
  using create_fn = int(int);
  create_fn* create = vendor_function<create_fn>(ENCODERD_VENDOR_IMAGE_LIBRARY, "image tuning", "create_img_flow");
  return create ? create(iav_fd) : -1;
}

void video_platform_start() {}
void video_platform_stop() {}

}  // namespace platform
