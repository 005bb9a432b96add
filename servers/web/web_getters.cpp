// Configuration getters: the record's XML views, each in its root element.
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

}  // namespace

bool web_manager::get_version(const std::string&, http_params, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, const std::string&) {
  xml_reply(reply, "version", "1.46");
  return true;
}
