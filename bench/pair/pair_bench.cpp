// Cost of one whole pairing with the loopback fake device (TCP connect, TLS
// 1.3 with client certificate, SPAKE2, sealed peer information) against a
// bare TLS 1.3 handshake with client certificate on the same loopback,
// measured alternately in the same run. Both ends run on this thread, so
// each figure holds the device's work as well as the agent's. Goal: ratio
// <= 1.5.
#include "pairing/pairing.hpp"
#include "support/fake_device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using pairing::testing::DeviceConfig;
using pairing::testing::FakeDevice;
using pairing::testing::Fault;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Connect, TLS 1.3 handshake presenting the certificate, close.
asio::awaitable<bool> bareHandshake(std::shared_ptr<asio::ssl::context> tls, int port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(
      {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
      asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;
  sock.set_option(tcp::no_delay(true));
  asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                          asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  // The client's side of the handshake ends before the device has checked
  // the client certificate and sent its session tickets. Read until the
  // device hangs up (it does right after its handshake), so that its work
  // is measured here and not carried into the next measurement.
  char buf[512];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  boost::system::error_code ignored;
  s.next_layer().close(ignored);
  co_return true;
}

template <class T>
T runOne(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  while (!out) io.run_one();
  return std::move(*out);
}

}  // namespace

int main() {
  asio::io_context io(1);
  const auto& cred = pairing::testing::AgentCredential();
  auto tls = pairing::NewClientTLS(cred.cert.get(), cred.key.get());
  if (!tls) {
    std::fprintf(stderr, "tls: %s\n", tls.error().Text().c_str());
    return 1;
  }
  FakeDevice device(io.get_executor(), DeviceConfig{});
  FakeDevice bare(io.get_executor(), DeviceConfig{.fault = Fault::kHandshakeOnly});
  const std::string keyText = std::string(700, 'Q') + " tovrik@bench" + '\0';

  const int kWarmup = 20, kRuns = 300;
  // Wall time is the figure of the goal. The process's CPU time (one
  // thread does all the work) is printed beside it: on a machine shared with
  // other busy processes it stays put while wall time picks up waits for
  // the processor, which weigh more on the longer operation.
  std::vector<double> pairMs, handshakeMs, pairCpu, handshakeCpu;
  auto cpuMs = [] { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    auto t0 = clock::now();
    double c0 = cpuMs();
    auto r = runOne(io, pairing::Pair("127.0.0.1", device.Port(), "123456", *tls, keyText));
    const double p = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    const double pc = cpuMs() - c0;
    if (!r) {
      std::fprintf(stderr, "pairing failed: %s\n", r.error().Text().c_str());
      return 1;
    }
    t0 = clock::now();
    c0 = cpuMs();
    if (!runOne(io, bareHandshake(*tls, bare.Port()))) {
      std::fprintf(stderr, "handshake failed\n");
      return 1;
    }
    const double h = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    const double hc = cpuMs() - c0;
    if (i >= kWarmup) {
      pairMs.push_back(p);
      handshakeMs.push_back(h);
      pairCpu.push_back(pc);
      handshakeCpu.push_back(hc);
    }
  }
  const double mp = median(pairMs), mh = median(handshakeMs);
  const double cp = median(pairCpu), ch = median(handshakeCpu);
  std::printf("pairing (median of %d):          %.3f ms wall, %.3f ms cpu\n", kRuns, mp, cp);
  std::printf("bare TLS 1.3 handshake (median): %.3f ms wall, %.3f ms cpu\n", mh, ch);
  std::printf("ratio pairing/handshake: %.2f wall (goal <= 1.50) %s; %.2f cpu\n", mp / mh,
              mp / mh <= 1.5 ? "OK" : "OVER", cp / ch);
  return 0;
}
