// Unicode's format and separator characters in what clients send reach the
// box's log escaped byte by byte, like control bytes: a viewer that honours
// them would show the rest of the line reordered (U+202E) or split (U+2028).
// Web GET, HEAD and POST, an ONVIF post and RTSP alike; other UTF-8 as sent.
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/support/soap_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// U+202E RIGHT-TO-LEFT OVERRIDE and U+2028 LINE SEPARATOR, as sent and as
// the log shows them.
const std::string override_sent = "\xe2\x80\xae";
const std::string separator_sent = "\xe2\x80\xa8";
const std::string override_shown = "\\xE2\\x80\\xAE";
const std::string separator_shown = "\\xE2\\x80\\xA8";

}  // namespace

TEST(encoderd_format_characters_log, direction_overrides_and_line_separators_are_escaped) {
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_rtsp_enable:1\nonvif_enable:1\n")) << box.proc.output();
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  const std::string sent = "txt." + override_sent + "exe" + separator_sent + "FAKE/caf\xc3\xa9";
  const std::string shown = "txt." + override_shown + "exe" + separator_shown + "FAKE/caf\xc3\xa9";
  const std::string soap = soap_envelope("<tds:GetDeviceInformation/>");
  struct {
    const char* what;
    bool rtsp;
    std::string request;
    std::string shown;  // the log shows it so
  } rows[] = {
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
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = loopback_connect_from("127.0.0.2", r.rtsp ? box.rtsp_port : box.http_port);
    ASSERT_GE(fd, 0);
    write_all(fd, r.request);
    EXPECT_TRUE(box.proc.wait_for_output(r.shown, 5000)) << box.proc.output();
    ::close(fd);
  }
  const std::string log = box.proc.output();
  EXPECT_EQ(log.find(override_sent), std::string::npos);
  EXPECT_EQ(log.find(separator_sent), std::string::npos);
}
