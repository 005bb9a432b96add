// The snapshot path before and after the first picture.
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

namespace {

// Asks http_stream for a picture before and after one is pushed, and reads both replies from a
// recording service by connection number: first a 503 without a JPEG type, then a 200 ending in
// the pushed bytes.
TEST(snapshot_reply, no_picture_yet_is_503_never_an_empty_jpeg) {
  recording_service service;
  http_service routes;
  http_stream stream{&routes, &service};
  stream.request_jpg(3, 40);
  std::string early = service.take(40);
  EXPECT_EQ(early.rfind("HTTP/1.1 503 ", 0), 0u) << early;
  EXPECT_EQ(early.find("image/jpeg"), std::string::npos) << early;

  const char picture[] = "\xFF\xD8pixels\xFF\xD9";
  // Minus 1 leaves out the literal's closing zero: 10 bytes, not 11.
  stream.push_jpeg(3, reinterpret_cast<const uint8_t*>(picture), sizeof picture - 1);
  stream.request_jpg(3, 41);
  std::string later = service.take(41);
  EXPECT_EQ(later.rfind("HTTP/1.1 200 ", 0), 0u) << later;
  EXPECT_NE(later.find("image/jpeg"), std::string::npos) << later;
  EXPECT_EQ(later.substr(later.size() - (sizeof picture - 1)), std::string(picture, sizeof picture - 1));
}

}  // namespace
