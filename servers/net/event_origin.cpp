// The delivery under way on this thread.
#include "servers/net/event_origin.h"

namespace {
thread_local event_origin current;
thread_local uint64_t deliveries = 0;
}  // namespace

const event_origin& delivering_event() { return current; }

delivering_scope::delivering_scope(conn_id id, const std::string& key) {
  current.id = id;
  current.event = ++deliveries;
  current.key = key;
}

delivering_scope::~delivering_scope() {
  current.id = 0;
  current.key.clear();
}
