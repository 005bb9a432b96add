// An RTSP connection's bytes through the connection's own handler: request
// framing with interleaved frames in between, the header lookups and the
// replies to every method, with the stream login off and on.
#include "fuzz/fuzz_host.h"
#include "fuzz/null_service.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_request.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/rtsp_settings.h"
#include "servers/rtsp/rtsp_user.h"

#include <cstdint>
#include <string>

namespace {

class fixed_config final : public rtsp_config_source {
 public:
  explicit fixed_config(bool login) {
    for (int i = 0; i < rtsp_stream_count; ++i) {
      s.streams[i].uri = "/" + std::to_string(i);
      s.streams[i].enable = 1;
      s.streams[i].codec = codec_h264;
    }
    s.password_enable = login;
    s.udp_ttl = 16;
  }
  rtsp_settings settings() override { return s; }
  int stream_enable(int stream) override { return s.streams[stream].enable; }
  int stream_codec(int stream) override { return s.streams[stream].codec; }
  rtsp_settings s;
};

void run_connection(const uint8_t* data, size_t size, bool login, bool in_pieces) {
  null_service service;
  fixed_config config(login);
  rtsp_session_table sessions;
  rtsp_multicast_table multicast;
  rtsp_context context;
  context.service = &service;
  context.config = &config;
  context.login = &web_rtsp_login();
  context.sessions = &sessions;
  context.multicast = &multicast;
  rtsp_user user(context, 1, 20000);
  auto deliver = [&](const uint8_t* p, size_t n) {
    varn::shared_buffer chunk;
    chunk.payload->assign(reinterpret_cast<const char*>(p), n);
    chunk.peer_address = "127.0.0.1";
    user.on_data(chunk);
  };
  if (in_pieces)
    deliver_in_pieces(data, size, deliver);
  else
    deliver(data, size);
  user.on_close();
  sessions.remove_conn(1);
}

// The framing contract: what is taken off was at the front of the input, and
// the input only ever shrinks.
void check_framing(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string request;
  rtsp_framing framing;
  for (;;) {
    size_t before = input.size();
    rtsp_take_result r = take_rtsp_request(input, framing, request);
    if (r == rtsp_take_result::frame) continue;
    if (r != rtsp_take_result::request) break;
    if (input.size() + request.size() > before) fuzz_fault("a request was taken from bytes that were not there");
    if (input.size() >= before) fuzz_fault("a request was taken without consuming input");
    auto lines = split_request_lines(request);
    if (lines.empty()) continue;
    url_path(request_url(lines[0]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  check_framing(data, size);
  run_connection(data, size, false, false);
  run_connection(data, size, false, true);
  run_connection(data, size, true, true);
  return 0;
}
