// encoderd in host mode records stream 0 to an emulated disk driven through
// run/emu.sock; ffprobe reads every file back.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct box_run {
  std::string root;
  child_process proc;
  int web_port = 0;

  bool start(const std::string& ini_lines) {
    root = make_temp_dir("record");
    for (const char* d : {"/box", "/tmp/web", "/tmp/disk", "/tmp/fmp4"}) fs::create_directories(root + d);
    int rtsp = free_tcp_port();
    web_port = free_tcp_port();
    std::string ini = "p_http_port:" + std::to_string(web_port) + "\nhttp_port:" + std::to_string(free_tcp_port()) +
                      "\nrtsp_port:" + std::to_string(free_tcp_port()) +
                      "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n" + ini_lines;
    if (!write_whole_file(root + "/box/box.ini", ini)) return false;
    if (!proc.start({ENCODERD_BINARY, "-t", std::to_string(rtsp), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                    root + ".out"))
      return false;
    // The box starts on the no-signal picture; recording is judged on the
    // live cycle that follows.
    auto cycles = [this] {
      std::string out = proc.output();
      size_t n = 0;
      for (size_t at = out.find("bsb_mem = "); at != std::string::npos; at = out.find("bsb_mem = ", at + 1)) ++n;
      return n;
    };
    for (int waited = 0; cycles() < 2; waited += 100) {
      if (waited > 120000 || !proc.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // Recordings in a directory of the root, oldest name first.
  std::vector<std::string> recordings(const std::string& dir = "/tmp/disk") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("20", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A web request with the login; the body.
  std::string web(const std::string& target) const {
    std::string out;
    run_and_capture({"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(web_port) + target},
                    out, 30);
    return out;
  }
  // Stops recording and waits until the box has put the disk back read-only,
  // its last file closed; false when it did not.
  bool stop_recording() const {
    return web("/set_misc?file_record=0") == "succeed" &&
           wait_for([&] { return emu_socket_request(root, "disk status").find(" ro used=") != std::string::npos; }, 20);
  }
  // Lines of the output (or of the command journal) that contain text.
  size_t count(const std::string& text, bool journal = false) const {
    std::string all = journal ? read_whole_file(root + "/commands.log") : proc.output();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool wait_for(const std::function<bool()>& cond, int seconds) const { return proc.wait_for(cond, seconds); }
  ~box_run() {
    proc.stop();
    if (!::testing::Test::HasFailure() && !root.empty()) remove_box_root(root);
  }
};

// What ffprobe makes of the video of one file.
struct video_probe {
  int packets = 0;
  long decoded = -1;
  bool starts_with_key = false;
  int64_t first_pts = 0, last_pts = 0, frame_ticks = 0;
  double time_base = 0;
  std::string errors;

  double seconds() const { return double(last_pts - first_pts + frame_ticks) * time_base; }
};

video_probe probe(const std::string& path) {
  video_probe p;
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,flags", "-of",
                   "csv=p=0", path},
                  out);
  std::istringstream lines(out);
  std::vector<int64_t> pts;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (!std::isdigit(static_cast<unsigned char>(line[0]))) {
      p.errors += line + "\n";
      continue;
    }
    pts.push_back(std::stoll(line));
    if (pts.size() == 1) p.starts_with_key = line.find(",K") != std::string::npos;
  }
  p.packets = int(pts.size());
  if (!pts.empty()) {
    p.first_pts = *std::min_element(pts.begin(), pts.end());
    p.last_pts = *std::max_element(pts.begin(), pts.end());
  }
  // A frame's length is the commonest step between pictures: under load the
  // source may skip pictures, which widens some steps but none of the others.
  std::sort(pts.begin(), pts.end());
  std::map<int64_t, int> steps;
  for (size_t i = 1; i < pts.size(); ++i) ++steps[pts[i] - pts[i - 1]];
  int most = 0;
  for (const auto& [step, n] : steps)
    if (n > most) most = n, p.frame_ticks = step;
  std::string counted;
  run_and_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames,time_base", "-of", "csv=p=0", path},
                  counted);
  // "1/15360,1800": any decoder complaint comes on lines before it.
  std::istringstream c(counted);
  for (std::string line; std::getline(c, line);) {
    int num = 0, den = 0;
    long frames = -1;
    if (std::sscanf(line.c_str(), "%d/%d,%ld", &num, &den, &frames) == 3 && den > 0) {
      p.time_base = double(num) / den;
      p.decoded = frames;
    } else if (!line.empty()) {
      p.errors += line + "\n";
    }
  }
  return p;
}

// Every frame of the file is there and decodes: it starts on a key frame and
// the decoder hands back as many pictures as there are packets, silently.
void expect_plays_whole(const std::string& path, const video_probe& p) {
  EXPECT_GT(p.packets, 0) << path;
  EXPECT_TRUE(p.starts_with_key) << path;
  EXPECT_EQ(p.decoded, p.packets) << path;
  EXPECT_EQ(p.errors, "") << path;
}

// Three minutes with one-minute files: three whole files of 60 s each, back to
// back, and a kill -9 in the fourth leaves them whole.
TEST(record_e2e, minute_files_of_mp4_play_whole_back_to_back_after_a_kill) {
  box_run box;
  ASSERT_TRUE(box.start("cycle_record:1\nfile_record_type:9\nfile_split_time:60\n")) << box.proc.output();
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 4G"), "ok usb disk inserted");
  ASSERT_TRUE(box.wait_for([&] { return box.recordings().size() >= 4; }, 240)) << box.proc.output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // into the fourth file
  ::kill(box.proc.pid, SIGKILL);
  box.proc.stop();

  auto names = box.recordings();
  ASSERT_GE(names.size(), 4u);
  std::vector<video_probe> probes;
  for (const auto& n : names) probes.push_back(probe(box.root + "/tmp/disk/" + n));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names[i].substr(names[i].size() - 4), ".mp4");
    expect_plays_whole(names[i], probes[i]);
    // Cut at the first key frame at or after 60 s: within one GOP (30 frames).
    EXPECT_NEAR(probes[i].seconds(), 60.0, 30 * probes[i].frame_ticks * probes[i].time_base + 0.001);
    // Every file's timeline starts with it: its first picture comes at once
    // (after the audio that the first fragment holds before it, if any).
    EXPECT_LT(double(probes[i + 1].first_pts) * probes[i + 1].time_base, 0.5);
  }
  // The file the kill cut short still opens with its whole fragments.
  EXPECT_TRUE(probes[3].starts_with_key);
  EXPECT_GT(probes[3].decoded, 0);
  EXPECT_EQ(probes[3].decoded, probes[3].packets);
}

