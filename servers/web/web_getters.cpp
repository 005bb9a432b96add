// Configuration getters: the record's XML views, each in its root element.
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/config_xml.h"
#include "core/xml_writer.h"
#include "servers/web/setter_rules.h"
#include "servers/web/url_secrets.h"
#include "servers/web/web_manager.h"

namespace {

constexpr std::string_view xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

void xml_reply(http_reply& reply, const char* root, const std::string& content) {
  std::string_view name = root;
  // Built in one block: it is the reply of every getter.
  std::string body;
  constexpr size_t marks = 9;  // "<", ">\r\n", "</" and ">\r\n"
  body.reserve(xml_declaration.size() + 2 * name.size() + content.size() + marks);
  body.append(xml_declaration).append("<").append(name).append(">\r\n").append(content);
  body.append("</").append(name).append(">\r\n");
  reply.body = std::move(body);
  reply.type = "text/xml";
}

// A numeric parameter clamped to [low, high]; absent, or not a number by the
// routes' one rule, keeps the default.
int index_param(const http_params& params, const char* name, int low, int high) {
  int64_t value = low;
  if (read_number_param(params, name, param_form::i32, value) != number_read::number) value = low;
  return int(value < low ? low : value > high ? high : value);
}

// Only input group 0 exists: every selector names it.
int group_param(const http_params&) { return 0; }

// The text xml_escape made of a value, read back.
std::string xml_unescaped(std::string_view text) {
  static const std::pair<std::string_view, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const auto& [entity, c] : entities)
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        i += entity.size();
        matched = true;
        break;
      }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

// The stream's outgoing URLs (the output setter's URLs that hold secrets)
// are shown with their secrets masked, as the view wrote them: a setter that
// changes one meanwhile changes nothing here.
void mask_stream_url_secrets(std::string& text) {
  for (const setter_rule* row : setter_rules_of(setter_route::output)) {
    if (!(row->follow & url_secrets)) continue;
    std::string open = std::string("<") + row->param + ">";
    std::string close = std::string("</") + row->param + ">";
    size_t from = text.find(open);
    if (from == std::string::npos) continue;
    from += open.size();
    size_t to = text.find(close, from);
    if (to == std::string::npos) continue;
    std::string shown = xml_escape(mask_url_secrets(xml_unescaped(std::string_view(text).substr(from, to - from))));
    text.replace(from, to - from, shown);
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
  mask_stream_url_secrets(content);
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
