// The RTSP dialogue of one connection: OPTIONS, DESCRIBE, SETUP, PLAY,
// TEARDOWN, GET_PARAMETER and SET_PARAMETER, dispatched through one table.
#include "servers/rtsp/rtsp_user.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <random>

#include "core/client_text.h"
#include "core/log.h"
#include "platform/clock.h"
#include "servers/net/client_events.h"
#include "servers/net/tcp_service.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_request.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/sdp_store.h"
#include "servers/net/body_budget.h"
#include "servers/web/url_secrets.h"

namespace {
// Input room a connection keeps between requests; more is given back.
constexpr size_t idle_input_capacity = 1024;
}  // namespace

struct rtsp_user::request {
  // The verdict on its login when its admission judged it: judged once, it
  // is not judged again.
  std::optional<rtsp_login::verdict> login;
  std::vector<std::string_view> lines;
  std::string_view text;
  std::string_view method;
  std::string_view url;
  std::string peer_address;
  std::string cseq = "0";
  rtsp_settings settings;
};

const rtsp_user::method_entry rtsp_user::methods_[] = {
    {"OPTIONS", &rtsp_user::on_options, false},
    {"DESCRIBE", &rtsp_user::on_describe, false},  // decides its own login
    {"SETUP", &rtsp_user::on_setup, true},
    {"SET_PARAMETER", &rtsp_user::on_parameter, true},
    {"GET_PARAMETER", &rtsp_user::on_parameter, true},
    {"PLAY", &rtsp_user::on_play, true},
    {"TEARDOWN", &rtsp_user::on_teardown, true},
};

rtsp_user::rtsp_user(const rtsp_context& context, uint32_t conn_id, int udp_base_port)
    : context_(context),
      conn_id_(conn_id),
      udp_base_port_(udp_base_port),
      last_heard_ms_(platform::monotonic_ms()) {}

bool rtsp_user::expire_session(int64_t now_ms) {
  int timeout_s = session_timeout_s_.load();
  if (timeout_s <= 0 || now_ms - last_heard_ms_.load() <= int64_t(timeout_s) * 1000) return false;
  return session_timeout_s_.compare_exchange_strong(timeout_s, 0);
}

void rtsp_user::on_data(const varn::shared_buffer& chunk) {
  if (refused_) return;  // its refusal is on its way: what still arrives is dropped
  input_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  std::string text;
  bool completed = false;  // a request or frame ended in what came now
  bool queued = false;     // what else it pipelined is left for its turn
  for (bool held = false;;) {
    // While the client leaves more replies untaken than the limit, the
    // requests it has sent wait for the empty data event of the drain; and
    // after one request, what else it pipelined waits until the other
    // connections have had their turn.
    held = held || context_.service->backlogged(conn_id_);
    switch (held ? rtsp_take_result::more : take_rtsp_request(input_, framing_, text)) {
      case rtsp_take_result::frame:
        completed = true;
        continue;
      case rtsp_take_result::request:
        completed = true;
        body_.release();
        if (!decided_) {
          admission a = admit_newcomer(text);
          if (a == admission::refused) return;
          if (a == admission::challenged) continue;
        }
        dispatch(text, chunk.peer_address);
        held = queued = !input_.empty() && context_.service->take_up_later(conn_id_);
        continue;
      case rtsp_take_result::more: {
        // A body that waits for the rest of it is held against the budget
        // of bodies from clients that have not logged in (none of the
        // requests served here carries a large one). Requests held for
        // later are the connection's read-ahead, bounded apart.
        if (!held && !body_.hold(chunk.peer_address, chunk.local_address, rtsp_body_waiting(input_, framing_))) {
          refuse_body();
          return;
        }
        // What no request holds gives its room back.
        if (input_.empty() && input_.capacity() > idle_input_capacity) std::string().swap(input_);
        context_.service->hold_input(conn_id_, held ? input_.size() : 0);
        if (completed) {
          // Requests, keep-alives and interleaved receiver reports show the
          // client is still there; line ends and bytes of what is not whole
          // yet do not.
          last_heard_ms_.store(platform::monotonic_ms());
          context_.service->request_taken(conn_id_);
        }
        std::lock_guard<std::mutex> lock(state_lock_);
        begun_ = !input_.empty() || framing_.frame_left != 0;
        queued_ = queued;
        settle_phase();
        return;
      }
      case rtsp_take_result::bad:
        refuse_head();
        return;
      case rtsp_take_result::too_big:
        count_client_event("rtsp requests too large, their connections closed");
        input_.clear();
        framing_ = rtsp_framing{};
        context_.service->close(conn_id_);
        return;
    }
  }
}

