#include "relay/relay.hpp"

#include "relay/fastwrite.hpp"

#include "platform/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <vector>

namespace relay {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using common::Is;

// A system error of condition `want`, whichever category carries it.
bool isSystem(const std::error_code& ec, std::errc want) {
  return common::IsSystemError(ec) && ec == want;
}

// What the relay's three tasks share. The tasks and Pipe each hold it, so
// it lives until the last of them has ended.
struct pipeState {
  explicit pipeState(asio::any_io_executor ex)
      : wake(ex, asio::steady_timer::time_point::max()),
        tick(ex),
        buf(new std::uint8_t[kReadChunk]) {}

  void report(common::Error e) {
    if (!reported) {
      reported = true;
      reportErr = std::move(e);
    }
    wake.cancel();
  }
  void end() {
    ended = true;
    wake.cancel();
  }
  bool over() const { return reported || ended; }

  bool reported = false;  // the one-entry report queue
  common::Error reportErr;
  bool ended = false;  // the end signal
  asio::steady_timer wake;
  asio::steady_timer tick;  // the send side's watch
  // Device reads, reused; left uninitialized so an idle relay touches only
  // the pages its reads fill.
  std::unique_ptr<std::uint8_t[]> buf;
};

asio::awaitable<void> deviceToPage(std::shared_ptr<WS> ws, std::shared_ptr<devicestream::DeviceStream> device,
                                   std::shared_ptr<pipeState> st) {
  try {
    for (;;) {
      auto n = co_await device->ReadSome(asio::buffer(st->buf.get(), kReadChunk));
      if (!n) {
        st->report(n.error());
        co_return;
      }
      if (*n == 0) continue;
      if (auto err = co_await ws->WriteBinary(asio::buffer(st->buf.get(), *n))) {
        st->report(common::Error{});  // the page side ended: not the device's fault
        co_return;
      }
    }
  } catch (const std::exception&) {
    st->report(common::Error{});
  }
}

asio::awaitable<void> pageToDevice(std::shared_ptr<WS> ws, std::shared_ptr<devicestream::DeviceStream> device,
                                   std::shared_ptr<pipeState> st) {
  try {
    for (;;) {
      auto msg = co_await ws->ReadMessage();
      if (!msg) break;
      if (auto err = co_await device->WriteAll(asio::buffer(msg->data(), msg->size()))) {
        // A device that stopped answering is the device's failure, told as
        // a read of it would be: the write may be first to meet it, and
        // may take the socket's error with it so that the read then sees
        // only an end of stream.
        if (platform::IsPeerGone(err.kind)) st->report(std::move(err));
        break;
      }
    }
  } catch (const std::exception&) {
  }
  st->end();
}

// A device that stops reading closes its receive window while the page
// may still be sending: fits the bound on unacknowledged data to that once
// a second, so that a device that is there but busy keeps its relay
// however long it stalls, while one that has gone is still noticed.
asio::awaitable<void> watchSendSide(std::shared_ptr<devicestream::DeviceStream> device,
                                    std::shared_ptr<pipeState> st) {
  bool limitOn = true;  // as SetKeepAlive left it
  while (!st->over()) {
    st->tick.expires_after(kSendWatchInterval);
    auto [ec] = co_await st->tick.async_wait(kUse);
    auto* sock = device->Transport();
    if (ec || st->over() || !sock || !sock->is_open()) co_return;  // ec: the pipe has ended
    (void)platform::FitUnackedLimit(*sock, {}, limitOn);  // a failure leaves it as it was
  }
}

}  // namespace

CloseCode CloseFor(const common::Error& err) {
  const std::error_code& k = err.kind;
  if (!k) return {1000, ""};
  if (Is(k, asio::error::eof) || k == ErrClosed || k == ErrWriteAfterClose ||
      Is(k, asio::error::operation_aborted) || Is(k, asio::error::bad_descriptor) ||
      Is(k, asio::error::connection_reset) || isSystem(k, std::errc::connection_reset)) {
    return {1000, ""};
  }
  if (k == devicestream::ErrNotPaired) return {4001, "not-paired"};
  if (k == devicestream::ErrUpgradeProtocol || devicestream::IsTLSFailure(k)) {
    return {4003, "protocol"};
  }
  return {1011, "error"};
}

CloseCode DialClose(const common::Error& err) {
  const std::error_code& k = err.kind;
  if (Is(k, asio::error::connection_refused) || isSystem(k, std::errc::connection_refused)) {
    return {4004, "refused"};
  }
  return {4002, "unreachable"};
}

asio::awaitable<void> Pipe(std::shared_ptr<WS> ws, std::shared_ptr<devicestream::DeviceStream> device) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<pipeState>(ex);
  // Closing both sides must run even when the request's task is cancelled.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::co_spawn(ex, deviceToPage(ws, device, st), asio::detached);
  asio::co_spawn(ex, pageToDevice(ws, device, st), asio::detached);
  if (platform::UnackedLimitNeedsFitting() && device->Transport()) {
    asio::co_spawn(ex, watchSendSide(device, st), asio::detached);
  }

  while (!st->over()) {
    co_await st->wake.async_wait(kUse);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;  // treated as a page-side end
  }
  co_await asio::this_coro::reset_cancellation_state();
  st->tick.cancel();
  if (st->reported) {
    const CloseCode c = CloseFor(st->reportErr);
    co_await ws->Close(c.code, c.reason);
    device->Close();
  } else {
    device->Close();
    co_await ws->Close(1000, "");
  }
}

asio::awaitable<common::Result<std::size_t>> TcpStream::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await sock_.async_read_some(buf, kUse);
  if (n > 0) co_return n;
  if (ec) co_return common::Error{std::error_code(ec), ec.message()};
  co_return n;
}

asio::awaitable<common::Error> TcpStream::WriteAll(asio::const_buffer buf) {
  if (auto ec = co_await WriteAllNow(sock_, buf)) {
    co_return common::Error{std::error_code(ec), ec.message()};
  }
  co_return common::Error{};
}

void TcpStream::Close() {
  boost::system::error_code ignored;
  sock_.close(ignored);
}

}  // namespace relay
