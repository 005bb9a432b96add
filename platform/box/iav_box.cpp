// Board back end of the video driver port: the chip maker's /dev/iav ioctls.
#include "platform/iav.h"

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

// The image-tuning library is linked into the board image by its own build;
// this tree carries no copy of it, so the call reports that nothing started.
int create_img_flow(int) { return -1; }

void video_platform_start() {}

}  // namespace platform
