// End-to-end tests of /connect: the agent's HTTP server on 127.0.0.1:0 on a
// thread of its own, a real WebSocket client as the page, and loopback
// devices (plain, and one that asks for TLS).
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/system.hpp"
#include "support/tls_device.hpp"
#include "tlsconnect/tlsconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr const char* kOrigin = "http://localhost:3000";

// The agent's server, run on its own thread.
class agent {
 public:
  explicit agent(server::Config cfg) {
    cfg.Origins.push_back(kOrigin);
    handler_ = std::make_unique<server::Server>(io_.get_executor(), std::move(cfg));
    http_ = std::make_unique<server::HttpServer>(io_, *handler_);
    if (auto err = http_->Listen(0)) throw std::runtime_error(err.Text());
    asio::co_spawn(io_, serve(http_.get()), asio::detached);
    thread_ = std::thread([this] { server::RunUntilClosed(io_, *http_, server::kStopGrace); });
  }
  ~agent() {
    asio::post(io_, [this] { http_->Close(); });
    thread_.join();
  }
  tcp::endpoint endpoint() const {
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(http_->Port())};
  }
  // The relays the server counts (the menu's "phones connected"), read on
  // its thread; once `want`, or what it is after 5 s.
  int relays(int want) {
    int n = -1;
    for (int i = 0; i < 500 && n != want; ++i) {
      if (i) std::this_thread::sleep_for(10ms);
      std::promise<int> got;
      asio::post(io_, [&] { got.set_value(handler_->Relays()); });
      n = got.get_future().get();
    }
    return n;
  }

 private:
  static asio::awaitable<void> serve(server::HttpServer* h) { co_await h->Serve(); }
  common::IoContext io_;
  std::unique_ptr<server::Server> handler_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
};

// Devices run on a thread of their own too, so the test's page can block.
class deviceThread {
 public:
  deviceThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~deviceThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct PlainReply {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string nosniff;
  std::string cors;
};

// One request to /connect without a WebSocket client: the whole reply.
PlainReply plainRequest(const tcp::endpoint& at, const std::string& target,
                        std::vector<std::pair<http::field, std::string>> headers = {}) {
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(at);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:8730");
  req.set(http::field::origin, kOrigin);
  for (auto& [f, v] : headers) req.set(f, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), res.body(), std::string(res[http::field::content_type]),
          std::string(res["X-Content-Type-Options"]),
          std::string(res[http::field::access_control_allow_origin])};
}

// A page: a WebSocket client opened on /connect with `query`.
std::unique_ptr<websocket::stream<tcp::socket>> openPage(asio::io_context& cio,
                                                         const tcp::endpoint& at,
                                                         const std::string& query) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(cio);
  ws->next_layer().connect(at);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::origin, kOrigin); }));
  ws->handshake("127.0.0.1:8730", "/connect?" + query);
  ws->binary(true);
  return ws;
}

struct PageEnd {
  std::string data;  // every message joined
  int code = -1;
  std::string reason;
};

// Reads until the agent closes the WebSocket.
PageEnd readToClose(websocket::stream<tcp::socket>& ws, std::size_t stopAfter = SIZE_MAX) {
  PageEnd end;
  for (;;) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec) {
      if (ws.reason().code != websocket::close_code::none) {
        end.code = ws.reason().code;
        end.reason = std::string(ws.reason().reason.c_str());
      }
      return end;
    }
    end.data += beast::buffers_to_string(b.cdata());
    if (end.data.size() >= stopAfter) return end;
  }
}

// A device that echoes whatever arrives, for each connection it accepts.
asio::awaitable<void> echoDevice(std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kUse);
    if (ec) co_return;
    auto echo = [](tcp::socket s) -> asio::awaitable<void> {
      std::uint8_t buf[4096];
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
        if (rec) co_return;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kUse);
        if (wec) co_return;
      }
    };
    asio::co_spawn(acc->get_executor(), echo(std::move(s)), asio::detached);
  }
}

