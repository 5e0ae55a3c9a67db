// Test helper: the agent's HTTP server on 127.0.0.1:0 with a given
// configuration, its io_context on a thread of its own, and a blocking
// HTTP client to talk to it.
#pragma once

#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace server::testing {

inline constexpr const char* kAllowedOrigin = "http://localhost:3000";

class TestAgent {
 public:
  TestAgent() = default;
  ~TestAgent() { Stop(); }

  // Executor for things the configuration needs before Start (a QR manager).
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Serves `cfg` (kAllowedOrigin is added to its origins).
  void Start(Config cfg, std::chrono::milliseconds headerLimit = std::chrono::seconds(10),
             std::chrono::milliseconds writeLimit = std::chrono::seconds(10)) {
    cfg.Origins.push_back(kAllowedOrigin);
    handler_ = std::make_unique<Server>(io_.get_executor(), std::move(cfg));
    http_ = std::make_unique<HttpServer>(io_, *handler_, workers);
    http_->headerLimit = headerLimit;
    http_->writeLimit = writeLimit;
    http_->bodyIdleLimit = bodyIdleLimit;
    if (peerUser) http_->peerUser = peerUser;
    if (auto err = http_->Listen(0)) throw std::runtime_error(err.Text());
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { co_await http_->Serve(); },
                   asio::detached);
    thread_ = std::thread([this] { RunUntilClosed(io_, *http_, kStopGrace); });
  }
  // Stops the server as the agent does: every task has ended, or has been
  // destroyed, before the server and handler go.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { http_->Close(); });
    thread_.join();
  }

  // Set before Start: the check of a connection's user in place of the
  // agent's own.
  PeerUserFunc peerUser;
  // Set before Start: how long a request body may make no progress.
  std::chrono::milliseconds bodyIdleLimit{30000};
  // Set before Start: the most worker threads.
  std::size_t workers = DefaultWorkers();

  // Workers started so far, read on the server's thread.
  std::size_t WorkersRunning() {
    std::promise<std::size_t> n;
    asio::post(io_, [&] { n.set_value(http_->WorkersRunning()); });
    return n.get_future().get();
  }
  // Waits until the server's thread has run a handler: whatever it did
  // before (accepting a connection, say) happens before the caller goes on.
  void Sync() { (void)WorkersRunning(); }

  int Port() const { return http_->Port(); }
  tcp::endpoint Endpoint() const {
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(Port())};
  }

  // One request on a fresh connection; the whole reply. `method` is sent
  // as written ("post" stays lower case).
  http::response<http::string_body> Request(std::string_view method, const std::string& target,
                                            const std::string& origin = kAllowedOrigin,
                                            const std::string& body = "",
                                            const std::string& host = "127.0.0.1:8730") {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(Endpoint());
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    if (!host.empty()) req.set(http::field::host, host);
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }
  http::response<http::string_body> Request(http::verb method, const std::string& target,
                                            const std::string& origin = kAllowedOrigin,
                                            const std::string& body = "",
                                            const std::string& host = "127.0.0.1:8730") {
    return Request(http::to_string(method), target, origin, body, host);
  }

 private:
  common::IoContext io_;
  std::unique_ptr<Server> handler_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
};

}  // namespace server::testing
