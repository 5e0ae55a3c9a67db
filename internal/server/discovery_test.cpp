#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const char* const kOrigin = "http://localhost:3000";

// An agent server whose Scan and Browse record how they were called; the
// sweep and the browse themselves are tested in their own modules.
class DiscoveryEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::Config cfg;
    cfg.Origins = {kOrigin};
    cfg.Scan = [this](int port) -> asio::awaitable<std::vector<scan::Device>> {
      scanPort_ = port;
      if (scanHangs_) {
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        scanCancelled_ = ec == asio::error::operation_aborted;
      }
      co_return devices_;
    };
    cfg.Browse = [this](std::string service,
                        std::chrono::milliseconds timeout) -> asio::awaitable<mdns::BrowseResult> {
      browseMs_ = static_cast<int>(timeout.count());
      mdns::BrowseResult r;
      r.entries.push_back({"adb-R58M-abc123." + service + ".local.",
                           asio::ip::make_address_v4("192.168.77.20"), 37000});
      r.err = common::Failure("ignored");
      co_return r;
    };
    cfg.Diagnose = [this](diagnose::Request r) -> asio::awaitable<diagnose::Report> {
      {
        std::lock_guard lock(mu_);
        diagnosed_ = r.host + " " + std::to_string(r.port) + " " + std::to_string(r.timeout.count());
      }
      if (scanHangs_) {
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        scanCancelled_ = ec == asio::error::operation_aborted;
      }
      co_return diagnose::Report{};
    };
    handler_ = std::make_unique<server::Server>(io_.get_executor(), cfg);
    http_ = std::make_unique<server::HttpServer>(io_, *handler_);
    ASSERT_FALSE(http_->Listen(0));
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { co_await http_->Serve(); }, asio::detached);
    thread_ = std::thread([this] { server::RunUntilClosed(io_, *http_, server::kStopGrace); });
  }
  void TearDown() override {
    asio::post(io_, [this] { http_->Close(); });
    thread_.join();
  }

  tcp::socket connect(asio::io_context& cio) {
    tcp::socket s(cio);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(http_->Port())});
    return s;
  }
  void send(tcp::socket& s, http::verb method, const std::string& target) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:8730");
    req.set(http::field::origin, kOrigin);
    req.prepare_payload();
    http::write(s, req);
  }
  std::pair<int, std::string> request(const std::string& target,
                                      http::verb method = http::verb::get) {
    asio::io_context cio;
    auto s = connect(cio);
    send(s, method, target);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::access_control_allow_origin], kOrigin);
    return {res.result_int(), res.body()};
  }

  common::IoContext io_;
  std::unique_ptr<server::Server> handler_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread thread_;
  std::vector<scan::Device> devices_;
  std::atomic<int> scanPort_{0}, browseMs_{0};
  std::atomic<bool> scanHangs_{false}, scanCancelled_{false};
  std::mutex mu_;
  std::string diagnosed_;  // "host port timeout" of the last diagnosis, under mu_
  std::string diagnosed() {
    std::lock_guard lock(mu_);
    return diagnosed_;
  }
};

TEST_F(DiscoveryEndpointTest, ScanPortAndReply) {
  EXPECT_EQ(request("/scan"), std::make_pair(200, std::string("{\"devices\":[]}\n")));
  EXPECT_EQ(scanPort_, 5555);
  devices_ = {{"192.168.1.9", 5037}, {"192.168.1.10", 5037}};
  EXPECT_EQ(request("/scan?port=5037", http::verb::post),
            std::make_pair(200, std::string("{\"devices\":[{\"host\":\"192.168.1.9\",\"port\":5037},"
                                            "{\"host\":\"192.168.1.10\",\"port\":5037}]}\n")));
  EXPECT_EQ(scanPort_, 5037);
  for (const char* bad : {"0", "65536", "adb", "-1", "5555%20"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(request(std::string("/scan?port=") + bad),
              std::make_pair(400, std::string("{\"error\":\"bad-port\"}\n")));
  }
}

TEST_F(DiscoveryEndpointTest, DiscoverTimeoutRule) {
  const struct {
    const char* query;
    int wantMs;  // 0: 400 bad-timeout
  } kCases[] = {{"", 3000},           {"?timeout=", 3000},     {"?timeout=0", 500},
                {"?timeout=-5", 500}, {"?timeout=1500", 1500}, {"?timeout=%2B700", 700},
                {"?timeout=20000", 8000}, {"?timeout=1.5", 0}, {"?timeout=soon", 0},
                {"?timeout=%205", 0}, {"?timeout=+-5", 0},     {"?timeout=%2B-5", 0}, {"?timeout=-", 0},
                {"?timeout=99999999999999999999", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    browseMs_ = -1;
    auto [status, body] = request(std::string("/discover") + c.query, http::verb::delete_);
    if (c.wantMs == 0) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(body, "{\"error\":\"bad-timeout\"}\n");
      EXPECT_EQ(browseMs_, -1);
      continue;
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(browseMs_, c.wantMs);
    EXPECT_EQ(body,
              "{\"connect\":[{\"name\":\"adb-R58M-abc123\",\"host\":\"192.168.77.20\",\"port\":37000}],"
              "\"pairing\":[{\"name\":\"adb-R58M-abc123\",\"host\":\"192.168.77.20\",\"port\":37000}]}\n");
  }
}

TEST_F(DiscoveryEndpointTest, DiagnoseParameters) {
  const struct {
    const char* query;
    const char* want;  // the request the diagnosis got, or the error code
  } kCases[] = {
      {"", " 5555 3000"},
      {"?host=192.168.1.30&port=37111&timeout=1000", "192.168.1.30 37111 1000"},
      {"?host=&timeout=0", " 5555 500"},
      {"?timeout=20000", " 5555 8000"},
      {"?host=8.8.8.8", "bad-host"},
      {"?host=phone.local", "bad-host"},
      {"?host=192.168.1.30%20", "bad-host"},
      {"?port=0", "bad-port"},
      {"?host=10.0.0.2&port=adb", "bad-port"},
      {"?timeout=soon", "bad-timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lock(mu_);
      diagnosed_.clear();
    }
    auto [status, body] = request(std::string("/diagnose") + c.query, http::verb::post);
    if (std::string(c.want).find(' ') == std::string::npos) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(body, std::string("{\"error\":\"") + c.want + "\"}\n");
      EXPECT_EQ(diagnosed(), "");
      continue;
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(diagnosed(), c.want);
    EXPECT_EQ(body.rfind("{\"elapsed\":0,\"elsewhere\":", 0), 0u) << body;
  }
}

// The page closing its connection cancels the sweep.
TEST_F(DiscoveryEndpointTest, ScanStopsWhenPageLeaves) {
  scanHangs_ = true;
  {
    asio::io_context cio;
    auto s = connect(cio);
    send(s, http::verb::get, "/scan");
    for (int i = 0; i < 100 && scanPort_ == 0; ++i) std::this_thread::sleep_for(10ms);
  }  // closed
  for (int i = 0; i < 200 && !scanCancelled_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(scanCancelled_);
}

// ... and the diagnosis.
TEST_F(DiscoveryEndpointTest, DiagnoseStopsWhenPageLeaves) {
  scanHangs_ = true;
  {
    asio::io_context cio;
    auto s = connect(cio);
    send(s, http::verb::get, "/diagnose");
    for (int i = 0; i < 100 && diagnosed().empty(); ++i) std::this_thread::sleep_for(10ms);
  }  // closed
  for (int i = 0; i < 200 && !scanCancelled_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(scanCancelled_);
}

}  // namespace
