#include "relay/relay.hpp"

#include "devicestream/devicestream.hpp"
#include "support/loopback.hpp"
#include "support/system.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Page = websocket::stream<tcp::socket>;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// An Error of one of our own kinds.
template <class Enum>
common::Error E(Enum e, std::string text = "") {
  return common::Error{std::error_code(e), std::move(text)};
}

std::error_code asioCode(boost::system::error_code ec) { return std::error_code(ec); }

TEST(CloseForTest, Table) {
  const struct {
    const char* name;
    common::Error err;
    relay::CloseCode want;
  } kCases[] = {
      {"absent", common::Error{}, {1000, ""}},
      {"end of stream", {asioCode(asio::error::eof)}, {1000, ""}},
      {"page closed", common::Wrap(E(relay::ErrClosed), "read"), {1000, ""}},
      {"write after close", E(relay::ErrWriteAfterClose), {1000, ""}},
      {"closed here (aborted)", {asioCode(asio::error::operation_aborted)}, {1000, ""}},
      {"closed here (bad descriptor)", {asioCode(asio::error::bad_descriptor)}, {1000, ""}},
      {"reset", {std::make_error_code(std::errc::connection_reset)}, {1000, ""}},
      // As the socket reports it: on Windows WSAECONNRESET, in Boost's category.
      {"reset, from the socket", {asioCode(asio::error::connection_reset)}, {1000, ""}},
      {"not paired, wrapped", common::Wrap(E(devicestream::ErrNotPaired), "read"), {4001, "not-paired"}},
      {"upgrade protocol", E(devicestream::ErrUpgradeProtocol), {4003, "protocol"}},
      {"alert after data", E(devicestream::ErrRemoteAlert, "remote error: tls: bad record mac"),
       {4003, "protocol"}},
      {"TLS layer failure", E(devicestream::ErrTLS, "tls: bad record mac"), {4003, "protocol"}},
      // The kind decides, not the text.
      {"tls: in another kind's text", common::Failure("local error: tls: bad record"), {1011, "error"}},
      {"first packet time-out", {std::make_error_code(std::errc::timed_out)}, {1011, "error"}},
      {"truncated packet", common::Failure("unexpected EOF"), {1011, "error"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay::CloseFor(c.err), c.want);
  }
}

TEST(DialCloseTest, Table) {
  const struct {
    common::Error err;
    relay::CloseCode want;
  } kCases[] = {
      {{std::make_error_code(std::errc::connection_refused)}, {4004, "refused"}},
      {{asioCode(asio::error::connection_refused)}, {4004, "refused"}},
      {{std::make_error_code(std::errc::timed_out)}, {4002, "unreachable"}},
      {{asioCode(asio::error::operation_aborted)}, {4002, "unreachable"}},
      {{std::make_error_code(std::errc::network_unreachable)}, {4002, "unreachable"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(relay::DialClose(c.err), c.want);
  }
}

// A device stream around a real TCP stream that records what the pump does
// with it: the size of every write, and whether the page's close frame had
// already gone out when the pump closed the device.
class recordingStream final : public devicestream::DeviceStream {
 public:
  recordingStream(tcp::socket s, std::shared_ptr<relay::WS>* ws) : inner_(std::move(s)), ws_(ws) {}
  asio::awaitable<common::Result<std::size_t>> ReadSome(asio::mutable_buffer b) override {
    if (failWith) co_return failWith;
    co_return co_await inner_.ReadSome(b);
  }
  asio::awaitable<common::Error> WriteAll(asio::const_buffer b) override {
    writes.push_back(b.size());
    if (writeFailWith) co_return writeFailWith;
    co_return co_await inner_.WriteAll(b);
  }
  void Close() override {
    if (closes++ == 0) wsDoneAtClose = (*ws_)->Done();
    inner_.Close();
  }
  common::Error failWith;       // the first read gives this error when set
  common::Error writeFailWith;  // every write gives this error when set
  std::vector<std::size_t> writes;
  int closes = 0;
  bool wsDoneAtClose = false;

 private:
  relay::TcpStream inner_;
  std::shared_ptr<relay::WS>* ws_;
};

struct PageEnd {
  std::vector<std::size_t> sizes;
  Bytes data;
  int code = -1;
  std::string reason;
};

asio::awaitable<PageEnd> readUntilClose(std::shared_ptr<Page> page) {
  PageEnd out;
  for (;;) {
    beast::flat_buffer b;
    auto [ec, n] = co_await page->async_read(b, kUse);
    if (ec) {
      // The agent closes its connection right after its close frame, so the
      // client's own answer may meet a reset; the frame was read all the same.
      if (page->reason().code != websocket::close_code::none) {
        out.code = page->reason().code;
        out.reason = std::string(page->reason().reason.c_str());
      }
      co_return out;
    }
    const auto* p = static_cast<const std::uint8_t*>(b.cdata().data());
    out.sizes.push_back(n);
    out.data.insert(out.data.end(), p, p + n);
  }
}

// Everything the device receives until the agent closes the connection.
asio::awaitable<std::string> readAll(std::shared_ptr<tcp::socket> s) {
  std::string got;
  auto [ec, n] = co_await asio::async_read(*s, asio::dynamic_buffer(got), kUse);
  co_return ec == asio::error::eof ? got : "error: " + ec.message();
}

// Sends `data` from the device, then ends its side.
asio::awaitable<void> sendThenClose(std::shared_ptr<tcp::socket> s, std::shared_ptr<Bytes> data) {
  co_await asio::async_write(*s, asio::buffer(*data), kUse);
  boost::system::error_code ignored;
  s->shutdown(tcp::socket::shutdown_send, ignored);
}

class PipeTest : public testsupport::Loopback {
 protected:
  struct Relay {
    std::shared_ptr<Page> page;
    std::shared_ptr<tcp::socket> device;
    std::shared_ptr<recordingStream> stream;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
  };

  Relay start() {
    Relay r;
    auto [pageSock, agentPage] = socketPair();
    auto [devSock, agentDev] = socketPair();
    r.page = std::make_shared<Page>(std::move(pageSock));
    r.device = std::make_shared<tcp::socket>(std::move(devSock));
    auto wsSlot = std::make_shared<std::shared_ptr<relay::WS>>();
    r.stream = std::make_shared<recordingStream>(std::move(agentDev), wsSlot.get());
    asio::co_spawn(io_, agent(std::move(agentPage), r.stream, wsSlot, r.done), asio::detached);
    run(r.page->async_handshake("127.0.0.1", "/connect", asio::use_awaitable));
    return r;
  }

  // Waits until Pipe has returned and the tasks left behind have ended.
  void waitPipe(const Relay& r) {
    for (int i = 0; i < 200 && !*r.done; ++i) settle(10ms);
    EXPECT_TRUE(*r.done);
    settle();
  }

 private:
  // The agent's side: the handshake, then the pump.
  static asio::awaitable<void> agent(tcp::socket sock, std::shared_ptr<recordingStream> dev,
                                     std::shared_ptr<std::shared_ptr<relay::WS>> slot,
                                     std::shared_ptr<bool> done) {
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    co_await beast::http::async_read(sock, buf, req, asio::use_awaitable);
    const auto rest = buf.cdata();
    auto ws = co_await relay::Accept(std::move(sock),
                                     std::string(static_cast<const char*>(rest.data()), rest.size()),
                                     *relay::UpgradeKey(req));
    *slot = *ws;
    co_await relay::Pipe(*ws, dev);
    *done = true;
  }
};

TEST_F(PipeTest, DeviceBurstReachesPageInChunksThenCloses) {
  Relay r = start();
  Bytes burst(100000);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i * 7);
  asio::co_spawn(io_, sendThenClose(r.device, std::make_shared<Bytes>(burst)), asio::detached);

  const PageEnd end = run(readUntilClose(r.page));
  EXPECT_GE(end.sizes.size(), 2u);
  for (std::size_t n : end.sizes) EXPECT_LE(n, relay::kReadChunk);
  EXPECT_EQ(end.data, burst);
  EXPECT_EQ(end.code, 1000);
  EXPECT_EQ(end.reason, "");
  waitPipe(r);
  EXPECT_TRUE(r.stream->wsDoneAtClose);  // the close frame went out first
}

TEST_F(PipeTest, PageMessagesBecomeWholeDeviceWrites) {
  Relay r = start();
  const std::string big(200000, 'q');
  auto page = [](std::shared_ptr<Page> p, std::string big) -> asio::awaitable<void> {
    p->binary(true);
    co_await p->async_write(asio::buffer(std::string("abc")), asio::use_awaitable);
    co_await p->async_write(asio::buffer(std::string()), asio::use_awaitable);
    p->text(true);
    co_await p->async_write(asio::buffer(big), asio::use_awaitable);
    co_await p->async_close(websocket::close_code::normal, asio::use_awaitable);
  };
  asio::co_spawn(io_, page(r.page, big), asio::detached);
  EXPECT_EQ(run(readAll(r.device)), "abc" + big);
  waitPipe(r);
  EXPECT_EQ(r.stream->writes, (std::vector<std::size_t>{3, 0, big.size()}));
}

// When the page side ends first, the device is closed before the close
// frame goes out, and the page still gets 1000.
TEST_F(PipeTest, PageSideEndClosesDeviceFirst) {
  Relay r = start();
  // An oversized frame header, written under the client's feet.
  const Bytes oversized = {0x82, 0xff, 0, 0, 0, 0, 2, 0, 0, 0};
  asio::write(r.page->next_layer(), asio::buffer(oversized));
  EXPECT_EQ(run(readAll(r.device)), "");
  waitPipe(r);
  EXPECT_FALSE(r.stream->wsDoneAtClose);
  Bytes frame(4);
  asio::read(r.page->next_layer(), asio::buffer(frame));
  EXPECT_EQ(frame, (Bytes{0x88, 0x02, 0x03, 0xe8}));
}

TEST_F(PipeTest, DeviceErrorsChooseTheCloseCode) {
  const struct {
    common::Error err;
    int code;
    const char* reason;
  } kCases[] = {
      {E(devicestream::ErrNotPaired), 4001, "not-paired"},
      {E(devicestream::ErrUpgradeProtocol), 4003, "protocol"},
      {E(devicestream::ErrRemoteAlert, "remote error: tls: bad record mac"), 4003, "protocol"},
      {{std::make_error_code(std::errc::timed_out), "read tcp: i/o timeout"}, 1011, "error"},
      {{std::make_error_code(std::errc::connection_reset)}, 1000, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err.Text());
    Relay r = start();
    r.stream->failWith = c.err;
    // The device reader is already waiting; wake it with one byte so its
    // next read takes the error... simpler: the error applies to the next
    // read, which follows this byte's message.
    asio::write(*r.device, asio::buffer(std::string("x")));
    const PageEnd end = run(readUntilClose(r.page));
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.reason, c.reason);
    waitPipe(r);
  }
}

// A device that stopped answering is the device's failure even when a page
// write meets it first (the write may take the socket's error, leaving the
// read an end of stream): 1011. Any other failed device write is a
// page-side end: 1000.
TEST_F(PipeTest, DeviceWriteFailuresChooseTheCloseCode) {
  const struct {
    common::Error err;
    int code;
    const char* reason;
  } kCases[] = {
      {{std::make_error_code(std::errc::timed_out)}, 1011, "error"},
      {{asioCode(asio::error::host_unreachable)}, 1011, "error"},
      {{std::make_error_code(std::errc::broken_pipe)}, 1000, ""},
      {{asioCode(asio::error::connection_reset)}, 1000, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err.Text());
    Relay r = start();
    r.stream->writeFailWith = c.err;
    r.page->binary(true);
    run(r.page->async_write(asio::buffer(std::string("x")), asio::use_awaitable));
    const PageEnd end = run(readUntilClose(r.page));
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.reason, c.reason);
    waitPipe(r);
  }
}

