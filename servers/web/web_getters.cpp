// Configuration getters: the record's XML views, each in its root element.
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/config_xml.h"
#include "servers/web/url_secrets.h"
#include "servers/web/web_manager.h"

namespace {

constexpr const char* xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

void xml_reply(http_reply& reply, const char* root, const std::string& content) {
  std::string body = xml_declaration;
  body += "<";
  body += root;
  body += ">\r\n";
  body += content;
  body += "</";
  body += root;
  body += ">\r\n";
  reply.body = std::move(body);
  reply.type = "text/xml";
}

// A numeric parameter clamped to [low, high]; absent keeps the default.
int index_param(const http_params& params, const char* name, int low, int high) {
  int value = low;
  query_param(params, name, value);
  return value < low ? low : value > high ? high : value;
}

// Only input group 0 exists.
int group_param(const http_params& params) {
  int group = 0;
  query_param(params, "input", group);
  return group != 0 ? 0 : group;
}

// The stream's outgoing URLs are shown with their secrets (user passwords,
// RTMP stream keys, SRT pass phrases) blanked.
void blank_stream_url_secrets(std::string& text, int stream) {
  static const std::pair<const char*, std::string stream_config::*> urls[] = {
      {"rtmp_publish_uri", &stream_config::rtmp_publish_uri}, {"srt_listener_uri", &stream_config::srt_listener_uri},
      {"srt_publish_uri", &stream_config::srt_publish_uri},   {"hls_publish_uri", &stream_config::hls_publish_uri},
      {"whip_publish_server", &stream_config::whip_publish_server},
      {"whip_publish_uri", &stream_config::whip_publish_uri},
  };
  for (const auto& [element, field] : urls) {
    std::string value;
    {
      config_lock guard(config_mutex());
      value = group_cfg().streams[stream].*field;
    }
    std::string blank = blank_url_secrets(value);
    if (blank == value) continue;
    std::string open = std::string("<") + element + ">";
    std::string close = std::string("</") + element + ">";
    std::string shown = open + xml_escape(value) + close;
    size_t at = text.find(shown);
    if (at != std::string::npos) text.replace(at, shown.size(), open + xml_escape(blank) + close);
  }
}

}  // namespace

bool web_manager::get_version(const std::string&, http_params, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, const std::string&) {
  xml_reply(reply, "version", "1.46");
  return true;
}

bool web_manager::get_sys(const std::string&, http_params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  xml_writer w;
  config_network_xml(w);
  xml_reply(reply, "sys", w.take());
  return true;
}

bool web_manager::get_adv(const std::string&, http_params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  xml_writer w;
  config_advanced_xml(w);
  xml_reply(reply, "adv", w.take());
  return true;
}

bool web_manager::get_input(const std::string&, http_params params, http_reply& reply, const std::string&,
                            const std::string&, uint64_t, int, const std::string&) {
  int group = group_param(params);
  xml_writer w;
  config_input_audio_xml(w, group);
  xml_reply(reply, "input", w.take());
  return true;
}

bool web_manager::get_output(const std::string&, http_params params, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, const std::string&) {
  int group = group_param(params);
  int stream = index_param(params, "output", 0, 8);
  xml_writer w;
  config_stream_xml(w, group, stream);
  std::string content = w.take();
  blank_stream_url_secrets(content, stream);
  xml_reply(reply, "output", content);
  return true;
}

bool web_manager::get_osd(const std::string&, http_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  int group = group_param(params);
  int stream = index_param(params, "enc_chn", 0, 8);
  int area = index_param(params, "osd_chn", 0, 3);
  xml_writer w;
  config_osd_xml(w, group, stream, area);
  xml_reply(reply, "osd", w.take());
  return true;
}
