// Serial-port slots, their reader threads and writers, and the serial-command
// learning state.
#include "device/radio/serial_ports.h"

#include "core/log.h"
#include "core/thread_registry.h"
#include "device/device_services.h"
#include "device/radio/g4_modem.h"
#include "platform/serial_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A failed read (a hung-up or unplugged port fails at once, every time) is
// followed by this pause, so a dead port never spins.
constexpr int failed_read_pause_ms = 1000;
// A reader looks at its stop request at least this often.
constexpr int read_wait_ms = 200;

// The stop request of one reader, made anew for each start. Thread and slot share ownership, so a
// detached reader can still see its own request after the slot has moved on to the next reader.
struct reader_control {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

struct tty_slot {
  std::mutex mutex;  // path, fd, type and the reader handle
  std::string path;
  int fd = -1;
  int type = tty_type_discard;
  std::thread reader;
  std::shared_ptr<reader_control> control;
  std::atomic<uint64_t> failures{0};
};

// Never destroyed: a reader may still run while the process exits.
tty_slot* const slots = new tty_slot[tty_slot_count];

// Atomic because a reader may load it while open_uart2 stores it; while it is null, bytes of the
// callback type are dropped.
std::atomic<void (*)(uint8_t)> byte_callback{nullptr};

// Works with the fd it was given and the type it finds at its start, so a slot that changes either
// needs a new reader.
void tty_read(int slot, int fd, std::shared_ptr<reader_control> control) {
  set_thread_name("tty_read");
  tty_slot& s = slots[slot];
  int type;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    type = s.type;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(control->mutex);
      if (control->stop) break;
    }
    if (fd < 0) break;
    uint8_t byte = 0;
    int r = platform::serial_read_byte(fd, byte, read_wait_ms);
    if (r == 1) {
      // No lock is held here: a modem line can make g4_on_byte dial again, which comes back
      // through tty_write and takes this slot's mutex.
      tty_dispatch_byte(type, byte);
    } else if (r < 0) {
      ++s.failures;
      std::unique_lock<std::mutex> lock(control->mutex);
      // Waits on the condition instead of sleeping, so a stop request cuts the pause short.
      control->wake.wait_for(lock, std::chrono::milliseconds(failed_read_pause_ms), [&] { return control->stop; });
    }
  }
  unregister_thread(false);
}

// Ends the slot's reader; the caller holds no slot lock.
void stop_reader(tty_slot& s) {
  std::thread reader;
  std::shared_ptr<reader_control> control;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Handle and control are moved out under the lock but the join comes after it, because the
    // reader takes the same mutex itself and could never end while it was held.
    reader = std::move(s.reader);
    control = std::move(s.control);
  }
  if (control) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->stop = true;
    control->wake.notify_all();
  }
  if (reader.joinable()) {
    // A thread cannot join itself; this happens when the reader's own call chain closes the slot,
    // for instance by ending the process.
    if (reader.get_id() == std::this_thread::get_id()) reader.detach();
    else reader.join();
  }
}

void open_slot(int slot, const char* path, int type) {
  tty_slot& s = slots[slot];
  // The old reader must be gone before its descriptor is closed below, or it could read from a
  // closed number or one reused for another file.
  stop_reader(s);
  int fd = platform::serial_open(path);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0) platform::serial_close(s.fd);
    s.type = type;
    s.path = path;
    s.fd = fd;
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(tty_close_all); });
  if (fd < 0) log_error("open %s failed", path);
  else stty_apply(fd, "115200 raw");
  tty_start_reader(slot);
}

}  // namespace

void open_modem_tty() { open_slot(0, "/dev/ttyUSB0", tty_type_modem); }

void open_uart2() {
  // Installed before the slot opens, so the first byte already finds its consumer.
  byte_callback = tty_ignore_byte;
  open_slot(1, "/dev/ttyAMA2", tty_type_callback);
}

