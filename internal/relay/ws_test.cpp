/*
 * Runs the WebSocket server side over real socket pairs and compares what it returns and writes
 * back with bytes worked out by hand. Raw client frames are built with frame() and cat(), go
 * through readOne() or a task of the test's own, and the result is checked along with what reached
 * the page. One test puts Beast's client at the other end, so a misreading shared by frame() and
 * the tested code would still show. Sockets and buffers must outlive the coroutines and handlers
 * that use them.
 */
#include "relay/ws.hpp"

#include "support/loopback.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A client frame: FIN flag, opcode, optional mask key, payload.
Bytes frame(bool fin, std::uint8_t op, const Bytes& payload, bool masked = true) {
  Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | op)};
  out.reserve(payload.size() + 14);
  const std::uint64_t n = payload.size();
  const std::uint8_t m = masked ? 0x80 : 0;
  // The length takes its shortest form: 125 fits the second byte, 126 becomes 126, 0x00, 0x7e, and
  // 65536 becomes 127 and eight bytes, highest first. The mask bit shares the second byte with the
  // 7-bit length.
  if (n < 126) {
    out.push_back(m | static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.insert(out.end(), {static_cast<std::uint8_t>(m | 126), std::uint8_t(n >> 8), std::uint8_t(n)});
  } else {
    out.push_back(m | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  // Payload byte i is XORed with key[i % 4], so a leading 'h' (0x68) goes out as 0x5f. An unmasked
  // frame carries no key and its payload unchanged.
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  }
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One ReadMessage result, copied out because the returned span points into the WS, which readOne
// does not keep. errText and kind stay empty on success.
struct ReadOutcome {
  bool ok = false;
  Bytes msg;
  std::string errText;
  std::error_code kind;
};

class WsTest : public testsupport::Loopback {
 protected:
  // Sends `input` from the page side (then half-closes), reads one message
  // through a WS on the agent side, and collects what the page received.
  ReadOutcome readOne(const Bytes& input, Bytes* pageGot = nullptr, std::string buffered = "") {
    auto [pageSock, agent] = socketPair();
    auto ws = std::make_shared<relay::WS>(std::move(agent), std::move(buffered));
    // Written by the io_context, so inputs larger than the socket buffers work.
    auto page = std::make_shared<tcp::socket>(std::move(pageSock));
    // Shared with the completion handler, since ReadMessage can return while the write is still
    // going on, as when a frame is refused from its header.
    auto in = std::make_shared<Bytes>(input);
    asio::async_write(*page, asio::buffer(*in), [page, in](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      // The half-close turns a truncated frame into an end of file; otherwise the reader would
      // wait for the rest.
      page->shutdown(tcp::socket::shutdown_send, ignored);
    });
    auto task = [](std::shared_ptr<relay::WS> ws) -> asio::awaitable<ReadOutcome> {
      auto r = co_await ws->ReadMessage();
      ReadOutcome o;
      if (r) {
        o.ok = true;
        o.msg.assign(r->begin(), r->end());
      } else {
        o.errText = r.error().Text();
        o.kind = r.error().kind;
      }
      co_return o;
    };
    ReadOutcome out = run(task(ws), 30s);
    if (pageGot) {
      // Whatever the agent wrote (pongs, close frames) until it closes or 200 ms pass.
      page->non_blocking(true);
      // After a successful read ws is still held here, so the agent's end stays open and the loop
      // runs its full 200 ms. After a close frame the connection is closed, and read_some ends the
      // loop early with an error.
      const auto end = std::chrono::steady_clock::now() + 200ms;
      while (std::chrono::steady_clock::now() < end) {
        std::uint8_t b[4096];
        boost::system::error_code ec;
        const std::size_t n = page->read_some(asio::buffer(b), ec);
        if (ec == asio::error::would_block) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (ec) break;
        pageGot->insert(pageGot->end(), b, b + n);
      }
    }
    return out;
  }
};

// The lengths sit on both sides of each change of form: 125 and 126, then 65535 and 65536. 0x82 is
// FIN with opcode 2, and the clear top bit of the second byte means unmasked. 65536 is 0x10000, so
// the 1 is the sixth of the eight length bytes.
TEST(WsFrameTest, EncodeFrameHeaders) {
  const struct {
    std::size_t len;
    Bytes header;
  } kCases[] = {
      {0, {0x82, 0x00}},
      {125, {0x82, 0x7d}},
      {126, {0x82, 0x7e, 0x00, 0x7e}},
      {65535, {0x82, 0x7e, 0xff, 0xff}},
      {65536, {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.len);
    const Bytes payload(c.len, 0xab);
    const Bytes f = relay::encodeFrame(relay::kOpBinary, asio::buffer(payload));
    ASSERT_EQ(f.size(), c.header.size() + c.len);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + c.header.size()), c.header);
    EXPECT_EQ(Bytes(f.begin() + c.header.size(), f.end()), payload);
  }
}

TEST(WsHandshakeTest, AcceptValueAndUpgradeChecks) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(relay::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  const struct {
    const char* upgrade;
    std::vector<const char*> connection;
    const char* key;
    bool want;
  } kCases[] = {
      {"websocket", {"Upgrade"}, "k", true},
      {"WebSocket", {"keep-alive, Upgrade"}, "k", true},
      {"websocket", {"keep-alive", " UPGRADE "}, "k", true},  // second header line
      {"websocket", {"keep-alive"}, "k", false},
      {"websocket", {"upgrades"}, "k", false},
      {"websocket, h2c", {"upgrade"}, "k", false},  // the whole value must match
      {"websocket", {"upgrade"}, "", false},
      {"", {"upgrade"}, "k", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.upgrade) + " / " + c.key);
    beast::http::fields h;
    if (*c.upgrade) h.insert(beast::http::field::upgrade, c.upgrade);
    // insert adds a line instead of replacing one, so "keep-alive" and " UPGRADE " become two
    // Connection headers, and the token has to be found in the second.
    for (const char* v : c.connection) h.insert(beast::http::field::connection, v);
    h.insert(beast::http::field::sec_websocket_key, c.key);
    EXPECT_EQ(relay::UpgradeKey(h).has_value(), c.want);
  }
}

