// libFuzzer target for the pairing packets that a device sends inside the
// pairing's TLS channel. The input's first byte picks the expected packet
// type (its lowest bit); the rest is the device's stream, sent through a real
// loopback connection that then ends. Packets are read until one fails. What
// must hold: each packet read, written again, gives back exactly the bytes
// it was read from; the failure is the one the header predicts; a SPAKE2
// payload goes through ProcessMsg and a peer-information payload through
// the cipher without harm.
#include "pairing/packet.hpp"
#include "pairing/spake2.hpp"
#include "support/fuzz_loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using pairing::Bytes;
namespace asio = boost::asio;

struct outcome {
  std::size_t packets = 0;
  common::Error err;
  Bytes written;
};

// The error that reading a stream of `in` must end with: a format error's
// text, or empty for a stream error (the input ran out).
std::string predictError(const Bytes& in, std::uint8_t want, std::size_t& packets,
                         std::size_t& consumed) {
  std::size_t pos = 0;
  for (;;) {
    if (in.size() - pos < pairing::kHeaderSize) return "";
    const std::uint8_t* h = in.data() + pos;
    if (h[0] != 1) return "unsupported header version " + std::to_string(h[0]);
    if (h[1] != want) return "unexpected packet type " + std::to_string(h[1]);
    const std::size_t len = std::size_t{h[2]} << 24 | std::size_t{h[3]} << 16 |
                            std::size_t{h[4]} << 8 | h[5];
    if (len < 1 || len > pairing::kMaxPayload) return "bad payload size";
    if (in.size() - pos - pairing::kHeaderSize < len) return "";
    pos += pairing::kHeaderSize + len;
    consumed = pos;
    ++packets;
  }
}

void usePayload(std::uint8_t type, const Bytes& payload) {
  static const pairing::SharedKey key{};  // any fixed key will do
  if (type == pairing::kTypeSpake2) {
    static const auto side = pairing::newSpake2WithRand(
        pairing::Role::kClient, Bytes{'1', '2', '3', '4', '5', '6'},
        [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); });
    auto shared = (*side)->ProcessMsg(payload);
    if (!shared && payload.size() == 32 && shared.error().Text() != "spake2: bad point") {
      __builtin_trap();
    }
    return;
  }
  // A sealed block from the device: opening it with the wrong key fails
  // cleanly; sealing it ourselves opens to the same bytes.
  auto fromDevice = pairing::NewAEAD(key);
  auto dev = pairing::NewAEAD(key);
  auto agent = pairing::NewAEAD(key);
  if (!fromDevice || !dev || !agent) __builtin_trap();
  if (fromDevice->open(payload) && payload.size() < 16) __builtin_trap();
  auto back = agent->open(dev->seal(payload));
  if (!back || *back != payload) __builtin_trap();
}

asio::awaitable<void> readAll(asio::ip::tcp::socket* s, std::uint8_t want, outcome* o) {
  for (;;) {
    auto p = co_await pairing::ReadPacket(*s, want);
    if (!p) {
      o->err = p.error();
      break;
    }
    ++o->packets;
    usePayload(want, *p);
    if (auto err = co_await pairing::WritePacket(*s, want, *p)) __builtin_trap();
  }
  boost::system::error_code ignored;
  s->close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static fuzz::Loopback lb;
  const std::uint8_t want = data[0] & 1;
  const Bytes in(data + 1, data + size);

  auto [ours, peer] = lb.Connect();
  outcome o;
  asio::co_spawn(lb.io(), fuzz::Feed(peer, in), asio::detached);
  asio::co_spawn(lb.io(), fuzz::Drain(peer, o.written), asio::detached);
  asio::co_spawn(lb.io(), readAll(&ours, want, &o), asio::detached);
  lb.Run();

  std::size_t packets = 0, consumed = 0;
  const std::string wantErr = predictError(in, want, packets, consumed);
  if (o.packets != packets) __builtin_trap();
  // Written again, the packets read are exactly the bytes they came from.
  if (o.written != Bytes(in.begin(), in.begin() + consumed)) __builtin_trap();
  const bool streamError = o.err.kind.category() != common::Failure("").kind.category();
  if (wantErr.empty() ? !streamError : o.err.Text() != wantErr) __builtin_trap();
  return 0;
}
