// The build's layer check on small source trees: a tree that keeps to the
// layers passes, and each wrong include (one up the layers, or one that would
// make two servers include each other) is refused with a line that names the
// file, the include and the rule it breaks.
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {

using tree = std::map<std::string, std::string>;  // path -> content

// A tree whose includes all point down (or sideways within a layer), with the
// spellings the check has to follow: beside the file, "../", angle brackets,
// spaces after '#', and headers that are no project file.
const tree clean_tree = {
    {"platform/iav.h", "#pragma once\n"},
    {"platform/common/clock.cpp", "#include \"platform/iav.h\"\n#include <vector>\n"},
    {"platform/host/iav_host.cpp", "#include \"platform/iav.h\"\n#include \"emu.h\"\n"},
    {"platform/host/emu.h", "#pragma once\n"},
    {"platform/box/iav_box.cpp", "#include \"platform/iav.h\"\n"},
    {"core/log.h", "#pragma once\n#include \"platform/iav.h\"\n"},
    {"core/startup/command_line.cpp", "#include \"core/log.h\"\n#include \"../log.h\"\n"},
    {"capture/frame_router.cpp", "#include \"core/log.h\"\n#  include <capture/frame_router.h>\n"},
    {"capture/frame_router.h", "#pragma once\n"},
    {"outputs/muxer.cpp", "#include \"capture/frame_router.h\"\n#include \"srt/srt.h\"\n"},
    {"servers/web.cpp", "#include \"outputs/muxer.h\"\n"},
    // Each server includes only those below it: net and ONVIF, then web, then RTSP.
    {"servers/web/onvif_routes.cpp",
     "#include \"servers/onvif/ops.h\"\n#include \"servers/net/tcp.h\"\n#include \"servers/servers.h\"\n"},
    {"servers/rtsp/login.cpp", "#include \"servers/web/auth.h\"\n#include \"servers/net/tcp.h\"\n"},
    {"device/net.cpp", "#include \"servers/web.h\"\n#include <gtest/gtest.h>\n"},
    {"program/main.cpp",
     "#include \"device/net.h\"\n#include \"core/log.h\"\n#ifdef ENCODERD_HOST\n"
     "#include \"platform/host/emu.h\"\n#endif\n"},
    // Outside the layers anything goes.
    {"tests/support/fixture.h", "#include \"program/main_loop.h\"\n"},
    {"bench/bench.cpp", "#include \"program/main_loop.h\"\n#include \"platform/host/emu.h\"\n"},
    {"tools/oled_png/oled_png.cpp", "#include \"device/panel/oled.h\"\n"},
};

struct check_result {
  int status;
  std::string output;
};

class layer_check_test : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("layers"); }
  void TearDown() override { remove_tree(dir_); }

  // Writes the files into a tree of their own and runs the check on it.
  check_result check(const tree& files) {
    std::string root = dir_ + "/tree" + std::to_string(++trees_);
    for (const auto& [path, content] : files) {
      std::string full = root + "/" + path;
      for (size_t at = full.find('/', dir_.size() + 1); at != std::string::npos; at = full.find('/', at + 1))
        ::mkdir(full.substr(0, at).c_str(), 0755);
      std::ofstream(full) << content;
    }
    check_result r;
    r.status = run_and_capture(
        {ENCODERD_CMAKE, "-DROOT=" + root, "-P", std::string(ENCODERD_SOURCE_DIR) + "/cmake/check_layers.cmake"},
        r.output);
    return r;
  }

  std::string dir_;
  int trees_ = 0;
};

TEST_F(layer_check_test, a_tree_that_keeps_to_the_layers_passes) {
  auto r = check(clean_tree);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("wrong include"), std::string::npos) << r.output;
}