void rtsp_user::settle_phase() {
  // A stream interleaved in the connection goes on until its session ends,
  // whatever the client sends meanwhile (receiver reports, keep-alives): that
  // waits within the input limit and starts no clock. Otherwise a request or
  // frame begun must complete in time, from when it began, and a session set
  // up may stay silent while its RTP goes over UDP. Requests the box leaves
  // for their turn are its own work; what the client has only begun is not.
  conn_phase next = session_ == session_state::streaming ? conn_phase::streaming
                    : queued_                             ? conn_phase::queued
                    : begun_                              ? conn_phase::head
                    : waiting_.stream >= 0                ? conn_phase::waiting
                    : session_ != session_state::none     ? conn_phase::session
                                                          : conn_phase::idle;
  context_.service->set_phase(conn_id_, next);
}

rtsp_user::admission rtsp_user::admit_newcomer(const std::string& text) {
  rtsp_settings settings = context_.config->settings();
  std::vector<std::string_view> lines = split_request_lines(text);
  std::string authorization, cseq = "0";
  if (!lines.empty()) {
    rtsp_header_value(lines, "Authorization", authorization);
    rtsp_header_value(lines, "CSeq", cseq);
  }
  // Only the stream login can be proved here; the verdict goes with the
  // request to its own check, which does not judge it again.
  bool judged = settings.password_enable && !authorization.empty() && !lines.empty();
  rtsp_login::verdict v = judged ? context_.login->check(request_method(lines[0]), request_url(lines[0]), authorization)
                                 : rtsp_login::verdict::refused;
  bool login = v == rtsp_login::verdict::accepted;
  if (context_.service->decide(conn_id_, login)) {
    decided_ = true;
    login_told_ = login;
    if (judged) admitted_login_ = v;
    return admission::admitted;
  }
  if (settings.password_enable && !login) {
    // Players answer the challenge on the connection that got it, not on a
    // new one: it stays among the unfinished heads, the first to go when a
    // newcomer needs a place, and its next request is decided again. A
    // login that was proved is not wrong: it hears that there is no room.
    send("RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq + "\r\n" +
         context_.login->challenge(v == rtsp_login::verdict::stale) + "\r\n");
    return admission::challenged;
  }
  decided_ = true;
  refused_ = true;
  input_.clear();
  framing_ = rtsp_framing{};
  std::string answer = "RTSP/1.0 503 Service Unavailable\r\nCSeq: " + cseq + "\r\nRetry-After: 5\r\n\r\n";
  context_.service->send_pieces_and_linger(conn_id_, answer.data(), answer.size());
  return admission::refused;
}

void rtsp_user::refuse_body() {
  count_client_event("rtsp requests refused: bodies without a login hold their budget");
  std::string cseq = "0";
  rtsp_header_value(split_request_lines(input_), "CSeq", cseq);
  std::string reply = "RTSP/1.0 503 Service Unavailable\r\nCSeq: " + cseq + "\r\nRetry-After: 5\r\n\r\n";
  context_.service->send_pieces_and_linger(conn_id_, reply.data(), reply.size());
  refused_ = true;
  std::string().swap(input_);
  framing_ = rtsp_framing{};
  body_.release();
}

void rtsp_user::refuse_head() {
  count_client_event("rtsp requests refused: framing not sure");
  // Its CSeq comes back only as the number it must be: the head may hold a
  // line end where none belongs.
  std::string cseq;
  rtsp_header_value(split_request_lines(input_), "CSeq", cseq);
  if (cseq.empty() || cseq.size() > 10 || cseq.find_first_not_of("0123456789") != std::string::npos) cseq = "0";
  std::string reply = "RTSP/1.0 400 Bad Request\r\nCSeq: " + cseq + "\r\n\r\n";
  context_.service->send_pieces_and_linger(conn_id_, reply.data(), reply.size());
  refused_ = true;
  std::string().swap(input_);
  framing_ = rtsp_framing{};
  body_.release();
}

void rtsp_user::on_close() {
  if (multicast_stream_ >= 0) {
    context_.multicast->release(0, multicast_stream_);
    multicast_stream_ = -1;
  }
}

