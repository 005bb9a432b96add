// Digest logins while strangers flood the server with requests that carry no
// login: a client that takes its time to answer its challenge still gets in.
#include "servers/web/http_auth.h"
#include "tests/support/process.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class digest_flood : public ops_fixture {
 protected:
  void SetUp() override {
    ops_fixture::SetUp();
    start();
  }
};

// Each flood thread pipelines requests without a login on its own
// connection and takes the challenges back.
void flood_requests(int port, const std::atomic<bool>& stop, std::atomic<long>& challenges) {
  const int batch = 16;
  std::string requests;
  for (int i = 0; i < batch; ++i) requests += "GET /get_version HTTP/1.1\r\nHost: x\r\n\r\n";
  while (!stop) {
    int fd = loopback_connect(port);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != ssize_t(requests.size())) break;
      std::string replies;
      int seen = 0;
      char buf[8192];
      while (seen < batch) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        replies.append(buf, size_t(n));
        seen = 0;
        for (size_t at = replies.find("HTTP/1.1 401"); at != std::string::npos; at = replies.find("HTTP/1.1 401", at + 1))
          ++seen;
      }
      challenges += seen;
      if (seen < batch) break;
    }
    ::close(fd);
  }
}

// A client that answers each fresh challenge half a second later, computing
// its response as RFC 7616 asks; prints how many of its tries got in.
const char* const slow_client = R"py(
import hashlib, re, socket, sys, time
port, tries = int(sys.argv[1]), int(sys.argv[2])
def md5(text): return hashlib.md5(text.encode()).hexdigest()
def exchange(sock, request):
    sock.sendall(request.encode())
    data = b''
    while b'\r\n\r\n' not in data:
        piece = sock.recv(4096)
        if not piece: raise EOFError()
        data += piece
    head, _, body = data.partition(b'\r\n\r\n')
    length = re.search(rb'Content-Length: (\d+)', head)
    want = int(length.group(1)) if length else 0
    while len(body) < want: body += sock.recv(4096)
    return head.decode()
got_in = 0
for i in range(tries):
    with socket.create_connection(('127.0.0.1', port), timeout=20) as sock:
        nonce = re.search(r'nonce="([^"]+)"', exchange(sock, 'GET /get_version HTTP/1.1\r\nHost: x\r\n\r\n')).group(1)
        time.sleep(0.5)
        uri, nc, cnonce = '/get_version', '00000001', 'c%d' % i
        response = md5(':'.join([md5('admin:quib:pw'), nonce, nc, cnonce, 'auth', md5('GET:' + uri)]))
        header = ('Digest username="admin", realm="quib", nonce="%s", uri="%s", qop=auth, nc=%s, cnonce="%s", '
                  'response="%s"' % (nonce, uri, nc, cnonce, response))
        reply = exchange(sock, 'GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n' % (uri, header))
        if reply.startswith('HTTP/1.1 200'): got_in += 1
print(got_in)
)py";

TEST_F(digest_flood, a_slow_client_gets_in_while_four_strangers_flood) {
  std::atomic<bool> stop{false};
  std::atomic<long> challenges{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) flood.emplace_back(flood_requests, port, std::cref(stop), std::ref(challenges));
  for (int i = 0; i < 1000 && challenges < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string out;
  int rc = run_and_capture({"python3", "-c", slow_client, std::to_string(port), "20"}, out, 120);
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "20\n") << "challenges handed to the flood: " << challenges.load();
  // The flood was no trickle: far more challenges than nonces the server remembers.
  EXPECT_GT(challenges.load(), long(digest_nonce_table_size) * 2);
}

}  // namespace
