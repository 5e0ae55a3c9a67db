#include "server/server.hpp"
#include "support/test_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const char* const kAllowed = server::testing::kAllowedOrigin;

TEST(LoopbackHostTest, Values) {
  const struct {
    const char* host;
    bool want;
  } kCases[] = {{"127.0.0.1:8730", true}, {"localhost", true},  {"localhost:1", true},
                {"[::1]:8730", true},     {"[::1]", true},      {"::1", true},
                {"localhost:", true},     {"", false},          {"LOCALHOST", false},
                {"127.0.0.2", false},     {"evil.com", false},  {"localhost.evil.com", false},
                {"127.0.0.1.nip.io", false},
                // The port after "]:" has no colon of its own (found by fuzzing).
                {"[::1]:80:90", false},   {"[::1]:873::1]0", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(server::loopbackHost(c.host), c.want);
  }
}

TEST(ParsePortTest, Values) {
  const struct {
    const char* text;
    std::optional<int> want;
  } kCases[] = {{"", 5555},         {"0", std::nullopt},     {"65536", std::nullopt},
                {"1", 1},           {"65535", 65535},        {"+80", 80},
                {"008", 8},         {"-1", std::nullopt},    {"80 ", std::nullopt},
                {" 80", std::nullopt}, {"8.0", std::nullopt}, {"1_000", std::nullopt},
                {"0x50", std::nullopt}, {"+", std::nullopt},  {"99999999999999999999", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server::parsePort(c.text, 5555), c.want);
  }
}

TEST(PairingCodeTest, Values) {
  EXPECT_TRUE(server::IsPairingCode("012345"));
  for (const char* bad : {"12345", "1234567", "12345\n", " 12345", "+12345", "12a456",
                          "\xd9\xa1\x32\x33\x34\x35"}) {
    EXPECT_FALSE(server::IsPairingCode(bad)) << bad;
  }
}

// A running agent HTTP server on 127.0.0.1:0 with a short header limit.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::Config cfg;
    cfg.Version = "1.2.0";
    cfg.Origins = {"https://tovrik.app"};
    agent_.Start(cfg, std::chrono::milliseconds(300));
  }

  struct Reply {
    int status = 0;
    http::response<http::string_body> res;
  };
  Reply request(http::verb method, const std::string& target, const std::string& host,
                const std::string& origin) {
    auto res = agent_.Request(method, target, origin, "", host);
    return Reply{res.result_int(), std::move(res)};
  }
  tcp::endpoint endpoint() const { return agent_.Endpoint(); }

  server::testing::TestAgent agent_;
};

TEST_F(GateTest, Table) {
  const std::string lh = "127.0.0.1:8730";
  const struct {
    const char* name;
    http::verb method;
    const char* path;
    std::string host;
    std::string origin;
    int status;
    const char* body;  // nullptr: not compared
    bool cors;
  } kCases[] = {
      {"health without origin", http::verb::get, "/health", lh, "", 200, nullptr, false},
      {"health by POST", http::verb::post, "/health", lh, "", 200, nullptr, false},
      {"health by DELETE, allowed", http::verb::delete_, "/health", lh, kAllowed, 200, nullptr, true},
      {"scan without origin", http::verb::get, "/scan", lh, "", 403,
       "{\"error\":\"origin-not-allowed\"}\n", false},
      {"preflight without origin", http::verb::options, "/scan", lh, "", 403,
       "{\"error\":\"origin-not-allowed\"}\n", false},
      {"preflight allowed, unknown path", http::verb::options, "/nope", lh, kAllowed, 204, "", true},
      {"bad host keeps CORS", http::verb::get, "/health", "evil.example", kAllowed, 403,
       "{\"error\":\"bad-host\"}\n", true},
      {"uppercase host", http::verb::get, "/health", "LOCALHOST", "", 403, nullptr, false},
      {"trailing slash origin", http::verb::get, "/scan", lh, "http://localhost:3000/", 403,
       "{\"error\":\"origin-not-allowed\"}\n", false},
      {"other port origin", http::verb::get, "/scan", lh, "http://localhost:3001", 403, nullptr, false},
      {"case differs origin", http::verb::get, "/scan", lh, "HTTP://LOCALHOST:3000", 403, nullptr, false},
      {"health slash allowed", http::verb::get, "/health/", lh, kAllowed, 404,
       "{\"error\":\"not-found\"}\n", true},
      {"health slash refused", http::verb::get, "/health/", lh, "", 403, nullptr, false},
      {"qrx", http::verb::get, "/pair/qrx", lh, kAllowed, 404, "{\"error\":\"not-found\"}\n", true},
      {"escaped health", http::verb::get, "/%68ealth", "[::1]:8730", "", 200, nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.path, c.host, c.origin);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.res.body(), c.body);
    }
    if (c.status == 403 || c.status == 404) {
      EXPECT_EQ(r.res[http::field::content_type], "application/json");
    }
    EXPECT_EQ(r.res.count(http::field::access_control_allow_origin), c.cors ? 1u : 0u);
    if (c.cors) {
      EXPECT_EQ(r.res[http::field::access_control_allow_origin], c.origin);
      EXPECT_EQ(r.res["Access-Control-Allow-Private-Network"], "true");
      EXPECT_EQ(r.res[http::field::access_control_allow_methods], "GET, POST, DELETE, OPTIONS");
      EXPECT_EQ(r.res[http::field::access_control_allow_headers], "Content-Type");
      EXPECT_EQ(r.res[http::field::vary], "Origin");
    }
  }
}

