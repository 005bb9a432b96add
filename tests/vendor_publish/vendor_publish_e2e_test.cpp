// A whole encoderd in host mode with TRTC, GB28181 and WHIP publishing on
// stream 0: the stand-ins' counters, read through run/emu.sock, rise over a
// span of live encoding, the WHIP stand-in gets its arguments and is ended by
// the next cycle, and no secret of the settings reaches the log.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// "key=value" words of one part of a reply ("; " separates the parts).
std::map<std::string, std::string> words(const std::string& part) {
  std::map<std::string, std::string> m;
  std::istringstream in(part);
  for (std::string w; in >> w;) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return m;
}

// The last part of a reply: the newest live object.
std::map<std::string, std::string> newest(const std::string& reply) {
  size_t at = reply.rfind("; ");
  if (at == std::string::npos) return {};
  return words(reply.substr(at + 2));
}

uint64_t num(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : std::stoull(it->second);
}

struct box_run {
  std::string root;
  child_process proc;

  bool start(const std::string& ini_lines) {
    root = make_temp_dir("vendor");
    for (const char* d : {"/box", "/tmp/web", "/tmp/disk", "/tmp/fmp4"}) fs::create_directories(root + d);
    fs::copy_file(fs::path(ENCODERD_BINARY).parent_path() / "whip_standin", root + "/tmp/whip");
    std::string ini = "p_http_port:" + std::to_string(free_tcp_port()) + "\nhttp_port:" +
                      std::to_string(free_tcp_port()) + "\nrtsp_port:" + std::to_string(free_tcp_port()) +
                      "\nhttps_enable:0\n" + ini_lines;
    if (!write_whole_file(root + "/box/box.ini", ini)) return false;
    return proc.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-w", "0"},
                      {"ENCODERD_ROOT=" + root}, root + ".out");
  }
  std::string emu(const std::string& line) const { return emu_socket_request(root, line); }
  bool wait_for(const std::function<bool()>& cond, int seconds) const { return proc.wait_for(cond, seconds); }
  // The WHIP stand-ins that ran: pid -> what each wrote about itself.
  std::map<std::string, std::string> whip_records() const {
    std::map<std::string, std::string> records;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/run/whip", ec)) {
      std::ifstream in(e.path());
      records[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return records;
  }
  ~box_run() {
    proc.stop();
    if (!::testing::Test::HasFailure() && !root.empty()) remove_box_root(root);
  }
};

const char* const publishing_box =
    "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\ng0_s0_venc_prefer_width:320\n"
    "g0_s0_venc_prefer_height:240\ng0_s0_venc_prefer_framerate:30\ng0_s0_venc_gop:30\ng0_s0_venc_bitrate:500\n"
    "g0_s0_rtsp_enable:1\n"
    "g0_s0_trtc_publish_enable:1\ng0_s0_trtc_publish_app_id:1400\ng0_s0_trtc_publish_room_id:8088\n"
    "g0_s0_trtc_publish_room_id_type:0\ng0_s0_trtc_publish_user_id:anchor\n"
    "g0_s0_trtc_publish_user_sig:SIG-e2e-5b1d\n"
    "g0_s0_whip_publish_enable:1\ng0_s0_http_private_uri:/private0\n"
    "g0_gb28181_enable:1\ng0_gb28181_server_addr:127.0.0.1\ng0_gb28181_user_pwd:PWD-e2e-77c2\n"
    "g0_rtsp_g711:1\n";

