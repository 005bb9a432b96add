// HTTPS HLS upload of one stream.
#include "outputs/publish/hls_upload.h"

#include "core/client_text.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/url_secrets.h"
#include "outputs/hls_playlist_text.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
constexpr int max_failures = 9;      // more failed segments in a row close the upload
constexpr size_t write_piece = 16384;
const char scheme[] = "https://";

const char request_format[] =
    "PUT %s/%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %zu\r\nContent-Type: %s\r\nAccept: */*\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\nUser-Agent: qv/2.02\r\n\r\n";

bool refused(int code) { return code == 401 || code == 404; }
}  // namespace

bool parse_upload_uri(const std::string& uri, hls_upload_target& out) {
  if (uri.compare(0, sizeof scheme - 1, scheme) != 0) return false;
  // The page goes into the request line as it stands.
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7f) return false;
  size_t slash = uri.find('/', sizeof scheme - 1);
  if (slash == std::string::npos) return false;
  hls_upload_target t;
  t.page = uri.substr(slash);
  t.server = uri.substr(sizeof scheme - 1, slash - (sizeof scheme - 1));
  // No login in the URI: this client has none to give, and the log must not show one.
  if (t.server.find('@') != std::string::npos) return false;
  size_t colon = t.server.find(':');
  if (colon != std::string::npos) {
    long port = std::strtol(t.server.c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535) return false;
    t.port = int(port);
    t.server.resize(colon);
  }
  if (t.server.empty()) return false;
  out = t;
  return true;
}

int https_publisher::open(int index, const std::string& uri) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (open_) return 1;
  hls_upload_target target;
  if (!parse_upload_uri(uri, target)) return -1;  // retried every second: not logged
  if (uri != uri_) {
    uri_ = uri;
    number_ = 0;
    kept_.clear();
    discontinuities_ = 0;
    break_pending_ = false;
  }
  target_ = target;
  index_ = index;
  // An upload that keeps failing is tried again and again: its failure is
  // what the log says of it.
  const bool quiet = failures_.failing();
  // The query carries the ingest's key.
  std::string shown = mask_url_secrets(uri);
  hls_upload_target shown_target;
  if (!quiet) {
    log_info("url=%s", shown.c_str());
    log_info("server=%s", target_.server.c_str());
    log_info("port=%u", unsigned(target_.port));
    log_info("page=%s", parse_upload_uri(shown, shown_target) ? shown_target.page.c_str() : "");
  }
  reader_.reset();
  int r = tls_.connect(target_.server, target_.port);
  if (r != hls_upload_tls::connected) {
    index_ = -1;
    failures_.failed(index, tls_.failure());
    return r;
  }
  open_ = true;
  error_count_ = 0;
  if (!quiet) log_info("https_publisher open(%d) success", index_);
  return 0;
}

void https_publisher::close() {
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    closing_ = true;
    tls_.interrupt();
    lock.lock();
    closing_ = false;
  }
  if (!open_) return;
  if (!failures_.failing()) log_info("https_publisher close(%d)", index_);
  tls_.close();
  reader_.reset();
  open_ = false;
  index_ = -1;
  error_count_ = 0;
  set_status("401");
}

std::string https_publisher::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

void https_publisher::set_status(const std::string& s) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_ = s;
}

uint64_t https_publisher::next_number() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return number_;
}

void https_publisher::report_failures_at_stop(int index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failures_.stopping(index);
}

std::string https_publisher::request_head(const char* content_type, const std::string& file, size_t len) const {
  std::string host = target_.server + ":" + std::to_string(target_.port);
  int n = std::snprintf(nullptr, 0, request_format, target_.page.c_str(), file.c_str(), host.c_str(), len,
                        content_type);
  std::string head(size_t(std::max(n, 0)), '\0');
  std::snprintf(&head[0], head.size() + 1, request_format, target_.page.c_str(), file.c_str(), host.c_str(), len,
                content_type);
  return head;
}

void https_publisher::leave_list(size_t keep) {
  while (kept_.size() > keep) {
    discontinuities_ = hls_discontinuities_after(discontinuities_, kept_.front().entry);
    kept_.pop_front();
  }
}

