// The hardware watchdog port: the Linux watchdog device interface on the box
// path "/dev/watchdog". In host mode the emulated board answers: it records
// every feed and reports an expiry instead of resetting anything.
#pragma once

namespace platform {

// Opens the watchdog device write-only; -1 (errno set) when it cannot.
int watchdog_open();
// WDIOC_GETTIMEOUT, WDIOC_SETTIMEOUT (seconds holds what the driver took
// afterwards) and WDIOC_KEEPALIVE; 0 on success, -1 with errno.
int watchdog_get_timeout(int fd, int& seconds);
int watchdog_set_timeout(int fd, int& seconds);
int watchdog_keepalive(int fd);

}  // namespace platform
