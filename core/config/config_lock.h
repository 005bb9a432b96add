// The one lock of the configuration record, and how threads share the record.
//
// Rule:
// - A number another thread may change while it is read is stored with
//   config_store_number() and read with config_number(), each one whole
//   value, without the lock: the routing of every frame, sound block, TS
//   chunk and packet, the HLS cutter, the send queues and the timer read the
//   settings this way and never wait for a writer.
// - Text fields and byte lists are written only while holding config_lock():
//   the web and ONVIF setters, LAN search, config_load, config_validate (which
//   rewrites hostname and the stream URIs) and the input monitor. A thread
//   that reads a text field it does not own takes the lock for the read or
//   copies the text with config_text(). The XML views take it themselves.
// - Nothing slow happens under the lock: config_save copies the record under
//   it and writes box.ini after letting it go, so no caller of config_save
//   holds it.
// - The lock is recursive, so a setter can hold it across its writes and
//   config_validate.
// - config_validate writes a field only when its value changes, so a settled
//   record is not written at all by the per-cycle validation.
#pragma once
#include <mutex>
#include <string>

std::recursive_mutex& config_mutex();

// config_lock lock(config_mutex());
using config_lock = std::lock_guard<std::recursive_mutex>;

// A number read without the lock, as one whole value.
template <class T>
T config_number(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// A number stored for readers that do not take the lock.
template <class T>
void config_store_number(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// A copy of a text field taken under the lock.
std::string config_text(const std::string& field);

// A setter's store of a text field: refuses (false) a value holding CR, LF or
// NUL, which would add a line to box.ini; otherwise replaces the field under
// the lock.
bool config_store_text(std::string& field, const std::string& value);