TEST_F(WsTest, ReadMessageFrames) {
  const Bytes ping = frame(true, relay::kOpPing, bytes("hb"));
  const struct {
    const char* name;
    Bytes input;
    bool ok;
    Bytes msg;          // when ok
    // Both "too large" rows stop after the length, with no mask key or payload, so a reader that
    // went on would report "End of file" instead. Their lengths are 2^63 + 1, negative if taken as
    // signed, and 0x01000001, one byte above 16 MiB.
    const char* error;  // substring of the error text otherwise
    // 0x8a is FIN with the pong opcode, followed by the ping's own payload. A close gets 0x03e8,
    // 1000, although the page sent 0x0fa0, 4000. The "too large" rows expect nothing: ReadMessage
    // sends no close frame for that error.
    Bytes pageGets;     // what the agent wrote back
  } kCases[] = {
      {"masked binary", frame(true, 2, bytes("hello")), true, bytes("hello"), "", {}},
      {"unmasked accepted", frame(true, 2, bytes("plain"), false), true, bytes("plain"), "", {}},
      {"text with bad utf-8", frame(true, 1, {0xff, 0xfe}), true, {0xff, 0xfe}, "", {}},
      {"empty", frame(true, 2, {}), true, {}, "", {}},
      {"fragments with ping inside",
       cat({frame(false, 1, bytes("ab")), ping, frame(false, 0, bytes("cd")),
            frame(true, relay::kOpPong, bytes("x")), frame(true, 0, bytes("ef"))}),
       true, bytes("abcdef"), "", {0x8a, 0x02, 'h', 'b'}},
      {"close answered with 1000", frame(true, 8, {0x0f, 0xa0, 'b', 'y'}), false, {},
       "websocket closed", {0x88, 0x02, 0x03, 0xe8}},
      {"top bit of length", {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1}, false, {}, "too large", {}},
      {"frame over limit", {0x82, 0xff, 0, 0, 0, 0, 1, 0, 0, 1}, false, {}, "too large", {}},
      {"truncated header", {0x82}, false, {}, "End of file", {}},
      {"truncated payload", Bytes{0x82, 0x05, 'a', 'b'}, false, {}, "End of file", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes got;
    const ReadOutcome o = readOne(c.input, &got);
    EXPECT_EQ(o.ok, c.ok) << o.errText;
    if (c.ok) {
      EXPECT_EQ(o.msg, c.msg);
    } else {
      EXPECT_NE(o.errText.find(c.error), std::string::npos) << o.errText;
    }
    EXPECT_EQ(got, c.pageGets);
  }
  EXPECT_EQ(readOne(frame(true, 8, {})).kind, relay::ErrClosed);
}

TEST_F(WsTest, SizeLimits) {
  const std::size_t kMax = relay::kMaxMessage;
  {
    SCOPED_TRACE("one frame of exactly 16 MiB");
    const ReadOutcome o = readOne(frame(true, 2, Bytes(kMax, 7)));
    ASSERT_TRUE(o.ok) << o.errText;
    EXPECT_EQ(o.msg.size(), kMax);
  }
  {
    SCOPED_TRACE("fragments totalling 16 MiB");
    const ReadOutcome o =
        readOne(cat({frame(false, 2, Bytes(kMax - 10, 1)), frame(true, 0, Bytes(10, 2))}));
    ASSERT_TRUE(o.ok) << o.errText;
    EXPECT_EQ(o.msg.size(), kMax);
  }
  {
    SCOPED_TRACE("fragments one byte over; refused from the header alone");
    Bytes in = frame(false, 2, Bytes(kMax - 10, 1));
    const Bytes hdr = {0x80, 0x0b};  // FIN, continuation, unmasked, 11 bytes never sent
    in.insert(in.end(), hdr.begin(), hdr.end());
    // The second header brings the total to 16777206 + 11 = 16777217, one above the limit. Waiting
    // for its payload would give an end of file instead.
    const ReadOutcome o = readOne(in);
    EXPECT_EQ(o.errText, "websocket message too large");
  }
  {
    SCOPED_TRACE("a ping that would pass the limit of the gathered message");
    // The limit applies whatever the opcode: the ping's single byte counts against the 16 MiB
    // already gathered, although it would not become part of the message.
    Bytes in = frame(false, 2, Bytes(kMax, 1));
    const Bytes pingHdr = {0x89, 0x01, 'x'};
    in.insert(in.end(), pingHdr.begin(), pingHdr.end());
    EXPECT_EQ(readOne(in).errText, "websocket message too large");
  }
}

// Messages read back to back, each one handed out before the next is read:
// sizes around the read buffer (64 KiB and the largest header), so a message
// lies whole in it, straddles its end, or does not fit it at all.
TEST_F(WsTest, BackToBackMessagesAroundTheReadBuffer) {
  // 7 shares no factor with 256, so a shift by fewer than 256 bytes changes every byte, and lost
  // or misplaced bytes show in the content.
  auto payload = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  // These are payload sizes; a masked header adds 6, 8 or 14 bytes. The read buffer holds 65550:
  // 65536 + 14 fills it exactly, 65535 + 8 leaves 7 bytes free, and 65537 + 14 is one too many.
  const std::size_t sizes[] = {3, 65536, 1, 65536 + 14, 65535, 125, 65537, 200000, 0, 65536};
  Bytes input;
  std::vector<Bytes> want;
  std::uint8_t seed = 1;
  for (std::size_t n : sizes) {
    want.push_back(payload(n, seed++));
    const Bytes f = frame(true, relay::kOpBinary, want.back());
    input.insert(input.end(), f.begin(), f.end());
  }
  // Then one message in three fragments with a ping between them.
  want.push_back(cat({payload(40000, 9), payload(40000, 10), payload(5, 11)}));
  // The same size and seed give the same bytes, so the fragments join to the 80005 bytes expected
  // above. Each fits the read buffer with its header, but the joined message does not.
  input = cat({input, frame(false, relay::kOpBinary, payload(40000, 9)),
               frame(true, relay::kOpPing, bytes("p")), frame(false, 0, payload(40000, 10)),
               frame(true, 0, payload(5, 11))});

  auto [pageSock, agent] = socketPair();
  // Some of it already buffered behind the upgrade request.
  const std::string early(input.begin(), input.begin() + 100);
  // The first frame takes 9 bytes and the second header 14, so the 100 buffered bytes end 77 bytes
  // into the second payload, and the socket must supply the rest.
  auto ws = std::make_shared<relay::WS>(std::move(agent), early);
  auto page = std::make_shared<tcp::socket>(std::move(pageSock));
  auto in = std::make_shared<Bytes>(input.begin() + 100, input.end());
  asio::async_write(*page, asio::buffer(*in),
                    [page, in](boost::system::error_code, std::size_t) {});
  auto task = [](std::shared_ptr<relay::WS> ws,
                 std::size_t count) -> asio::awaitable<std::vector<Bytes>> {
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < count; ++i) {
      auto m = co_await ws->ReadMessage();
      if (!m) break;
      got.emplace_back(m->begin(), m->end());
    }
    co_return got;
  };
  const std::vector<Bytes> got = run(task(ws, want.size()), 30s);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), want[i].size());
    EXPECT_TRUE(got[i] == want[i]);
  }
}

