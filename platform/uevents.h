// Kernel device notifications (uevents) for disk hot-plug: the kobject-uevent
// netlink socket on the box; in host mode the same texts come from the
// emulated board over a Unix datagram socket.
#pragma once
#include <cstddef>
#include <sys/types.h>

namespace platform {

// Opens and binds the receiving socket. -1 on failure, with *failed_step set
// to "create" or "bind" (errno set).
int uevents_open(const char** failed_step);
// Waits up to timeout_ms for one notification. The result is its length; 0
// on a time-out or when a datagram came from anyone but the kernel (the
// emulated board in host mode) and was dropped; -1 on a receive error.
ssize_t uevents_receive(int fd, void* buffer, size_t size, int timeout_ms);
void uevents_close(int fd);

}  // namespace platform
