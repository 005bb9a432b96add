// The video-input driver's format messages: netlink protocol 21, group mask
// 16 on the box; in host mode the same datagrams (16-byte netlink header, then
// the format fields) come from the emulated driver over a Unix datagram socket.
#pragma once
#include <cstddef>
#include <sys/types.h>

namespace platform {

// Opens and binds the receiving socket (its receive wait set). -1 on failure, with *failed_step set
// to "create" or "bind" (errno set).
int input_events_open(const char** failed_step);
// Waits for one message, at most receive_wait_ms, so its caller can be
// stopped. The result is the message length; 0 when a datagram came from
// anyone but the driver (the kernel on the box, the emulator's socket in host
// mode) and was dropped; -1 on a receive error (errno set), with errno EAGAIN
// when nothing came in time.
constexpr int receive_wait_ms = 500;
ssize_t input_events_receive(int fd, void* buffer, size_t size);
void input_events_close(int fd);

}  // namespace platform
