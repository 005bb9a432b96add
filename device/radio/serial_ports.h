// The box's serial lines: three slots, each opened once with its line
// settings and read by its own "tty_read" thread, which hands every byte to
// the consumer of the slot's type. Slot 0 is the 4G modem's AT port, slot 1
// a board UART (nothing opens it), slot 2 is unused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum tty_type {
  tty_type_modem = 0,     // bytes go to g4_on_byte
  tty_type_callback = 1,  // bytes go to the installed byte callback
  tty_type_discard = 2,
};

constexpr int tty_slot_count = 3;
constexpr int tty_cmd_slots = 20;  // the "tty_cmd%d" lists of box.ini

// Applies a list of line-set-up words (blank, tab or newline separated; a
// leading '-' negates) to the terminal attributes of fd: flag words, a line
// speed, "raw". Unknown words are skipped. 0, or -1 when the attributes
// cannot be read or written.
int stty_apply(int fd, const std::string& words);

// Open a slot with "115200 raw" and start its reader (also when the open
// failed: that reader ends at once). The modem's AT port "/dev/ttyUSB0" is
// slot 0; the UARTs are slot 1.
void open_modem_tty();
void open_uart2();
void open_uart3();

// Starts the slot's reader thread; an older one is told to end.
void tty_start_reader(int slot);
// The per-type routing of the reader, for a byte given by the caller.
void tty_dispatch_byte(int type, uint8_t byte);

// One write call to an open slot: the count written, 0 when the slot is
// closed or the index is not 0..2. Safe from any thread.
long tty_write(int index, const void* data, size_t length);
long modem_write(const void* data, size_t length);
long uart_write(const void* data, size_t length);
// Writes 0x10, 0x20, 0x30 to slot 1, one byte per write, 1 ms apart.
void uart_write_test_pattern();
void tty_ignore_byte(uint8_t byte);

bool tty_is_open(int slot);
// Reads of a slot that failed (a port that went away); each failed read is
// followed by a pause before the next one.
uint64_t tty_read_failures(int slot);

// Closes every slot, last to first, and ends its reader. The end of the
// process runs it (and exit again, which finds nothing left to close).
void tty_close_all();

// The web API's serial-command learning request: index must be below 20
// (else -1). Request 1 starts learning that slot (0); request 2 queries: the
// result for the slot being learned (0 while studying), -1 for any other
// slot; any other request 0.
int tty_cmd_learning(uint32_t request, uint32_t index);
void tty_cmd_learning_reset();  // tests

// Called by the advanced settings setter when "vga_auto_adjust" is 1.
void vga_auto_adjust_hook(uint32_t value);
