// HTTP media outputs of the web server: the clients of each body and what the
// producers push to them.
#include "servers/web/http_stream.h"

#include "core/config/config.h"
#include "core/log.h"
#include "core/time_util.h"
#include "outputs/follow_on.h"
#include "servers/net/buffer_tcp.h"
#include "servers/web/http_stream_heads.h"

#include <algorithm>
#include <cstring>
#include <vector>

http_stream::http_stream(http_service* routes, tcp_service* service) : routes_(routes), service_(service) {
  for (int s = 0; s < config_stream_count; ++s) playlists_[s].set_stream(s);
}

void http_stream::send_head(conn_id id, const char* head) {
  service_->send_pieces(id, head, std::strlen(head));
}

namespace {
std::shared_ptr<const conn_handles> snapshot_of(const std::map<conn_id, conn_handle>& members) {
  auto list = std::make_shared<conn_handles>();
  list->reserve(members.size());
  for (const auto& m : members) list->push_back(m.second);
  return list;
}
}  // namespace

void http_stream::id_set::add(const conn_handle& h) {
  std::lock_guard<std::mutex> lock(mutex);
  members[h.id] = h;
  snapshot = snapshot_of(members);
  count.store(members.size(), std::memory_order_relaxed);
}

void http_stream::id_set::remove(conn_id id) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!members.erase(id)) return;
  snapshot = snapshot_of(members);
  count.store(members.size(), std::memory_order_relaxed);
}

void http_stream::join_set(id_set& set, conn_id id) { set.add(service_->resolve(id)); }

void http_stream::join_waiting(waiting_map& clients, conn_id id) {
  conn_handle h = service_->resolve(id);
  std::lock_guard<std::recursive_mutex> lock(clients.mutex);
  if (clients.receiving.count(id)) return;
  clients.waiting.emplace(id, h);
  clients.count.store(clients.waiting.size() + clients.receiving.size(), std::memory_order_relaxed);
}

void http_stream::request_ts(int s, conn_id id) {
  log_info("request_ts:%d", s);
  send_head(id, http_stream_headers[head_ts]);
  join_set(ts_clients_[s], id);
}

void http_stream::request_private(int s, conn_id id) {
  log_info("request_private:%d", s);
  // A continuous body: the head carries no length (a "Content-Length: 0"
  // head would tell the client that the frames after it are not the body).
  send_head(id, http_stream_headers[head_ts]);
  join_set(private_clients_[s], id);
}

void http_stream::request_mjpg(int s, conn_id id) {
  send_head(id, http_stream_headers[head_mjpeg]);
  log_info("request_mjpg:%d", s);
  join_set(mjpg_clients_[s], id);
}

void http_stream::request_flv(int s, conn_id id) {
  send_head(id, http_stream_headers[head_flv]);
  log_info("request_flv:%d", s);
  join_waiting(flv_clients_[s], id);
}

void http_stream::request_fmp4(int s, conn_id id) {
  send_head(id, http_stream_headers[head_fmp4]);
  log_info("request_fmp4:%d", s);
  fmp4_clients_[s].join(service_->resolve(id));
}

void http_stream::request_jpg(int s, conn_id id) {
  varn::shared_buffer picture = latest_jpeg(s);
  if (!picture.size()) {
    service_->send_pieces(id, no_picture_yet.data(), no_picture_yet.size());
    return;
  }
  service_->send_reply(id, format_head(head_jpeg, picture.size()), picture);
}

bool http_stream::request_m3u8(int s, conn_id id) {
  std::string text = playlists_[s].text();
  if (text.empty()) return false;
  std::string head = format_head(head_m3u8, text.size());
  service_->send_pieces(id, head.data(), head.size(), text.data(), text.size());
  return true;
}

bool http_stream::request_hls_segment(const std::string& path, conn_id id) {
  int s = 0;
  uint64_t sequence = 0;
  if (!parse_segment_path(path, s, sequence)) return false;
  varn::shared_buffer segment;
  if (!playlists_[s].find_segment(sequence, segment)) return false;
  service_->send_reply(id, format_head(head_segment, segment.size()), segment);
  return true;
}

void http_stream::remove_client(conn_id id) {
  auto leave = [id](waiting_map& clients) {
    std::lock_guard<std::recursive_mutex> lock(clients.mutex);
    clients.waiting.erase(id);
    if (clients.receiving.erase(id)) clients.snapshot = snapshot_of(clients.receiving);
    clients.count.store(clients.waiting.size() + clients.receiving.size(), std::memory_order_relaxed);
  };
  for (int s = 0; s < config_stream_count; ++s) {
    ts_clients_[s].remove(id);
    leave(flv_clients_[s]);
    private_clients_[s].remove(id);
    mjpg_clients_[s].remove(id);
    fmp4_clients_[s].leave(id);
  }
}

