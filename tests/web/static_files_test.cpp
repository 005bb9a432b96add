// Static files: confinement to their directory, content types, private files.
#include "servers/web/http_service.h"
#include "servers/web/static_files.h"
#include "tests/web/web_fixture.h"

#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Checks which files the web server hands out, under what content type and to whom. The fixture
// lays out a small tree with files inside the served directories, one file outside them and two
// links that lead out. Tests then either ask resolve_static_file for a status directly or send a
// whole request through http_service with fetch and look at the recorded reply. Both ways see the
// same tree and settings, which some tests change before they ask.
class static_files : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    put_file("/tmp/web/page.html", "<p>x</p>");
    put_file("/tmp/web/logo.png", "PNG");
    put_file("/tmp/web/css/site.css", "body{}");
    put_file("/tmp/web/box.ini", "html_password:s3cret\n");
    put_file("/tmp/web/debug.log", "log lines");
    put_file("/tmp/fmp4/0/seg1.m4s", "m4s");
    put_file("/box/obj.rar", "firmware");
    // Its text is the marker: any reply containing "outside" has left the served directories.
    put_file("/secret.txt", "outside");
    ::symlink(platform::box_path("/secret.txt").c_str(), platform::box_path("/tmp/web/out.htm").c_str());
    ::symlink(platform::box_path("/").c_str(), platform::box_path("/tmp/web/rootdir").c_str());
    set_login("admin", "pw");
    // The connection has to be accepted before fetch can send data on it, and every fetch of a
    // test uses this one id.
    http.on_accept(id, 80, &service);
  }

  std::string fetch(const std::string& target, const std::string& extra = "") {
    // The final line end closes the head, so extra has to bring a line end for each header it
    // adds.
    http.on_data(id, chunk_of("GET " + target + " HTTP/1.1\r\nHost: b\r\n" + extra + "\r\n"));
    return service.take(id);
  }

  const conn_id id = 300;
  // Declared before http, which is given a pointer to it, so that it is destroyed after http.
  recording_service service;
  http_service http;
};

TEST_F(static_files, paths_stay_inside_their_directory) {
  struct row {
    const char* path;
    int status;
  };
  const row rows[] = {
      {"/page.html", 200},
      {"/css/site.css", 200},
      {"//page.html", 200},
      {"/../secret.txt", 403},
      {"/css/../../secret.txt", 403},
      {"/%2e%2e/secret.txt", 404},  // taken literally: no such directory
      {"/out.htm", 403},            // symlink out of the directory
      {"/rootdir/secret.txt", 403},
      {"/missing.htm", 404},
      {"/css", 404},  // a directory is no file
      {"/", 404},
      {"/0/seg1.m4s", 200},
      {"/0/../../web/page.html.m4s", 403},
  };
  // 403 stands for a path that leads out of its directory, 404 for one that names no file inside.
  // Segments come from the fmp4 tree, and the last row shows that climbing from there into the web
  // tree is refused as well.
  for (const auto& r : rows) EXPECT_EQ(resolve_static_file(r.path).status, r.status) << r.path;
  // An absolute file name is still taken below the web directory.
  EXPECT_EQ(resolve_static_file(platform::box_path("/secret.txt")).status, 404);
  EXPECT_EQ(resolve_static_file("/" + platform::box_path("/secret.txt")).status, 404);
}

TEST_F(static_files, traversal_requests_never_return_file_contents) {
  box_cfg().http_no_auth = 1;  // even with every login switched off
  // One pass of erase_parent_refs turns "/....//" into "/../", so these targets check that
  // confinement holds after such clean-up, not just for plain parent references.
  for (const char* target : {"/....//secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/out.htm",
                             "/....//....//secret.txt.js", "/onvif/....//secret.txt"}) {
    std::string reply = fetch(target);
    EXPECT_EQ(reply.find("outside"), std::string::npos) << target;
    // Either refusal will do, as the status differs by target. Calling rfind with position 0 tests
    // for a prefix.
    EXPECT_TRUE(reply.rfind("HTTP/1.1 403 ", 0) == 0 || reply.rfind("HTTP/1.1 404 ", 0) == 0) << target << reply;
  }
}

