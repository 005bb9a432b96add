// The input monitor: the video-input driver's format messages, normalised to
// what the encoder pipeline accepts, kept in signal_present and, when the
// format differs from the running cycle's, stored with a new cycle (held
// until the live picture is asked for while the no-signal picture is forced).
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <sys/types.h>

// One format message (offsets from the start of the datagram, which begins
// with the 16-byte netlink header; 32-bit little-endian fields).
struct input_message {
  uint32_t kind = 0;        // 16: only 0 (a format report) is handled
  uint32_t width = 0;       // 20: 0 = no signal
  uint32_t height = 0;      // 24: a field's height for interlaced input
  uint32_t fps = 0;         // 28
  uint32_t interlaced = 0;  // 32
  uint32_t audio_rate = 0;  // 40
};
constexpr size_t input_message_size = 44;

// false when the datagram is too short to hold the fields.
bool parse_input_message(const uint8_t* data, size_t length, input_message& message);

// The format as the pipeline takes it (frame height, rate classes).
struct input_format_value {
  uint32_t width = 0, height = 0, fps = 0, interlaced = 0, audio_rate = 0;
};
input_format_value normalise_input(const input_message& message, bool sdi_receiver);

// One received message: signal_present, the log line and, on a changed format
// (while no_sig_pic_always is 0), the store, config_validate and
// restart_streams, whether or not capture runs. While no_sig_pic_always is
// set, the format is held instead.
void handle_input_message(const input_message& message);
// Live encoding is asked for: a format held while the no-signal picture was
// forced is taken now as if just reported, except that it leaves the running
// cycle alone when that ends anyway (the capture loop ends a no-signal cycle
// once live encoding is asked for).
void take_held_input_format(bool cycle_ends_anyway);

// True when the board carries the SDI receiver; decided once per process
// from the kernel log.
bool has_sdi_receiver();

// The receiving side the monitor uses: the platform's input-events port
// unless a test gives another.
struct input_event_port {
  int (*open)(const char** failed_step);
  ssize_t (*receive)(int fd, void* buffer, size_t size);
  void (*close)(int fd);
};
input_event_port platform_input_port();

// The monitor thread's body: binds (one attempt a second), then handles every
// message until stop(). A receive error closes the socket and waits a second
// before a new one is opened, so a broken socket never spins.
class it66021_monitor {
 public:
  explicit it66021_monitor(input_event_port port = platform_input_port()) : port_(port) {}
  void run();
  void stop() { running_ = false; }

 private:
  void open_socket();
  input_event_port port_;
  std::atomic<bool> running_{true};
  int socket_ = -1;
};

// Starts the process's monitor thread once.
void start_it66021_monitor();
