// The delivery under way on this thread.
#include "servers/net/event_origin.h"

namespace {
thread_local event_origin current;
thread_local uint64_t deliveries = 0;
}  // namespace

const std::string& event_origin::key() const {
  static const std::string* const none = new std::string;  // connection threads may ask after main
  return peer ? *peer : *none;
}

const event_origin& delivering_event() { return current; }

delivering_scope::delivering_scope(conn_id id, const std::string* key) {
  current.id = id;
  current.event = ++deliveries;
  current.peer = key;
}

delivering_scope::~delivering_scope() {
  current.id = 0;
  current.peer = nullptr;
}