void open_uart3() { open_slot(1, "/dev/ttyAMA3", tty_type_discard); }

void tty_start_reader(int slot) {
  if (slot < 0 || slot >= tty_slot_count) return;
  tty_slot& s = slots[slot];
  std::thread old;
  std::shared_ptr<reader_control> old_control;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Moved out first, since assigning to a std::thread that is still joinable ends the process.
    // After open_slot there is nothing to move: stop_reader has taken it.
    old = std::move(s.reader);
    old_control = std::move(s.control);
    s.control = std::make_shared<reader_control>();
    s.reader = std::thread(tty_read, slot, s.fd, s.control);
  }
  // An older reader is told to end and left to do so.
  if (old_control) {
    std::lock_guard<std::mutex> lock(old_control->mutex);
    old_control->stop = true;
    old_control->wake.notify_all();
  }
  if (old.joinable()) old.detach();
}

void tty_dispatch_byte(int type, uint8_t byte) {
  if (type == tty_type_modem) {
    g4_on_byte(byte);
  } else if (type == tty_type_callback) {
    if (auto f = byte_callback.load()) f(byte);
  }
}

long tty_write(int index, const void* data, size_t length) {
  if (index < 0 || index >= tty_slot_count) return 0;
  tty_slot& s = slots[index];
  // Held during the write, so commands from two threads do not mix and the port cannot be closed
  // halfway; other users of the slot wait that long.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fd < 0) return 0;
  return platform::serial_write(s.fd, data, length);
}

long modem_write(const void* data, size_t length) { return tty_write(0, data, length); }
long uart_write(const void* data, size_t length) { return tty_write(1, data, length); }

void uart_write_test_pattern() {
  const uint8_t pattern[] = {0x10, 0x20, 0x30};
  for (uint8_t b : pattern) {
    uart_write(&b, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void tty_ignore_byte(uint8_t) {}

bool tty_is_open(int slot) {
  if (slot < 0 || slot >= tty_slot_count) return false;
  std::lock_guard<std::mutex> lock(slots[slot].mutex);
  return slots[slot].fd >= 0;
}

uint64_t tty_read_failures(int slot) {
  if (slot < 0 || slot >= tty_slot_count) return 0;
  return slots[slot].failures.load();
}

void tty_close_all() {
  for (int i = tty_slot_count - 1; i >= 0; --i) {
    tty_slot& s = slots[i];
    // Called before the lock below, as it takes the same non-recursive mutex.
    stop_reader(s);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0) platform::serial_close(s.fd);
    // Marks the slot closed: later writes return 0, and a second run does not close the descriptor
    // again.
    s.fd = -1;
    s.path.clear();
    s.failures = 0;
  }
}

// ---- serial-command learning ----

namespace {
struct learning_state {
  std::mutex mutex;
  int index = 0;
  int active = 0;
  int result = 0;
};
learning_state learning;
}  // namespace

// One slot is learned at a time: after request 1 for index 5, request 2 gives the result for 5 and
// -1 for 6, and a new request 1 for 7 replaces 5. Before the first start index and result are both
// 0, so a query for slot 0 gives 0.
int tty_cmd_learning(uint32_t request, uint32_t index) {
  if (index >= uint32_t(tty_cmd_slots)) return -1;
  std::lock_guard<std::mutex> lock(learning.mutex);
  if (request == 1) {
    learning.index = int(index);
    learning.active = 1;
    learning.result = 0;
    return 0;
  }
  if (request == 2) return int(index) == learning.index ? learning.result : -1;
  return 0;
}

void tty_cmd_learning_reset() {
  std::lock_guard<std::mutex> lock(learning.mutex);
  learning.index = 0;
  learning.active = 0;
  learning.result = 0;
}

void vga_auto_adjust_hook(uint32_t) {}
// The start-up step before the monitors start; nothing to do on this board.
void empty_startup_hook() {}
