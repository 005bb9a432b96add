// The snapshot cache of the JPEG stream: a snapshot already handed to a
// connection keeps its bytes while newer pictures replace the cached one.
#include "servers/web/http_stream.h"

#include "servers/web/http_service.h"
#include "tests/media/recording_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps every buffer it is sent, as a connection's queue does until written.
class holding_service : public recording_service {
 public:
  std::vector<varn::shared_buffer> held;
  void send(conn_id id, const varn::shared_buffer& m) override {
    held.push_back(m);
    recording_service::send(id, m);
  }
};

std::string text_of(const varn::shared_buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void push(http_stream& stream, const std::string& picture) {
  stream.push_jpeg(4, reinterpret_cast<const uint8_t*>(picture.data()), picture.size());
}

}  // namespace

// Pictures of growing, shrinking and equal size, with snapshots taken between
// them: each snapshot is the picture that was latest when it was asked for,
// and stays so after the pictures that followed.
TEST(latest_jpeg, snapshots_keep_their_picture_while_newer_ones_arrive) {
  holding_service service;
  http_service routes;
  http_stream stream{&routes, &service};
  const std::vector<std::string> pictures = {std::string(40, 'a'), std::string(4000, 'b'), std::string(10, 'c'),
                                             std::string(10, 'd'), std::string(9000, 'e'), std::string(3000, 'f')};
  conn_id id = 300;
  for (size_t i = 0; i < pictures.size(); ++i) {
    push(stream, pictures[i]);
    if (i % 2 == 0) stream.request_jpg(4, id++);
    // Newer pictures while the snapshot is still queued.
    push(stream, std::string(pictures[i].size(), 'x'));
    push(stream, pictures[i]);
  }
  ASSERT_EQ(service.held.size(), 3u);
  EXPECT_EQ(text_of(service.held[0]), pictures[0]);
  EXPECT_EQ(text_of(service.held[1]), pictures[2]);
  EXPECT_EQ(text_of(service.held[2]), pictures[4]);
  // Once every queued snapshot is written, the latest picture is still served whole.
  service.held.clear();
  push(stream, std::string(50, 'g'));
  push(stream, std::string(20, 'h'));
  stream.request_jpg(4, id);
  ASSERT_EQ(service.sent[id].size(), 2u);
  EXPECT_NE(service.sent[id][0].find("Content-Length: 20\r\n"), std::string::npos);
  EXPECT_EQ(service.sent[id][1], std::string(20, 'h'));
}

// A picture kept in its owner's block is the snapshot at once and the MJPEG
// part is the same as for a lent picture; a lent picture that follows never
// lands in the owner's block.
TEST(latest_jpeg, a_kept_block_is_served_and_never_rewritten_by_the_cache) {
  holding_service service;
  http_service routes;
  http_stream stream{&routes, &service};
  stream.request_mjpg(4, 400);
  varn::shared_buffer owners;
  ASSERT_TRUE(owners.payload->assign("KEPTJPEG", 8));
  stream.keep_jpeg(4, owners);
  stream.request_jpg(4, 402);
  ASSERT_EQ(service.sent[402].size(), 2u);
  EXPECT_NE(service.sent[402][0].find("Content-Length: 8\r\n"), std::string::npos);
  EXPECT_EQ(service.sent[402][1], "KEPTJPEG");
  service.held.clear();  // the snapshot has been written
  push(stream, "LENT");
  EXPECT_EQ(text_of(owners), "KEPTJPEG");
  stream.request_jpg(4, 404);
  ASSERT_EQ(service.sent[404].size(), 2u);
  EXPECT_EQ(service.sent[404][1], "LENT");
  ASSERT_EQ(service.sent[400].size(), 3u);
  EXPECT_EQ(service.sent[400][1], "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n\r\nKEPTJPEG\r\n");
  EXPECT_EQ(service.sent[400][2], "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nLENT\r\n");
}