TEST_F(layer_check_test, an_include_up_the_layers_is_refused_by_name) {
  struct {
    std::string file, content, line;
  } rows[] = {
      {"core/startup/main_loop.cpp", "#include \"core/log.h\"\n#include \"capture/capture_control.h\"\n",
       "wrong include: core/startup/main_loop.cpp: #include \"capture/capture_control.h\" (capture): "
       "core may include only platform, core"},
      {"device/lan.cpp", "#include \"program/main_loop.h\"\n",
       "wrong include: device/lan.cpp: #include \"program/main_loop.h\" (program): "
       "device may include only platform, core, capture, outputs, servers, servers/net, servers/onvif, "
       "servers/web, servers/rtsp, device"},
      {"platform/common/serial_io.cpp", "#include \"platform/host/emu.h\"\n",
       "wrong include: platform/common/serial_io.cpp: #include \"platform/host/emu.h\" (platform/host): "
       "platform may include only platform"},
      {"platform/iav.h", "#pragma once\n#include \"platform/box/iav_regs.h\"\n",
       "wrong include: platform/iav.h: #include \"platform/box/iav_regs.h\" (platform/box): "
       "platform may include only platform"},
      {"platform/host/oled_host.cpp", "#include \"platform/box/oled_box.h\"\n",
       "wrong include: platform/host/oled_host.cpp: #include \"platform/box/oled_box.h\" (platform/box): "
       "platform/host may include only platform, platform/host"},
      // Above the platform, only the program picks a back end; the rest use the ports.
      {"outputs/hls/upload.cpp", "#include \"platform/host/emu.h\"\n",
       "wrong include: outputs/hls/upload.cpp: #include \"platform/host/emu.h\" (platform/host): "
       "outputs may include only platform, core, capture, outputs"},
      // Spelled relative to the file, or in angle brackets, it is still the same header.
      {"capture/osd/overlay.cpp", "#include \"../../outputs/muxer.h\"\n",
       "wrong include: capture/osd/overlay.cpp: #include \"../../outputs/muxer.h\" (outputs): "
       "capture may include only platform, core, capture"},
      {"outputs/slots.cpp", "  #  include <servers/web.h>\n",
       "wrong include: outputs/slots.cpp: #include <servers/web.h> (servers): "
       "outputs may include only platform, core, capture, outputs"},
      // Two servers never include each other: one of the two includes is refused.
      {"servers/onvif/device_ops.cpp", "#include \"servers/web/setter_rules.h\"\n",
       "wrong include: servers/onvif/device_ops.cpp: #include \"servers/web/setter_rules.h\" (servers/web): "
       "servers/onvif may include only platform, core, capture, outputs, servers, servers/onvif"},
      {"servers/web/status_report.cpp", "#include \"servers/rtsp/rtsp_server.h\"\n",
       "wrong include: servers/web/status_report.cpp: #include \"servers/rtsp/rtsp_server.h\" (servers/rtsp): "
       "servers/web may include only platform, core, capture, outputs, servers, servers/net, servers/onvif, "
       "servers/web"},
      {"servers/net/tcp.cpp", "#include \"servers/web/auth.h\"\n",
       "wrong include: servers/net/tcp.cpp: #include \"servers/web/auth.h\" (servers/web): "
       "servers/net may include only platform, core, capture, outputs, servers, servers/net"},
      // Test support is no layer: the product never builds on it.
      {"servers/rtsp.cpp", "#include \"tests/support/fixture.h\"\n",
       "wrong include: servers/rtsp.cpp: #include \"tests/support/fixture.h\" (no layer): "
       "servers may include only platform, core, capture, outputs, servers"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    tree t = clean_tree;
    t["outputs/muxer.h"] = "#pragma once\n";
    t["servers/web.h"] = "#pragma once\n";
    t[row.file] = row.content;
    auto r = check(t);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1 include(s) reach up the layers"), std::string::npos) << r.output;
  }
}

TEST_F(layer_check_test, every_wrong_include_is_named_not_only_the_first) {
  tree t = clean_tree;
  t["core/timer_monitor.cpp"] = "#include \"device/panel/leds.h\"\n#include \"core/log.h\"\n";
  t["capture/input_monitor.cpp"] = "#include \"servers/web.h\"\n";
  auto r = check(t);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("core/timer_monitor.cpp: #include \"device/panel/leds.h\" (device)"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("capture/input_monitor.cpp: #include \"servers/web.h\" (servers)"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("2 include(s) reach up the layers"), std::string::npos) << r.output;
}

}  // namespace
