// Reboot requests: stop the Wi-Fi daemons, sync, and let the board reboot a
// few seconds later in the background.
#pragma once
#include <functional>

// Both return at once with the reboot scheduled; the caller goes on until the
// box goes down. The first request of the process wins: later ones (from any
// rule or caller) are logged and dropped, so no pile of reboot commands builds
// up while the box is going down. Once the process is ending (see below) no
// reboot is requested any more.
void reboot_system();          // normal reboot after 2 s, forced after 60 s
void reboot_system_delayed();  // 6 s and 90 s: a reply written by the caller still leaves

// Whether a reboot has been requested in this process.
bool reboot_requested();
// Test builds only: forget the request and the end, so the next request runs again.
void reset_reboot_latch_for_tests();

// An exit wins over a reboot, asked for or under way. take_exit runs under
// the lock that a reboot's completion holds and that the board's reboot
// programs start under; when it returns true (it took an exit), the process
// is ending from then on: no reboot is requested or started and none already
// scheduled completes.
bool end_reboots_if(const std::function<bool()>& take_exit);
// The same without a condition: the process is ending.
void end_reboots();
bool reboots_ended();
// Where a scheduled reboot comes back in the same process (host mode): runs
// come_back under that lock unless the process is ending; come_back does not
// return when it replaces the process.
void complete_reboot(const std::function<void()>& come_back);

// A watcher that can wait for an exit signal only by taking it from the
// kernel (no descriptor to read it from) holds each one a moment before it
// can take the lock. Before a reboot comes back, hold runs under the lock: it
// stops the watcher from taking signals until release and says whether it has
// one in hand, which then is an exit taken. A signal that comes while the
// reboot comes back thus stays pending for the new image.
struct exit_signal_taker {
  std::function<bool()> hold;
  std::function<void()> release;
};
void set_exit_signal_taker(exit_signal_taker taker);
