// Range rules and derived run-time fields of the configuration record.
#pragma once
#include <cstdint>
#include <string>

// Brings the whole record into a usable state and computes the run-time
// fields. Any thread (main loop, setters, input monitor); serialised by
// config_lock.
void config_validate();

// 0 when port can be used for the key name, -1 (and a log line) when it
// repeats another port. Only reads the record.
int port_conflicts_check(const std::string& name, uint32_t port, int group);
