// A web connection's bytes through the session the server runs: head and
// body framing, bare-LF heads, parameters, login headers, path clean-up and
// the static-file lookup, delivered whole and in pieces.
#include "fuzz/fuzz_host.h"
#include "fuzz/null_service.h"
#include "servers/web/http_parse.h"
#include "servers/web/http_session.h"

#include <cstdint>
#include <string>

namespace {

// The routes answer the API paths; everything else goes to the file lookup.
bool route(const std::string& path, http_params params, http_reply& reply, const std::string&, const std::string&,
           uint64_t, int, const std::string&) {
  if (path.rfind("/get_", 0) != 0 && path.rfind("/set_", 0) != 0) return false;
  reply.type = "text/plain";
  reply.body = path;
  for (const auto& p : params) reply.body += p.first + "=" + p.second + "\n";
  return true;
}

void run_session(const uint8_t* data, size_t size, bool in_pieces) {
  null_service service;
  http_session session(1, route, &service, 80);
  auto deliver = [&](const uint8_t* p, size_t n) {
    varn::shared_buffer chunk;
    chunk.payload->assign(reinterpret_cast<const char*>(p), n);
    chunk.peer_address = "127.0.0.1";
    chunk.local_address = "127.0.0.1";
    session.on_data(1, chunk);
  };
  if (in_pieces)
    deliver_in_pieces(data, size, deliver);
  else
    deliver(data, size);
  // The empty data event that follows a drained backlog.
  varn::shared_buffer empty;
  session.on_data(1, empty);
}

// The framing contract the session relies on: a complete request lies
// within the bytes it was parsed from.
void check_framing(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  crlf_line_ends(input);
  request_head head;
  if (!parse_request_head(input, head)) return;
  if (head.header_length == 0 || head.header_length > input.size() ||
      head.content_length > input.size() - head.header_length)
    fuzz_fault("a complete request reaches past its bytes");
  std::string_view request(input.data(), size_t(head.header_length + head.content_length));
  std::string method, path;
  http_params params;
  parse_request_params(request, method, path, params);
  url_for_log(request.substr(0, size_t(head.header_length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  check_framing(data, size);
  run_session(data, size, false);
  run_session(data, size, true);
  return 0;
}
