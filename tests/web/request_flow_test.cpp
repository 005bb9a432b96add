// Request flow of a session: pipelining, split heads, replies, limits and dispatch.
#include "servers/web/http_service.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

namespace {

// Feeds raw request bytes straight into an http_service, with no sockets, and checks the exact
// bytes and connection states that come out. Chunks go in through on_data, the routes set up by
// the fixture fill in replies, and a recording_service stands where the network would be: it
// collects the output for each connection and notes what the connection waits for and whether it
// lingers or is closed. The tests also steer the session through flags of that service. Taking the
// output empties it, so each check sees only what was written since the last one.
const std::string not_found =
    "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";

// Builds the full head of a 200 reply with its lines in the order the tests expect. The
// comparisons are byte for byte, so a header added to or moved in the server's replies has to be
// changed here too.
std::string ok_header(size_t length, const std::string& type) {
  return "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: " + type + "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: box\r\n\r\n"; }

// Sets up one accepted connection, id, and a small set of routes, one for each way a handler can
// end. The first /echo handler also records its arguments in seen, which shows whether a request
// was run and not only what was answered.
class request_flow : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    {
      config_lock guard(config_mutex());
      // Without this the requests, which mostly carry no login, would have to log in before they
      // reached a handler.
      box_cfg().http_no_auth = 1;
    }
    http.add_route("/echo", [this](const std::string& path, http_params params, http_reply& reply,
                                   const std::string&, const std::string&, uint64_t conn, int port,
                                   const std::string& local) {
      seen.push_back({path, params, conn, port, local});
      reply.type = "text/html";
      reply.body = "succeed";
      return true;
    });
    // A second handler for the same path must not replace the first: the tests expect "succeed"
    // from /echo throughout, so this text would show up as a mismatch.
    http.add_route("/echo", [](const std::string&, http_params, http_reply& reply, const std::string&,
                               const std::string&, uint64_t, int, const std::string&) {
      reply.body = "second registration";
      return true;
    });
    http.add_route("/octet", [](const std::string&, http_params, http_reply& reply, const std::string&,
                                const std::string&, uint64_t, int, const std::string&) {
      reply.type = "octet";
      return true;
    });
    http.add_route("/live", [](const std::string&, http_params, http_reply& reply, const std::string&,
                               const std::string&, uint64_t, int, const std::string&) {
      reply.type = "octet";
      // This flag is what sets /live apart from /octet: both leave the body empty, but here the
      // connection stays in the streaming phase after the handler returns.
      reply.streaming = true;
      return true;
    });
    // Returning false says the handler does not take the request, and the client then gets the
    // 404.
    http.add_route("/declines", [](const std::string&, http_params, http_reply&, const std::string&,
                                   const std::string&, uint64_t, int, const std::string&) { return false; });
    http.add_substring_route(".ts", [](const std::string& path, http_params, http_reply& reply,
                                       const std::string&, const std::string&, uint64_t, int,
                                       const std::string&) {
      reply.type = "video/mp2t";
      reply.body = "segment " + path;
      return true;
    });
    http.on_accept(id, 8086, &service);
  }

  // Sends bytes on the fixture's own connection. The address given here is the one handlers
  // receive as their local address.
  void feed(const std::string& bytes) { http.on_data(id, chunk_of(bytes, "10.0.0.9")); }

  struct call {
    std::string path;
    http_params params;
    uint64_t conn;
    int port;
    std::string local;
  };
  // Tests that open further connections number them from 200 up, so their records in the service
  // do not mix with this one's.
  const conn_id id = 100;
  recording_service service;
  http_service http;
  std::vector<call> seen;
};

TEST_F(request_flow, pipelined_requests_are_answered_in_order) {
  feed(get("/echo?a=1") + get("/nothing") + get("/echo?a=2"));
  EXPECT_EQ(service.take(id), ok_header(7, "text/html") + "succeed" + not_found + ok_header(7, "text/html") + "succeed");
  // The request for /nothing is answered with 404 between the other two but reaches no handler, so
  // only two calls are recorded while the service counts three messages.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].params, (http_params{{"a", "1"}}));
  EXPECT_EQ(seen[1].params, (http_params{{"a", "2"}}));
  EXPECT_EQ(seen[0].port, 8086);
  EXPECT_EQ(seen[0].conn, id);
  EXPECT_EQ(seen[0].local, "10.0.0.9");
  EXPECT_EQ(service.messages[id], 3);
}