void http_stream::push_to_set(id_set& set, const uint8_t* data, size_t length) {
  auto targets = set.current();
  if (targets->empty()) return;
  auto copy = varn::make_owned_copy(data, length);
  if (copy.ok) service_->send_to_handles(*targets, copy.buf);
}

namespace {
constexpr size_t ts_packet = 188;
constexpr size_t ts_gather_limit = 256 * 1024;

// Appends with room to spare, so a picture gathered chunk by chunk is not
// copied again at every chunk.
bool append_growing(varn::buffer& b, const uint8_t* data, size_t len) {
  if (b.capacity < b.size + len && !b.reserve(std::max({b.capacity * 2, b.size + len, size_t(64 * 1024)})))
    return false;
  return b.append(data, len);
}
}  // namespace

void http_stream::flush_ts(int s) {
  varn::shared_buffer out;
  {
    std::lock_guard<std::mutex> lock(ts_gather_[s].mutex);
    if (ts_gather_[s].pending.size() == 0) return;
    out = ts_gather_[s].pending;
    ts_gather_[s].pending = varn::shared_buffer();
  }
  service_->send_to_handles(*ts_clients_[s].current(), out);
}

// The muxer hands over a few packets at a time; they are gathered and go out
// as one message per client when the muxer says a frame is written, which
// keeps the fan-out to a system call per picture without holding it back.
void http_stream::push_ts(int s, const uint8_t* data, size_t length) {
  bool full;
  {
    std::lock_guard<std::mutex> lock(ts_gather_[s].mutex);
    // The first bytes may have gone out already as a frame's tail.
    size_t skip = std::min(ts_gather_[s].sent_ahead, length);
    ts_gather_[s].sent_ahead -= skip;
    data += skip;
    length -= skip;
    if (length == 0) return;
    if (ts_clients_[s].empty()) {
      ts_gather_[s].pending = varn::shared_buffer();
      return;
    }
    if (length % ts_packet != 0 || data[0] != 0x47) {
      full = true;
    } else {
      if (!append_growing(*ts_gather_[s].pending.payload, data, length)) return;
      full = ts_gather_[s].pending.size() >= ts_gather_limit;
      data = nullptr;
    }
  }
  if (full) flush_ts(s);
  if (data) push_to_set(ts_clients_[s], data, length);  // not whole packets: passed on as it came
}

void http_stream::ts_frame_end(int s, const uint8_t* tail, size_t length) {
  {
    std::lock_guard<std::mutex> lock(ts_gather_[s].mutex);
    ts_gather_[s].sent_ahead += length;
    if (ts_clients_[s].empty()) {
      ts_gather_[s].pending = varn::shared_buffer();
      return;
    }
    if (length && !append_growing(*ts_gather_[s].pending.payload, tail, length)) return;
  }
  flush_ts(s);
}

void http_stream::push_private(int s, const uint8_t* data, size_t length) {
  push_to_set(private_clients_[s], data, length);
}

varn::shared_buffer http_stream::latest_jpeg(int s) {
  std::lock_guard<std::recursive_mutex> lock(latest_jpeg_[s].mutex);
  return latest_jpeg_[s].in_kept ? latest_jpeg_[s].kept : latest_jpeg_[s].copied.lend();
}

namespace {
// Grows the block with room to spare for pictures of varying size; on failure
// the block keeps what it had.
bool fill_jpeg_block(varn::buffer& block, const uint8_t* data, size_t length) {
  if (block.capacity < length && !block.reserve(length + length / 4) && !block.reserve(length)) return false;
  return block.assign(data, length);
}

// Copies a picture into the cache's block; called under the cache's mutex,
// under which snapshots are lent. A block no snapshot holds any more is
// rewritten in place; one still being sent stays with its readers, and the
// cache takes a new one.
bool copy_latest_jpeg(varn::lent_block& copied, const uint8_t* data, size_t length) {
  if (copied.idle()) return fill_jpeg_block(copied.block(), data, length);
  varn::lent_block fresh;
  if (!fill_jpeg_block(fresh.block(), data, length)) return false;
  copied = std::move(fresh);
  return true;
}
}  // namespace

