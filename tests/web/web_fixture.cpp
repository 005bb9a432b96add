// Shared set-up of the web server tests.
#include "tests/web/web_fixture.h"

#include "core/file_util.h"
#include "platform/paths.h"

void web_fixture::SetUp() {
  host_fixture::SetUp();
  saved_box_ = box_cfg();
  saved_group_ = group_cfg();
  put_file("/tmp/web/index.htm", "<html>index</html>");
}

void web_fixture::TearDown() {
  {
    config_lock guard(config_mutex());
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
  }
  host_fixture::TearDown();
}

void web_fixture::put_file(const std::string& box_path, const std::string& content) {
  std::string real = platform::box_path(box_path);
  platform::make_parent_dirs(real);
  write_whole_file(real, content);
}

void web_fixture::set_login(const std::string& user, const std::string& password) {
  config_lock guard(config_mutex());
  box_cfg().html_username = user;
  box_cfg().html_password = password;
  box_cfg().http_no_auth = 0;
}

varn::shared_buffer chunk_of(const std::string& bytes, const std::string& local_address) {
  varn::shared_buffer b;
  b.payload->assign(bytes.data(), bytes.size());
  b.local_address = local_address;
  return b;
}