TEST_F(request_flow, split_head_and_announced_body_wait_until_complete) {
  std::string req = get("/echo?x=9");
  // The first 10 bytes end after "GET /echo?" and the next 12 after "HTTP/1.1", so the first cut
  // falls inside the target and the second just before the line end.
  feed(req.substr(0, 10));
  feed(req.substr(10, 12));
  EXPECT_EQ(service.take(id), "");
  feed(req.substr(22));
  EXPECT_EQ(service.take(id), ok_header(7, "text/html") + "succeed");

  // The body announces 7 bytes and only the 3 of "k=v" are here; the 4 of "&m=n" complete it, and
  // what comes after them in the same chunk must be read as a new request.
  feed("POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 7\r\n\r\nk=v");
  EXPECT_EQ(service.take(id), "");
  feed("&m=n" + get("/echo"));  // the rest of the body, then a pipelined GET
  EXPECT_EQ(service.take(id), ok_header(7, "text/html") + "succeed" + ok_header(7, "text/html") + "succeed");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].params, (http_params{{"k", "v"}, {"m", "n"}}));
  EXPECT_TRUE(seen[2].params.empty());
}

TEST_F(request_flow, octet_reply_and_declined_routes) {
  feed(get("/octet"));
  // A handler that sets the type "octet" makes the session write nothing, not even a head. The
  // next request on the same connection is still answered.
  EXPECT_EQ(service.take(id), "");
  feed(get("/declines"));
  EXPECT_EQ(service.take(id), not_found);
  EXPECT_EQ(not_found.size(), 86u);
}

TEST_F(request_flow, the_service_hears_what_each_connection_waits_for) {
  struct wait_case {
    const char* what;
    std::string bytes;
    conn_phase wait;
  };
  const wait_case cases[] = {
      {"an answered request", get("/echo"), conn_phase::idle},
      {"an octet reply that ends", get("/octet"), conn_phase::idle},
      {"a media stream", get("/live"), conn_phase::streaming},
      {"the head of a media stream", "HEAD /live HTTP/1.1\r\nHost: box\r\n\r\n", conn_phase::idle},
      {"a request begun", "GET /echo HTTP/1.1\r\nHo", conn_phase::head},
      {"an upload coming in",
       "POST /upload HTTP/1.1\r\nHost: box\r\nAuthorization: Basic YWRtaW46cHc=\r\n"
       "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 100000\r\n\r\n--XyZ\r\n",
       conn_phase::login_body},
      {"a body whose head proves the login",
       "POST /echo HTTP/1.1\r\nHost: box\r\nAuthorization: Basic YWRtaW46cHc=\r\nContent-Length: 10\r\n\r\nab",
       conn_phase::login_body},
      {"a body without a login", "POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 10\r\n\r\nab", conn_phase::body},
  };
  {
    // An upload needs the login whatever http_no_auth says.
    config_lock guard(config_mutex());
    // The login has to match the Basic header carried by two of the rows, since a proven login is
    // what separates login_body from body.
    box_cfg().html_username = "admin";
    box_cfg().html_password = "pw";
  }
  conn_id next = 200;
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.what);
    http.on_accept(next, 8086, &service);
    http.on_data(next, chunk_of(c.bytes));
    // The entry is checked before it is read, because operator[] would otherwise create a default
    // one and hide that the service was told nothing.
    ASSERT_EQ(service.waits.count(next), 1u);
    EXPECT_EQ(int(service.waits[next]), int(c.wait));
    next += 2;
  }

  // A request pipelined behind one answered waits for its turn: the box's
  // own work. Taken up behind replies the client has not read, it is the
  // client's again, and answered once they drain.
  service.turns = true;
  http.on_accept(next, 8086, &service);
  http.on_data(next, chunk_of(get("/echo") + get("/echo")));
  EXPECT_EQ(int(service.waits[next]), int(conn_phase::queued));
  service.turns = false;
  service.backlog = true;
  // An empty chunk brings no new bytes; it only makes the session look again at what it already
  // holds, now under the changed flags.
  http.on_data(next, chunk_of(""));
  EXPECT_EQ(int(service.waits[next]), int(conn_phase::head));
  service.backlog = false;
  http.on_data(next, chunk_of(""));
  EXPECT_EQ(int(service.waits[next]), int(conn_phase::idle));
  // Both replies are there exactly once, so neither the wait for a turn nor the backlog lost or
  // repeated a request.
  EXPECT_EQ(service.take(next), ok_header(7, "text/html") + "succeed" + ok_header(7, "text/html") + "succeed");
}