TEST_F(WsTest, BufferedBytesComeFirst) {
  const Bytes first = frame(true, 2, bytes("early"));
  const ReadOutcome o = readOne(frame(true, 2, bytes("late")), nullptr,
                                std::string(first.begin(), first.end()));
  ASSERT_TRUE(o.ok) << o.errText;
  EXPECT_EQ(o.msg, bytes("early"));
}

TEST_F(WsTest, CloseOnceAndWriteAfterClose) {
  auto [page, agent] = socketPair();
  auto ws = std::make_shared<relay::WS>(std::move(agent), "");
  auto task = [](std::shared_ptr<relay::WS> ws) -> asio::awaitable<std::error_code> {
    co_await ws->Close(4001, "not-paired");
    co_await ws->Close(1000, "");
    const Bytes b = bytes("late");
    co_return (co_await ws->WriteBinary(asio::buffer(b))).kind;
  };
  EXPECT_EQ(run(task(ws)), relay::ErrWriteAfterClose);
  Bytes got;
  boost::system::error_code ec;
  asio::read(page, asio::dynamic_buffer(got), ec);  // until the agent closed
  EXPECT_EQ(ec, asio::error::eof);
  // 0x0c is 12: two bytes of code, 0x0fa1 for 4001, and the ten of "not-paired". The second Close
  // adds nothing.
  EXPECT_EQ(got, cat({{0x88, 0x0c, 0x0f, 0xa1}, bytes("not-paired")}));
}

