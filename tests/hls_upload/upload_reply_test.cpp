// Whole replies of the ingest: whatever framing the server picks, the reader
// takes exactly one reply, so the next request on the connection reads its own.
#include "outputs/publish/hls_upload_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Hands out the wire bytes a few at a time, then reports the close.
struct wire {
  std::string bytes;
  size_t pos = 0;
  size_t step = 7;
  // The returned function holds this, so the wire must outlive it and stay in place. The position
  // lives in the wire, so a second fn() continues where the first stopped.
  upload_read_fn fn() {
    return [this](char* out, size_t cap) {
      // The smallest of the three limits wins; once all bytes are handed out this is 0, which the
      // reader sees as the close.
      size_t n = std::min({cap, step, bytes.size() - pos});
      std::memcpy(out, bytes.data() + pos, n);
      pos += n;
      return int(n);
    };
  }
};

// Put behind each reply under test: bytes left over from that reply, or taken beyond it, would
// spoil the reading of this one.
const std::string next_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Chunk sizes are hexadecimal: in the chunked row "5;x=y" announces the 5 bytes of "hello", and
// "10" the 16 bytes of "0123456789abcdef". The trailer line and the blank line after it still
// belong to that reply.
TEST(upload_reply, each_framing_ends_where_the_next_reply_begins) {
  struct {
    const char* name;
    std::string reply;
    int code;
    const char* status;
    bool keep_alive;
  } rows[] = {
      {"length", "HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\nhello world", 201, "201 Created", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n"
       "X-T: 1\r\n\r\n",
       202, "202 Accepted", true},
      {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", 200,
       "200 OK", true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "204 No Content", true},
      {"refusal with a page", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: keep-alive\r\n\r\nnot found",
       404, "404 Not Found", true},
      {"asks to close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", 200, "200 OK", false},
      {"old protocol", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "200 OK", false},
      {"old protocol kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 200,
       "200 OK", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Step 1 splits every line end and number across reads; 8192 is more than both replies
    // together, so one read can bring in bytes of the second, which the reader has to keep.
    for (size_t step : {size_t(1), size_t(7), size_t(8192)}) {
      wire w{r.reply + next_reply, 0, step};
      upload_reply_reader reader;
      upload_reply got;
      ASSERT_TRUE(reader.read(w.fn(), got));
      EXPECT_EQ(got.code, r.code);
      EXPECT_EQ(got.status, r.status);
      EXPECT_EQ(got.keep_alive, r.keep_alive);
      // Must be the same reader as before, since it may already hold the start of this reply.
      ASSERT_TRUE(reader.read(w.fn(), got)) << "step " << step;
      EXPECT_EQ(got.status, "200 OK");
      EXPECT_EQ(w.pos, w.bytes.size());
    }
  }
}

TEST(upload_reply, a_body_without_length_runs_to_the_close) {
  // Neither a length nor chunked coding is given, so only the close ends the body. That uses up
  // the connection, hence keep_alive is false even for HTTP/1.1.
  wire w{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(30000, 'x')};
  upload_reply_reader reader;
  upload_reply got;
  ASSERT_TRUE(reader.read(w.fn(), got));
  EXPECT_EQ(got.code, 200);
  EXPECT_FALSE(got.keep_alive);
  EXPECT_EQ(w.pos, w.bytes.size());
}

// Each row must make read() return false. In the chunk row "ff" promises 255 bytes and 3 arrive.
// The oversized body is sent in full, one byte over max_body, so it is the limit that refuses it
// and not an early close.
TEST(upload_reply, broken_or_unbounded_replies_give_up_the_connection) {
  struct {
    const char* name;
    std::string reply;
  } rows[] = {
      {"closed before the head ends", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"},
      {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nabc"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
      {"status without digits", "HTTP/1.1 2xx OK\r\n\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"head without end", "HTTP/1.1 200 OK\r\nX: " + std::string(upload_reply_reader::max_head + 10, 'a')},
      {"body too large", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(upload_reply_reader::max_body + 1) +
                             "\r\n\r\n" + std::string(upload_reply_reader::max_body + 1, 'b')},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
  };
  for (const auto& r : rows) {
    wire w{r.reply, 0, 4096};
    upload_reply_reader reader;
    upload_reply got;
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_FALSE(reader.read(w.fn(), got)) << r.name;
  }
}

}  // namespace
