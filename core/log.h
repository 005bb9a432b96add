// The process log: one time-stamped, level-tagged line per message on stdout.
#pragma once
#include <cstdarg>

#define ENCODERD_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

enum log_level { log_level_error = 0, log_level_info = 1, log_level_debug = 2 };

void log_write(int level, const char* format, va_list args) ENCODERD_PRINTF(2, 0);
void log_error(const char* format, ...) ENCODERD_PRINTF(1, 2);
void log_info(const char* format, ...) ENCODERD_PRINTF(1, 2);
void log_debug(const char* format, ...) ENCODERD_PRINTF(1, 2);

// The time zone has changed: the next line's stamp is in the new one (each
// thread keeps the stamp it formatted for the current second).
void log_time_zone_changed();

// A message of level L is written when L <= the threshold (1 at start).
int log_get_threshold();
void log_set_threshold(int level);
