// Deadlines of the paced UDP output.
#include "outputs/publish/udp_sender_pacer.h"

#include <algorithm>

#include "outputs/publish/udp_sender.h"

// Turns the bytes sent in a busy spell into the next deadline: sent() records each departure,
// due() takes the later of schedule and gap.
udp_pacer::udp_pacer(int64_t flow_kbps, uint64_t interval_us, uint32_t chunk_bytes)
    : flow_kbps_(flow_kbps), interval_us_(interval_us), chunk_bytes_(chunk_bytes) {}

uint64_t udp_pacer::gap_after(uint32_t size) const {
  if (chunk_bytes_ == 0) return interval_us_;
  return interval_us_ * size / chunk_bytes_;
}

uint64_t udp_pacer::schedule_due() const { return spell_start_ + udp_schedule_us(spell_bytes_, flow_kbps_); }

uint64_t udp_pacer::due() const {
  if (!started_) return 0;
  return std::max(schedule_due(), last_sent_ + gap_after(last_size_));
}

void udp_pacer::restart(uint64_t t) {
  spell_start_ = t;
  spell_bytes_ = 0;
}

void udp_pacer::idle(uint64_t now) {
  // Before the deadline the spell is kept; a restart there would forget bytes already sent and let
  // the output exceed the flow.
  if (started_ && now > schedule_due()) restart(now);
}

void udp_pacer::sent(uint32_t size, uint64_t t) {
  if (!started_) {
    started_ = true;
    restart(t);
  } else if (t > schedule_due() + udp_max_catch_up_us) {
    // Sent at 1250000 against a deadline of 1000000, the spell restarts at 1150000.
    restart(t - udp_max_catch_up_us);  // a long stall: keep only so much to make up
  }
  spell_bytes_ += size;
  last_sent_ = t;
  last_size_ = size;
}
