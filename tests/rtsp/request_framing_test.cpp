// Cutting a connection's bytes into RTSP requests and reading their headers.
#include <gtest/gtest.h>

#include <algorithm>

#include "servers/rtsp/rtsp_request.h"

namespace {

// Drains the input until a result is neither a request nor a frame. Waiting for more bytes and a
// refusal therefore look alike to the caller. What was consumed is gone from input, and framing
// must be passed again with the next bytes of the same connection.
std::vector<std::string> take_all(std::string& input, rtsp_framing& framing) {
  std::vector<std::string> out;
  std::string request;
  for (;;) {
    // A frame result means progress without a request, so the loop goes on: a request may stand
    // right behind the frame.
    rtsp_take_result r = take_rtsp_request(input, framing, request);
    if (r == rtsp_take_result::request)
      out.push_back(request);
    else if (r != rtsp_take_result::frame)
      return out;
  }
}

// For input that comes in one go: the framing state starts fresh and is lost on return.
std::vector<std::string> take_all(std::string& input) {
  rtsp_framing framing;
  return take_all(input, framing);
}

// Builds a frame as RTSP interleaves it: '$', the channel, then the payload length in two bytes,
// high byte first. A length of 40 gives 0x00 0x28, and 65535, the largest that fits, gives 0xff
// 0xff.
std::string interleaved(int channel, size_t length) {
  std::string f = {'$', char(channel), char(length >> 8), char(length & 0xff)};
  f.append(length, '\r');  // payload bytes that look like line ends
  return f;
}

// Bodies are skipped, so the expected requests hold heads only. In the body case the 8 announced
// bytes are "x: 1" and two line ends, which would pass for the end of a head if they were not
// counted off. The cut frame is 7 of 9 bytes: its header and 3 payload bytes go at once, and
// nothing is left in input though 2 are still due.
TEST(rtsp_framing, requests_are_taken_whole_and_in_order) {
  struct frame_case {
    const char* name;
    std::string input;
    std::vector<std::string> requests;
    std::string left;
  };
  const std::string opt = "OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string get = "GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n";
  const frame_case cases[] = {
      {"incomplete head waits", "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n", {}, "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n"},
      {"pipelined pair", opt + get, {opt, get}, ""},
      {"lone interleaved frame dropped", interleaved(1, 5), {}, ""},
      {"interleaved frame's payload is dropped as it comes", interleaved(1, 5).substr(0, 7), {}, ""},
      {"RTCP report in front of a keep-alive", interleaved(1, 40) + get, {get}, ""},
      {"frames between requests", opt + interleaved(3, 8) + interleaved(1, 0) + get, {opt, get}, ""},
      {"body is not the next request",
       "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 8\r\n\r\nx: 1\r\n\r\n" + get,
       {"SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 8\r\n\r\n", get}, ""},
      {"body length named in lower case",
       "SET_PARAMETER rtsp://h/ RTSP/1.0\r\ncontent-length:2\r\n\r\nab" + get,
       {"SET_PARAMETER rtsp://h/ RTSP/1.0\r\ncontent-length:2\r\n\r\n", get}, ""},
      {"a body length inside another value is none",
       "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nX-A: Content-Length: 9\r\n\r\n" + get,
       {"SET_PARAMETER rtsp://h/ RTSP/1.0\r\nX-A: Content-Length: 9\r\n\r\n", get}, ""},
  };
  for (const auto& c : cases) {
    // take_all eats its input, so each case works on a copy, whose remainder is compared below.
    std::string input = c.input;
    EXPECT_EQ(take_all(input), c.requests) << c.name;
    EXPECT_EQ(input, c.left) << c.name;
  }
}

TEST(rtsp_framing, request_arriving_in_pieces_is_taken_once) {
  // The blank line and the body straddle the pieces in every way.
  const std::string whole = "DESCRIBE rtsp://h/live/0 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
  const std::string with_body = "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nContent-Length: 6\r\n\r\nab\r\n\r\n";
  for (size_t piece = 1; piece <= 7; ++piece) {
    std::string input;
    // One framing lives through all pieces of a stream, since a body or frame can begin in one
    // piece and end in a later one.
    rtsp_framing framing;
    std::vector<std::string> got;
    const std::string stream = whole + with_body + whole;
    for (size_t i = 0; i < stream.size(); i += piece) {
      input += stream.substr(i, piece);
      for (auto& r : take_all(input, framing)) got.push_back(r);
    }
    // Only the head of the middle request is expected: its 6 body bytes, "ab" and a blank line,
    // are dropped.
    EXPECT_EQ(got, (std::vector<std::string>{whole, with_body.substr(0, with_body.size() - 6), whole})) << piece;
    EXPECT_EQ(input, "") << piece;
  }
}

// A client's frames are never gathered whole: what has come of one is
// dropped at once, and the request behind it is still found, whatever
// pieces the bytes arrive in.
TEST(rtsp_framing, frames_are_dropped_as_they_arrive) {
  const std::string get = "GET_PARAMETER rtsp://h/live/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n";
  // The large frame takes 65539 bytes with its header, so it spans several pieces even at 16384,
  // the largest size tried.
  const std::string stream = interleaved(1, 65535) + interleaved(0, 3) + get + interleaved(2, 4);
  for (size_t piece : {size_t(1), size_t(3), size_t(1000), size_t(16384)}) {
    std::string input;
    rtsp_framing framing;
    std::vector<std::string> got;
    size_t most_held = 0;
    for (size_t i = 0; i < stream.size(); i += piece) {
      input += stream.substr(i, piece);
      for (auto& r : take_all(input, framing)) got.push_back(r);
      // Measured after take_all has run, so it counts what stays held between two pieces, not what
      // a piece briefly adds.
      most_held = std::max(most_held, input.size());
    }
    EXPECT_EQ(got, std::vector<std::string>{get}) << piece;
    EXPECT_EQ(input, "") << piece;
    // The stream ends exactly at the end of a frame, so no payload may still be owed.
    EXPECT_EQ(framing.frame_left, 0u) << piece;
    // Only an unfinished request may be held, and it is 51 bytes long. With pieces of 1 or 3 bytes
    // the bound is thus 51, which a gathered 65535-byte frame would far exceed.
    EXPECT_LE(most_held, std::max(piece, get.size())) << piece;
  }
}

TEST(rtsp_framing, oversized_input_is_refused) {
  std::string request;
  rtsp_framing framing;
  // One byte over the limit and no blank line: the answer must be a refusal, not a wait for the
  // rest of the head.
  std::string input(max_rtsp_request + 1, 'A');
  EXPECT_EQ(take_rtsp_request(input, framing, request), rtsp_take_result::too_big);
  // Here the head is short and complete, and the announced body alone causes the refusal, before a
  // byte of it has come. The number does not fit in 32 bits.
  input = "SET_PARAMETER r RTSP/1.0\r\nContent-Length: 99999999999\r\n\r\n";
  // A refusal ends a connection's framing as far as this test goes, so the second input starts
  // with fresh state.
  framing = rtsp_framing{};
  EXPECT_EQ(take_rtsp_request(input, framing, request), rtsp_take_result::too_big);
}

TEST(rtsp_request, lines_header_values_url_and_path) {
  std::string text = "SETUP rtsp://10.0.0.5:554/live/0/track2 RTSP/1.0\r\nCSeq: 4\r\nSession: 77;timeout=60\r\n"
                     "Transport: RTP/AVP;unicast;client_port=5002-5003\r\n\r\nignored\r\n";
  auto lines = split_request_lines(text);
  // The request line and three headers; the blank line ends the list, and the text behind it is
  // not taken in.
  ASSERT_EQ(lines.size(), 4u);
  std::string v = "0";
  EXPECT_TRUE(rtsp_header_value(lines, "CSeq", v));
  EXPECT_EQ(v, "4");
  EXPECT_TRUE(rtsp_header_value(lines, "Session", v));
  EXPECT_EQ(v, "77;timeout=60");
  // A missing header leaves the caller's value as it was, so callers can preset a default.
  v = "kept";
  EXPECT_FALSE(rtsp_header_value(lines, "Range", v));
  EXPECT_EQ(v, "kept");
  // Names match where a line begins, in any case; never inside a value nor in
  // the request line.
  auto other = split_request_lines("GET_PARAMETER rtsp://h/CSeq: 1 RTSP/1.0\r\nX-Foo: CSeq: injected\r\n"
                                   "cseq:\t4\r\nCSeqX: 5\r\n\r\n");
  v = "0";
  // The tab after the colon is skipped like a space, and the lower-case name matches.
  EXPECT_TRUE(rtsp_header_value(other, "CSeq", v));
  EXPECT_EQ(v, "4");
  EXPECT_EQ(request_method(lines[0]), "SETUP");
  EXPECT_EQ(request_url(lines[0]), "rtsp://10.0.0.5:554/live/0/track2");
  // Without a space after the method there is no URL, and the result is empty.
  EXPECT_EQ(request_url("OPTIONS"), "");
  EXPECT_EQ(request_url("OPTIONS *"), "*");

  struct path_case {
    const char* url;
    const char* path;
  };
  // The query stays part of the path. A URL with no slash after the host comes back unchanged, as
  // does one that is already a bare path.
  const path_case paths[] = {
      {"rtsp://10.0.0.5:554/live/0", "/live/0"},
      {"rtsp://h/a/b?x=1", "/a/b?x=1"},
      {"rtsp://h", "rtsp://h"},
      {"/direct", "/direct"},
  };
  for (const auto& p : paths) EXPECT_EQ(url_path(p.url), p.path) << p.url;
}

}  // namespace