TEST_F(GateTest, HealthDocument) {
  auto r = request(http::verb::get, "/health", "localhost", "");
  EXPECT_EQ(r.res.body(),
            "{\"capabilities\":[\"tcpip\",\"mdns\",\"diagnose\"],\"name\":\"tovrik-agent\","
            "\"protocol\":2,\"runtime\":\"cpp\",\"version\":\"1.2.0\"}\n");
}

TEST_F(GateTest, SlowHeaderIsCutOffAndOthersAreStillServed) {
  asio::io_context cio;
  tcp::socket slow(cio);
  slow.connect(endpoint());
  asio::write(slow, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: localhost\r\n")));
  // Another page is served while the slow one dawdles.
  EXPECT_EQ(request(http::verb::get, "/health", "localhost", "").status, 200);
  char c;
  boost::system::error_code ec;
  slow.read_some(asio::buffer(&c, 1), ec);  // the server gives up after the header limit
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(GateTest, MalformedRequestsGetBadRequest) {
  for (const std::string raw : {"NOT HTTP AT ALL\r\n\r\n", "GET /health HTTP/1.1\r\n\r\n",
                                "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                "GET /h HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(endpoint());
    asio::write(s, asio::buffer(raw));
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  }
  EXPECT_EQ(request(http::verb::get, "/health", "localhost", "").status, 200);
}

// Framing a strict HTTP/1.1 server refuses, and the absolute form, whose
// authority is the host the gate checks. Each request is followed on its
// connection by a valid one (asking to close): a refused request ends the
// connection after its 400, and never lets the bytes behind it be read as
// another request.
TEST_F(GateTest, StrictFraming) {
  const std::string post = "POST /health HTTP/1.1\r\nHost: localhost\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;   // of the first reply
    int replies;  // 1: the connection ended after it
  } kCases[] = {
      {"final coding not chunked", post + "Transfer-Encoding: gzip\r\n\r\n", 400, 1},
      {"chunked, then another coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       400, 1},
      {"another coding, then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       400, 1},
      {"another coding and a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400, 1},
      {"length, then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, 1},
      {"chunked, then a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, 1},
      {"two Host headers", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
       400, 1},
      {"foreign authority", "GET http://other.example/health HTTP/1.1\r\nHost: localhost\r\n\r\n",
       403, 2},
      {"loopback authority",
       "GET http://127.0.0.1:8730/health HTTP/1.1\r\nHost: other.example\r\n\r\n", 200, 2},
      // Served; its body is not read, which ends the connection after the reply.
      {"chunked alone", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, 1},
  };
  const std::string next = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(endpoint());
    asio::write(s, asio::buffer(c.request + next));
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << got;
    int replies = 0;
    for (auto at = got.find("HTTP/1.1 "); at != got.npos; at = got.find("HTTP/1.1 ", at + 1)) {
      ++replies;
    }
    EXPECT_EQ(replies, c.replies) << got;
    if (c.status == 403) {
      EXPECT_NE(got.find("\r\n\r\n{\"error\":\"bad-host\"}\n"), got.npos) << got;
    }
  }
}

TEST_F(GateTest, KeepAliveServesSeveralRequests) {
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(endpoint());
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    http::request<http::empty_body> req(http::verb::get, "/health", 11);
    req.set(http::field::host, "localhost");
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200);
  }
}

// A pairing that only ends when it is cancelled; tells when it has begun.
// What a pairing that waits until cancelled saw: its wait cancelled, and its
// frame gone (the task ended).
struct PairSeen {
  std::atomic<bool> cancelled{false}, ended{false};
};

asio::awaitable<common::Result<pairing::PairResult>> pairUntilCancelled(
    std::shared_ptr<std::promise<void>> begun, std::shared_ptr<PairSeen> seen) {
  struct onEnd {
    PairSeen& seen;
    ~onEnd() { seen.ended = true; }
  } guard{*seen};
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  begun->set_value();
  auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  seen->cancelled = ec == asio::error::operation_aborted;
  co_return common::Error{pairing::ErrTimeout};
}

// Stopping while a /pair holds the pairing lock: the task must be cancelled
// and end, releasing the lock, before the server it belongs to is destroyed
// (the helper keeps the server on the heap, where AddressSanitizer also sees
// a late release as a use after free).
TEST(StopTest, TasksEndBeforeTheServerGoes) {
  auto begun = std::make_shared<std::promise<void>>();
  auto started = begun->get_future();
  auto seen = std::make_shared<PairSeen>();
  server::Config cfg;
  cfg.Pair = [begun, seen](std::string, int, std::string) { return pairUntilCancelled(begun, seen); };
  server::testing::TestAgent agent;
  agent.Start(cfg);
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(agent.Endpoint());
  const std::string body = R"({"host":"192.168.1.2","port":5555,"code":"123456"})";
  asio::write(s, asio::buffer("POST /pair HTTP/1.1\r\nHost: localhost\r\nOrigin: " +
                              std::string(kAllowed) + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(seen->ended);
  agent.Stop();
  EXPECT_TRUE(seen->cancelled) << "Stop() did not cancel the pairing";
  EXPECT_TRUE(seen->ended) << "the pairing's task outlived Stop()";
}

// Waits until cancelled (true), or 5 s at most (false).
asio::awaitable<bool> waitForCancel() {
  asio::steady_timer t(co_await asio::this_coro::executor, 5s);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted;
}

// A client that sends its request and then closes its sending side may
// still read, so an empty or made-up reply would read as an answer: the
// scan that found nothing, a pairing that could not reach the phone. The
// work is cancelled and the connection closes with nothing written.
TEST(HalfCloseTest, WorkIsCancelledAndNothingIsWritten) {
  std::atomic<int> cancelled{0};
  server::Config cfg;
  cfg.Scan = [&](int) -> asio::awaitable<std::vector<scan::Device>> {
    if (co_await waitForCancel()) ++cancelled;
    co_return std::vector<scan::Device>{{"192.168.1.9", 5555}};
  };
  cfg.Browse = [&](std::string, std::chrono::milliseconds) -> asio::awaitable<mdns::BrowseResult> {
    if (co_await waitForCancel()) ++cancelled;
    co_return mdns::BrowseResult{};
  };
  cfg.Pair = [&](std::string, int, std::string) -> asio::awaitable<common::Result<pairing::PairResult>> {
    if (co_await waitForCancel()) ++cancelled;
    co_return common::Error{pairing::ErrUnreachable};
  };
  cfg.Diagnose = [&](diagnose::Request) -> asio::awaitable<diagnose::Report> {
    if (co_await waitForCancel()) ++cancelled;
    co_return diagnose::Report{};
  };
  server::testing::TestAgent agent;
  agent.Start(cfg);
  const std::string body = R"({"host":"192.168.1.2","port":5555,"code":"123456"})";
  const std::string head = "Host: localhost\r\nOrigin: " + std::string(kAllowed) + "\r\n";
  const std::string requests[] = {
      "GET /scan HTTP/1.1\r\n" + head + "\r\n",
      "GET /discover?timeout=2000 HTTP/1.1\r\n" + head + "\r\n",
      "POST /pair HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body,
      "GET /diagnose?host=192.168.1.2 HTTP/1.1\r\n" + head + "\r\n",
  };
  for (const auto& raw : requests) {
    SCOPED_TRACE(raw.substr(0, raw.find('\r')));
    const int before = cancelled.load();
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(agent.Endpoint());
    asio::write(s, asio::buffer(raw));
    s.shutdown(tcp::socket::shutdown_send);
    const auto started = std::chrono::steady_clock::now();
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // not the 5 s of the work
    EXPECT_GT(cancelled.load(), before);  // /discover browses two services
  }
}

// A request body that stops coming holds its connection only for the
// body limit (of no progress): then the connection closes without a reply.
// A body that keeps coming, however slowly, is read to its end.
TEST(BodyLimitTest, StalledBodyIsCutOffAndSlowOneIsServed) {
  std::atomic<int> pairs{0};
  server::Config cfg;
  cfg.Pair = [&](std::string, int, std::string) -> asio::awaitable<common::Result<pairing::PairResult>> {
    ++pairs;
    co_return pairing::PairResult{"Pixel"};
  };
  server::testing::TestAgent agent;
  agent.bodyIdleLimit = 1s;
  agent.Start(cfg);
  const std::string body = R"({"host":"192.168.1.2","port":5555,"code":"123456"})";
  const std::string head = "POST /pair HTTP/1.1\r\nHost: localhost\r\nOrigin: " +
                           std::string(kAllowed) + "\r\n";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    const std::string framing =
        chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto piece = [&](std::string_view part) {
      if (!chunked) return std::string(part);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      return size + std::string(part) + "\r\n";
    };
    {  // 8 bytes of the body, then nothing
      asio::io_context cio;
      tcp::socket s(cio);
      s.connect(agent.Endpoint());
      asio::write(s, asio::buffer(head + framing + piece(std::string_view(body).substr(0, 8))));
      const auto started = std::chrono::steady_clock::now();
      std::string got;
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(got), ec);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(got, "");
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 8s);
    }
    {  // the body in pieces 300 ms apart: 1.8 s in all, each gap well within the limit
      asio::io_context cio;
      tcp::socket s(cio);
      s.connect(agent.Endpoint());
      asio::write(s, asio::buffer(head + framing));
      for (std::size_t at = 0; at < body.size(); at += 9) {
        std::this_thread::sleep_for(300ms);
        asio::write(s, asio::buffer(piece(std::string_view(body).substr(at, 9))));
      }
      if (chunked) asio::write(s, asio::buffer(std::string("0\r\n\r\n")));
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(s, buf, res);
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), "{\"deviceName\":\"Pixel\",\"ok\":true}\n");
    }
  }
  EXPECT_EQ(pairs.load(), 2);
}

#ifndef _WIN32
// Not in the Windows build: the test reaches the server's socket through
// Linux's descriptor list and fills its send queue with Linux ioctls.
//
// The server's end of `client`'s connection among this process's
// descriptors; -1 once the server has closed it.
int serverSide(const tcp::socket& client) {
  boost::system::error_code ec;
  const auto local = client.remote_endpoint(ec);
  const auto peer = client.local_endpoint(ec);
  if (ec) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) {
      continue;
    }
    if (la == local.size() && lb == peer.size() && std::memcmp(&a, local.data(), la) == 0 &&
        std::memcmp(&b, peer.data(), lb) == 0) {
      return fd;
    }
  }
  return -1;
}

