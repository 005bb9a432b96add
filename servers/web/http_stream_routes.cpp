// The routes of the HTTP media outputs: each stream's paths, HEAD answers and
// the HLS segments.
#include "servers/web/http_stream.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/web_paths.h"
#include "outputs/output_types.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream_heads.h"

namespace {

// One media route of a stream: its path and enable switch, what a GET starts
// and which head a HEAD gets.
struct media_route {
  std::string stream_config::*uri;
  uint32_t stream_config::*enable;
  void (http_stream::*join)(int, conn_id);  // continuous bodies; null for the others
  int head;
  int output;  // the muxer's output_type behind the route; -1 for none
};

// An output that is switched off answers like a path without a route, never
// with a head and then silence. The setters change the switches and the
// codec while requests come in, so both are read under the settings lock.
bool output_enabled(int s, uint32_t stream_config::*enable) {
  config_lock lock(config_mutex());
  return group_cfg().streams[s].*enable != 0;
}

// So does one whose container cannot carry the stream's video (FLV and H.265
// or MJPEG): its muxer never opens, so no byte would follow the head.
bool output_carries(int s, int output) {
  if (output < 0) return true;
  config_lock lock(config_mutex());
  muxer_params p;
  p.type = output;
  p.video_codec = int(group_cfg().streams[s].venc_codec);
  p.audio_only = int(box_cfg().audio_only);
  return output_refusal(p) == nullptr;
}

}  // namespace

void http_stream::send_head_only(int s, int head, conn_id id) {
  if (head == head_jpeg) {
    size_t length = latest_jpeg(s).size();
    std::string text = length ? format_head(head_jpeg, length) : std::string(no_picture_yet);
    service_->send_pieces(id, text.data(), text.size());
    return;
  }
  send_head(id, http_stream_headers[head]);
}

bool http_stream::answer_m3u8(int s, conn_id id, bool head_only) {
  if (!head_only) return request_m3u8(s, id);
  std::string text = playlists_[s].text();
  if (text.empty()) return false;
  std::string head = format_head(head_m3u8, text.size());
  service_->send_pieces(id, head.data(), head.size());
  return true;
}

bool http_stream::answer_segment(const std::string& path, conn_id id, bool head_only) {
  int s = 0;
  uint64_t sequence = 0;
  if (!parse_segment_path(path, s, sequence) || !output_enabled(s, &stream_config::http_hls_enable)) return false;
  if (!head_only) return request_hls_segment(path, id);
  varn::shared_buffer segment;
  if (!playlists_[s].find_segment(sequence, segment)) return false;
  std::string head = format_head(head_segment, segment.size());
  service_->send_pieces(id, head.data(), head.size());
  return true;
}

void register_stream_routes(http_stream& stream) {
  http_service* routes = stream.routes();
  static const media_route table[] = {
      {&stream_config::http_ts_uri, &stream_config::http_ts_enable, &http_stream::request_ts, head_ts, output_ts},
      {&stream_config::http_jpg_uri, &stream_config::http_jpg_enable, nullptr, head_jpeg, -1},
      {&stream_config::http_mjpg_uri, &stream_config::http_mjpg_enable, &http_stream::request_mjpg, head_mjpeg, -1},
      {&stream_config::http_hls_uri, &stream_config::http_hls_enable, nullptr, head_m3u8, output_hls_ts},
      {&stream_config::http_flv_uri, &stream_config::http_flv_enable, &http_stream::request_flv, head_flv,
       output_flv},
      {&stream_config::http_private_uri, &stream_config::http_private_enable, &http_stream::request_private,
       head_ts, -1},
      {&stream_config::http_fmp4_uri, &stream_config::http_fmp4_enable, &http_stream::request_fmp4, head_fmp4,
       output_fmp4},
  };
  for (int s = 0; s < config_stream_count; ++s) {
    for (const media_route& r : table) {
      std::string uri;
      {
        config_lock lock(config_mutex());
        uri = group_cfg().streams[s].*r.uri;
      }
      // An API route or a page's file keeps its own handler.
      if (is_reserved_web_path(uri)) continue;
      routes->add_route(uri, [&stream, routes, s, r](const std::string&, http_params, http_reply& reply,
                                                     const std::string&, const std::string&, uint64_t conn, int,
                                                     const std::string&) {
        if (!output_enabled(s, r.enable) || !output_carries(s, r.output)) return false;
        bool head_only = routes->head_request();
        if (r.head == head_m3u8) {
          if (!stream.answer_m3u8(s, conn_id(conn), head_only)) return false;
        } else if (head_only) {
          stream.send_head_only(s, r.head, conn_id(conn));
        } else if (r.join) {
          (stream.*r.join)(s, conn_id(conn));
          reply.streaming = true;
        } else {
          stream.request_jpg(s, conn_id(conn));
        }
        reply.type = "octet";
        return true;
      });
    }
  }
  routes->add_substring_route(".ts", [&stream, routes](const std::string& path, http_params, http_reply& reply,
                                                       const std::string&, const std::string&, uint64_t conn, int,
                                                       const std::string&) {
    if (!stream.answer_segment(path, conn_id(conn), routes->head_request())) return false;
    reply.type = "octet";
    return true;
  });
}
