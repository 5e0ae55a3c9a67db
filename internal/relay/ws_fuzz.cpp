// libFuzzer target for the WebSocket frame reader, which takes whatever the
// page sends. The input's first byte says how many of the following bytes
// the HTTP server had already buffered behind the upgrade request; the rest
// arrive through a real loopback connection, which then ends. A plain
// decoder written from the frame layout predicts every message, every pong
// and how reading ends; the target traps on any difference.
#include "relay/ws.hpp"
#include "support/fuzz_loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class ending { kEnd, kClosed, kTooLarge };

struct outcome {
  std::vector<Bytes> messages;
  Bytes written;  // what the page receives
  ending end = ending::kEnd;
};

// The frames of `in`, read the plain way.
outcome predict(const Bytes& in) {
  outcome o;
  std::size_t pos = 0;
  Bytes msg;
  auto have = [&](std::size_t n) { return in.size() - pos >= n; };
  for (;;) {
    if (!have(2)) break;
    const bool fin = in[pos] & 0x80;
    const std::uint8_t op = in[pos] & 0x0f;
    const bool masked = in[pos + 1] & 0x80;
    std::uint64_t len = in[pos + 1] & 0x7f;
    pos += 2;
    if (len >= 126) {
      const std::size_t w = len == 126 ? 2 : 8;
      if (!have(w)) break;
      len = 0;
      for (std::size_t i = 0; i < w; ++i) len = len << 8 | in[pos + i];
      pos += w;
    }
    if (len > relay::kMaxMessage || msg.size() + len > relay::kMaxMessage) {
      o.end = ending::kTooLarge;
      break;
    }
    std::uint8_t key[4] = {};
    if (masked) {
      if (!have(4)) break;
      for (int i = 0; i < 4; ++i) key[i] = in[pos + i];
      pos += 4;
    }
    if (!have(len)) break;
    Bytes payload(in.begin() + pos, in.begin() + pos + len);
    pos += len;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    if (op == relay::kOpClose) {
      o.end = ending::kClosed;
      break;
    }
    if (op == relay::kOpPing) {
      const auto pong = relay::encodeFrame(relay::kOpPong, boost::asio::buffer(payload));
      o.written.insert(o.written.end(), pong.begin(), pong.end());
      continue;
    }
    if (op == relay::kOpPong) continue;
    msg.insert(msg.end(), payload.begin(), payload.end());
    if (fin) o.messages.push_back(std::exchange(msg, {}));
  }
  // Every way out ends with the close frame 1000 and no reason.
  o.written.insert(o.written.end(), {0x88, 0x02, 0x03, 0xe8});
  return o;
}

boost::asio::awaitable<void> readAll(std::shared_ptr<relay::WS> ws, outcome* got) {
  for (;;) {
    auto m = co_await ws->ReadMessage();
    if (m) {
      got->messages.emplace_back(m->begin(), m->end());
      continue;
    }
    if (m.error().kind == relay::ErrClosed) {
      got->end = ending::kClosed;
    } else if (m.error().Text() == "websocket message too large") {
      got->end = ending::kTooLarge;
    }
    break;
  }
  co_await ws->Close(1000, "");  // a second Close sends nothing more
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static fuzz::Loopback lb;
  const std::size_t nBuffered = std::min<std::size_t>(data[0], size - 1);
  const Bytes all(data + 1, data + size);
  const std::string buffered(all.begin(), all.begin() + nBuffered);
  const Bytes sent(all.begin() + nBuffered, all.end());

  auto [ours, peer] = lb.Connect();
  // As Accept leaves it: without no-delay, pongs held back by Nagle would be
  // dropped by the reset that closing with unread input sends.
  ours.set_option(boost::asio::ip::tcp::no_delay(true));
  // A small read buffer, so frames cross its end, fill it and outgrow it
  // even in short inputs.
  const std::size_t readBuffer = relay::kMaxHeader + size % 50;
  auto ws = std::make_shared<relay::WS>(std::move(ours), buffered, readBuffer);
  outcome got;
  boost::asio::co_spawn(lb.io(), fuzz::Feed(peer, sent), boost::asio::detached);
  boost::asio::co_spawn(lb.io(), fuzz::Drain(peer, got.written), boost::asio::detached);
  boost::asio::co_spawn(lb.io(), readAll(ws, &got), boost::asio::detached);
  lb.Run();

  const outcome want = predict(all);
  if (got.end != want.end || got.messages != want.messages || got.written != want.written) {
    __builtin_trap();
  }
  return 0;
}