void http_stream::push_jpeg(int s, const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::recursive_mutex> lock(latest_jpeg_[s].mutex);
    if (!copy_latest_jpeg(latest_jpeg_[s].copied, data, length)) return;
    latest_jpeg_[s].kept = varn::shared_buffer();
    latest_jpeg_[s].in_kept = false;
  }
  push_mjpeg_part(s, data, length);
}

void http_stream::keep_jpeg(int s, const varn::shared_buffer& picture) {
  {
    std::lock_guard<std::recursive_mutex> lock(latest_jpeg_[s].mutex);
    latest_jpeg_[s].kept = picture;
    latest_jpeg_[s].in_kept = true;
  }
  push_mjpeg_part(s, picture.data(), picture.size());
}

void http_stream::push_mjpeg_part(int s, const uint8_t* data, size_t length) {
  // No MJPEG client, no lock: a client joining meanwhile starts at the next picture.
  if (mjpg_clients_[s].count.load(std::memory_order_relaxed) == 0) return;
  auto targets = mjpg_clients_[s].current();
  if (targets->empty()) return;
  std::string head = format_head(head_part, length);
  varn::shared_buffer part;
  if (!part.payload->reserve(head.size() + length + 2) || !part.payload->append(head.data(), head.size()) ||
      !part.payload->append(data, length) || !part.payload->append("\r\n", 2))
    return;
  part.media = 1;
  service_->send_to_handles(*targets, part);
}

void http_stream::push_with_start_points(waiting_map& clients, header_cache& cache, int s, const uint8_t* data,
                                         size_t length, int kind, bool start_point, const std::string& before) {
  if (kind == 3) {
    auto copy = varn::make_owned_copy(data, length);
    if (!copy.ok) return;
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    cache.headers.erase(s);
    cache.headers.emplace(s, copy.buf);
    return;
  }
  bool before_sent = before.empty();
  if (start_point) {
    conn_handles starting;
    std::shared_ptr<const conn_handles> earlier;
    {
      std::lock_guard<std::recursive_mutex> lock(clients.mutex);
      if (!clients.waiting.empty()) {
        earlier = clients.snapshot;
        for (const auto& [id, h] : clients.waiting) {
          starting.push_back(h);
          clients.receiving.emplace(id, h);
        }
        clients.waiting.clear();
        clients.snapshot = snapshot_of(clients.receiving);
      }
    }
    if (!starting.empty()) {
      // What was held belongs before this start point: only for those already receiving.
      if (!before_sent && !earlier->empty()) {
        auto copy = varn::make_owned_copy(reinterpret_cast<const uint8_t*>(before.data()), before.size());
        if (copy.ok) service_->send_to_handles(*earlier, copy.buf);
      }
      before_sent = true;
      varn::shared_buffer header;
      bool have = false;
      {
        std::lock_guard<std::recursive_mutex> lock(cache.mutex);
        auto it = cache.headers.find(s);
        if (it != cache.headers.end()) {
          header = it->second;
          have = true;
        }
      }
      if (have) service_->send_to_handles(starting, header);
    }
  }
  std::shared_ptr<const conn_handles> receiving;
  {
    std::lock_guard<std::recursive_mutex> lock(clients.mutex);
    receiving = clients.snapshot;
  }
  if (receiving->empty()) return;
  varn::shared_buffer message;
  if (before_sent) {
    auto copy = varn::make_owned_copy(data, length);
    if (!copy.ok) return;
    message = copy.buf;
  } else if (!join_pieces(message, before.data(), before.size(), data, length, nullptr, 0, nullptr, 0)) {
    return;
  }
  service_->send_to_handles(*receiving, message);
}

