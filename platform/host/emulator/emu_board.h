// The emulated board around the video driver: the input's own state and its
// format messages, the watchdog, reboots, the clock step and the board's event
// journal ($ENCODERD_ROOT/run/emu.log plus an in-memory copy for tests).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// ---- event journal ------------------------------------------------------------
void note(const std::string& event);
std::vector<std::string> notes();
void clear_notes();

// ---- the input ------------------------------------------------------------------
// What the source plugged into the board sends. Kept in
// $ENCODERD_ROOT/run/emu_input so it survives a reboot of the emulated box.
struct input_format {
  int width = 1920;
  int height = 1080;  // frame height; an interlaced message carries a field's
  int fps = 60;
  bool interlaced = false;
  bool sdi = false;   // the board carries the SDI receiver (seen at start-up)
  bool signal = true;
  int audio_rate = 48000;
};
input_format input_state();
// Changes the input and sends the matching format message (a message with
// width 0 when the signal is lost).
void set_input(const input_format& format);
void set_input_signal(bool present);
// Sends the current format message to the firmware's socket; false when
// nobody listens.
bool send_input_message();
// The message as the driver lays it out (44 bytes).
std::vector<uint8_t> input_message(const input_format& format);
// Forgets the saved state (tests).
void reset_input();

// The socket paths of host mode: where the firmware listens and where the
// emulated driver sends from.
std::string input_socket_path();
std::string input_sender_path();

// ---- watchdog ---------------------------------------------------------------------
struct watchdog_report {
  bool present = true;
  bool open = false;
  int timeout_s = 0;
  uint64_t feeds = 0;
  int64_t last_feed_age_ms = -1;  // -1: never fed
  bool expired = false;           // a gap between feeds (or since the last) passed the time-out
};
watchdog_report watchdog_state();
// Tests: a board without the device, and a fresh device.
void watchdog_set_present(bool present);
void watchdog_reset();

// ---- reboot -------------------------------------------------------------------------
// What a reboot of the emulated box does to this process once its delay has
// passed; nothing (journal only) until one is installed.
void set_reboot_action(std::function<void()> action);
// The end of the process: a reboot whose delay still runs never comes back
// (its thread is ended and joined), nor one asked for later.
void cancel_reboot();
// The box comes back: notes it, then restarts this program in place (exec of
// itself with the same arguments and environment, every descriptor but the
// standard ones closed).
void restart_in_place();

// ---- GPIO lines -------------------------------------------------------------------
// The last value amba_debug drove a line to; -1 when never driven.
int gpio_output(int line);
// What an input line reads (its value file under the root).
void set_gpio_input(int line, int value);
// Forgets the driven outputs (tests).
void gpio_reset();
void install_gpio();

// ---- audio input ---------------------------------------------------------------------
// The "audio" control command: knobs and counters of the tone plugin.
void install_audio();
// Thread CPU time the tone plugin's callbacks spent on the reader's thread.
uint64_t audio_plugin_cpu_ns();

// ---- radios ---------------------------------------------------------------------------
// The fake 4G modem and the Wi-Fi daemons' shipped files (emu_radio.cpp).
void install_radio();
void lay_hostapd_template(const std::string& box_path);

// ---- flash ------------------------------------------------------------------------------
// The board's flash: "sync" takes as long as the "flash sync <ms>" control
// command says (0 by default), as a box's sync does while the flash is busy.
void install_flash();

// ---- vendor libraries ----------------------------------------------------------------
// The "trtc" and "gb28181" control commands of the SDK stand-ins.
void install_vendor_standins();

// Registers the board's control commands and command rules once.
void install_board_services();
// Programs of the web API's uploads and diagnostics.
void install_web_ops_rules();

}  // namespace emu
