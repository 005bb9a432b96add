// https_publisher: one stream's HLS upload to an HTTPS ingest. For every
// finished MPEG-TS segment it PUTs a fresh playlist ("index.m3u8") and then
// the segment ("index<n>.ts") over one kept-alive TLS connection.
#pragma once
#include "core/buffer.h"
#include "outputs/hls_playlist_text.h"
#include "outputs/publish/hls_upload_failures.h"
#include "outputs/publish/hls_upload_reply.h"
#include "outputs/publish/hls_upload_tls.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// The parts of an upload URI "https://server[:port]/page": the page runs from
// the first "/" after the server to the end, query included. False for any
// other scheme, a URI without a path, an empty server, a login before the
// server, a port outside 1 to 65535, or a character that has no place in a
// request line.
struct hls_upload_target {
  std::string server;
  int port = 443;
  std::string page;
};
bool parse_upload_uri(const std::string& uri, hls_upload_target& out);

// Called on the stream's "hls.publish" thread; close also on the main thread
// when the stream stops. An upload that keeps failing (tried once a second
// while its ingest cannot be reached or trusted) logs its reason once and
// again only when the reason changes or it recovers, with a count. A recursive mutex serialises open, send and close;
// status may be read from any thread.
class https_publisher {
 public:
  https_publisher() = default;
  https_publisher(const https_publisher&) = delete;
  https_publisher& operator=(const https_publisher&) = delete;

  // 1 when already open (nothing is done, whatever the URI), 0 when
  // connected, -1 for a URI that is refused or no socket, -2 when the server
  // name does not resolve, -3 when the TCP connection fails, -4 when the TLS
  // handshake fails or the server's certificate is refused.
  int open(int index, const std::string& uri);

  // 1 when not open; 0 when the segment went up or its failure keeps the
  // publisher; -1 when the server refused (401 or 404; the listed segments
  // are forgotten) or after the tenth failed segment in a row. A connection
  // that breaks is made again and the request repeated once (PUT may be
  // repeated). A segment whose times or encoding do not follow on is listed
  // after a discontinuity tag, and so is the next one that goes up when it
  // did not.
  int send(const varn::shared_buffer& segment);

  // Ends the connection; does nothing when not open. When the next open
  // names the same URI, the segment numbers and the listed segments (which
  // the ingest holds) run on, so the ingest's playlist never goes back and a
  // player that reads it across a new cycle finds the segments it was about
  // to fetch. An upload in progress on another thread is cut short rather
  // than waited for through its time-outs.
  void close();

  // The status line of the last reply after the protocol version; "401" when closed.
  std::string status() const;

  // The number the next segment will be uploaded under.
  uint64_t next_number() const;

  // The process stops: the failures of stream index's upload not yet told
  // are told.
  void report_failures_at_stop(int index);

 private:
  // What the playlist lists of a segment that went up (not its bytes).
  struct kept_segment {
    hls_playlist_entry entry;
    uint64_t number = 0;
  };
  bool exchange(const std::string& head, const uint8_t* body, size_t len, upload_reply& reply);
  std::string request_head(const char* content_type, const std::string& file, size_t len) const;
  std::string playlist_text(const hls_playlist_entry& next) const;
  // The oldest listed segments leave the list until it holds at most keep.
  void leave_list(size_t keep);
  // A failed request (reason: what it ran into); -1 when it is one too many.
  int failed(const char* what, const std::string& reason);
  // The ingest refused the upload (401, 404): -1.
  int refused_by_ingest(const std::string& status);
  void set_status(const std::string& s);

  mutable std::recursive_mutex mutex_;
  std::atomic<bool> closing_{false};  // no new connection while a close waits
  int index_ = -1;
  bool open_ = false;
  hls_upload_target target_;
  std::string uri_;  // the URI the numbers belong to
  uint64_t number_ = 0;
  std::deque<kept_segment> kept_;    // listed ahead of the next segment
  uint64_t discontinuities_ = 0;     // discontinuities that have left the list
  bool break_pending_ = false;       // a segment that did not follow on did not go up
  int error_count_ = 0;
  std::string failure_;  // what the last failed exchange ran into
  upload_failure_log failures_;
  hls_upload_tls tls_;
  upload_reply_reader reader_;

  mutable std::mutex status_mutex_;
  std::string status_ = "401";
};
