// End to end: a short H.264 + AAC stream written through libavformat with the
// own format is read by ffprobe and ffmpeg (the peers receivers use).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <unistd.h>

#include "outputs/mpegts/ts_format.h"
#include "tests/mpegts/ts_test_util.h"
#include "tests/support/process.h"

using namespace tstest;

namespace {

// mkdtemp fills in the X's in place, so each call gets a directory of its own and parallel runs
// don't overwrite each other. An empty string means no directory could be made; the caller has to
// check for it.
std::string write_temp_ts(const std::vector<uint8_t>& bytes) {
  char dir[] = "/tmp/encoderd_ts_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string path = std::string(dir) + "/out.ts";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before another process opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// The file goes first because rmdir refuses a directory that isn't empty. Cutting at the last
// slash turns "/tmp/encoderd_ts_ab12cd/out.ts" back into the directory that write_temp_ts made.
void remove_temp_ts(const std::string& path) {
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

}  // namespace

TEST(ts_readers, ffprobe_and_ffmpeg_accept_the_stream) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
    int64_t max_delay;
  };
  // The last row passes no options and a max_delay of -1, which mux() takes as "leave the
  // libavformat value alone", so it runs on the muxer's defaults.
  const std::vector<row> rows = {
      {"variable rate", {{"time_zone", "0"}, {"mpegts_service_id", "3"}}, 300000},
      {"fixed rate", {{"time_zone", "0"}, {"mpegts_service_id", "3"}, {"muxrate", "2000000"}, {"pcr_period", "3"}},
       2000000},
      {"HLS defaults", {}, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    mux_setup s;
    s.streams.push_back({AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, 0x44, {}, 0, 0, 0});
    s.streams.push_back({AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC, 0x45, aac_config(), 48000, 2, 1024});
    s.options = r.options;
    s.max_delay = r.max_delay;
    s.metadata = {{"service_name", "Caméra 2"}, {"service_provider", "Varn Box"}};
    const mux_result out = mux(own_mpegts_format(), s, av_packets(50, true));
    ASSERT_GE(out.header, 0);
    const std::string path = write_temp_ts(out.bytes);
    ASSERT_FALSE(path.empty());

    std::string probe;
    ASSERT_EQ(run_and_capture({"/usr/bin/ffprobe", "-v", "error", "-show_programs", "-show_entries",
                               "program=program_id,pmt_pid,pcr_pid:program_tags:stream=id,codec_name", "-of",
                               "flat", path},
                              probe, 30),
              0)
        << probe;
    // Without mpegts_service_id the program number is expected to be 1, otherwise the 3 given in
    // the options.
    const bool default_ids = r.options.empty();
    EXPECT_NE(probe.find(default_ids ? "program.0.program_id=1\n" : "program.0.program_id=3\n"),
              std::string::npos) << probe;
    EXPECT_NE(probe.find("program.0.pmt_pid=4096\n"), std::string::npos) << probe;
    // ffprobe prints PIDs here in decimal: 68 is 0x44, the video stream, and 4096 above is 0x1000.
    EXPECT_NE(probe.find("program.0.pcr_pid=68\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("tags.service_name=\"Caméra 2\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("tags.service_provider=\"Varn Box\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("stream.0.codec_name=\"h264\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("stream.0.id=\"0x44\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("stream.1.codec_name=\"aac\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("stream.1.id=\"0x45\""), std::string::npos) << probe;

    std::string decode;
    // The null output decodes the whole file and discards the result. Debug level matters because
    // the checks below search the log text for demuxer and decoder complaints.
    ASSERT_EQ(run_and_capture({"/usr/bin/ffmpeg", "-nostdin", "-v", "debug", "-i", path, "-f", "null", "-"}, decode,
                              30),
              0)
        << decode;
    EXPECT_EQ(decode.find("Continuity check failed"), std::string::npos) << decode;
    EXPECT_EQ(decode.find("corrupt"), std::string::npos);
    EXPECT_EQ(decode.find("CRC mismatch"), std::string::npos);
    // The last progress line counts every decoded picture.
    const std::regex frames(R"(frame=\s*(\d+))");
    // ffmpeg reports progress repeatedly, so each match overwrites the one before and the final
    // count remains. It must equal the 50 pictures handed to av_packets.
    std::string last;
    for (auto it = std::sregex_iterator(decode.begin(), decode.end(), frames); it != std::sregex_iterator(); ++it)
      last = (*it)[1].str();
    EXPECT_EQ(last, "50") << decode.substr(decode.size() > 2000 ? decode.size() - 2000 : 0);
    remove_temp_ts(path);
  }
}