// A page that reads nothing while a large frame is stuck in its way: Close
// must not wait for that frame forever.
TEST_F(WsTest, CloseDoesNotHangOnStuckPage) {
  auto [page, agent] = socketPair();
  auto ws = std::make_shared<relay::WS>(std::move(agent), "");
  // Must stay well below the 2 s allowed at the end, which the default of 2000 ms would already
  // use up.
  ws->closeLimit = 200ms;
  // The write gets stuck only if this exceeds what the socket buffers take in. page must also stay
  // open, as closing it would make the write fail instead.
  auto big = std::make_shared<Bytes>(8 * 1024 * 1024, 1);
  auto writer = [](std::shared_ptr<relay::WS> ws, std::shared_ptr<Bytes> big) -> asio::awaitable<void> {
    co_await ws->WriteBinary(asio::buffer(*big));
  };
  asio::co_spawn(io_, writer(ws, big), asio::detached);
  // Gives the writer time to start its frame before Close. In the other order WriteBinary would be
  // refused with ErrWriteAfterClose, and nothing would be stuck.
  settle(100ms);
  const auto start = std::chrono::steady_clock::now();
  run(ws->Close(1000, ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  settle();
}

// A real WebSocket client against Accept, over the full handshake.
TEST_F(WsTest, IndependentClientRoundTrip) {
  auto [pageSock, agentSock] = socketPair();
  websocket::stream<tcp::socket> page(std::move(pageSock));

  auto agentSide = [](tcp::socket sock) -> asio::awaitable<std::string> {
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    co_await beast::http::async_read(sock, buf, req, asio::use_awaitable);
    auto key = relay::UpgradeKey(req);
    if (!key) co_return "not an upgrade";
    // async_read may take in more than the request. What is left in buf is the start of the
    // WebSocket stream, and would be lost if Accept did not get it.
    const auto data = buf.cdata();
    auto ws = co_await relay::Accept(std::move(sock),
                                     std::string(static_cast<const char*>(data.data()), data.size()),
                                     *key);
    if (!ws) co_return ws.error().Text();
    std::string seen;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await (*ws)->ReadMessage();
      if (!m) co_return m.error().Text();
      seen.append(m->begin(), m->end());
      seen += '|';
      // Sends the WS's own bytes, which stay valid until the next ReadMessage. The echo is binary
      // even for the text message, hence "2b" on the page side.
      co_await (*ws)->WriteBinary(asio::buffer(m->data(), m->size()));
    }
    auto m = co_await (*ws)->ReadMessage();
    co_return seen + (m ? "message" : m.error().Text());
  };
  auto pageSide = [&page]() -> asio::awaitable<std::string> {
    co_await page.async_handshake("127.0.0.1", "/connect", asio::use_awaitable);
    std::string echoed;
    page.text(true);
    co_await page.async_write(asio::buffer(std::string("hi")), asio::use_awaitable);
    page.binary(true);
    co_await page.async_write(asio::buffer(std::string(70000, 'z')), asio::use_awaitable);
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer b;
      co_await page.async_read(b, asio::use_awaitable);
      echoed += std::to_string(b.size()) + (page.got_binary() ? "b" : "t") + ",";
    }
    co_await page.async_close(websocket::close_code::going_away, asio::use_awaitable);
    co_return echoed;
  };
  std::string agentSaw;
  asio::co_spawn(io_, agentSide(std::move(agentSock)),
                 [&](std::exception_ptr, std::string s) { agentSaw = std::move(s); });
  EXPECT_EQ(run(pageSide()), "2b,70000b,");
  // pageSide can finish before agentSide's completion handler has set agentSaw.
  settle();
  EXPECT_EQ(agentSaw, "hi|" + std::string(70000, 'z') + "|websocket closed");
  // reason() holds the code received: the page closed with going_away, 1001, and the agent answers
  // 1000 regardless.
  EXPECT_EQ(page.reason().code, 1000);
}

TEST_F(WsTest, ExactSwitchingProtocolsReply) {
  auto [page, agent] = socketPair();
  std::string reply;
  // The lambda is a temporary whose reference captures the coroutine uses while it runs. It lives
  // until this full expression ends, so creating the coroutine in an earlier statement would leave
  // it with a destroyed lambda.
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await relay::Accept(std::move(agent), "", "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_TRUE(ws.has_value());
  }());
  asio::read_until(page, asio::dynamic_buffer(reply), "\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
