// A new HTTPS certificate and key uploaded while the server runs: the HTTPS
// port serves the new pair once both halves match, and a file that does not
// load leaves the pair in use.
#include "core/file_util.h"
#include "platform/paths.h"
#include "tests/support/process.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

namespace {

class tls_upload : public ops_fixture {
 protected:
  // A self-signed pair for the common name; false when openssl failed.
  bool make_pair(const std::string& cn, std::string& cert, std::string& key) {
    cert = root_ + "/" + cn + ".crt";
    key = root_ + "/" + cn + ".key";
    std::string out;
    return run_and_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=" + cn},
                           out) == 0;
  }
  // What the HTTPS port presents, as openssl s_client prints it.
  std::string served_subject() {
    std::string out;
    run_and_capture({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port)}, out, 20);
    size_t at = out.find("subject=");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }
};

TEST_F(tls_upload, the_https_port_serves_a_new_pair_once_both_halves_are_in) {
  std::string cert_a, key_a, cert_b, key_b, cert_c, key_c;
  ASSERT_TRUE(make_pair("box-a", cert_a, key_a));
  ASSERT_TRUE(make_pair("box-b", cert_b, key_b));
  ASSERT_TRUE(make_pair("box-c", cert_c, key_c));
  put_file("/box/public.crt", read_whole_file(cert_a));
  put_file("/box/private.key", read_whole_file(key_a));
  {
    config_lock guard(config_mutex());
    box_cfg().https_private_pass = "";
  }
  start(true);
  ASSERT_NE(served_subject().find("box-a"), std::string::npos) << served_subject();

  // Files that do not load are refused; A stays in use and on disk.
  upload(scratch("junk", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"), "public.pem",
         "junk-cert");
  EXPECT_EQ(final_progress("junk-cert"), "-1");
  upload(scratch("junk-key", "no key here"), "private.key", "junk-key");
  EXPECT_EQ(final_progress("junk-key"), "-1");
  EXPECT_NE(served_subject().find("box-a"), std::string::npos);
  EXPECT_EQ(box_file("/box/public.crt"), read_whole_file(cert_a));

  // The certificate alone does not match the key in use: it waits.
  upload(cert_b, "public.crt", "cert-b");
  EXPECT_EQ(final_progress("cert-b"), "1");
  EXPECT_NE(served_subject().find("box-a"), std::string::npos);
  EXPECT_EQ(box_file("/box/public.crt"), read_whole_file(cert_a));

  // Its key completes the pair: new connections get B, and B is on disk.
  upload(key_b, "private.pem", "key-b");
  EXPECT_EQ(final_progress("key-b"), "1");
  EXPECT_NE(served_subject().find("box-b"), std::string::npos) << served_subject();
  EXPECT_EQ(box_file("/box/public.crt"), read_whole_file(cert_b));
  EXPECT_EQ(box_file("/box/private.key"), read_whole_file(key_b));
  EXPECT_FALSE(box_file_exists("/box/public.crt.new"));
  EXPECT_EQ(curl({"-k", "-u", "admin:pw"}, "/get_version", true).status, 200);

  // A key that belongs to no certificate here leaves B in use.
  upload(key_c, "private.key", "key-c");
  EXPECT_EQ(final_progress("key-c"), "1");
  EXPECT_NE(served_subject().find("box-b"), std::string::npos);
  EXPECT_EQ(box_file("/box/private.key"), read_whole_file(key_b));
}

}  // namespace