TEST_F(request_flow, substring_route_takes_paths_no_exact_route_has) {
  feed(get("/hls/0_17.ts"));
  // The body is "segment " with 8 characters and the path with 12, hence the length of 20.
  EXPECT_EQ(service.take(id), ok_header(20, "video/mp2t") + "segment /hls/0_17.ts");
  http_reply reply;
  // Calling dispatch directly shows its own result for a path that neither an exact nor a
  // substring route takes: false, which leaves the 404 to the caller.
  EXPECT_FALSE(http.dispatch("/plain", {}, reply, "", "", 0, 0, ""));
}

TEST_F(request_flow, parent_references_are_erased_before_dispatch) {
  feed(get("/../echo"));
  ASSERT_EQ(seen.size(), 1u);
  // The exact route matches only because the path is cleaned before the lookup, and the handler is
  // given the cleaned path, not the one the client sent.
  EXPECT_EQ(seen[0].path, "/echo");
}

TEST_F(request_flow, an_endless_head_is_refused_and_not_buffered) {
  std::string junk(16384, 'a');
  feed("GET /echo HTTP/1.1\r\nX: ");
  // Three chunks of 16384 bytes after the 23 bytes of the start make 49175 bytes without a blank
  // line, so the limit on a head has to act by then.
  for (int i = 0; i < 3; ++i) feed(junk);
  std::string reply = service.take(id);
  EXPECT_EQ(reply.rfind("HTTP/1.1 431 ", 0), 0u) << reply;
  EXPECT_TRUE(service.lingering[id]);
  // Later bytes are dropped, also a well-formed request.
  feed(junk);
  feed(get("/echo"));
  EXPECT_EQ(service.take(id), "");
  EXPECT_TRUE(seen.empty());
}

TEST_F(request_flow, an_oversized_body_is_refused_before_it_arrives) {
  feed("POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 99999999999\r\n\r\nab");
  // Only two bytes of the body have come, so the refusal rests on the announced length alone.
  EXPECT_EQ(service.take(id).rfind("HTTP/1.1 413 ", 0), 0u);
  feed("POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 18446744073709551615\r\n\r\n");
  EXPECT_TRUE(seen.empty());
}

