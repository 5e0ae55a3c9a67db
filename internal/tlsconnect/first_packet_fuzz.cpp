// libFuzzer target for the device's first ADB packet, which comes from
// whatever answers on the address the page named. The input is what the
// "device" sends through a real loopback connection before it ends. What
// must hold:
//   - a first packet that is not STLS reaches the reader unchanged, followed
//     by the rest of the input, and nothing is sent to the device;
//   - an STLS packet is answered with the agent's STLS packet (then TLS,
//     which fails on fuzz bytes with ErrUpgradeProtocol or ErrNotPaired);
//   - an announced payload over 1 MiB gives ErrUpgradeProtocol, and a
//     packet cut short gives a read error; neither sends anything.
#include "support/cert.hpp"
#include "support/fuzz_loopback.hpp"
#include "tlsconnect/tlsconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A throw-away client certificate: the checks here do not depend on its kind.
std::shared_ptr<boost::asio::ssl::context> clientContext() {
  const auto kc = testsupport::MakeKeyCert("fuzz");
  auto ctx = tlsconnect::ClientContext(kc.key.get(), kc.cert.get());
  if (!ctx) __builtin_trap();
  return *ctx;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

struct outcome {
  Bytes read;  // what the reader got
  common::Error err;
  Bytes written;  // what the device got
};

boost::asio::awaitable<void> readAll(std::shared_ptr<tlsconnect::Conn> c, outcome* o) {
  std::uint8_t buf[97];  // odd, so the pending packet is handed out in pieces
  for (;;) {
    auto n = co_await c->ReadSome(boost::asio::buffer(buf));
    if (!n) {
      o->err = n.error();
      break;
    }
    if (*n == 0) __builtin_trap();  // a read gives bytes or an error
    o->read.insert(o->read.end(), buf, buf + *n);
  }
  c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Loopback lb;
  static const auto ctx = clientContext();
  const Bytes in(data, data + size);

  auto [ours, peer] = lb.Connect();
  auto conn = tlsconnect::Wrap(std::move(ours), ctx,
                               tlsconnect::Limits{std::chrono::seconds(5), std::chrono::seconds(5)});
  outcome o;
  boost::asio::co_spawn(lb.io(), fuzz::Feed(peer, in), boost::asio::detached);
  boost::asio::co_spawn(lb.io(), fuzz::Drain(peer, o.written), boost::asio::detached);
  boost::asio::co_spawn(lb.io(), readAll(conn, &o), boost::asio::detached);
  lb.Run();

  using devicestream::ErrNotPaired;
  using devicestream::ErrUpgradeProtocol;
  const bool ourKind = o.err.kind == ErrUpgradeProtocol || o.err.kind == ErrNotPaired;
  if (!o.err) __builtin_trap();  // the input always ends
  if (size < 24) {
    if (ourKind || !o.read.empty() || !o.written.empty()) __builtin_trap();
    return 0;
  }
  const std::uint32_t length = le32(data + 12);
  if (length > tlsconnect::kMaxPayload) {
    if (o.err.kind != ErrUpgradeProtocol || !o.read.empty() || !o.written.empty()) {
      __builtin_trap();
    }
  } else if (size < 24 + std::size_t{length}) {
    if (ourKind || !o.read.empty() || !o.written.empty()) __builtin_trap();
  } else if (le32(data) != tlsconnect::kCmdStls) {
    if (ourKind || o.read != in || !o.written.empty()) __builtin_trap();
  } else {
    const auto reply = tlsconnect::StlsPacket(le32(data + 4));
    if (!ourKind || !o.read.empty() || o.written.size() < reply.size() ||
        !std::equal(reply.begin(), reply.end(), o.written.begin())) {
      __builtin_trap();
    }
  }
  return 0;
}