// Writes to `fd` until it takes nothing more, and again after a pause
// until that holds (the peer's window may still open a little at first).
bool fillSendQueue(int fd) {
  const std::string filler(1024, 'x');
  for (int round = 0; round < 20; ++round) {
    int sent = 0;
    for (int i = 0; i < 10000; ++i) {
      if (send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
      ++sent;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (round > 0 && sent == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A client that reads nothing, whose connection's send queue on the
// server's side is full when its next reply is due. (Pipelined requests
// alone do not show it reliably: Linux appends a small reply to the last
// queued segment while that has room, so the test fills the queue itself.)
// The agent's thread must stay free meanwhile (another page is served at
// once), and the connection is closed once its reply has waited for the
// write limit.
TEST(WriteLimitTest, ClientThatReadsNothingBlocksNobody) {
  const struct {
    const char* name;
    std::string request;
  } kCases[] = {
      {"malformed request", "NOT HTTP AT ALL\r\n\r\n"},
      {"valid request", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server::testing::TestAgent agent;
    agent.Start(server::Config{}, 10s, 300ms);
    asio::io_context cio;
    tcp::socket client(cio);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(agent.Endpoint());
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = serverSide(client);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    agent.Sync();  // the accept, on the server's thread, comes before this thread's use of fd
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(fillSendQueue(fd));
    asio::write(client, asio::buffer(c.request));

    auto other = std::async(std::launch::async, [&] {
      return agent.Request(http::verb::get, "/health", "").result_int();
    });
    const bool answered = other.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the agent's thread is blocked";
    if (!answered) client.close();  // frees the thread, so that the test can go on
    EXPECT_EQ(other.get(), 200u);

    // The write limit closes the connection.
    int still = fd;
    for (int i = 0; i < 300 && still >= 0; ++i) {
      std::this_thread::sleep_for(10ms);
      still = serverSide(client);
    }
    EXPECT_EQ(still, -1) << "the connection outlived its write limit";
  }
}

#endif  // _WIN32

// The server with the check of a connection's user replaced by a verdict
// the test sets; it records the endpoints it was asked about.
class PeerUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.peerUser = [this](const tcp::endpoint& agentEnd, const tcp::endpoint& peer) {
      std::lock_guard lock(mu_);
      asked_.emplace_back(agentEnd, peer);
      return verdict_;
    };
    server::Config cfg;
    cfg.Origins = {"https://tovrik.app"};
    agent_.Start(cfg, 300ms);
  }
  void setVerdict(platform::PeerFinding v) {
    std::lock_guard lock(mu_);
    verdict_ = v;
  }
  std::vector<std::pair<tcp::endpoint, tcp::endpoint>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Sends `raw` on a new connection; everything the agent wrote until it
  // closed the connection, with a note at the end when it kept the
  // connection open for 5 s (it served the client).
  std::string exchange(const std::string& raw) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(agent_.Endpoint());
    asio::write(s, asio::buffer(raw));
    std::string got;
    bool closed = false;
    asio::async_read(s, asio::dynamic_buffer(got),
                     [&](boost::system::error_code, std::size_t) { closed = true; });
    cio.run_for(5s);
    if (!closed) {
      s.close();
      cio.restart();
      cio.run();
      got += "\n[the agent kept the connection open for 5 s]";
    }
    return got;
  }

  server::testing::TestAgent agent_;
  std::mutex mu_;
  platform::PeerFinding verdict_ = platform::PeerUser::kSame;
  std::vector<std::pair<tcp::endpoint, tcp::endpoint>> asked_;
};

// Another user's connection gets one 403 "other-user", and one whose user
// cannot be told one 403 "owner-unknown", whatever it asks (the health
// probe, a preflight, a WebSocket upgrade, several requests on one
// connection), with the CORS headers for an allowed page, and is closed.
TEST_F(PeerUserTest, AnotherUsersConnectionGetsOneRefusal) {
  const std::string allowed = "Host: 127.0.0.1:8730\r\nOrigin: " + std::string(kAllowed) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    bool cors;
  } kCases[] = {
      {"health", "GET /health HTTP/1.1\r\n" + allowed + "\r\n", true},
      {"health without origin", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"health from a page not allowed",
       "GET /health HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.test\r\n\r\n", false},
      {"preflight", "OPTIONS /scan HTTP/1.1\r\n" + allowed + "\r\n", true},
      {"discover", "GET /discover?timeout=0 HTTP/1.1\r\n" + allowed + "\r\n", true},
      {"connect upgrade",
       "GET /connect?host=127.0.0.1&port=1 HTTP/1.1\r\n" + allowed +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       true},
      {"a body and a second request behind it",
       "POST /pair HTTP/1.1\r\n" + allowed + "Content-Length: 2\r\n\r\n{}" +
           "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
       true},
  };
  const struct {
    platform::PeerFinding verdict;
    std::string body;
  } kVerdicts[] = {
      {platform::PeerUser::kOther, "{\"error\":\"other-user\"}\n"},
      {{platform::PeerUser::kUnknown, "sock_diag: socket: Permission denied"},
       "{\"error\":\"owner-unknown\"}\n"},
      {platform::PeerUser::kUnknown, "{\"error\":\"owner-unknown\"}\n"},  // the client was gone
  };
  for (const auto& v : kVerdicts) {
    setVerdict(v.verdict);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + v.body + v.verdict.failed);
      const std::string got = exchange(c.request);
      EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got;
      EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "a second reply: " << got;
      const size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << got;
      EXPECT_EQ(got.substr(body + 4), v.body);
      const std::string head = got.substr(0, body + 2);
      EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Access-Control-Allow-Origin: " + std::string(kAllowed) + "\r\n") !=
                    std::string::npos,
                c.cors)
          << head;
      EXPECT_EQ(head.find("Access-Control-Allow-Private-Network: true\r\n") != std::string::npos,
                c.cors)
          << head;
    }
  }
  // The agent's own user, and a system that names no owners, are served.
  for (const auto verdict : {platform::PeerUser::kSame, platform::PeerUser::kUnreported}) {
    setVerdict(verdict);
    EXPECT_EQ(agent_.Request(http::verb::get, "/health").result_int(), 200);
  }
}

// The check runs when the connection is accepted, before the client has
// sent anything, with the connection's two ends; a refused client that
// sends no request is closed at the header limit with nothing written.
TEST_F(PeerUserTest, CheckedBeforeTheFirstByte) {
  setVerdict(platform::PeerUser::kOther);
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(agent_.Endpoint());
  for (int i = 0; i < 500 && asked().empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto seen = asked();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, agent_.Endpoint());
  EXPECT_EQ(seen[0].second, s.local_endpoint());
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);  // the header limit here is 300 ms
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "");
}

}  // namespace
