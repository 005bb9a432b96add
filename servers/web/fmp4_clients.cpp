// Late clients of a fragmented-MP4 body: start points and per-client timelines.
#include "servers/web/fmp4_clients.h"

#include "core/big_endian.h"

#include <cstring>

namespace {
std::shared_ptr<const conn_handles> handles_of(const std::map<conn_id, conn_handle>& members) {
  auto list = std::make_shared<conn_handles>();
  list->reserve(members.size());
  for (const auto& m : members) list->push_back(m.second);
  return list;
}

// Where the fragment's first moof ends: every byte a client's timeline
// rewrites lies before it. 0 when the top-level boxes cannot be walked to it
// or f points beyond it.
size_t timeline_end(const uint8_t* data, size_t length, const fmp4_fragment& f) {
  size_t at = 0;
  while (length - at >= 8) {
    size_t size = be32(data + at);
    if (size < 8 || size > length - at) return 0;
    at += size;
    if (std::memcmp(data + at - size + 4, "moof", 4) != 0) continue;
    if (f.sequence_at >= at) return 0;
    for (const auto& t : f.trafs)
      if (t.decode_time_at + (t.decode_time_64 ? 8 : 4) > at) return 0;
    return at;
  }
  return 0;
}
}  // namespace

void fmp4_clients::count_clients() {
  size_t n = waiting_.size();
  for (const cohort& c : cohorts_) n += c.members.size();
  count_.store(n, std::memory_order_relaxed);
}

void fmp4_clients::join(const conn_handle& h) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const cohort& c : cohorts_)
    if (c.members.count(h.id)) return;
  waiting_.emplace(h.id, h);
  count_clients();
}

void fmp4_clients::leave(conn_id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(id);
  for (auto it = cohorts_.begin(); it != cohorts_.end();) {
    if (it->members.erase(id)) it->targets = handles_of(it->members);
    it = it->members.empty() ? cohorts_.erase(it) : std::next(it);
  }
  count_clients();
}

std::vector<conn_id> fmp4_clients::init_segment(const uint8_t* data, size_t length, follow_on verdict) {
  std::vector<conn_id> ended;
  auto copy = varn::make_owned_copy(data, length);
  if (!copy.ok) return ended;
  fmp4_init init = read_fmp4_init(data, length);
  std::lock_guard<std::mutex> lock(mutex_);
  header_ = copy.buf;
  have_header_ = true;
  // The fragments after it belong to a new muxer: its decode times and
  // sequence numbers start again, its parameter sets may differ. The
  // timelines are carried on only with tracks to place them by.
  if (verdict != follow_on::starts_over && init_.ok && init.ok) {
    for (cohort& c : cohorts_) c.carry_on = true;
  } else {
    for (const cohort& c : cohorts_)
      for (const auto& m : c.members) ended.push_back(m.first);
    cohorts_.clear();
    count_clients();
  }
  init_ = std::move(init);
  return ended;
}

std::vector<fmp4_clients::delivery> fmp4_clients::fragment(const uint8_t* data, size_t length) {
  std::vector<delivery> out;
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty() && cohorts_.empty()) return out;
  fmp4_fragment f = read_fmp4_fragment(data, length, init_);
  if (!waiting_.empty() && f.starts_with_key(init_)) {
    cohort c;
    c.timeline.start(f, init_);
    c.members.swap(waiting_);
    c.targets = handles_of(c.members);
    if (have_header_) out.push_back({c.targets, header_, {}, false});
    cohorts_.push_back(std::move(c));
  }
  if (!f.ok) {
    // Bytes that are no fragment pass as they are, one copy for everyone.
    auto copy = varn::make_owned_copy(data, length);
    if (copy.ok)
      for (const cohort& c : cohorts_) out.push_back({c.targets, copy.buf, {}, false});
    return out;
  }
  // Each timeline gets its own moof; what follows is the same for everyone.
  // A fragment whose moof cannot be told apart is copied whole for each.
  size_t head = timeline_end(data, length, f);
  if (head == 0) head = length;
  varn::shared_buffer rest;
  if (head < length) {
    auto copy = varn::make_owned_copy(data + head, length - head);
    if (!copy.ok) return out;
    rest = copy.buf;
  }
  for (cohort& c : cohorts_) {
    if (c.carry_on) {
      c.timeline.carry_on(f, init_);
      c.carry_on = false;
    }
    auto own = varn::make_owned_copy(data, head);
    if (!own.ok) continue;
    own.buf.payload->size = c.timeline.rewrite(own.buf.payload->data, head, f, init_);
    out.push_back({c.targets, own.buf, rest, head < length});
  }
  return out;
}
