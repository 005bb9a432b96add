// Reboot requests: stop the Wi-Fi daemons, sync, and let the board reboot a
// few seconds later in the background.
#pragma once

// Both return at once with the reboot scheduled; the caller goes on until the
// box goes down. The first request of the process wins: later ones (from any
// rule or caller) are logged and dropped, so no pile of reboot commands builds
// up while the box is going down.
void reboot_system();          // normal reboot after 2 s, forced after 60 s
void reboot_system_delayed();  // 6 s and 90 s: a reply written by the caller still leaves

// Whether a reboot has been requested in this process.
bool reboot_requested();
// Tests: forget the request so the next one runs again.
void reset_reboot_latch_for_tests();