// A recording started long after the box: the file's timeline starts at its
// first picture, with no empty edit before it, so its duration is what it
// holds; the audio starts with the video.
TEST(record_e2e, mp4_recording_started_late_starts_at_its_first_picture) {
  box_run box;
  ASSERT_TRUE(box.start("file_record_type:9\nfile_split_time:600\ng0_s0_http_fmp4_enable:1\n")) << box.proc.output();
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 4G"), "ok usb disk inserted");
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ASSERT_EQ(box.web("/set_misc?file_record=1"), "succeed");
  ASSERT_TRUE(box.wait_for([&] { return !box.recordings().empty(); }, 60)) << box.proc.output();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_TRUE(box.stop_recording()) << emu_socket_request(box.root, "disk status");
  box.proc.stop();

  auto names = box.recordings();
  ASSERT_EQ(names.size(), 1u);
  const std::string path = box.root + "/tmp/disk/" + names[0];
  video_probe p = probe(path);
  expect_plays_whole(path, p);
  ASSERT_GT(p.seconds(), 4.0);
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type,start_time", "-of",
                   "default=nw=1", path},
                  out);
  double video_start = -1, audio_start = -1, duration = -1;
  std::istringstream lines(out);
  std::string type;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("codec_type=", 0) == 0) type = line.substr(11);
    if (line.rfind("start_time=", 0) == 0) (type == "video" ? video_start : audio_start) = std::atof(line.c_str() + 11);
    if (line.rfind("duration=", 0) == 0) duration = std::atof(line.c_str() + 9);
  }
  // The earlier of the two at 0, the other as far behind it as in the stream.
  EXPECT_GE(std::min(video_start, audio_start), 0.0) << out;
  EXPECT_LT(std::min(video_start, audio_start), 0.05) << out;
  EXPECT_LT(std::max(video_start, audio_start), 0.5) << out;
  EXPECT_NEAR(duration, p.seconds(), 0.5) << out;
  // No edit list: nothing is shown before the first picture.
  EXPECT_EQ(read_whole_file(path).find("edts"), std::string::npos);
}