void rtsp_user::dispatch(const std::string& text, const std::string& peer_address) {
  request r;
  r.login = admitted_login_;
  admitted_login_.reset();
  r.text = text;
  r.lines = split_request_lines(text);
  if (r.lines.empty()) return;
  r.method = request_method(r.lines[0]);
  r.url = request_url(r.lines[0]);
  r.peer_address = peer_address;
  rtsp_header_value(r.lines, "CSeq", r.cseq);
  for (const method_entry& m : methods_) {
    if (m.name != r.method) continue;
    r.settings = context_.config->settings();
    if (m.needs_login && r.settings.password_enable && !logged_in(r)) return;
    (this->*m.run)(r);
    return;
  }
  std::string method(r.method.substr(0, 64));
  count_client_event("rtsp requests of an unknown method");
  reply("RTSP/1.0 501 Not Implemented\r\nCSeq: %s\r\n\r\n", r.cseq.c_str());
}

bool rtsp_user::logged_in(const request& r) {
  std::string authorization;
  rtsp_header_value(r.lines, "Authorization", authorization);
  rtsp_login::verdict v = r.login              ? *r.login
                          : authorization.empty() ? rtsp_login::verdict::refused
                                                  : context_.login->check(r.method, r.url, authorization);
  if (v == rtsp_login::verdict::accepted) {
    if (!login_told_) {
      // Proved since the connection was let in: never ended to make room.
      login_told_ = true;
      context_.service->decide(conn_id_, true);
    }
    return true;
  }
  send("RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.cseq + "\r\n" +
       context_.login->challenge(v == rtsp_login::verdict::stale) + "\r\n");
  return false;
}

void rtsp_user::reply(const char* format, ...) {
  // Built at its full length: a long CSeq, Session or URL comes back whole,
  // and the reply keeps its blank line.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n >= 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(n));
    send(text);
  }
  va_end(again);
}

void rtsp_user::send(std::string_view head, std::string_view body) {
  context_.service->send_pieces(conn_id_, head.data(), head.size(), body.empty() ? nullptr : body.data(),
                                body.size());
}

// Drawn from the system's generator when a session is made: a generator
// kept per connection would cost every client kilobytes of state.
std::string rtsp_user::session_id(const request& r) {
  std::string id = std::to_string(std::random_device{}() & 0x7fffffff);
  rtsp_header_value(r.lines, "Session", id);
  return id;
}

std::string rtsp_user::with_timeout(const std::string& session, int timeout_s) {
  // The client's own parameters give way to the timeout this server keeps.
  return session.substr(0, session.find(';')) + ";timeout=" + std::to_string(timeout_s);
}

void rtsp_user::on_options(const request& r) {
  reply(
      "RTSP/1.0 200 OK\r\nCSeq: %s\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
      "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n",
      r.cseq.c_str());
}

namespace {
// How long a DESCRIBE waits for a stream that has no description yet: the
// first encoding cycle of a starting box takes several seconds to hand its
// RTP outputs their parameter sets.
constexpr int64_t describe_wait_ms = 15000;
constexpr int describe_retry_after_s = 2;
}  // namespace

