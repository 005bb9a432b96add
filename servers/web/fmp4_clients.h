// The clients of one stream's fragmented-MP4 body. A client waits for the
// next fragment that starts with a key picture, gets the init segment and
// then every fragment with its own timeline: decode times counted from its
// first fragment, sequence numbers from 1, so that what it receives is a
// stream of its own from the start (players that go by the numbers and the
// decode times, VLC's among them, play it; a saved copy is a plain file).
// Clients that started at the same fragment share one timeline and one copy
// of each fragment's moof, where the numbers and decode times lie; the media
// after the moof is one copy for every client.
#pragma once
#include "core/buffer.h"
#include "outputs/fmp4_fragment.h"
#include "outputs/follow_on.h"
#include "servers/net/tcp_service.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <vector>

class fmp4_clients {
 public:
  // What to send, in order, once the lock is released: message, and with
  // has_rest the rest of the fragment behind it, one copy for every
  // timeline, which a connection takes with its message or not at all (see
  // tcp_service::send_to_handles).
  struct delivery {
    std::shared_ptr<const conn_handles> targets;
    varn::shared_buffer message;
    varn::shared_buffer rest;
    bool has_rest = false;
  };

  // Dispatcher thread.
  void join(const conn_handle& h);
  void leave(conn_id id);
  // Producer thread (one at a time per stream). A new init segment is kept
  // for late clients. When its container follows on from the last (verdict:
  // the one it came with), the clients receiving go on at the next
  // fragment, their timelines carried on across it. When it does not, they
  // are ended: the connections returned are to be closed, so that the
  // players start over with the new init segment.
  std::vector<conn_id> init_segment(const uint8_t* data, size_t length, follow_on verdict);
  std::vector<delivery> fragment(const uint8_t* data, size_t length);

  size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct cohort {
    fmp4_timeline timeline;
    bool carry_on = false;  // a new container began: its first fragment follows on
    std::map<conn_id, conn_handle> members;
    std::shared_ptr<const conn_handles> targets;
  };
  void count_clients();  // under mutex_

  std::mutex mutex_;
  std::map<conn_id, conn_handle> waiting_;
  std::list<cohort> cohorts_;
  varn::shared_buffer header_;
  bool have_header_ = false;
  fmp4_init init_;
  std::atomic<size_t> count_{0};
};