// A nearly full disk: the oldest recording goes and recording goes on. The
// disk pulled mid-file and put back: the file closed on removal plays whole and
// recording resumes in a new file.
TEST(record_e2e, ts_recording_makes_room_and_survives_a_pulled_disk) {
  box_run box;
  ASSERT_TRUE(box.start("cycle_record:1\nfile_record_type:0\nfile_split_time:20\n")) << box.proc.output();
  // Recordings an earlier session left: 1100 + 150 MiB of 1500 MiB.
  std::string disk = box.root + "/run/emu_disk/usb/";
  fs::create_directories(disk);
  struct old_file {
    const char* name;
    off_t mib;
    time_t mtime;
  };
  for (const old_file& f : {old_file{"20200101_000000.ts", 1100, 1577836800},
                            old_file{"20200102_000000.ts", 150, 1577923200}}) {
    { std::ofstream(disk + f.name); }
    ASSERT_EQ(::truncate((disk + f.name).c_str(), f.mib << 20), 0);
    timeval tv[2] = {{f.mtime, 0}, {f.mtime, 0}};
    ::utimes((disk + f.name).c_str(), tv);
  }
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 1500M"), "ok usb disk inserted");
  auto fresh = [&] {
    std::vector<std::string> out;
    for (auto& n : box.recordings())
      if (n.rfind("2020", 0) != 0) out.push_back(n);
    return out;
  };
  ASSERT_TRUE(box.wait_for([&] { return fresh().size() >= 2; }, 60)) << box.proc.output();
  EXPECT_FALSE(fs::exists(box.root + "/tmp/disk/20200101_000000.ts"));
  EXPECT_TRUE(fs::exists(box.root + "/tmp/disk/20200102_000000.ts"));

  std::this_thread::sleep_for(std::chrono::seconds(5));  // into the second file
  ASSERT_EQ(emu_socket_request(box.root, "disk remove"), "ok usb disk removed");
  ASSERT_TRUE(box.wait_for([&] { return emu_socket_request(box.root, "disk status").find("mounted=none") != std::string::npos; },
                           10))
      << emu_socket_request(box.root, "disk status");
  auto before = box.recordings("/run/emu_disk/usb");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 1500M"), "ok usb disk inserted");
  ASSERT_TRUE(box.wait_for([&] { return box.recordings().size() >= before.size() + 2; }, 60)) << box.proc.output();
  box.proc.stop();

  auto after = box.recordings();
  ASSERT_GE(after.size(), before.size() + 2);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "a file was lost or replaced";
  // Every recording but the one the stop cut short plays whole, the file
  // closed on removal included.
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    if (after[i].rfind("2020", 0) == 0) continue;
    SCOPED_TRACE(after[i]);
    video_probe p = probe(box.root + "/tmp/disk/" + after[i]);
    expect_plays_whole(after[i], p);
  }
  // The file after the gap begins with a key frame of its own.
  video_probe resumed = probe(box.root + "/tmp/disk/" + after[before.size()]);
  EXPECT_TRUE(resumed.starts_with_key);
}

// What ffmpeg says while it plays the whole file; empty when it plays it
// without a complaint.
std::string ffmpeg_complaints(const std::string& path) {
  std::string out;
  int rc = run_and_capture({"ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-f", "null", "-"}, out, 120);
  if (rc != 0) out += "ffmpeg exit " + std::to_string(rc);
  return out;
}

// A new encoding cycle (a changed output setting, the signal lost and back)
// starts its containers afresh: each cycle records into files of its own, and
// every file plays from end to end without a timestamp complaint.
TEST(record_e2e, each_encoding_cycle_records_into_files_that_play_whole) {
  for (const char* type : {"9", "0"}) {
    SCOPED_TRACE(std::string("file_record_type ") + type);
    box_run box;
    ASSERT_TRUE(box.start(std::string("file_record_type:") + type +
                          "\nfile_split_time:600\ng0_s0_http_ts_enable:1\ng0_s0_http_fmp4_enable:1\n"))
        << box.proc.output();
    ASSERT_EQ(emu_socket_request(box.root, "disk insert 4G"), "ok usb disk inserted");
    ASSERT_EQ(box.web("/set_misc?file_record=1"), "succeed");
    // At least files recordings, the newest with a few pictures in it.
    auto recorded = [&](size_t files) {
      return [&box, files] {
        auto names = box.recordings();
        std::error_code ec;
        return names.size() >= files && fs::file_size(box.root + "/tmp/disk/" + names.back(), ec) > 300000;
      };
    };
    ASSERT_TRUE(box.wait_for(recorded(1), 180)) << box.proc.output();
    ASSERT_EQ(box.web("/set_output?output=0&venc_bitrate=2000"), "succeed");
    ASSERT_TRUE(box.wait_for(recorded(2), 180)) << box.proc.output();
    ASSERT_EQ(emu_socket_request(box.root, "signal 0"), "ok signal lost");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(emu_socket_request(box.root, "signal 1"), "ok signal present");
    ASSERT_TRUE(box.wait_for(recorded(3), 180)) << box.proc.output();
    // The last file ends with the recording.
    ASSERT_TRUE(box.stop_recording()) << emu_socket_request(box.root, "disk status");
    box.proc.stop();

    auto names = box.recordings();
    EXPECT_GE(names.size(), 3u);
    for (const auto& n : names) EXPECT_EQ(ffmpeg_complaints(box.root + "/tmp/disk/" + n), "") << n;
  }
}

