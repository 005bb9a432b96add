// The one lock of the configuration record, and how threads share the record.
//
// Rule:
// - Numeric fields are 32-bit (one 64-bit) values read and written whole; any
//   thread reads them without a lock. The setters store them as relaxed
//   atomics, and a hot path reading one a setter may change while it runs
//   reads it with config_number(), so neither sees a torn or stale-for-ever
//   value.
// - Text fields and byte lists are written only while holding config_lock():
//   the web and ONVIF setters, LAN search, config_load, config_validate (which
//   rewrites hostname and the stream URIs) and the input monitor. A thread
//   that reads a text field it does not own takes the lock for the read or
//   copies the text with config_text(). config_save and the XML views take it
//   themselves.
// - The lock is recursive, so a setter can hold it across its writes,
//   config_validate and config_save.
// - config_validate writes a field only when its value changes, so a settled
//   record is not written at all by the per-cycle validation.
#pragma once
#include <mutex>
#include <string>

std::recursive_mutex& config_mutex();

// config_lock lock(config_mutex());
using config_lock = std::lock_guard<std::recursive_mutex>;

// A numeric field read without the lock, as one whole value.
template <class T>
T config_number(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// A copy of a text field taken under the lock.
std::string config_text(const std::string& field);

// A setter's store of a text field: refuses (false) a value holding CR, LF or
// NUL, which would add a line to box.ini; otherwise replaces the field under
// the lock.
bool config_store_text(std::string& field, const std::string& value);
