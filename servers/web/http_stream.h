// HTTP delivery of the encoded streams: continuous TS, FLV, fMP4, private and
// MJPEG bodies, JPEG snapshots and HLS from memory.
//
// Request handlers and remove_client run on the web server's dispatcher
// thread; the push entry points on the producers' threads. Every set, map,
// cache, playlist and picture has its own lock; sends happen after the lock
// is released, on a snapshot of the set's connections and a shared buffer.
#pragma once
#include "core/buffer.h"
#include "core/config/group_config.h"
#include "core/lent_block.h"
#include "servers/net/audio_ride.h"
#include "servers/net/tcp_service.h"
#include "servers/web/flv_splice.h"
#include "servers/web/fmp4_clients.h"
#include "servers/web/hls_playlist.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class http_service;

extern const char* const http_stream_headers[15];

class http_stream {
 public:
  http_stream(http_service* routes, tcp_service* service);

  // Joining a continuous body (dispatcher thread).
  void request_ts(int s, conn_id id);
  void request_private(int s, conn_id id);
  void request_mjpg(int s, conn_id id);
  void request_flv(int s, conn_id id);
  void request_fmp4(int s, conn_id id);
  void request_jpg(int s, conn_id id);
  bool request_m3u8(int s, conn_id id);
  bool request_hls_segment(const std::string& path, conn_id id);
  void remove_client(conn_id id);
  // What the routes answer: a HEAD gets the head alone and joins nothing;
  // false when there is nothing to answer (no playlist, no such segment, or
  // the stream's HLS output switched off).
  void send_head_only(int s, int head, conn_id id);
  bool answer_m3u8(int s, conn_id id, bool head_only);
  bool answer_segment(const std::string& path, conn_id id, bool head_only);

  // Producers.
  void push_ts(int s, const uint8_t* data, size_t length);
  // The TS output has written a frame; tail: its last bytes, still held in the
  // output's buffer, which reach push_ts again later (see outputs/server_sinks.h).
  void ts_frame_end(int s, const uint8_t* tail, size_t length);
  void push_private(int s, const uint8_t* data, size_t length);
  void push_jpeg(int s, const uint8_t* data, size_t length);
  // As push_jpeg, keeping the picture's block itself: its owner never writes
  // it again while the cache or a connection holds it.
  void keep_jpeg(int s, const varn::shared_buffer& picture);
  // Video and audio tags gather until the producer has handed one picture to
  // every output (flv_written): the muxer's interleaving can release several
  // pictures at once, and they then go out as one message per client. A
  // header (kind 3) comes with the verdict on its container
  // (outputs/follow_on.h): viewers receiving go on with it or are ended.
  void push_flv(int s, const uint8_t* data, size_t length, int kind, follow_on verdict);
  void flv_written();
  void push_fmp4(int s, const uint8_t* data, size_t length, int kind, follow_on verdict);
  void push_hls_segment(int s, const varn::shared_buffer& segment);

  hls_playlist& playlist(int s) { return playlists_[s]; }
  // Read without locks by the status page.
  size_t ts_client_count(int s) const { return ts_clients_[s].count.load(std::memory_order_relaxed); }
  size_t flv_client_count(int s) const { return flv_clients_[s].count.load(std::memory_order_relaxed); }
  size_t fmp4_client_count(int s) const { return fmp4_clients_[s].count(); }
  size_t private_client_count(int s) const { return private_clients_[s].count.load(std::memory_order_relaxed); }

  http_service* routes() { return routes_; }