// A device that asks for TLS, as a real one does: it reads the client's
// first packet (in the clear), answers STLS, reads the agent's STLS reply
// and runs a TLS 1.3 server that trusts only `trusted`. Inside TLS it
// greets with "CNXN-ok" and then echoes.
asio::awaitable<void> tlsDevice(std::shared_ptr<tcp::acceptor> acc,
                                std::shared_ptr<asio::ssl::context> ctx) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(kUse);
    if (ec) co_return;
    auto serve = [](tcp::socket s, std::shared_ptr<asio::ssl::context> ctx) -> asio::awaitable<void> {
      std::uint8_t hdr[24];
      if (auto [rec, n] = co_await asio::async_read(s, asio::buffer(hdr), kUse); rec) co_return;
      Bytes payload(hdr[12] | hdr[13] << 8);  // small packets only in these tests
      if (auto [rec, n] = co_await asio::async_read(s, asio::buffer(payload), kUse); rec) co_return;
      const Bytes stls = testdevice::Packet(tlsconnect::kCmdStls, 0x01000000);
      co_await asio::async_write(s, asio::buffer(stls), kUse);
      std::uint8_t reply[24];
      if (auto [rec, n] = co_await asio::async_read(s, asio::buffer(reply), kUse); rec) co_return;
      asio::ssl::stream<tcp::socket> tls(std::move(s), *ctx);
      if (auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUse); hec) {
        co_return;
      }
      co_await asio::async_write(tls, asio::buffer(std::string("CNXN-ok")), kUse);
      std::uint8_t buf[4096];
      for (;;) {
        auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), kUse);
        if (rec) co_return;
        auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf, n), kUse);
        if (wec) co_return;
      }
    };
    asio::co_spawn(acc->get_executor(), serve(std::move(s), ctx), asio::detached);
  }
}

// Windows reports a refused connect only after sending its SYN again (about
// 2 s); Linux and Wine report it at once. A test that expects "refused"
// gives the dial this long, so it holds on Windows too and costs Linux
// nothing.
constexpr auto kRefusalDialLimit = 5000ms;

// The page's first ADB packet: a connect request with a small payload.
const Bytes kCnxn = testdevice::Packet(0x4e584e43, 0x01000001, Bytes{'h', 'o', 's', 't', ':', ':', 0});

class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest()
      : agentKey_(testdevice::MakeKeyCert("agent")), deviceKey_(testdevice::MakeKeyCert("device")) {
    client_ = *tlsconnect::ClientContext(agentKey_.key.get(), agentKey_.cert.get());
  }

  // `dialLimit`: short where a test waits for it to pass; a refused dial
  // needs kRefusalDialLimit.
  server::Config config(bool withTLS, tlsconnect::Limits limits = {},
                        std::chrono::milliseconds dialLimit = 300ms) {
    server::Config cfg;
    cfg.DialTimeout = dialLimit;
    if (withTLS) {
      cfg.WrapTLS = [ctx = client_, limits](tcp::socket s) -> std::shared_ptr<devicestream::DeviceStream> {
        return tlsconnect::Wrap(std::move(s), ctx, limits);
      };
    }
    return cfg;
  }

  // A listening device on `addr`, port 0 unless given.
  std::shared_ptr<tcp::acceptor> listen(const char* addr = "127.0.0.1", unsigned short port = 0) {
    return std::make_shared<tcp::acceptor>(
        devices_.io(), tcp::endpoint(asio::ip::make_address_v4(addr), port));
  }
  static std::string target(const std::shared_ptr<tcp::acceptor>& acc) {
    return "host=127.0.0.1&port=" + std::to_string(acc->local_endpoint().port());
  }

  testdevice::KeyCert agentKey_;
  testdevice::KeyCert deviceKey_;
  std::shared_ptr<asio::ssl::context> client_;
  deviceThread devices_;
  asio::io_context pageIo_;
};

