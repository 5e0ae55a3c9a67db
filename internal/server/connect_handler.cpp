// /connect: a WebSocket from an allowed page becomes a byte pipe to one
// device's ADB port on the local network.
#include "relay/relay.hpp"
#include "relay/ws.hpp"
#include "scan/scan.hpp"
#include "server/server.hpp"

#include "common/deadline.hpp"
#include "platform/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

namespace server {

namespace {

// Connects to the device within `limit`; a time-out is reported as such.
asio::awaitable<common::Error> dial(tcp::socket& sock, tcp::endpoint to,
                                   std::chrono::milliseconds limit) {
  auto done = co_await common::WithDeadline(
      sock.async_connect(to, asio::as_tuple(asio::use_awaitable)), limit);
  if (!done) {
    co_return common::Error{std::make_error_code(std::errc::timed_out),
                            "dial tcp " + to.address().to_string() + ":" +
                                std::to_string(to.port()) + ": i/o timeout"};
  }
  if (auto [ec] = *done; ec) co_return common::Error{ec, "dial tcp: " + ec.message()};
  co_return common::Error{};
}

}  // namespace

asio::awaitable<void> Server::handleConnect(Exchange& ex) {
  const std::string host = ex.Query("host");
  const std::optional<int> port = parsePort(ex.Query("port"), 5555);
  const bool tls = ex.Query("tls") == "1";

  // The checks run in this order: a public host without upgrade headers
  // is a bad request before it is a missing upgrade.
  const auto addr = scan::PrivateHost(host);
  if (!addr || !port) {
    writeText(ex, http::status::bad_request, "bad request");
    co_return;
  }
  if (tls && !cfg_.WrapTLS) {
    writeText(ex, http::status::not_implemented, "tls unsupported");
    co_return;
  }
  const auto& req = ex.Request();
  const auto upgrade = req.find(http::field::upgrade);
  const auto key = req.find(http::field::sec_websocket_key);
  if (upgrade == req.end() || !beast::iequals(upgrade->value(), "websocket") ||
      key == req.end() || key->value().empty()) {
    writeText(ex, http::status::bad_request, "websocket upgrade required");
    co_return;
  }
  // The full handshake test (the Connection token among others).
  const auto wsKey = relay::UpgradeKey(req);
  if (!wsKey) {
    writeText(ex, http::status::bad_request, "bad websocket request");
    co_return;
  }

  // The page's WebSocket opens before the device is dialled, so every later
  // failure reaches it as a close code.
  auto taken = ex.TakeOver();
  auto executor = taken.socket.get_executor();
  auto ws = co_await relay::Accept(std::move(taken.socket), std::move(taken.buffered), *wsKey);
  if (!ws) co_return;  // the connection is gone; nothing more can be said

  tcp::socket device(executor);
  const tcp::endpoint to(*addr, static_cast<unsigned short>(*port));
  if (auto err = co_await dial(device, to, cfg_.DialTimeout)) {
    const relay::CloseCode c = relay::DialClose(err);
    co_await (*ws)->Close(c.code, c.reason);
    co_return;
  }
  // Every connection the agent dials sends small writes at once, the TLS
  // one included.
  boost::system::error_code ignored;
  device.set_option(tcp::no_delay(true), ignored);
  // A device that leaves the network says nothing: keepalive notices it
  // within seconds, idle or sending, and the relay ends with 1011.
  (void)platform::SetKeepAlive(device);

  std::shared_ptr<devicestream::DeviceStream> stream;
  if (tls) {
    stream = cfg_.WrapTLS(std::move(device));
  } else {
    stream = std::make_shared<relay::TcpStream>(std::move(device));
  }
  // Counted while it runs, however it ends (a stop destroys the frame).
  // The count lives on the agent's thread.
  countRelay(+1);
  struct uncount {
    Server& s;
    ~uncount() { s.countRelay(-1); }
  } counted{*this};
  co_await relay::Pipe(*ws, std::move(stream));
}

}  // namespace server
