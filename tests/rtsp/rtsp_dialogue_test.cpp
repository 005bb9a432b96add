// The RTSP dialogue of one connection, driven through a fake socket service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/rtsp_user.h"
#include "platform/clock.h"
#include "servers/rtsp/sdp_store.h"
#include "tests/rtsp/rtsp_fakes.h"

namespace {

constexpr conn_id id = 102;
constexpr int base_port = 20080;

class dialogue : public ::testing::Test, protected rtsp_test_parts {
 protected:
  void SetUp() override {
    clear_sdp_store();
    const char* sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    rtsp_store_sdp(0, true, false, sdp, 0, follow_on::same);
    context.service = &service;
    user = std::make_unique<rtsp_user>(context, id, base_port);
  }

  // Sends one request and returns everything the user answered.
  std::string ask(const std::string& request, const std::string& peer = "127.0.0.1") {
    user->on_data(chunk_of(request, peer));
    return service.take(id);
  }
  std::string describe(const std::string& url = "rtsp://10.0.0.5:554/live/0", const std::string& extra = "") {
    return ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n" + extra + "\r\n");
  }
  std::string setup(const std::string& target, const std::string& transport, const std::string& extra = "") {
    return ask("SETUP " + target + " RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport + "\r\n" + extra + "\r\n");
  }
  std::string play(const std::string& extra = "") {
    return ask("PLAY rtsp://10.0.0.5:554/live/0 RTSP/1.0\r\nCSeq: 4\r\nSession: 1234\r\n" + extra + "\r\n");
  }
  size_t sessions_of(int stream) {
    auto list = sessions.snapshot(stream);
    return list ? list->size() : 0;
  }

  fake_service service;
  std::unique_ptr<rtsp_user> user;
};

TEST_F(dialogue, options_lists_the_methods_and_echoes_cseq) {
  EXPECT_EQ(ask("OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
            "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n");
  EXPECT_EQ(ask("OPTIONS rtsp://h/live/0 RTSP/1.0\r\nUser-Agent: x\r\n\r\n").substr(0, 26),
            "RTSP/1.0 200 OK\r\nCSeq: 0\r\n");
}

TEST_F(dialogue, unknown_method_gets_one_reply_and_the_connection_stays) {
  EXPECT_EQ(ask("ANNOUNCE rtsp://h/live/0 RTSP/1.0\r\nCSeq: 9\r\n\r\n"),
            "RTSP/1.0 501 Not Implemented\r\nCSeq: 9\r\n\r\n");
  EXPECT_TRUE(service.closed.empty());
  EXPECT_NE(ask("OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n").find("CSeq: 10"), std::string::npos);
}

// Line ends where a request line is expected are no request: the requests
// around them are answered, each once, however the bytes come, and a
// session's control connection that got nothing but line ends after PLAY is
// between requests, with no request's clock.
TEST_F(dialogue, line_ends_where_a_request_line_is_expected_are_skipped_however_the_bytes_come) {
  const std::string options = "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: ";
  const std::string report = {'$', 1, 0, 4, char(0x81), char(201), 0, 0};
  struct skip_case {
    const char* what;
    std::string bytes;
    std::vector<std::string> answered;  // the CSeqs answered, in order
  };
  const skip_case cases[] = {
      {"a line end between two requests", options + "1\r\n\r\n\r\n" + options + "2\r\n\r\n", {"1", "2"}},
      {"line ends before the first request", "\r\n\n\r\n" + options + "3\r\n\r\n", {"3"}},
      {"a line end before a receiver report and a request", "\r\n" + report + options + "4\r\n\r\n", {"4"}},
  };
  conn_id next = 500;
  for (const skip_case& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (byte_by_byte ? ", a byte at a time" : ""));
      rtsp_user u(context, next, base_port);
      if (byte_by_byte) {
        for (char b : c.bytes) u.on_data(chunk_of(std::string(1, b)));
      } else {
        u.on_data(chunk_of(c.bytes));
      }
      std::string replies = service.take(next);
      const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: ";
      std::vector<std::string> answered;
      for (size_t at = 0; (at = replies.find(ok, at)) != std::string::npos;) {
        at += ok.size();
        answered.push_back(replies.substr(at, replies.find("\r\n", at) - at));
      }
      EXPECT_EQ(answered, c.answered) << replies;
      size_t all = 0;  // and nothing else is answered
      for (size_t at = 0; (at = replies.find("RTSP/1.0 ", at)) != std::string::npos; ++at) ++all;
      EXPECT_EQ(all, answered.size()) << replies;
      next += 2;
    }
  }