// The kept segments and the next one, each under the number it is uploaded
// with: the media sequence is that of the first listed segment. The target
// duration is the largest of those the listed segments were cut under
// (outputs/hls_segment_bounds.h), a second at least above the segment time,
// as ingests want it.
std::string https_publisher::playlist_text(const hls_playlist_entry& next) const {
  std::vector<hls_playlist_entry> entries;
  for (const kept_segment& k : kept_) entries.push_back(k.entry);
  entries.push_back(next);
  uint64_t first = kept_.empty() ? number_ : kept_.front().number;
  return build_hls_playlist(first, entries, discontinuities_);
}

// One request and its whole reply. A connection that was dropped or breaks
// is made again and the request sent once more.
bool https_publisher::exchange(const std::string& head, const uint8_t* body, size_t len, upload_reply& reply) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!tls_.is_open()) {
      if (closing_) return false;
      reader_.reset();
      if (tls_.connect(target_.server, target_.port) != hls_upload_tls::connected) {
        failure_ = tls_.failure();
        return false;
      }
      if (!failures_.failing()) log_info("https_publisher reconnected(%d)", index_);
    }
    bool written = tls_.write_all(head.data(), head.size());
    for (size_t pos = 0; written && pos < len; pos += write_piece)
      written = tls_.write_all(body + pos, std::min(write_piece, len - pos));
    if (written && reader_.read([this](char* out, size_t cap) { return tls_.read_some(out, cap); }, reply)) {
      if (!reply.keep_alive) {
        tls_.close();
        reader_.reset();
      }
      return true;
    }
    failure_ = std::string("connection lost ") + (written ? "reading the reply" : "writing");
    if (!tls_.failure().empty()) failure_ += ": " + tls_.failure();
    if (!failures_.failing()) log_error("https_publisher(%d): %s", index_, client_text_for_log(failure_).c_str());
    tls_.close();
    reader_.reset();
    if (closing_) break;
  }
  return false;
}

int https_publisher::failed(const char* what, const std::string& reason) {
  ++error_count_;
  failures_.failed(index_, std::string("send ") + what + ": " + reason);
  return error_count_ > max_failures ? -1 : 0;
}

int https_publisher::refused_by_ingest(const std::string& status) {
  failures_.failed(index_, "refused by the ingest: " + status);
  leave_list(0);  // what the ingest held may be gone
  return -1;
}

int https_publisher::send(const varn::shared_buffer& segment) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!open_) return 1;
  const std::string file = "index" + std::to_string(number_) + ".ts";
  kept_segment next{hls_entry_of(segment, file), number_};
  // The segment before this one in the list is the last that went up.
  next.entry.discontinuity = next.entry.discontinuity || break_pending_;
  break_pending_ = next.entry.discontinuity;
  size_t cap = std::max<uint32_t>(box_cfg().hls_buffer_number, 1);
  leave_list(cap - 1);

  const std::string list = playlist_text(next.entry);
  std::string head = request_head("text/plain", "index.m3u8", list.size());
  // The request line is not logged: the page may carry the ingest's key.
  log_debug("send list(%d):%s", index_, list.c_str());
  upload_reply reply;
  if (!exchange(head, reinterpret_cast<const uint8_t*>(list.data()), list.size(), reply))
    return failed("list", failure_);
  log_debug("list response(%d):%s", index_, client_text_for_log(reply.head).c_str());
  set_status(reply.status);
  if (refused(reply.code)) return refused_by_ingest(reply.status);

  head = request_head("application/octet-stream", file, segment.size());
  log_debug("send segment(%d):%s %zu bytes", index_, file.c_str(), segment.size());
  if (!exchange(head, segment.data(), segment.size(), reply)) return failed("segment", failure_);
  log_debug("ts response(%d):%s", index_, client_text_for_log(reply.head).c_str());
  set_status(reply.status);
  if (refused(reply.code)) return refused_by_ingest(reply.status);
  if (reply.code < 200 || reply.code > 299) return failed("segment", "answered " + reply.status);

  // Taken: listed from now on under its number until it ages out.
  failures_.succeeded(index_);
  error_count_ = 0;
  break_pending_ = false;
  ++number_;
  kept_.push_back(next);
  return 0;
}