TEST_F(static_files, content_types_by_name) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.htm", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.xml", "text/xml; charset=utf-8"},
      {"a.js", "application/x-javascript; charset=utf-8"},
      {"box.ini", "application/octet-stream"},
      {"obj.rar", "application/octet-stream"},
      {"a.png", "*/*"},
  };
  for (const auto& [name, type] : cases) EXPECT_STREQ(content_type_for(name), type) << name;
  std::string reply = fetch("/page.html");
  // The whole reply is compared, so the order of the headers counts too. The length 8 is the size
  // of "<p>x</p>".
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 8\r\nContent-Type: text/html; "
                   "charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n<p>x</p>");
  EXPECT_NE(fetch("/logo.png").find("Content-Type: */*\r\n"), std::string::npos);
}

TEST_F(static_files, settings_copies_and_logs_need_the_login) {
  EXPECT_EQ(fetch("/box.ini").rfind("HTTP/1.1 401 ", 0), 0u);
  EXPECT_EQ(fetch("/debug.log").rfind("HTTP/1.1 401 ", 0), 0u);
  // The login travels in the query, which has to be split off before the file name is looked up.
  std::string reply = fetch("/box.ini?user=admin&pass=pw");
  EXPECT_NE(reply.find("html_password:s3cret"), std::string::npos);
  EXPECT_NE(reply.find("application/octet-stream"), std::string::npos);
  // A stream path that is open without login never serves a settings copy.
  {
    // The inner block releases the lock before the request below is handled.
    config_lock guard(config_mutex());
    group_cfg().streams[0].http_flv_uri = "/box.ini";
  }
  EXPECT_EQ(fetch("/box.ini").rfind("HTTP/1.1 401 ", 0), 0u);
}

TEST_F(static_files, firmware_image_when_download_is_allowed) {
  box_cfg().firmware_download = 1;
  // The name asked for is not the name on disk: the content comes from /box/obj.rar.
  std::string reply = fetch("/up.bin?user=admin&pass=pw");
  EXPECT_NE(reply.find("application/octet-stream"), std::string::npos);
  EXPECT_NE(reply.find("firmware"), std::string::npos);
  box_cfg().firmware_download = 0;
  // With the setting off, a valid login does not help, and the answer is 404 rather than 401.
  EXPECT_EQ(fetch("/up.rar?user=admin&pass=pw").rfind("HTTP/1.1 404 ", 0), 0u);
}

// The file is read by the path that was checked: a directory swapped for a
// link to elsewhere in between is not followed, and once it is back the file
// is read again.
TEST_F(static_files, a_directory_swapped_for_a_link_after_the_check_is_not_followed) {
  put_file("/tmp/web/sub/page.htm", "inside");
  put_file("/elsewhere/page.htm", "OUTSIDE");
  // The check happens here, while sub is still a real directory. The result is kept and used for
  // both reads below.
  static_file found = resolve_static_file("/sub/page.htm");
  ASSERT_EQ(found.status, 200);
  const std::string sub = platform::box_path("/tmp/web/sub"), kept = sub + ".kept";
  ASSERT_EQ(::rename(sub.c_str(), kept.c_str()), 0);
  // The link's target holds a file of the same name, so following it would return "OUTSIDE" rather
  // than fail by chance.
  ASSERT_EQ(::symlink(platform::box_path("/elsewhere").c_str(), sub.c_str()), 0);
  EXPECT_EQ(read_static_file(found), "");
  // This removes the link itself, not its target, and has to come first: a directory cannot be
  // renamed onto a link.
  ASSERT_EQ(::unlink(sub.c_str()), 0);
  ASSERT_EQ(::rename(kept.c_str(), sub.c_str()), 0);
  EXPECT_EQ(read_static_file(found), "inside");
}

}  // namespace