void rtsp_user::on_describe(const request& r) {
  if (r.url.empty()) {
    reply("RTSP/1.0 400 Bad Request\r\nCSeq: %s\r\n\r\n", r.cseq.c_str());
    return;
  }
  std::string path(url_path(r.url));
  // A URL without a path is logged whole: never with its password.
  log_info("rtsp:%s", client_text_for_log(mask_url_secrets(path, "***")).c_str());
  int stream = find_rtsp_stream(path, r.settings);
  if (stream < 0) stream = r.settings.default_stream;
  if (stream < 0 || stream >= rtsp_stream_count) return;
  stream_ = stream;
  std::string url(r.url);
  if (r.settings.password_enable && !logged_in(r)) return;
  if (r.settings.streams[stream].enable == rtsp_enable_off) {
    reply("RTSP/1.0 404 Stream Not Found\r\nCSeq: %s\r\nContent-Base: %s\r\n\r\n", r.cseq.c_str(), url.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(state_lock_);
  if (waiting_.stream >= 0) {
    // Only the newest DESCRIBE waits; the one before it is answered now.
    reply("RTSP/1.0 503 Service Unavailable\r\nCSeq: %s\r\nRetry-After: %d\r\n\r\n", waiting_.cseq.c_str(),
          describe_retry_after_s);
    waiting_.stream = -1;
  }
  if (!sdp_has_media(stream, r.settings)) {
    // A description without media lines leaves a player nothing to set up.
    log_info("rtsp: stream %d has no description yet, DESCRIBE waits", stream);
    waiting_ = {r.cseq, url, stream, platform::monotonic_ms() + describe_wait_ms};
    return;
  }
  send_description(r.cseq, url, stream, r.settings);
}

void rtsp_user::send_description(const std::string& cseq, const std::string& url, int stream,
                                 const rtsp_settings& settings) {
  told_us_ = platform::clock().monotonic_us();
  std::string sdp = build_sdp(stream, settings, &told_);
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Base: %s\r\nContent-Type: application/sdp\r\nContent-Length: "
        "%zu\r\n\r\n",
        cseq.c_str(), url.c_str(), sdp.size());
  send(sdp);
}

void rtsp_user::answer_waiting_describe(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(state_lock_);
  if (waiting_.stream < 0) return;
  rtsp_settings settings = context_.config->settings();
  if (sdp_has_media(waiting_.stream, settings)) {
    send_description(waiting_.cseq, waiting_.url, waiting_.stream, settings);
  } else if (now_ms >= waiting_.until_ms) {
    log_info("rtsp: stream %d still has no description, DESCRIBE refused", waiting_.stream);
    reply("RTSP/1.0 503 Service Unavailable\r\nCSeq: %s\r\nRetry-After: %d\r\n\r\n", waiting_.cseq.c_str(),
          describe_retry_after_s);
  } else {
    return;
  }
  waiting_.stream = -1;
  // The box is done with it: the phase is what the rest of the state says.
  settle_phase();
}

namespace {

// A decimal number of at most nine digits at text[pos]; pos moves past it.
bool read_number(const std::string& text, size_t& pos, int& value) {
  size_t start = pos;
  long v = 0;
  while (pos < text.size() && pos - start < 9 && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + (text[pos++] - '0');
  }
  if (pos == start || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return false;
  value = static_cast<int>(v);
  return true;
}

// The pair after key, as "a-b" or a lone "a", which stands for a and lone_next
// applied to it. False when the value is not of that form.
bool read_pair(const std::string& transport, const char* key, int& a, int& b, int (*lone_next)(int)) {
  size_t pos = transport.find(key);
  if (pos == std::string::npos) return false;
  pos += std::char_traits<char>::length(key);
  if (!read_number(transport, pos, a)) return false;
  if (pos < transport.size() && transport[pos] == '-') {
    ++pos;
    return read_number(transport, pos, b);
  }
  b = lone_next(a);
  return true;
}

// A lone client port has RTCP on the next port; a lone interleaved channel
// carries RTP alone, so the track gets no RTCP.
int next_port(int a) { return a + 1; }
int no_channel(int) { return -1; }

bool in_range(int a, int b, int low, int high) { return a >= low && a <= high && b >= low && b <= high; }

}  // namespace

void rtsp_user::on_setup(const request& r) {
  std::string session = session_id(r);
  if (stream_ < 0) {
    // SETUP names no stream of its own; it follows the DESCRIBE of this connection.
    reply("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: %s\r\n\r\n", r.cseq.c_str());
    return;
  }
  std::string_view target = r.url;
  bool audio = target.find("track2") != std::string::npos && target.find("track1") == std::string::npos;
  std::string transport;
  rtsp_header_value(r.lines, "Transport", transport);

  const rtsp_stream_settings& st = r.settings.streams[stream_];
  const int e = st.enable;
  bool has_interleaved = transport.find("interleaved=") != std::string::npos;
  bool has_client_port = transport.find("client_port=") != std::string::npos;
  bool has_multicast = transport.find("multicast") != std::string::npos;
  int a = -1;
  int b = -1;
  bool refuse = false;
  bool malformed = false;
  int kind;
  if (has_interleaved) {
    // A channel is one byte of the interleaved frame.
    malformed = !read_pair(transport, "interleaved=", a, b, no_channel) || !in_range(a, b < 0 ? a : b, 0, 255);
    refuse = (has_client_port && (e == 2 || e == 3 || e == 4)) || e == 2 || e == 3 ||
             (has_multicast && (e == 3 || e == 4));
    kind = rtsp_transport_interleaved;
  } else if (has_client_port) {
    // Port 0 and ports past 65535 reach no client: every packet sent there
    // would fail.
    bool usable = read_pair(transport, "client_port=", a, b, next_port) && in_range(a, b, 1, 65535);
    refuse = !usable || e == 2 || e == 4 || (has_multicast && (e == 3 || e == 4));
    kind = rtsp_transport_udp;
  } else if (has_multicast) {
    int p = st.multicast_port;
    a = audio ? p + 2 : p;
    b = a + 1;
    // Only a stream sent by multicast reaches a group: any other would
    // answer with a group it never sends to.
    refuse = e != rtsp_enable_multicast;
    kind = rtsp_transport_multicast_setup;
  } else {
    // No Transport header, or none of the transports this server sends.
    refuse = true;
    kind = rtsp_transport_none;
  }
  if (refuse) {
    reply("RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\nSession: %s\r\n\r\n", r.cseq.c_str(),
          session.c_str());
    return;
  }
  if (malformed) {
    reply("RTSP/1.0 400 Bad Request\r\nCSeq: %s\r\n\r\n", r.cseq.c_str());
    return;
  }
  int* pair = audio ? audio_ : video_;
  pair[0] = a;
  pair[1] = b;
  transport_ = kind;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (session_ == session_state::none) session_ = session_state::set_up;
  }
  session_timeout_s_.store(r.settings.session_timeout_s);
  session = with_timeout(session, r.settings.session_timeout_s);
  if (kind == rtsp_transport_interleaved && b < 0) {
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %s\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d\r\n\r\n",
          r.cseq.c_str(), session.c_str(), a);
  } else if (kind == rtsp_transport_interleaved) {
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %s\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n\r\n",
          r.cseq.c_str(), session.c_str(), a, b);
  } else if (kind == rtsp_transport_udp) {
    int base = udp_base_port_ + (audio ? 2 : 0);
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %s\r\nTransport: "
          "RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d\r\n\r\n",
          r.cseq.c_str(), session.c_str(), a, b, base, base + 1);
  } else {
    reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %s\r\nTransport: "
          "RTP/AVP;multicast;destination=%s;ttl=%d;port=%d-%d\r\n\r\n",
          r.cseq.c_str(), session.c_str(), st.multicast_ip.c_str(), static_cast<int>(r.settings.udp_ttl), a, b);
  }
}

