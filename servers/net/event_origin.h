// Which connection's event a dispatcher thread is delivering: what a check
// deep in a server (a login, a refusal) needs to know of the client it
// judges, without every caller handing it down.
#pragma once
#include "servers/net/tcp_service.h"

#include <cstdint>
#include <string>

struct event_origin {
  conn_id id = 0;      // 0: no connection's event is being delivered
  uint64_t event = 0;  // the delivery's number on this thread
  // What the peer counts under (conn_admission.h: peer_key): the
  // connection's own text, which outlives the delivery.
  const std::string* peer = nullptr;
  const std::string& key() const;
};

// The delivery under way on the calling thread; all empty on other threads.
const event_origin& delivering_event();

// The dispatcher marks a delivery for its length; key (none: nullptr)
// outlives it.
class delivering_scope {
 public:
  delivering_scope(conn_id id, const std::string* key);
  ~delivering_scope();
  delivering_scope(const delivering_scope&) = delete;
  delivering_scope& operator=(const delivering_scope&) = delete;
};