// Relays that end in every way leave no descriptor behind, and the tasks
// that outlive Pipe touch nothing freed (the sanitizers watch that).
TEST_F(PipeTest, NoDescriptorLeftAfterManyRelays) {
  socketPair();  // the io_context makes its own reactor descriptors on first use
  settle();
  const int before = testsupport::OpenFds();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    Relay r = start();
    switch (i % 4) {
      case 0:  // device ends
        r.device->close();
        run(readUntilClose(r.page));
        break;
      case 1:  // device resets
        r.device->set_option(asio::socket_base::linger(true, 0));
        r.device->close();
        run(readUntilClose(r.page));
        break;
      case 2: {  // page goes away in the middle of a message
        const Bytes partial = {0x82, 0x7e, 0x10, 0x00, 'a', 'b'};
        asio::write(r.page->next_layer(), asio::buffer(partial));
        r.page->next_layer().close();
        run(readAll(r.device));
        break;
      }
      case 3:  // page resets while the device keeps sending
        asio::write(*r.device, asio::buffer(std::string(1000, 'd')));
        r.page->next_layer().set_option(asio::socket_base::linger(true, 0));
        r.page->next_layer().close();
        break;
    }
    waitPipe(r);
    boost::system::error_code ignored;
    r.device->close(ignored);
    r.page->next_layer().close(ignored);
  }
  settle(100ms);
  EXPECT_LE(testsupport::OpenFds(), before);
}

}  // namespace