// Audio and script tags (kind 2) wait for the next video tag and go out in
// front of it (see audio_ride). Video tags, with the audio in front of them,
// gather until the producer has handed its picture to every output
// (flv_written): one message per client for all the pictures the muxer let
// go meanwhile. A key tag goes at once, as the start point of any client
// waiting for it, after what was gathered before it. With audio only there
// are no pictures to ride with: every tag goes at once.
void http_stream::push_flv(int s, const uint8_t* data, size_t length, int kind, follow_on verdict) {
  std::vector<uint8_t> moved;
  if (!splice_flv(s, data, length, kind, verdict, moved)) return;
  bool audio_only = box_cfg().audio_only == 1;
  bool start = kind == 1 || audio_only;
  if (kind == 3 || audio_only) {
    push_with_start_points(flv_clients_[s], flv_headers_, s, data, length, kind, start);
    return;
  }
  auto& hold = flv_audio_[s];
  // Held across the send, so a tag of another producer thread never passes
  // the tags held here.
  std::lock_guard<std::mutex> lock(hold.mutex);
  if (flv_clients_[s].count.load(std::memory_order_relaxed) == 0) {
    hold.held.clear();
    if (hold.gathered.size() > 0) hold.gathered = varn::shared_buffer();
    return;
  }
  int64_t now = int64_t(now_us());
  if (kind == 2) {
    hold.held.append(reinterpret_cast<const char*>(data), length);
    hold.ride.holding(now);
    if (hold.ride.may_wait(now)) return;
    hold.ride.audio_sent();
  } else {
    hold.ride.picture_sent(now);
    if (start) {
      send_gathered_flv(s);
      std::string held;
      held.swap(hold.held);
      push_with_start_points(flv_clients_[s], flv_headers_, s, data, length, kind, true, held);
      return;
    }
  }
  varn::buffer& g = *hold.gathered.payload;
  if (!append_growing(g, reinterpret_cast<const uint8_t*>(hold.held.data()), hold.held.size())) return;
  hold.held.clear();
  if (kind != 2) append_growing(g, data, length);
}

// A new container's header: the viewers receiving go on with its tags, their
// times moved on, or are ended when it does not follow on from the last;
// no header at all (the output can no longer carry the stream) ends every
// viewer, waiting or receiving. Tags get their times moved on.
bool http_stream::splice_flv(int s, const uint8_t*& data, size_t& length, int kind, follow_on verdict,
                             std::vector<uint8_t>& moved) {
  waiting_map& clients = flv_clients_[s];
  if (kind != 3) return flv_splices_[s].take_tags(data, length, moved);
  bool receiving;
  {
    std::lock_guard<std::recursive_mutex> lock(clients.mutex);
    receiving = !clients.receiving.empty();
  }
  if (!data) {
    end_viewers(clients, true);
    return false;
  }
  // The file header's flags name the tracks the container carries.
  const bool pictures = length < 5 || std::memcmp(data, "FLV", 3) != 0 || (data[4] & 0x01) != 0;
  if (flv_splices_[s].take_header(receiving, verdict, pictures) ==
      flv_splice::header_verdict::other_kind)
    end_viewers(clients, false);
  return true;
}

void http_stream::end_viewers(waiting_map& clients, bool waiting_too) {
  std::vector<conn_id> ended;
  {
    std::lock_guard<std::recursive_mutex> lock(clients.mutex);
    for (const auto& m : clients.receiving) ended.push_back(m.first);
    clients.receiving.clear();
    if (waiting_too) {
      for (const auto& m : clients.waiting) ended.push_back(m.first);
      clients.waiting.clear();
    }
    clients.snapshot = snapshot_of(clients.receiving);
    clients.count.store(clients.waiting.size(), std::memory_order_relaxed);
  }
  for (conn_id id : ended) service_->close(id);
}

void http_stream::send_gathered_flv(int s) {
  if (flv_audio_[s].gathered.size() == 0) return;
  varn::shared_buffer out = flv_audio_[s].gathered;
  flv_audio_[s].gathered = varn::shared_buffer();
  std::shared_ptr<const conn_handles> receiving;
  {
    std::lock_guard<std::recursive_mutex> lock(flv_clients_[s].mutex);
    receiving = flv_clients_[s].snapshot;
  }
  if (!receiving->empty()) service_->send_to_handles(*receiving, out);
}

void http_stream::flv_written() {
  for (int s = 0; s < config_stream_count; ++s) {
    // With no client nothing gathers (push_flv drops it).
    if (flv_clients_[s].count.load(std::memory_order_relaxed) == 0) continue;
    auto& hold = flv_audio_[s];
    std::lock_guard<std::mutex> lock(hold.mutex);
    send_gathered_flv(s);
  }
}

void http_stream::push_fmp4(int s, const uint8_t* data, size_t length, int kind, follow_on verdict) {
  if (kind == 3) {
    for (conn_id id : fmp4_clients_[s].init_segment(data, length, verdict))
      service_->close(id);
    return;
  }
  for (const auto& d : fmp4_clients_[s].fragment(data, length)) {
    if (d.has_rest)
      service_->send_to_handles(*d.targets, d.message, d.rest);
    else
      service_->send_to_handles(*d.targets, d.message);
  }
}

void http_stream::push_hls_segment(int s, const varn::shared_buffer& segment) {
  hls_playlist_settings settings;
  settings.buffer_number = box_cfg().hls_buffer_number;
  playlists_[s].add_segment(segment, settings);
}