TEST_F(ConnectTest, ChecksBeforeTheHandshake) {
  agent noTLS(config(false));
  const std::vector<std::pair<http::field, std::string>> ws = {
      {http::field::upgrade, "websocket"},
      {http::field::connection, "Upgrade"},
      {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
      {http::field::sec_websocket_version, "13"}};
  const struct {
    const char* query;
    bool upgrade;
    int status;
    const char* body;
  } kCases[] = {
      {"host=8.8.8.8", true, 400, "bad request\n"},
      {"host=localhost", true, 400, "bad request\n"},
      {"host=::1", true, 400, "bad request\n"},
      {"host=10.0.0.1&port=0", true, 400, "bad request\n"},
      {"host=10.0.0.1&port=65536", true, 400, "bad request\n"},
      {"host=8.8.8.8", false, 400, "bad request\n"},  // the host is judged first
      {"host=10.0.0.1&tls=1", true, 501, "tls unsupported\n"},
      {"host=10.0.0.1", false, 400, "websocket upgrade required\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const PlainReply r = plainRequest(noTLS.endpoint(), std::string("/connect?") + c.query,
                                      c.upgrade ? ws : decltype(ws){});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.nosniff, "nosniff");
    EXPECT_EQ(r.cors, kOrigin);  // the gate's headers stay on
  }
  // No "upgrade" token in Connection: the handshake's own refusal.
  auto keepAlive = ws;
  keepAlive[1].second = "keep-alive";
  const PlainReply r = plainRequest(noTLS.endpoint(), "/connect?host=10.0.0.1", keepAlive);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad websocket request\n");
}

TEST_F(ConnectTest, PlainRelayToEchoDevice) {
  agent a(config(true));
  auto acc = listen();
  asio::co_spawn(devices_.io(), echoDevice(acc), asio::detached);
  // Only "1" asks for TLS; these are plain relays even with a wrapper.
  for (const char* tls : {"", "&tls=true", "&tls=yes", "&tls=0"}) {
    SCOPED_TRACE(tls);
    auto page = openPage(pageIo_, a.endpoint(), target(acc) + tls);
    const std::string msg(100000, 'm');
    page->write(asio::buffer(msg));
    EXPECT_EQ(readToClose(*page, msg.size()).data, msg);
    EXPECT_EQ(a.relays(1), 1);
    page->close(websocket::close_code::normal);
    EXPECT_EQ(a.relays(0), 0);
  }
  asio::post(devices_.io(), [acc] { acc->close(); });
}

TEST_F(ConnectTest, DefaultPortIs5555) {
  agent a(config(false));
  std::shared_ptr<tcp::acceptor> acc;
  try {
    acc = listen("127.0.0.2", 5555);  // the loopback range counts as private
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "127.0.0.2:5555 is taken";
  }
  asio::co_spawn(devices_.io(), echoDevice(acc), asio::detached);
  auto page = openPage(pageIo_, a.endpoint(), "host=127.0.0.2");
  page->write(asio::buffer(std::string("ping")));
  EXPECT_EQ(readToClose(*page, 4).data, "ping");
  asio::post(devices_.io(), [acc] { acc->close(); });
}