TEST(vendor_publish_e2e, live_frames_and_g711_reach_the_stand_ins_and_whip_follows_the_cycles) {
  box_run box;
  ASSERT_TRUE(box.start(publishing_box)) << box.proc.output();

  // Live encoding: the TRTC object in its room with both channels, receiving.
  std::map<std::string, std::string> cloud, instance;
  ASSERT_TRUE(box.wait_for(
      [&] {
        cloud = newest(box.emu("trtc"));
        instance = newest(box.emu("gb28181"));
        return num(cloud, "video_frames") > 30 && num(cloud, "audio_chunks") > 25 &&
               num(instance, "video_frames") > 30 && num(instance, "audio_frames") > 25;
      },
      120))
      << box.emu("trtc") << "\n" << box.emu("gb28181") << "\n" << box.proc.output();
  EXPECT_EQ(cloud["in_room"], "1");
  EXPECT_EQ(cloud["room_id"], "8088");
  EXPECT_EQ(cloud["user_id"], "anchor");
  EXPECT_EQ(cloud["audio_rate"], "8000") << "GB28181 puts the G.711 path on 8 kHz";
  EXPECT_EQ(instance["state"], "2");
  EXPECT_EQ(instance["codec"], "96");
  EXPECT_EQ(instance["server"], "127.0.0.1:5061");

  // Over a span of two seconds every counter keeps rising.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto cloud2 = newest(box.emu("trtc"));
  auto instance2 = newest(box.emu("gb28181"));
  ASSERT_EQ(cloud2["cloud"], cloud["cloud"]) << "the cycle changed during the span";
  ASSERT_EQ(instance2["instance"], instance["instance"]);
  EXPECT_GT(num(cloud2, "video_frames"), num(cloud, "video_frames"));
  EXPECT_GT(num(cloud2, "idr_frames"), 0u) << "no key picture reached TRTC";
  EXPECT_GT(num(cloud2, "audio_chunks"), num(cloud, "audio_chunks"));
  EXPECT_GT(num(instance2, "video_frames"), num(instance, "video_frames"));
  EXPECT_GT(num(instance2, "key_frames"), 0u) << "no key picture reached GB28181";
  EXPECT_GT(num(instance2, "audio_frames"), num(instance, "audio_frames"));
  for (const auto* m : {&cloud2, &instance2}) {
    EXPECT_EQ(num(*m, "bad_frames"), 0u);
    EXPECT_EQ(num(*m, "time_backwards"), 0u);
  }
  // 20 ms of 8 kHz G.711 per frame; 20 ms of 16-bit PCM per TRTC block.
  EXPECT_EQ(num(instance2, "audio_bytes"), num(instance2, "audio_frames") * 160);
  EXPECT_EQ(num(cloud2, "audio_bytes"), num(cloud2, "audio_chunks") * 320);

  // WHIP: the instance of the running cycle got stream 0 and its private path.
  std::string running_pid;
  for (const auto& r : box.whip_records())
    if (r.second.find("ended") == std::string::npos) running_pid = r.first;
  ASSERT_FALSE(running_pid.empty()) << "no WHIP stand-in runs";
  EXPECT_NE(box.whip_records()[running_pid].find("arg /tmp/whip\narg -i\narg 0\narg -p\narg /private0\n"),
            std::string::npos)
      << box.whip_records()[running_pid];

  // A lost signal ends the cycle: the WHIP instance is asked to end and a new
  // one starts with the next cycle; the stand-ins see a new room entry.
  ASSERT_EQ(box.emu("signal 0").rfind("ok", 0), 0u);
  ASSERT_TRUE(box.wait_for(
      [&] { return box.whip_records()[running_pid].find("ended by SIGUSR1") != std::string::npos; }, 60))
      << box.whip_records()[running_pid];
  ASSERT_TRUE(box.wait_for(
      [&] {
        auto r = box.whip_records();
        return std::count_if(r.begin(), r.end(), [](const auto& e) {
                 return e.second.find("ended") == std::string::npos;
               }) == 1;
      },
      60));
  EXPECT_NE(newest(box.emu("trtc"))["cloud"], cloud["cloud"]);

  for (const auto& reply : {box.emu("trtc"), box.emu("gb28181"), box.proc.output()}) {
    EXPECT_EQ(reply.find("SIG-e2e-5b1d"), std::string::npos) << "the TRTC user signature leaked";
    EXPECT_EQ(reply.find("PWD-e2e-77c2"), std::string::npos) << "the GB28181 password leaked";
  }
}

}  // namespace
