// What clients send reaches the box's log escaped and cut: a web request
// line with a bare CR starts no line of its own, terminal escapes (the C1 ones of
// 8-bit terminals too) never reach the operator's terminal, UTF-8 is kept as
// sent, a secret in the query is still masked, and a long URL is one short
// line, over the web and RTSP. Unicode's format and separator characters
// are escaped byte by byte like control bytes: a viewer that honours
// them would show the rest of the line reordered (U+202E) or split (U+2028).
// Web GET, HEAD and POST, an ONVIF post and RTSP alike; other UTF-8 as sent.
#include "core/client_text.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/support/soap_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The box's log line holding text, empty when there is none.
std::string line_with(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return "";
  size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

// U+202E RIGHT-TO-LEFT OVERRIDE and U+2028 LINE SEPARATOR, as sent and as
// the log shows them.
const std::string override_sent = "\xe2\x80\xae";
const std::string separator_sent = "\xe2\x80\xa8";
const std::string override_shown = "\\xE2\\x80\\xAE";
const std::string separator_shown = "\\xE2\\x80\\xA8";

// A request sent from 127.0.0.2 and how the log shows it.
struct log_row {
  const char* what;
  bool rtsp;
  std::string request;
  std::string shown;
};

// Sends each row on a connection of its own and waits for the log to show it.
void send_rows(encoderd_run& box, const std::vector<log_row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = loopback_connect_from("127.0.0.2", r.rtsp ? box.rtsp_port : box.http_port);
    ASSERT_GE(fd, 0);
    write_all(fd, r.request);
    EXPECT_TRUE(box.proc.wait_for_output(r.shown, 5000)) << line_with(box.proc.output(), r.rtsp ? "rtsp:/" : "t:/");
    ::close(fd);
  }
}

}  // namespace

TEST(encoderd_client_text_log, control_bytes_are_escaped_and_long_urls_cut) {
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_rtsp_enable:1\n")) << box.proc.output();
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  send_rows(box, {
      {"a web request line with a bare CR", false, "GET /c\rFAKE2 HTTP/1.1\r\nHost: a\r\n\r\n", "get:/c\\x0DFAKE2"},
      {"terminal escapes and BEL in a web URL", false, "GET /a\x1b[2J\x1b]0;owned\x07 HTTP/1.1\r\nHost: a\r\n\r\n",
       "get:/a\\x1B[2J\\x1B]0;owned\\x07"},
      {"a lone C1 byte and a C1 character in UTF-8 in a web URL, beside UTF-8 kept as sent", false,
       "GET /csi\x9b" "2J\xc2\x9b" "31m/caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",
       "get:/csi\\x9B2J\\xC2\\x9B31m/caf\xc3\xa9"},
      {"a password in the query beside an escape", false,
       "GET /get_sys?user=a&pass=zq\x1b[0mXv9 HTTP/1.1\r\nHost: a\r\n\r\n", "get:/get_sys?user=a&pass=***"},
      // (A bare CR there gets the head refused: the URL may come back in the reply.)
      {"an RTSP request line with a control byte and escapes", true,
       "DESCRIBE " + target + "\x07" "FAKE3\x1b[31m RTSP/1.0\r\nCSeq: 1\r\n\r\n", "rtsp:/0\\x07FAKE3\\x1B[31m"},
  });
  // A URL of 7000 bytes is shown in one line of its stated length.
  const std::string long_url = "/" + std::string(6999, 'a');
  int fd = loopback_connect_from("127.0.0.2", box.http_port);
  ASSERT_GE(fd, 0);
  write_all(fd, "GET " + long_url + " HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string cut = "get:" + long_url.substr(0, client_text_shown_bytes) + "...(" +
                          std::to_string(long_url.size() - client_text_shown_bytes) + " more bytes)\n";
  EXPECT_TRUE(box.proc.wait_for_output(cut, 5000)) << line_with(box.proc.output(), "get:/aaaa").size();
  ::close(fd);

  const std::string log = box.proc.output();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_EQ(log.find('\x9b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find("Xv9"), std::string::npos);
  EXPECT_EQ(log.find("\nFAKE"), std::string::npos);
}

TEST(encoderd_client_text_log, direction_overrides_and_line_separators_are_escaped) {
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_rtsp_enable:1\nonvif_enable:1\n")) << box.proc.output();
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  const std::string sent = "txt." + override_sent + "exe" + separator_sent + "FAKE/caf\xc3\xa9";
  const std::string shown = "txt." + override_shown + "exe" + separator_shown + "FAKE/caf\xc3\xa9";
  const std::string soap = soap_envelope("<tds:GetDeviceInformation/>");
  send_rows(box, {
      {"a web GET", false, "GET /g/" + sent + " HTTP/1.1\r\nHost: a\r\n\r\n", "get:/g/" + shown + "\n"},
      {"a web HEAD", false, "HEAD /h/" + sent + " HTTP/1.1\r\nHost: a\r\n\r\n", "head:/h/" + shown + "\n"},
      {"a web POST", false,
       "POST /p/" + sent + " HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1",
       "post:/p/" + shown + "\n"},
      {"an ONVIF post", false,
       "POST /onvif/device_service?x=" + sent + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/soap+xml\r\n"
       "Content-Length: " + std::to_string(soap.size()) + "\r\n\r\n" + soap,
       "post:/onvif/device_service?x=" + shown + "\n"},
      {"an RTSP request line", true, "DESCRIBE " + target + "/" + sent + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       "rtsp:/0/" + shown},
  });
  const std::string log = box.proc.output();
  EXPECT_EQ(log.find(override_sent), std::string::npos);
  EXPECT_EQ(log.find(separator_sent), std::string::npos);
}