TEST_F(ConnectTest, DialFailuresCloseTheWebSocket) {
  {
    SCOPED_TRACE("nothing listens: refused");
    agent a(config(false, {}, kRefusalDialLimit));
    auto acc = listen();
    const std::string q = target(acc);
    acc->close();
    auto page = openPage(pageIo_, a.endpoint(), q);
    const PageEnd end = readToClose(*page);
    EXPECT_EQ(end.code, 4004);
    EXPECT_EQ(end.reason, "refused");
  }
  {
    SCOPED_TRACE("nothing answers: unreachable");
    agent a(config(false));
    // A listener whose backlog is full drops further connection requests.
    auto acc = listen();
    acc->listen(0);
    // Started and never waited for (a blocking connect would wait here).
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < 3; ++i) {
      fillers.push_back(std::make_unique<tcp::socket>(pageIo_));
      fillers.back()->async_connect(acc->local_endpoint(), [](boost::system::error_code) {});
    }
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    auto page = openPage(pageIo_, a.endpoint(), target(acc));
    const PageEnd end = readToClose(*page);
    EXPECT_EQ(end.code, 4002);
    EXPECT_EQ(end.reason, "unreachable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(ConnectTest, TlsRelayAndRefusal) {
  agent a(config(true));
  {
    SCOPED_TRACE("device trusts the agent");
    auto acc = listen();
    asio::co_spawn(devices_.io(),
                   tlsDevice(acc, testdevice::ServerContext(deviceKey_, agentKey_.key.get())),
                   asio::detached);
    auto page = openPage(pageIo_, a.endpoint(), target(acc) + "&tls=1");
    page->write(asio::buffer(kCnxn));
    EXPECT_EQ(readToClose(*page, 7).data, "CNXN-ok");
    page->write(asio::buffer(std::string("shell:ls")));
    EXPECT_EQ(readToClose(*page, 8).data, "shell:ls");
    page->close(websocket::close_code::normal);
    asio::post(devices_.io(), [acc] { acc->close(); });
  }
  {
    SCOPED_TRACE("device does not know the agent");
    auto acc = listen();
    asio::co_spawn(devices_.io(),
                   tlsDevice(acc, testdevice::ServerContext(deviceKey_, deviceKey_.key.get())),
                   asio::detached);
    auto page = openPage(pageIo_, a.endpoint(), target(acc) + "&tls=1");
    page->write(asio::buffer(kCnxn));
    const PageEnd end = readToClose(*page);
    EXPECT_EQ(end.code, 4001);
    EXPECT_EQ(end.reason, "not-paired");
    asio::post(devices_.io(), [acc] { acc->close(); });
  }
}

TEST_F(ConnectTest, SilentDeviceEndsWithError) {
  agent a(config(true, {150ms, 150ms}));
  auto acc = listen();  // accepts (the kernel does) and never says a word
  auto page = openPage(pageIo_, a.endpoint(), target(acc) + "&tls=1");
  const PageEnd end = readToClose(*page);
  EXPECT_EQ(end.code, 1011);
  EXPECT_EQ(end.reason, "error");
}

// Many relays that end in different ways leave no descriptor behind.
TEST_F(ConnectTest, NoDescriptorLeftAfterManyRelays) {
  auto echo = listen();
  auto trusting = listen();
  auto refusing = listen();
  asio::co_spawn(devices_.io(), echoDevice(echo), asio::detached);
  asio::co_spawn(devices_.io(),
                 tlsDevice(trusting, testdevice::ServerContext(deviceKey_, agentKey_.key.get())),
                 asio::detached);
  asio::co_spawn(devices_.io(),
                 tlsDevice(refusing, testdevice::ServerContext(deviceKey_, deviceKey_.key.get())),
                 asio::detached);
  auto closed = listen();
  const std::string closedTarget = target(closed);
  closed->close();
  std::this_thread::sleep_for(50ms);
  int before = 0;
  {
    agent a(config(true, {}, kRefusalDialLimit));
    // Warm up: the agent's and the client's reactors make their descriptors once.
    openPage(pageIo_, a.endpoint(), target(echo))->close(websocket::close_code::normal);
    std::this_thread::sleep_for(100ms);
    before = testsupport::OpenFds();
    for (int i = 0; i < 24; ++i) {
      SCOPED_TRACE(i);
      switch (i % 4) {
        case 0: {  // page closes
          auto p = openPage(pageIo_, a.endpoint(), target(echo));
          p->write(asio::buffer(std::string("x")));
          readToClose(*p, 1);
          p->close(websocket::close_code::normal);
          break;
        }
        case 1: {  // page vanishes mid-message
          auto p = openPage(pageIo_, a.endpoint(), target(echo));
          const Bytes partial = {0x82, 0xfe, 0x10, 0x00, 1, 2, 3, 4, 'a'};
          asio::write(p->next_layer(), asio::buffer(partial));
          p->next_layer().close();
          break;
        }
        case 2: {  // refused dial
          auto p = openPage(pageIo_, a.endpoint(), closedTarget);
          EXPECT_EQ(readToClose(*p).code, 4004);
          break;
        }
        case 3: {  // not paired
          auto p = openPage(pageIo_, a.endpoint(), target(refusing) + "&tls=1");
          p->write(asio::buffer(kCnxn));
          EXPECT_EQ(readToClose(*p).code, 4001);
          break;
        }
      }
    }
    std::this_thread::sleep_for(300ms);  // the agent and the devices notice the ends
    EXPECT_LE(testsupport::OpenFds(), before);
  }
  for (auto& acc : {echo, trusting, refusing}) asio::post(devices_.io(), [acc] { acc->close(); });
}

}  // namespace