 private:
  // The clients of one body. Joins and leaves (dispatcher thread) rebuild
  // the snapshot; a push takes the snapshot under the lock and sends after
  // releasing it, to connections resolved when they joined.
  struct id_set {
    std::map<conn_id, conn_handle> members;
    std::shared_ptr<const conn_handles> snapshot = std::make_shared<const conn_handles>();
    std::atomic<size_t> count{0};
    std::mutex mutex;
    void add(const conn_handle& h);
    void remove(conn_id id);
    std::shared_ptr<const conn_handles> current() {
      std::lock_guard<std::mutex> lock(mutex);
      return snapshot;
    }
    bool empty() {
      std::lock_guard<std::mutex> lock(mutex);
      return members.empty();
    }
  };
  // Clients waiting for the next start point, and those receiving.
  struct waiting_map {
    std::map<conn_id, conn_handle> waiting;
    std::map<conn_id, conn_handle> receiving;
    std::shared_ptr<const conn_handles> snapshot = std::make_shared<const conn_handles>();  // of receiving
    std::atomic<size_t> count{0};
    std::recursive_mutex mutex;
  };
  struct header_cache {
    std::map<int, varn::shared_buffer> headers;
    std::recursive_mutex mutex;
  };

  void send_head(conn_id id, const char* head);
  void join_set(id_set& set, conn_id id);
  void push_to_set(id_set& set, const uint8_t* data, size_t length);
  void push_mjpeg_part(int s, const uint8_t* data, size_t length);
  void join_waiting(waiting_map& clients, conn_id id);
  void flush_ts(int s);
  // before: bytes that go in front of data in the same message (held audio);
  // clients that start at this point get data alone.
  void push_with_start_points(waiting_map& clients, header_cache& cache, int s, const uint8_t* data,
                              size_t length, int kind, bool start_point, const std::string& before = std::string());

  http_service* routes_;
  tcp_service* service_;
  id_set ts_clients_[config_stream_count];
  // MPEG-TS bytes of the frame being written, sent as one message per client
  // at the frame's end (producer thread).
  struct {
    std::mutex mutex;
    varn::shared_buffer pending;
    size_t sent_ahead = 0;  // bytes push_ts will bring again: sent as a frame's tail
  } ts_gather_[config_stream_count];
  id_set private_clients_[config_stream_count];
  id_set mjpg_clients_[config_stream_count];
  waiting_map flv_clients_[config_stream_count];
  // FLV audio and script tags held for the next video tag, and the tags
  // gathered for flv_written (producer threads).
  struct {
    std::mutex mutex;
    std::string held;
    audio_ride ride;
    varn::shared_buffer gathered;
  } flv_audio_[config_stream_count];
  void send_gathered_flv(int s);  // under flv_audio_[s].mutex
  // false: nothing more to do with the unit.
  bool splice_flv(int s, const uint8_t*& data, size_t& length, int kind, follow_on verdict,
                  std::vector<uint8_t>& moved);
  // Closes the connections of the receiving viewers (and the waiting ones).
  void end_viewers(waiting_map& clients, bool waiting_too);
  flv_splice flv_splices_[config_stream_count];
  fmp4_clients fmp4_clients_[config_stream_count];
  header_cache flv_headers_;
  hls_playlist playlists_[config_stream_count];
  // The snapshot of each stream: a picture pushed as bytes is copied into the
  // cache's own block, which is rewritten in place once no snapshot being
  // sent holds it; a picture kept in its owner's block is held as it is.
  struct {
    varn::lent_block copied;
    varn::shared_buffer kept;
    bool in_kept = false;
    std::recursive_mutex mutex;
  } latest_jpeg_[config_stream_count];
  // What a snapshot request gets: the latest picture, lent; empty before the first.
  varn::shared_buffer latest_jpeg(int s);
};

// Adds the stream paths of every stream to the web routes (first path wins),
// then the ".ts" segment route.
void register_stream_routes(http_stream& stream);

// The single web manager's http_stream: installs the outputs' and the frame
// routers' web records, which call into it. Null uninstalls, and returns once
// no push into the old stream is still running.
void install_http_stream(http_stream* stream);
http_stream* the_http_stream();

// Pushes into the installed stream, for callers outside the records (tests,
// benches); nothing happens without one.
void http_push_ts(int stream, const uint8_t* data, size_t length);
void http_ts_frame_end(int stream, const uint8_t* tail, size_t length);
void http_push_jpeg(int stream, const uint8_t* data, size_t length);
void http_push_flv(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict);
