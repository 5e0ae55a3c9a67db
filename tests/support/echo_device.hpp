// Phones' ADB ports for relay tests: one that echoes in the clear, and one
// that asks for the TLS upgrade after the page's first packet, answers it
// inside TLS 1.3 (trusting only the agent's test key) and then echoes. To
// either, a page's first packet comes back as it was sent. They run on a thread
// of their own, which may first enter a network namespace.
#pragma once

#include "support/fake_device.hpp"
#include "support/tls_device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace testdevice {

// Writes back whatever it reads from `stream` until the stream ends.
template <class Stream>
asio::awaitable<void> Echo(Stream& stream) {
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use);
    if (rec) co_return;
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), use);
    if (wec) co_return;
  }
}

// Reads one ADB packet (header and payload); its command, or 0.
inline asio::awaitable<std::uint32_t> ReadPacket(tcp::socket& s) {
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  std::vector<std::uint8_t> p(24);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(p), use);
  if (ec) co_return 0;
  const std::uint32_t len = p[12] | p[13] << 8 | p[14] << 16 | std::uint32_t(p[15]) << 24;
  std::vector<std::uint8_t> payload(len);
  auto [pec, pn] = co_await asio::async_read(s, asio::buffer(payload), use);
  if (pec) co_return 0;
  co_return Command(p);
}

// A phone in wireless debugging: takes the page's first packet, asks for
// TLS, answers inside it with its own CNXN header (so the page knows the
// upgrade is done; bytes it sent before would have met the handshake) and
// echoes from then on.
inline asio::awaitable<void> EchoThroughUpgrade(tcp::socket s,
                                                std::shared_ptr<asio::ssl::context> tls) {
  const std::uint32_t command = co_await ReadPacket(s);
  if (command == 0) co_return;
  auto reply = std::make_shared<std::vector<std::uint8_t>>();
  auto ts = co_await Upgrade(std::move(s), tls, reply);
  if (!ts || Command(*reply) != kStls) co_return;
  const auto hello = Packet(command, 0);
  auto [ec, n] = co_await asio::async_write(*ts, asio::buffer(hello),
                                            asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await Echo(*ts);
}

// Serves every connection `acc` accepts with `serve`, each in a coroutine
// of its own, until the acceptor closes.
inline asio::awaitable<void> ServeEach(std::shared_ptr<tcp::acceptor> acc,
                                       std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), serve(std::move(s)), asio::detached);
  }
}

// An echo port and a TLS echo port on one address, served by a thread of
// their own that first runs `enter` (entering a network namespace, say).
class EchoDevices {
 public:
  // `plainPort` 0 takes any free port. Ports() is empty when the thread
  // could not enter or listen.
  EchoDevices(asio::ip::address addr, unsigned short plainPort = 0,
              std::function<bool()> enter = [] { return true; })
      : tls_(ServerContext(MakeKeyCert("device"), pairing::testing::AgentCredential().key.get())) {
    std::promise<std::vector<int>> ports;
    auto ready = ports.get_future();
    thread_ = std::thread([this, addr, plainPort, enter, ports = std::move(ports)]() mutable {
      if (!enter()) return ports.set_value({});
      std::vector<std::shared_ptr<tcp::acceptor>> accs;
      try {
        accs.push_back(std::make_shared<tcp::acceptor>(io_, tcp::endpoint(addr, plainPort)));
        accs.push_back(std::make_shared<tcp::acceptor>(io_, tcp::endpoint(addr, 0)));
      } catch (const std::exception&) {
        return ports.set_value({});
      }
      auto tls = tls_;
      asio::co_spawn(io_, ServeEach(accs[0], [](tcp::socket s) -> asio::awaitable<void> {
                       co_await Echo(s);
                     }), asio::detached);
      asio::co_spawn(io_, ServeEach(accs[1], [tls](tcp::socket s) {
                       return EchoThroughUpgrade(std::move(s), tls);
                     }), asio::detached);
      ports.set_value({accs[0]->local_endpoint().port(), accs[1]->local_endpoint().port()});
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
    ports_ = ready.get();
  }
  ~EchoDevices() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  EchoDevices(const EchoDevices&) = delete;
  EchoDevices& operator=(const EchoDevices&) = delete;

  bool Up() const { return ports_.size() == 2; }
  int PlainPort() const { return Up() ? ports_[0] : 0; }
  int TlsPort() const { return Up() ? ports_[1] : 0; }

 private:
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  std::thread thread_;
  std::vector<int> ports_;
};

}  // namespace testdevice