  describe();
  setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001");
  play();
  for (const char* line_end : {"\r\n", "\r", "\n", "\r\n"}) {
    user->on_data(chunk_of(line_end));
    EXPECT_EQ(service.phase_of(id), conn_phase::session) << int(line_end[0]);
  }
  EXPECT_EQ(ask("GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 9\r\nSession: 1\r\n\r\n").rfind(
                "RTSP/1.0 200 OK\r\nCSeq: 9\r\n", 0),
            0u);
  EXPECT_EQ(service.phase_of(id), conn_phase::session);
}

// What the client has only begun is its own; requests it pipelined that
// the box leaves for the other connections' turn are the box's work.
TEST_F(dialogue, a_request_begun_is_the_clients_and_one_left_for_its_turn_the_boxes) {
  const std::string options = "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: ";
  user->on_data(chunk_of(options + "1\r\n\r\n" + options));
  EXPECT_EQ(service.phase_of(id), conn_phase::head);
  service.turns = true;
  user->on_data(chunk_of("2\r\n\r\n" + options + "3\r\n\r\n"));
  EXPECT_EQ(service.phase_of(id), conn_phase::queued);
  service.turns = false;
  user->on_data(chunk_of(""));  // its turn
  EXPECT_EQ(service.phase_of(id), conn_phase::idle);
  EXPECT_NE(service.take(id).find("CSeq: 3\r\n"), std::string::npos);
}

TEST_F(dialogue, describe_answers_the_stream_of_the_path) {
  std::string reply = describe();
  std::string sdp = build_sdp(0, config.s);
  EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://10.0.0.5:554/live/0\r\nContent-Type: "
                   "application/sdp\r\nContent-Length: " +
                       std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  EXPECT_EQ(user->stream(), 0);
}

TEST_F(dialogue, describe_falls_back_to_the_default_stream_or_stays_silent) {
  config.s.default_stream = 1;
  describe("rtsp://h/nothing");
  EXPECT_EQ(user->stream(), 1);
  config.s.default_stream = -1;
  EXPECT_EQ(describe("rtsp://h/nothing"), "");
  config.s.default_stream = 12;  // out of range: no stream, no reply
  EXPECT_EQ(describe("rtsp://h/nothing"), "");
}

TEST_F(dialogue, describe_of_a_stream_that_is_off_is_404) {
  config.s.streams[0].enable = rtsp_enable_off;
  EXPECT_EQ(describe(), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\nContent-Base: rtsp://10.0.0.5:554/live/0\r\n\r\n");
}

TEST_F(dialogue, setup_replies_by_transport) {
  describe();
  struct setup_case {
    const char* name;
    int enable;
    std::string target;
    std::string transport;
    std::string reply_transport;  // "" = no reply
  };
  config.s.streams[0].multicast_port = 6000;
  config.s.streams[0].multicast_ip = "239.1.1.1";
  const setup_case cases[] = {
      {"udp audio", 1, "rtsp://h/live/0/track2", "RTP/AVP;unicast;client_port=5002-5003",
       "Transport: RTP/AVP;unicast;client_port=5002-5003;server_port=20082-20083"},
      {"udp video", 1, "rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001",
       "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=20080-20081"},
      {"interleaved", 1, "rtsp://h/live/0/track1", "RTP/AVP/TCP;unicast;interleaved=0-1",
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"},
      {"interleaved on udp-only stream", 3, "rtsp://h/live/0/track1", "RTP/AVP/TCP;interleaved=0-1",
       "461 Unsupported Transport"},
      {"udp on tcp-only stream", 4, "rtsp://h/live/0/track1", "RTP/AVP;client_port=5000-5001",
       "461 Unsupported Transport"},
      {"udp on multicast stream", 2, "rtsp://h/live/0/track1", "RTP/AVP;client_port=5000-5001",
       "461 Unsupported Transport"},
      {"multicast video", 2, "rtsp://h/live/0/track1", "RTP/AVP;multicast",
       "Transport: RTP/AVP;multicast;destination=239.1.1.1;ttl=16;port=6000-6001"},
      {"multicast on a stream sent to each client", 1, "rtsp://h/live/0/track1", "RTP/AVP;multicast",
       "461 Unsupported Transport"},
      {"multicast audio", 2, "rtsp://h/live/0/track2", "RTP/AVP;multicast",
       "Transport: RTP/AVP;multicast;destination=239.1.1.1;ttl=16;port=6002-6003"},
      {"multicast on udp-only stream", 3, "rtsp://h/live/0/track1", "RTP/AVP;multicast", "461 Unsupported Transport"},
      {"no known transport", 1, "rtsp://h/live/0/track1", "RTP/AVP", "461 Unsupported Transport"},
  };
  for (const auto& c : cases) {
    config.s.streams[0].enable = c.enable;
    std::string reply = setup(c.target, c.transport);
    if (c.reply_transport.empty()) {
      EXPECT_EQ(reply, "") << c.name;
    } else {
      EXPECT_NE(reply.find(c.reply_transport), std::string::npos) << c.name << ": " << reply;
      EXPECT_NE(reply.find("CSeq: 3\r\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(dialogue, setup_before_describe_is_refused) {
  EXPECT_EQ(setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001"),
            "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(play(), "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 4\r\n\r\n");
  EXPECT_EQ(sessions_of(0), 0u);
}

TEST_F(dialogue, session_header_is_echoed_or_made_up) {
  describe();
  std::string reply = setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001", "Session: 42;timeout=60\r\n");
  EXPECT_NE(reply.find("Session: 42;timeout=60\r\n"), std::string::npos);
  reply = setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001");
  size_t at = reply.find("Session: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoll(reply.substr(at + 9)), -1);
}

TEST_F(dialogue, setup_announces_the_session_timeout_in_force) {
  describe();
  config.s.session_timeout_s = 7;
  std::string reply = setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001", "Session: 42\r\n");
  EXPECT_NE(reply.find("\r\nSession: 42;timeout=7\r\n"), std::string::npos) << reply;
  // The client's own timeout is not the server's.
  reply = setup("rtsp://h/live/0/track2", "RTP/AVP;unicast;client_port=5002-5003", "Session: 42;timeout=900\r\n");
  EXPECT_NE(reply.find("\r\nSession: 42;timeout=7\r\n"), std::string::npos) << reply;
}

TEST_F(dialogue, a_session_expires_once_after_its_timeout_without_a_word_from_the_client) {
  const int64_t ms = 1000;
  EXPECT_FALSE(user->expire_session(platform::monotonic_ms() + 3600 * ms)) << "nothing set up";
  describe();
  config.s.session_timeout_s = 30;
  setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001");
  play();
  int64_t heard = platform::monotonic_ms();
  EXPECT_FALSE(user->expire_session(heard + 29 * ms));
  // Any request, and an interleaved receiver report alone, count as a word.
  const std::string rr("$\x01\x00\x04\x81\xc9\x00\x01", 8);
  for (const std::string& word : {std::string("GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 8\r\n\r\n"), rr}) {
    usleep(20 * 1000);  // the word comes later than all before it
    int64_t before = platform::monotonic_ms();
    ask(word);
    EXPECT_FALSE(user->expire_session(before + 30 * ms)) << word.size();
  }
  int64_t last = platform::monotonic_ms();
  // Line ends, and the first bytes of a word not whole yet, are none: the
  // time runs from the last word, to the millisecond.
  usleep(20 * 1000);
  ask("\r\n");
  ask("GET_PARAM");
  EXPECT_TRUE(user->expire_session(last + 30 * ms + 5));
  EXPECT_FALSE(user->expire_session(last + 32 * ms)) << "reported once";
}

TEST_F(dialogue, play_enters_the_session_and_teardown_takes_it_out) {
  describe();
  setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001");
  setup("rtsp://h/live/0/track2", "RTP/AVP;unicast;client_port=5002-5003");
  EXPECT_EQ(play(), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1234\r\n\r\n");
  auto list = sessions.snapshot(0);
  ASSERT_TRUE(list && list->size() == 1);
  const rtsp_session& s = list->front();
  EXPECT_EQ(s.conn_id, id);
  EXPECT_EQ(s.video_rtp, 5000);
  EXPECT_EQ(s.audio_rtcp, 5003);
  EXPECT_EQ(s.transport, rtsp_transport_udp);
  EXPECT_EQ(s.peer_address, "127.0.0.1");
  EXPECT_TRUE(s.peer_valid);
  EXPECT_TRUE(s.wait_key_frame);

  play();  // a second PLAY keeps the first session
  EXPECT_EQ(sessions_of(0), 1u);
  EXPECT_EQ(ask("TEARDOWN rtsp://h/live/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(sessions_of(0), 0u);
  play();  // the connection keeps its stream
  EXPECT_EQ(sessions_of(0), 1u);
}

TEST_F(dialogue, ts_over_rtsp_and_audio_only_start_without_waiting) {
  config.s.ts_over_rtsp = true;
  describe();
  setup("rtsp://h/live/0/track1", "RTP/AVP/TCP;unicast;interleaved=0-1");
  play();
  auto list = sessions.snapshot(0);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_FALSE(list->front().wait_key_frame);
  EXPECT_EQ(list->front().transport, rtsp_transport_interleaved);
}

TEST_F(dialogue, parameters_answer_with_session) {
  EXPECT_EQ(ask("GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 7\r\nSession: 99\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 99\r\n\r\n");
  EXPECT_EQ(ask("SET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 8\r\nSession: 99\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: 99\r\n\r\n");
}

TEST_F(dialogue, keep_alive_behind_an_rtcp_report_is_answered) {
  std::string rr = {'$', 1, 0, 8, char(0x81), char(201), 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(ask(rr + "GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 11\r\nSession: 5\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 11\r\nSession: 5\r\n\r\n");
}

TEST_F(dialogue, stream_login_guards_describe_and_every_method_after_it) {
  config.s.password_enable = true;
  EXPECT_EQ(describe(), "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"quib\"\r\n\r\n");
  EXPECT_EQ(user->stream(), 0);  // chosen even when refused
  const std::string no_auth_methods[] = {
      "SETUP rtsp://h/live/0/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
      "PLAY rtsp://h/live/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
      "GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
      "SET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
      "TEARDOWN rtsp://h/live/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
      "PLAY rtsp://h/live/0 RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Basic bad\r\n\r\n",
  };
  for (const auto& r : no_auth_methods) {
    EXPECT_EQ(ask(r).substr(0, 25), "RTSP/1.0 401 Unauthorized") << r;
  }
  EXPECT_EQ(sessions_of(0), 0u);
  EXPECT_EQ(ask("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
  // Let in without a login at its first request.
  using decision = std::pair<conn_id, bool>;
  EXPECT_EQ(service.decisions, (std::vector<decision>{{id, false}}));

  const std::string auth = "Authorization: Basic good\r\n";
  EXPECT_EQ(describe("rtsp://10.0.0.5:554/live/0", auth).substr(0, 15), "RTSP/1.0 200 OK");
  // Proved since: the connection is never ended to make room, told once.
  EXPECT_EQ(service.decisions, (std::vector<decision>{{id, false}, {id, true}}));
  EXPECT_NE(setup("rtsp://h/live/0/track1", "RTP/AVP;unicast;client_port=5000-5001", auth).find("server_port"),
            std::string::npos);
  EXPECT_EQ(play(auth).substr(0, 15), "RTSP/1.0 200 OK");
  EXPECT_EQ(sessions_of(0), 1u);
  EXPECT_EQ(service.decisions.size(), 2u);
  // The login sees the method and the request's own URL.
  EXPECT_EQ(login.seen.back(), "PLAY rtsp://10.0.0.5:554/live/0");
}

// A newcomer that finds no place: one that proved the login hears that there
// is no room, which a player retries, never that its login is wrong, which
// would make it ask its user again; one without a login is asked for it.
TEST_F(dialogue, a_newcomer_without_room_hears_503_when_its_login_is_right) {
  config.s.password_enable = true;
  service.room = false;
  struct newcomer_case {
    const char* what;
    std::string authorization;
    std::string status;
  };
  const newcomer_case cases[] = {
      {"right login", "Authorization: Basic good\r\n", "RTSP/1.0 503 Service Unavailable\r\nCSeq: 2\r\nRetry-After: "},
      {"wrong login", "Authorization: Basic bad\r\n", "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: "},
      {"no login", "", "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: "},
  };
  for (const newcomer_case& c : cases) {
    user = std::make_unique<rtsp_user>(context, id, base_port);
    std::string reply = describe("rtsp://10.0.0.5:554/live/0", c.authorization);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply;
    EXPECT_EQ(reply.find("m=video"), std::string::npos) << c.what;
  }
}

// The sweep answers a waiting DESCRIBE on its own thread, here just as the
// dialogue tells the connection's phase after taking that DESCRIBE: once
// answered, the connection is never left waiting, a phase with no limit of
// its own.
TEST_F(dialogue, a_describe_answered_while_its_phase_is_told_leaves_no_wait_behind) {
  clear_sdp_store();  // stream 0 has no description yet: DESCRIBE waits
  std::thread sweep;
  service.on_phase = [&](conn_phase phase) {
    if (phase != conn_phase::waiting || sweep.joinable()) return;
    rtsp_store_sdp(0, true, false, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, follow_on::same);
    sweep = std::thread([&] { user->answer_waiting_describe(platform::monotonic_ms()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sweep's turn, where it can take it
  };
  std::string reply = describe();
  ASSERT_TRUE(sweep.joinable());
  sweep.join();
  service.on_phase = nullptr;
  reply += service.take(id);
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("m=video"), std::string::npos) << reply;
  EXPECT_EQ(service.phase_of(id), conn_phase::idle);
}

TEST_F(dialogue, multicast_play_takes_one_reference_per_connection) {
  config.s.streams[0].enable = rtsp_enable_multicast;
  config.s.streams[0].multicast_ip = "127.0.0.1";  // loopback: no group is joined
  config.s.streams[0].multicast_port = 6000;
  describe();
  setup("rtsp://h/live/0/track1", "RTP/AVP;multicast");
  play();
  play();
  EXPECT_EQ(multicast.references(0), 1);
  // Kept as a multicast session, which nothing is sent to alone.
  ASSERT_EQ(sessions_of(0), 1u);
  EXPECT_EQ(sessions.snapshot(0)->front().transport, rtsp_transport_multicast);
  EXPECT_EQ(multicast.destination(0, 0), "127.0.0.1:6000");
  ask("TEARDOWN rtsp://h/live/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(multicast.references(0), 0);
  EXPECT_EQ(sessions_of(0), 0u);
  ask("TEARDOWN rtsp://h/live/0 RTSP/1.0\r\nCSeq: 6\r\n\r\n");  // nothing left to give back
  EXPECT_EQ(multicast.references(0), 0);
  play();
  EXPECT_EQ(multicast.references(0), 1);
  user->on_close();  // a client gone without TEARDOWN gives its reference back
  EXPECT_EQ(multicast.references(0), 0);
  EXPECT_FALSE(multicast.active(0));
}

TEST_F(dialogue, oversized_request_closes_the_connection) {
  user->on_data(chunk_of(std::string(70 * 1024, 'x')));
  EXPECT_EQ(service.closed, std::vector<conn_id>{id});
}

}  // namespace

namespace {

// A head whose end or values two readers may take apart gets 400 and its
// connection ends: no line of the client's making comes back in the reply,
// and nothing hidden in its body is answered, also on a connection that
// already had a reply. One framed one way is answered, its body dropped.
TEST_F(dialogue, a_head_framed_two_ways_is_refused_and_nothing_hidden_in_it_is_answered) {
  const std::string hidden = "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 77\r\n\r\n";
  const std::string n = std::to_string(hidden.size());
  const std::string set = "SET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\n";
  const struct {
    const char* what;
    std::string request;
    const char* refused_cseq;  // nullptr: answered
  } rows[] = {
      {"a bare LF inside CSeq", "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 1\nX-Evil: 1\r\n\r\n", "0"},
      {"a bare CR inside CSeq", "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 1\rX-Evil: 1\r\n\r\n", "0"},
      {"a bare CR inside the URL", "DESCRIBE rtsp://h/live/0\rX-Evil:1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "1"},
      {"a bare LF inside another value", "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: a\nX-Evil: 1\r\n\r\n",
       "1"},
      {"two lengths", set + "CSeq: 1\r\nContent-Length: 3\r\ncontent-length: " + n + "\r\n\r\nabc" + hidden, "1"},
      {"a blank before the colon", set + "CSeq: 1\r\nContent-Length : " + n + "\r\n\r\n" + hidden, "1"},
      {"a list of two lengths", set + "CSeq: 1\r\nContent-Length: 0, " + n + "\r\n\r\n" + hidden, "1"},
      {"a signed length", set + "CSeq: 1\r\nContent-Length: +" + n + "\r\n\r\n" + hidden, "1"},
      {"a negative length", set + "CSeq: 1\r\nContent-Length: -1\r\n\r\n" + hidden, "1"},
      {"one length said twice",
       set + "CSeq: 1\r\nContent-Length: " + n + "\r\nCONTENT-LENGTH: " + n + ", " + n + "\r\n\r\n" + hidden, nullptr},
  };
  conn_id next = 600;
  for (const auto& r : rows) {
    for (bool after_a_reply : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (after_a_reply ? ", after a reply" : ""));
      rtsp_user u(context, next, base_port);
      if (after_a_reply) {
        u.on_data(chunk_of("OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
        ASSERT_EQ(service.take(next).rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0), 0u);
      }
      u.on_data(chunk_of(r.request));
      std::string reply = service.take(next);
      EXPECT_EQ(reply.find("X-Evil"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("CSeq: 77"), std::string::npos) << reply;
      if (r.refused_cseq) {
        EXPECT_EQ(reply, "RTSP/1.0 400 Bad Request\r\nCSeq: " + std::string(r.refused_cseq) + "\r\n\r\n");
        // What the client sends after it is not read.
        u.on_data(chunk_of("OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 8\r\n\r\n"));
        EXPECT_EQ(service.take(next), "");
      } else {
        EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << reply;
      }
      ++next;
    }
  }
}

}  // namespace