TEST_F(request_flow, a_head_that_never_parses_is_answered_and_closed) {
  feed("GET /echo HTTP/1.1\r\n\r\n");  // no header line
  EXPECT_EQ(service.take(id).rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_TRUE(service.lingering[id]);
}

TEST_F(request_flow, sessions_follow_accept_and_close) {
  http.on_accept(id, 9999, &service);  // a second accept keeps the first session
  feed(get("/echo"));
  ASSERT_EQ(seen.size(), 1u);
  // The port is still the one from the fixture's accept, not 9999, which shows that the second
  // accept did not replace the session.
  EXPECT_EQ(seen[0].port, 8086);
  http.on_close(id);
  EXPECT_EQ(http.session_count(), 0u);
  feed(get("/echo"));  // no session: dropped
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(request_flow, progress_reply_body_is_16384_bytes) {
  // These sessions are used directly, without an http_service. The head announces 16384 bytes
  // before the number of calls is known, so the body has to come to exactly that: 20000 calls must
  // not exceed it, and a single closing call, as in the second session, must fill it up.
  http_session session(7, {}, &service, 80);
  for (int i = 0; i < 20000; ++i) session.write_progress(false);
  session.write_progress(true);
  std::string out = service.take(7);
  std::string header =
      "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  ASSERT_EQ(out.rfind(header, 0), 0u);
  EXPECT_EQ(out.size() - header.size(), 16384u);
  EXPECT_EQ(out.find_first_not_of('.', header.size()), std::string::npos);

  http_session quick(8, {}, &service, 80);
  quick.write_progress(true);
  EXPECT_EQ(service.take(8).size(), header.size() + 16384);
}

}  // namespace

TEST_F(request_flow, line_ends_before_a_request_line_are_skipped_however_the_bytes_come) {
  const std::string cases[] = {
      "\r\n" + get("/echo"),
      "\r\n\r\n\n" + get("/echo"),
      "GET /echo HTTP/1.1\nHost: box\n\n",
      "GET /echo HTTP/1.1\r\nHost: box\n\r\n",
  };
  conn_id next = 300;
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    for (bool byte_by_byte : {false, true}) {
      http.on_accept(next, 8086, &service);
      if (byte_by_byte) {
        for (char b : c) {
          // Checked before each byte goes in, so the reply may appear only after the very last
          // one, the line end that completes the blank line.
          EXPECT_EQ(service.take(next), "");
          http.on_data(next, chunk_of(std::string(1, b)));
        }
      } else {
        http.on_data(next, chunk_of(c));
      }
      EXPECT_EQ(service.take(next), ok_header(7, "text/html") + "succeed");
      EXPECT_FALSE(service.closed[next] || service.lingering[next]);
      next += 2;
    }
  }
  // A line end after an answered request starts no request's clock.
  feed(get("/echo"));
  EXPECT_EQ(service.take(id), ok_header(7, "text/html") + "succeed");
  feed("\r\n");
  EXPECT_EQ(int(service.waits[id]), int(conn_phase::idle));
  feed(get("/echo"));
  EXPECT_EQ(service.take(id), ok_header(7, "text/html") + "succeed");
}

TEST_F(request_flow, a_media_stream_goes_on_whatever_its_client_sends_meanwhile) {
  const std::string cases[] = {"\r\n", "x", get("/echo"), std::string(3000, 'y')};
  conn_id next = 400;
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 20));
    // The client's extra bytes come once in the same chunk as the request and once in a later
    // chunk, after the stream has begun.
    for (bool with_request : {false, true}) {
      http.on_accept(next, 8086, &service);
      if (with_request) {
        http.on_data(next, chunk_of(get("/live") + c));
      } else {
        http.on_data(next, chunk_of(get("/live")));
        http.on_data(next, chunk_of(c));
      }
      // Nothing else is answered into the stream, and the connection stays
      // a stream: no request's clock runs for what it sent.
      EXPECT_EQ(service.take(next), "");
      // The /live handler records nothing, so an entry here could only come from the /echo request
      // sent into the stream.
      EXPECT_TRUE(seen.empty());
      EXPECT_FALSE(service.closed[next] || service.lingering[next]);
      EXPECT_EQ(int(service.waits[next]), int(conn_phase::streaming));
      next += 2;
    }
  }
}

