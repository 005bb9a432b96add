// Process start time, uptime, local-time texts and the system clock.
#pragma once
#include <cstdint>
#include <string>

int64_t mark_start_time();
uint32_t start_time();
uint32_t uptime_seconds();
// A static buffer valid until the next call.
const char* uptime_string();
// The local time now, "YYYY-MM-DD hh:mm:ss"; any thread.
std::string local_time_string();
// Minutes since local midnight, or 0xffffffff while the clock is not yet set.
uint32_t minute_of_day();
void init_system_clock();
void set_system_date(int year, int month, int day, int hour, int minute, int second);
void set_system_time(uint32_t seconds);
// Whether the clock may be set to these seconds since 1970: a local year
// after 2017, and within the 32-bit time of the box's kernel (up to January
// 2038); anything else would be a wrong clock written to the hardware clock.
bool settable_system_time(uint32_t seconds);

// Wall-clock time since the epoch.
uint64_t now_ms();
uint64_t now_us();
