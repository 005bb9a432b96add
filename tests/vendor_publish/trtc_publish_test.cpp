// TRTC publishing against the host SDK stand-in: which room is entered, what
// reaches the SDK, the reopen after repeated send errors, and the status texts
// that callbacks from the SDK's thread leave for the web status.
#include "tests/vendor_publish/vendor_test_support.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include "outputs/publish/trtc_muxer.h"
#include "outputs/publish/trtc_sender.h"
#include "outputs/publish/trtc_streams.h"
#include "outputs/publish/trtc_text_store.h"
#include "platform/host/emu_control.h"

namespace {

constexpr int h264 = 96, h265 = 265, mjpeg = 1002;

class trtc_publish : public vendor_fixture {};

// Opens a publisher and waits until the stand-in has both local channels up.
bool open_and_wait(trtc_muxer& m, int index, const std::string& room = "8088", int type = 1) {
  // With the default type 1 even the digits "8088" are a room name. The last argument is the audio
  // rate, which the PCM test reads back as 8000.
  m.open(index, 1400, room, type, "anchor", "sig-not-for-logs", 8000);
  // Waits for both channels and not just for the room, because audio written before its channel
  // exists is dropped. A false result means they did not come up within wait_until's five seconds.
  return wait_until([] {
    emu::trtc_cloud_report c;
    return newest_cloud(c) && c.audio_channel && c.video_channel;
  });
}

// A room is entered either by number or by name, and the other field stays 0 or empty. With type
// 0, an empty id and "0" both fall back to room 8000, while "88a" is not all digits and is used as
// a name. Type 1 takes the id as a name even when it is all digits.
TEST_F(trtc_publish, room_is_entered_by_number_only_for_all_digit_ids_of_type_0) {
  struct row {
    const char* room_id;
    int type;
    uint32_t number;
    const char* name;
  } rows[] = {
      {"8088", 0, 8088, ""},  {"8088", 1, 0, "8088"}, {"0", 0, 8000, ""},
      {"", 0, 8000, ""},      {"88a", 0, 0, "88a"},   {"88a", 1, 0, "88a"},
      {"4294967295", 0, 4294967295u, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("room \"") + r.room_id + "\" type " + std::to_string(r.type));
    trtc_muxer m;
    m.open(1, 1400, r.room_id, r.type, "anchor", "sig", 48000);
    emu::trtc_cloud_report c;
    // The condition fills c itself, so the checks below read the very report that ended the wait.
    ASSERT_TRUE(wait_until([&] { return newest_cloud(c) && c.in_room; }));
    EXPECT_EQ(c.room_id, r.number);
    EXPECT_EQ(c.str_room_id, r.name);
    EXPECT_EQ(c.app_id, 1400u);
    EXPECT_EQ(c.user_id, "anchor");
    EXPECT_TRUE(c.sig_given);
    m.close();
  }
}

// A room number the 32-bit numeric room cannot hold would wrap into another
// room: such an id names no room, and nothing is entered.
TEST_F(trtc_publish, a_numeric_room_beyond_32_bits_is_never_entered) {
  // 4294975384 is 2^32 + 8088 and would wrap to room 8088; 4294967296 would wrap to 0; the long
  // run of nines exceeds 64 bits as well. Leading zeros do not count against an id, since its
  // value decides and not its length. With type 1 the same digits are a name, so no limit applies.
  struct row {
    const char* room_id;
    int type;
    bool fits;
  } rows[] = {
      {"4294975384", 0, false}, {"4294967296", 0, false}, {"99999999999999999999999", 0, false},
      {"4294967295", 0, true},  {"00004294967295", 0, true}, {"4294975384", 1, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(trtc_room_for(r.room_id, r.type).fits, r.fits) << r.room_id << " type " << r.type;

  trtc_muxer m;
  m.open(1, 1400, "4294975384", 0, "anchor", "sig", 48000);
  emu::trtc_cloud_report c;
  // An SDK object exists even though no room is entered, so its report can be read to show that
  // the entry was never asked for.
  ASSERT_TRUE(newest_cloud(c));
  EXPECT_FALSE(c.entered);
  EXPECT_EQ(c.room_id, 0u);
  m.close();
}

TEST_F(trtc_publish, only_h264_pictures_reach_the_sdk_with_their_key_flag_and_time) {
  trtc_muxer m;
  ASSERT_TRUE(open_and_wait(m, 0));
  // kind is passed to write_video beside the codec, and the two together decide what is sent. The
  // H.265 parameter-set row therefore reuses the key picture's bytes with kind 2.
  struct row {
    const char* what;
    int codec;
    std::vector<uint8_t> data;
    int kind;
    bool sent;
    bool key;
  } rows[] = {
      {"parameter sets", h264, h264_parameter_sets(), 2, false, false},
      {"key picture", h264, h264_key_picture(), 1, true, true},
      {"delta picture", h264, h264_delta_picture(), 0, true, false},
      {"H.265 key picture", h265, h265_key_picture(), 1, false, false},
      {"H.265 parameter sets", h265, h265_key_picture(), 2, false, false},
      {"MJPEG picture", mjpeg, jpeg_picture(), 10, false, false},
  };
  uint64_t pts = 900000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The counts add up over all rows, so each row compares a report taken before its write with
    // one taken after.
    emu::trtc_cloud_report before, after;
    ASSERT_TRUE(newest_cloud(before));
    uint64_t sent_before = trtc_video_sent_count();
    pts += 3000;
    // A dropped frame also returns 0: leaving it out is not an error for the caller.
    EXPECT_EQ(m.write_video(r.codec, r.data.data(), r.data.size(), r.kind, pts), 0);
    ASSERT_TRUE(newest_cloud(after));
    EXPECT_EQ(after.counts.video_frames - before.counts.video_frames, r.sent ? 1u : 0u);
    EXPECT_EQ(after.counts.key_frames - before.counts.key_frames, r.key ? 1u : 0u);
    EXPECT_EQ(after.counts.video_bytes - before.counts.video_bytes, r.sent ? r.data.size() : 0u);
    EXPECT_EQ(trtc_video_sent_count() - sent_before, r.sent ? 1u : 0u);
  }
  emu::trtc_cloud_report c;
  ASSERT_TRUE(newest_cloud(c));
  // The key picture carries its parameter sets in the same block and still counts as a single IDR
  // frame.
  EXPECT_EQ(c.counts.idr_frames, 1u);
  EXPECT_EQ(c.counts.bad_frames, 0u) << "the key flag disagreed with the slices, or a frame lacked a start code";
  // pts advances for dropped rows too, so the SDK sees 906000 for the key picture and 909000 for
  // the delta picture.
  EXPECT_EQ(c.counts.time_backwards, 0u);
  m.close();
}

TEST_F(trtc_publish, pcm_blocks_reach_the_sdk_only_once_the_audio_channel_exists) {
  const std::vector<uint8_t> block(320, 0x11);  // 20 ms of 8 kHz mono 16-bit
  {
    // Set before the open, because the refusal has to be in place when the room is asked for.
    emu::trtc_set_refuse_enter(-100);  // the room never answers: no channel
    trtc_muxer m;
    m.open(0, 1400, "8088", 1, "anchor", "sig", 8000);
    emu::trtc_cloud_report c;
    // Waiting for the room would time out here. Any callback shows that the SDK has already
    // reported back, so the missing audio is not just a matter of writing too early.
    ASSERT_TRUE(wait_until([&] { return newest_cloud(c) && c.counts.callbacks > 0; }));
    uint64_t sent_before = trtc_audio_sent_count();
    EXPECT_EQ(m.write_audio(block.data(), block.size(), 9000, 8000), 0);
    ASSERT_TRUE(newest_cloud(c));
    EXPECT_EQ(c.counts.audio_chunks, 0u);
    EXPECT_EQ(trtc_audio_sent_count(), sent_before);
    // Lifted again before the second publisher opens, which needs its room and channels.
    emu::trtc_set_refuse_enter(0);
  }
  trtc_muxer m;
  ASSERT_TRUE(open_and_wait(m, 0));
  uint64_t sent_before = trtc_audio_sent_count();
  // 1800 ticks of 90 kHz are 20 ms, the length of one block: 160 samples of two bytes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.write_audio(block.data(), block.size(), 9000 + uint64_t(i) * 1800, 8000), 0);
  emu::trtc_cloud_report c;
  ASSERT_TRUE(newest_cloud(c));
  EXPECT_EQ(c.counts.audio_chunks, 5u);
  EXPECT_EQ(c.audio_rate, 8000);
  EXPECT_EQ(c.counts.bad_frames, 0u) << "a block that is not 20 ms of mono 16-bit PCM";
  EXPECT_EQ(trtc_audio_sent_count() - sent_before, 5u);
  m.close();
}

// After an error from the SDK, parameter-set blocks with no accepted frame in
// between count up; past fifteen the publisher enters the room anew.
TEST_F(trtc_publish, repeated_errors_make_a_new_sdk_object_enter_the_room) {
  // The limit is on blocks in a row. The third case writes 30 in all, but the accepted picture
  // splits them into two runs of 15, and neither passes the limit.
  struct row {
    const char* what;
    int blocks_before;
    bool accepted_between;
    int blocks_after;
    bool reopens;
  } rows[] = {
      {"sixteen blocks", 16, false, 0, true},
      {"fifteen blocks", 15, false, 0, false},
      {"an accepted picture resets the count", 15, true, 15, false},
  };
  const auto ps = h264_parameter_sets();
  const auto key = h264_key_picture();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    trtc_muxer m;
    ASSERT_TRUE(open_and_wait(m, 4));
    emu::trtc_cloud_report first;
    ASSERT_TRUE(newest_cloud(first));
    emu::control("trtc error -1302");
    // The error arrives on the SDK's thread and counting begins with it, so the blocks are held
    // back until the status shows it. Otherwise the first ones might not be counted.
    ASSERT_TRUE(wait_until([] { return get_trtc_status_xml(4).find("<error>-1302</error>") != std::string::npos; }));
    stdout_capture taken;
    uint64_t pts = 90000;
    for (int i = 0; i < r.blocks_before; ++i) m.write_video(h264, ps.data(), ps.size(), 2, pts += 3000);
    if (r.accepted_between) m.write_video(h264, key.data(), key.size(), 1, pts += 3000);
    for (int i = 0; i < r.blocks_after; ++i) m.write_video(h264, ps.data(), ps.size(), 2, pts += 3000);
    std::string out = taken.text();
    emu::trtc_cloud_report now;
    ASSERT_TRUE(newest_cloud(now));
    if (r.reopens) {
      // The number in the log line is the count that passed the limit, so the reopen has to come
      // on the sixteenth block exactly.
      EXPECT_NE(out.find("trtc_muxer reopen 16"), std::string::npos) << out;
      EXPECT_GT(now.id, first.id) << "no new SDK object";
      // The new object enters its room asynchronously too; a picture written before its video
      // channel is up could be lost.
      EXPECT_TRUE(wait_until([&] { return newest_cloud(now) && now.in_room && now.video_channel; }));
      // newest_cloud shows only the last object, so the whole live list is searched for the old
      // one.
      for (const auto& c : emu::trtc_state().live) EXPECT_NE(c.id, first.id) << "the old SDK object was not ended";
      // The new object sends again.
      m.write_video(h264, key.data(), key.size(), 1, pts += 3000);
      ASSERT_TRUE(newest_cloud(now));
      // An absolute count works here because the new object's counters start at zero.
      EXPECT_EQ(now.counts.video_frames, 1u);
    } else {
      EXPECT_EQ(out.find("reopen"), std::string::npos) << out;
      EXPECT_EQ(now.id, first.id);
    }
    m.close();
  }
}

// Callbacks arrive on the SDK's thread; the status of the stream shows them.
TEST_F(trtc_publish, callbacks_reach_the_status_text_and_counters_of_the_stream) {
  EXPECT_EQ(get_trtc_status_xml(6), "") << "a stream that never published";
  // The settings go into the stream's own configuration, which trtc_start_stream reads by index.
  // The room name is made of characters that XML must escape, and type 1 keeps it a name.
  stream_config& s = group_cfg().streams[2];
  s.trtc_publish_enable = 1;
  s.trtc_publish_room_id = "room<&>";
  s.trtc_publish_room_id_type = 1;
  s.trtc_publish_user_sig = "SIG-7f3a-secret";
  stdout_capture taken;
  trtc_start_stream(2);
  ASSERT_TRUE(wait_until([] { return trtc_counters(2).video_channel && trtc_counters(2).audio_channel; }));
  std::string status = get_trtc_status_xml(2);
  EXPECT_NE(status.find("<in_room>1</in_room>\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("<room_id>room&lt;&amp;&gt;</room_id>\r\n"), std::string::npos) << status;

  // The state is kept before the text is written: the text is what the web
  // status shows, so the wait is for the text.
  emu::control("trtc state 2 5");
  // The 2 and 5 in the control line are the old and the new connection state; that the stream's
  // index is also 2 is a coincidence. Both elements are matched in one search, so they must come
  // from the same text.
  ASSERT_TRUE(wait_until([] {
    return get_trtc_status_xml(2).find("<connection_old_state>2</connection_old_state>\r\n"
                                       "<connection_state>5</connection_state>") != std::string::npos;
  })) << get_trtc_status_xml(2);
  EXPECT_EQ(trtc_counters(2).connection_state, 5);
  emu::control("trtc stats");
  // The rtt element marks the arrival of the statistics. The status is read again afterwards
  // because the condition does not keep the text it saw.
  ASSERT_TRUE(wait_until([] { return get_trtc_status_xml(2).find("<rtt>40</rtt>") != std::string::npos; }));
  status = get_trtc_status_xml(2);
  EXPECT_NE(status.find("<local_statistic_array_size>1</local_statistic_array_size>\r\n<local_statistic_array>\r\n"
                        "<local_statistic id='0'>\r\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("<remote_statistic id='0'>\r\n<user_id>viewer</user_id>\r\n"), std::string::npos) << status;
  // A viewer's own id is text from the network: it is escaped like every other.
  emu::trtc_deliver_statistics("v&<i>");
  // The old id going away shows that the text has been replaced, so the next read cannot match the
  // earlier statistics.
  ASSERT_TRUE(wait_until([] { return get_trtc_status_xml(2).find("<user_id>viewer<") == std::string::npos; }));
  status = get_trtc_status_xml(2);
  EXPECT_NE(status.find("<user_id>v&amp;&lt;i&gt;</user_id>\r\n"), std::string::npos) << status;
  EXPECT_EQ(get_trtc_status_xml(12), get_trtc_status_xml(0)) << "an index past the streams reads stream 0";

  // Frames through the stream's door count for the stream.
  const auto key = h264_key_picture();
  // The first frame written for this stream, so its own counter must read exactly 1.
  trtc_write_video(2, h264, key.data(), key.size(), 1, 180000);
  EXPECT_EQ(trtc_counters(2).video_sent, 1u);

  trtc_stop_stream(2);
  // Both the counter and the text are awaited, since the state changes before the text is written.
  ASSERT_TRUE(wait_until([] {
    return !trtc_counters(2).in_room && get_trtc_status_xml(2).find("<in_room>0</in_room>") != std::string::npos;
  })) << get_trtc_status_xml(2);
  // The time is later than the previous frame's, so only the stopped stream is a reason to drop
  // it.
  trtc_write_video(2, h264, key.data(), key.size(), 1, 183000);
  EXPECT_EQ(trtc_counters(2).video_sent, 1u) << "a frame went out after the room was left";
  status = get_trtc_status_xml(2);
  EXPECT_EQ(status.find("<in_room>1</in_room>"), std::string::npos) << status;
  // Taken after the stop, so the search for the signature covers the start, the callbacks and the
  // stop.
  std::string out = taken.text();
  EXPECT_EQ(out.find("SIG-7f3a-secret"), std::string::npos) << "the user signature was logged";
  EXPECT_EQ(status.find("SIG-7f3a-secret"), std::string::npos);
}

// A remote user's id is chosen by whoever joins the room: the lines that
// name it escape its control bytes (a lone C1 byte among them) and keep its
// UTF-8 as sent.
TEST_F(trtc_publish, remote_user_ids_reach_the_log_escaped) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and the 2 would become part of it. The first three bytes are one UTF-8 character and must come
  // through unchanged, whereas \x9b on its own is no valid UTF-8 and is escaped.
  const std::string id = "\xe6\x97\xa5v\x1b[2J\x9b" "2J\r\nFAKE";
  const std::string shown = "\xe6\x97\xa5v\\x1B[2J\\x9B2J\\x0D\\x0AFAKE";
  // The callbacks are called directly on this thread with no room open, so the output is complete
  // when they return and no polling is needed.
  TRTCSender sender;
  stdout_capture taken;
  sender.OnRemoteUserEnterRoom(id);
  sender.OnRemoteAudioAvailable(id, true);
  sender.OnRemoteVideoAvailable(id, true);
  sender.OnRemoteUserExitRoom(id);
  const std::string& out = taken.text();
  for (const char* line : {"OnRemoteUserEnterRoom User: ", "OnRemoteAudioAvailable User: ",
                           "OnRemoteVideoAvailable User: ", "OnRemoteUserExitRoom User: "})
    EXPECT_NE(out.find(line + shown), std::string::npos) << line << "\n" << out;
  // The newline is left out of this set because log lines end with one; the next check looks for
  // the id's own newline by the text that follows it.
  EXPECT_EQ(out.find_first_of("\x1b\x9b\r"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nFAKE"), std::string::npos) << out;
}

}  // namespace