void rtsp_user::on_play(const request& r) {
  if (transport_ == rtsp_transport_none) {
    // Nothing was set up on this connection, so there is nothing to play.
    reply("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: %s\r\n\r\n", r.cseq.c_str());
    return;
  }
  std::string session = session_id(r);
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %s\r\n\r\n", r.cseq.c_str(), session.c_str());
  if (stream_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    session_ = transport_ == rtsp_transport_interleaved ? session_state::streaming : session_state::playing;
  }
  const bool multicast = r.settings.streams[stream_].enable == rtsp_enable_multicast;
  if (multicast) {
    // One reference per connection: a repeated PLAY takes no second one.
    if (multicast_stream_ == stream_) return;
    if (multicast_stream_ >= 0) {
      context_.multicast->release(0, multicast_stream_);
      context_.sessions->remove(multicast_stream_, conn_id_);
    }
    multicast_stream_ = -1;
    if (context_.multicast->open(0, stream_, video_[0], video_[1], audio_[0], audio_[1], r.settings) < 0) return;
    multicast_stream_ = stream_;
  }
  // A multicast session is kept too, so that the sender can end it when the
  // group no longer carries what it was described.
  rtsp_session s;
  s.conn_id = conn_id_;
  s.video_rtp = video_[0];
  s.video_rtcp = video_[1];
  s.audio_rtp = audio_[0];
  s.audio_rtcp = audio_[1];
  s.peer_address = r.peer_address;
  if (!resolve_peer(s) && transport_ != rtsp_transport_interleaved) {
    // No UDP packet can reach this client; it is told once, not per packet.
    log_error("%s(%d): inet_pton failed!%d", "send_v6", __LINE__, EINVAL);
  }
  s.transport = multicast ? int(rtsp_transport_multicast) : transport_;
  s.wait_key_frame = !multicast && !r.settings.ts_over_rtsp && !r.settings.audio_only;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    s.video_kind = told_.video;
    s.audio_kind = told_.audio;
    s.described_us = told_us_;
  }
  context_.sessions->add(stream_, s);
}

void rtsp_user::on_parameter(const request& r) {
  std::string session = session_id(r);
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: %s\r\n\r\n", r.cseq.c_str(), session.c_str());
}

void rtsp_user::on_teardown(const request& r) {
  reply("RTSP/1.0 200 OK\r\nCSeq: %s\r\n\r\n", r.cseq.c_str());
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    session_ = session_state::none;
  }
  if (stream_ < 0) return;
  // Whatever this connection holds ends, also when the stream changed between
  // unicast and multicast since PLAY.
  if (multicast_stream_ >= 0) context_.multicast->release(0, multicast_stream_);
  multicast_stream_ = -1;
  context_.sessions->remove(stream_, conn_id_);
}