// A disk too small to record on, with cycle recording wanted: one attempt and
// one line saying why, then no remounting while nothing changes; a disk with
// room put in its place is recorded on. What another machine left on the small
// disk is listed as well-formed XML, whatever the names.
TEST(record_e2e, a_small_disk_is_tried_once_and_its_files_are_listed_as_xml) {
  box_run box;
  ASSERT_TRUE(box.start("cycle_record:1\nfile_record_type:0\ng0_s0_http_ts_enable:1\n")) << box.proc.output();
  std::string disk = box.root + "/run/emu_disk/usb/";
  fs::create_directories(disk);
  const std::string odd = "a&b<c>.ts";
  ASSERT_TRUE(write_whole_file(disk + odd, "old"));
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 500M"), "ok usb disk inserted");
  ASSERT_TRUE(box.wait_for([&] { return box.count("goto_recording") >= 1; }, 60)) << box.proc.output();
  size_t remounts = box.count("remount,", true);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(box.count("goto_recording"), 1u) << box.proc.output();
  EXPECT_EQ(box.count("recording waits, the disk is too small"), 1u);
  EXPECT_EQ(box.count("remount,", true), remounts) << "remounted while nothing changed";
  EXPECT_TRUE(box.recordings().empty());

  std::string xml_path = box.root + "/record_files.xml";
  ASSERT_TRUE(write_whole_file(xml_path, box.web("/get_record_files")));
  std::string names;
  EXPECT_EQ(run_and_capture({"python3", "-c",
                             "import sys, xml.etree.ElementTree as t\n"
                             "for f in t.parse(sys.argv[1]).getroot().iter('file'): print(f.findtext('name'))",
                             xml_path},
                            names),
            0)
      << names << read_whole_file(xml_path);
  EXPECT_EQ(names, odd + "\n");

  ASSERT_EQ(emu_socket_request(box.root, "disk remove"), "ok usb disk removed");
  ASSERT_TRUE(box.wait_for(
      [&] { return emu_socket_request(box.root, "disk status").find("mounted=none") != std::string::npos; }, 20));
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 4G"), "ok usb disk inserted");
  EXPECT_TRUE(box.wait_for([&] { return !box.recordings().empty(); }, 180)) << box.proc.output();
}

// Cycle recording on a stick mostly taken by other files: the space check
// deletes the old recording, never the file being written, and recording goes
// on in a new file.
TEST(record_e2e, cycle_deletion_spares_the_file_being_written) {
  box_run box;
  ASSERT_TRUE(box.start("cycle_record:1\nfile_record_type:0\nfile_split_time:600\ng0_s0_http_ts_enable:1\n"
                        "g0_s0_venc_bitrate:8000\n"))
      << box.proc.output();
  // 301 MiB of 1200 MiB free: room to start, and a little recording takes it.
  std::string disk = box.root + "/run/emu_disk/usb/";
  fs::create_directories(disk);
  struct old_file {
    const char* name;
    off_t mib;
  };
  for (const old_file& f : {old_file{"other.bin", 869}, old_file{"20200101_000000.ts", 30}}) {
    { std::ofstream(disk + f.name); }
    ASSERT_EQ(::truncate((disk + f.name).c_str(), f.mib << 20), 0);
    timeval tv[2] = {{1577836800, 0}, {1577836800, 0}};
    ::utimes((disk + f.name).c_str(), tv);
  }
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 1200M"), "ok usb disk inserted");
  auto fresh = [&] {
    std::vector<std::string> out;
    for (auto& n : box.recordings())
      if (n.rfind("2020", 0) != 0) out.push_back(n);
    return out;
  };
  ASSERT_TRUE(box.wait_for([&] { return !fresh().empty(); }, 180)) << box.proc.output();
  std::string first = fresh()[0];
  ASSERT_TRUE(box.wait_for([&] { return !fs::exists(box.root + "/tmp/disk/20200101_000000.ts"); }, 120))
      << box.proc.output();
  EXPECT_TRUE(fs::exists(box.root + "/tmp/disk/" + first)) << "the recording in progress was deleted";
  EXPECT_TRUE(fs::exists(box.root + "/tmp/disk/other.bin"));
  ASSERT_TRUE(box.wait_for([&] { return fresh().size() >= 2; }, 180)) << box.proc.output();
  EXPECT_EQ(fresh()[0], first);
  video_probe p = probe(box.root + "/tmp/disk/" + first);
  EXPECT_TRUE(p.starts_with_key);
  EXPECT_GT(p.packets, 30);
}

}  // namespace
