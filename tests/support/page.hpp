// A web page as the agent's end-to-end tests play it: blocking WebSocket
// clients of the agent's /connect on 127.0.0.1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A port on 127.0.0.1 that was free when asked.
inline int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

using Page = websocket::stream<tcp::socket>;

// Opens "/connect?<query>" on the agent at 127.0.0.1:`agentPort` as a page
// of `origin`; binary messages. Throws when the agent refuses the upgrade.
inline std::unique_ptr<Page> OpenRelay(asio::io_context& io, int agentPort,
                                       const std::string& origin, const std::string& query) {
  auto ws = std::make_unique<Page>(io);
  ws->next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(agentPort)});
  ws->set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
  ws->handshake("127.0.0.1:" + std::to_string(agentPort), "/connect?" + query);
  ws->binary(true);
  return ws;
}

// Reads until `want` bytes came back, over any number of messages, or the
// connection ended: what came back.
inline std::string ReadBytes(Page& ws, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec) break;
    got += beast::buffers_to_string(b.cdata());
  }
  return got;
}

// How the agent ended a relay: its close code and reason; code -1 when the
// connection ended without a close frame, -2 when 1000 messages came and no
// end.
struct Closed {
  int code = -2;
  std::string reason;
};

// Reads (and drops) messages until the agent closes.
inline Closed ReadClose(Page& ws) {
  for (int i = 0; i < 1000; ++i) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec) {
      if (ws.reason().code == websocket::close_code::none) return {-1, ""};
      const auto& r = ws.reason().reason;
      return {ws.reason().code, std::string(r.data(), r.size())};
    }
  }
  return {};
}

}  // namespace testsupport