// A front proxy that reuses its connection to the box must find each request
// ending where the box ends it. Every head here hides a second request in its
// body (or right behind it); a head that two readers may frame apart is
// refused and its connection ends, so nothing behind it runs, and a head
// framed one way is answered with its body read and dropped.
TEST_F(request_flow, a_head_a_proxy_may_frame_otherwise_is_refused_and_nothing_behind_it_runs) {
  // The hidden request is 42 bytes long. In the first row a reader that believes the length 3
  // finds it as a request right after "abc", while one that believes 42 takes it for body.
  const std::string hidden = get("/echo?hidden=1");
  const std::string n = std::to_string(hidden.size());
  struct frame_case {
    const char* what;
    std::string head_lines;  // between the request line and the blank line
    std::string body;
    bool refused;
  };
  const frame_case cases[] = {
      {"two lengths, the first short", "Host: box\r\nContent-Length: 3\r\nContent-Length: " + n, "abc" + hidden, true},
      {"two lengths, the second short", "Host: box\r\ncontent-length: " + n + "\r\nCONTENT-LENGTH: 0", hidden, true},
      {"a blank before the colon", "Host: box\r\nContent-Length : " + n, hidden, true},
      {"a tab before the colon", "Host: box\r\nContent-Length\t: " + n, hidden, true},
      {"a list of two lengths", "Host: box\r\nContent-Length: 0, " + n, hidden, true},
      {"a signed length", "Host: box\r\nContent-Length: +" + n, hidden, true},
      {"a negative length", "Host: box\r\nContent-Length: -1", hidden, true},
      {"an empty length", "Host: box\r\nContent-Length:", hidden, true},
      {"a blank inside the length", "Host: box\r\nContent-Length: 1 2", hidden, true},
      {"two Host lines", "Host: box\r\nHost: other", hidden, true},
      {"no Host in HTTP/1.1", "User-Agent: t", hidden, true},
      {"one length said twice", "Host: box\r\nContent-Length: " + n + "\r\ncontent-length: " + n, hidden, false},
      {"one length listed twice", "Host: box\r\nContent-Length: " + n + " , " + n, hidden, false},
  };
  conn_id next = 500;
  for (const frame_case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + ": " + c.what);
      // All connections share this list, so it is emptied before each case to count only that
      // case's calls.
      seen.clear();
      http.on_accept(next, 8086, &service);
      http.on_data(next, chunk_of(std::string(method) + " /echo HTTP/1.1\r\n" + c.head_lines + "\r\n\r\n" + c.body));
      std::string reply = service.take(next);
      // The parameter hidden=1 alone is what the hidden request would bring if it were run as a
      // request.
      for (const call& s : seen) EXPECT_NE(s.params, (http_params{{"hidden", "1"}})) << reply;
      if (c.refused) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
        EXPECT_TRUE(service.lingering[next]);
        EXPECT_TRUE(seen.empty());
      } else {
        EXPECT_EQ(reply, ok_header(7, "text/html") + "succeed");
        // One reply and one call mean the body was taken by its length: left unread, it would have
        // been run as a second request.
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_FALSE(service.lingering[next]);
      }
      next += 2;
    }
  }

  // A GET's body is read by its length and dropped, and the connection goes
  // on with the request after it; HTTP/1.0 may leave Host out.
  seen.clear();
  // The three requests go in as one chunk, so each must end at the right byte for the next to be
  // found. The HTTP/1.0 one asks for keep-alive, as it would otherwise end the connection and fail
  // the last check.
  feed("GET /echo?first=1 HTTP/1.1\r\nHost: box\r\nContent-Length: " + n + "\r\n\r\n" + hidden + get("/echo?after=1") +
       "GET /echo?old=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(service.take(id), ok_header(7, "text/html") + "succeed" + ok_header(7, "text/html") + "succeed" +
                                  ok_header(7, "text/html") + "succeed");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].params, (http_params{{"first", "1"}}));
  EXPECT_EQ(seen[1].params, (http_params{{"after", "1"}}));
  EXPECT_EQ(seen[2].params, (http_params{{"old", "1"}}));
  EXPECT_FALSE(service.lingering[id]);
}

// "close" among the Connection tokens ends the connection after the reply,
// whatever else they say; HTTP/1.0 ends it unless the client keeps it.
TEST_F(request_flow, the_connection_ends_when_any_token_says_close) {
  const struct {
    const char* version;
    const char* connection;  // nullptr: no Connection line
    bool ends;
  } rows[] = {
      {"1.1", "keep-alive, close", true}, {"1.1", "Keep-Alive,Close", true}, {"1.1", "close", true},
      {"1.1", "upgrade, keep-alive", false}, {"1.1", nullptr, false},      {"1.0", "keep-alive", false},
      {"1.0", nullptr, true},                {"1.0", "keep-alive, close", true},
  };
  conn_id next = 700;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.version) + " " + (r.connection ? r.connection : "(none)"));
    http.on_accept(next, 8086, &service);
    std::string head = std::string("GET /echo HTTP/") + r.version + "\r\nHost: box\r\n";
    if (r.connection) head += std::string("Connection: ") + r.connection + "\r\n";
    // A second request always follows in the same chunk, so whether it is answered shows whether
    // the connection went on.
    http.on_data(next, chunk_of(head + "\r\n" + get("/echo?behind=1")));
    std::string replies = service.take(next);
    EXPECT_EQ(replies.rfind(ok_header(7, "text/html") + "succeed", 0), 0u) << replies;
    EXPECT_EQ(service.lingering[next], r.ends);
    // What was sent behind a request that ends the connection is never read.
    EXPECT_EQ(replies.size(), (r.ends ? 1u : 2u) * (ok_header(7, "text/html").size() + 7));
    next += 2;
  }
}
