/*
 * Tests the packet framing over real loopback sockets, and the cipher and peer-information helpers
 * directly in memory. The socket tests put bytes in at one end, close that sending side, and
 * examine what the other end reads or which error it reports. The cipher tests compare sealed
 * output with a key and ciphertext rebuilt from OpenSSL primitives, then check how the nonce
 * counters move. Expected sizes and header bytes are written out as literals, so changing a
 * constant in the header makes these tests fail.
 */
#include "pairing/packet.hpp"
#include "pairing/pairing.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

namespace pairing {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Two ends of a loopback TCP connection and a bounded runner.
class LoopbackTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which local_endpoint() then reports. The blocking
  // connect can finish before accept is called because the listening socket queues the connection.
  LoopbackTest() {
    tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
    a_.connect(acc.local_endpoint());
    acc.accept(b_);
  }
  // A task that yields no result becomes an exception, which fails the test instead of leaving an
  // empty value to be dereferenced.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = testsupport::RunTask(io_, std::move(task));
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
  }
  // Sends raw bytes from a_ and then ends the stream.
  void sendAndClose(const Bytes& b) {
    // This blocking write happens before anyone reads b_, so the bytes must fit in the socket
    // buffers; the largest case here is 6 + 16385 bytes.
    asio::write(a_, asio::buffer(b));
    // Closing just the sending half lets the reader receive all queued bytes first and then see
    // end of data.
    a_.shutdown(tcp::socket::shutdown_send);
  }

  // Declared before the sockets so that it is destroyed after them.
  asio::io_context io_;
  tcp::socket a_{io_}, b_{io_};
};

TEST_F(LoopbackTest, WritePacketFraming) {
  Bytes payload(32);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto err = run(WritePacket(a_, kTypeSpake2, payload));
  EXPECT_FALSE(err) << err.Text();
  a_.shutdown(tcp::socket::shutdown_send);
  // Larger than the 38 bytes expected (6 + 32), so surplus output would show up in n. The read
  // therefore ends with end of data in ec, which is expected and not checked.
  Bytes got(64);
  boost::system::error_code ec;
  const std::size_t n = asio::read(b_, asio::buffer(got), ec);
  ASSERT_EQ(n, 38u);
  Bytes want = {1, 0, 0, 0, 0, 0x20};
  want.insert(want.end(), payload.begin(), payload.end());
  got.resize(n);
  EXPECT_EQ(got, want);
}

TEST_F(LoopbackTest, ReadPacketAcceptsLargestPayload) {
  // The length bytes 0, 0, 0x40, 0 are 0x4000 = 16384, the upper limit itself.
  Bytes wire = {1, 1, 0, 0, 0x40, 0};
  wire.resize(6 + 16384, 0xab);
  sendAndClose(wire);
  auto p = run(ReadPacket(b_, kTypePeerInfo));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->size(), 16384u);
  EXPECT_EQ(p->back(), 0xab);
}

// One wire text per fresh connection.
struct readCase {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Bytes wire;
  std::uint8_t want;
  const char* err;  // nullptr: end of data from the stream
};

class ReadPacketErrors : public LoopbackTest, public ::testing::WithParamInterface<readCase> {};

TEST_P(ReadPacketErrors, Reports) {
  const readCase& c = GetParam();
  sendAndClose(c.wire);
  auto p = run(ReadPacket(b_, c.want));
  ASSERT_FALSE(p);
  if (c.err) {
    EXPECT_EQ(p.error().Text(), c.err);
  } else {
    // ReadPacket stores the Boost code converted to std::error_code, so the expected value goes
    // through the same conversion.
    EXPECT_EQ(p.error().kind, std::error_code(boost::system::error_code(asio::error::eof)));
  }
}

Bytes withPayload(Bytes h, std::size_t n) {
  h.resize(h.size() + n, 7);
  return h;
}

// Rows with two faults pin the order of checks: versionBeforeType also has the wrong type, and
// typeBeforeSize also has length zero. The cut rows end early, after 3 of 6 header bytes or 10 of
// 32 payload bytes.
INSTANTIATE_TEST_SUITE_P(
    Header, ReadPacketErrors,
    ::testing::Values(
        readCase{"over16384", withPayload({1, 1, 0, 0, 0x40, 1}, 16385), 1, "bad payload size"},
        readCase{"zero", {1, 1, 0, 0, 0, 0}, 1, "bad payload size"},
        readCase{"version0", withPayload({0, 0, 0, 0, 0, 4}, 4), 0, "unsupported header version 0"},
        readCase{"version2", withPayload({2, 0, 0, 0, 0, 4}, 4), 0, "unsupported header version 2"},
        readCase{"versionBeforeType", withPayload({2, 1, 0, 0, 0, 4}, 4), 0,
                 "unsupported header version 2"},
        readCase{"typeBeforeSize", {1, 1, 0, 0, 0, 0}, 0, "unexpected packet type 1"},
        readCase{"wrongType", withPayload({1, 1, 0, 0, 0, 32}, 32), 0, "unexpected packet type 1"},
        readCase{"headerCut", {1, 0, 0}, 0, nullptr},
        readCase{"payloadCut", withPayload({1, 0, 0, 0, 0, 32}, 10), 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NonceTest, Layout) {
  EXPECT_EQ(nonce(0), (std::array<std::uint8_t, 12>{}));
  EXPECT_EQ(nonce(1), (std::array<std::uint8_t, 12>{1}));
  // 256 is 0x100, so the carry lands in byte 1, which shows the little-endian order.
  EXPECT_EQ(nonce(256), (std::array<std::uint8_t, 12>{0, 1}));
  EXPECT_EQ(nonce(0x0102030405060708ULL), (std::array<std::uint8_t, 12>{8, 7, 6, 5, 4, 3, 2, 1}));
}

SharedKey testKey() {
  SharedKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(3 * i + 1);
  return k;
}

// The derived key by hand: HKDF-SHA256 with an empty salt (HashLen zero
// bytes) and one expansion block.
std::array<std::uint8_t, 16> handDerivedKey(const SharedKey& ikm) {
  const std::string info = "adb pairing_auth aes-128-gcm key";
  std::array<std::uint8_t, 32> salt{}, prk, t;
  unsigned len = 0;
  HMAC(EVP_sha256(), salt.data(), salt.size(), ikm.data(), ikm.size(), prk.data(), &len);
  Bytes msg(info.begin(), info.end());
  // The expansion block's number, 1, follows the info text; the first block has no previous block
  // in front of it.
  msg.push_back(1);
  HMAC(EVP_sha256(), prk.data(), prk.size(), msg.data(), msg.size(), t.data(), &len);
  std::array<std::uint8_t, 16> out;
  // One block gives 32 bytes, and AES-128 takes the first 16.
  std::copy_n(t.begin(), 16, out.begin());
  return out;
}

TEST(AeadTest, SealMatchesHandDerivedKeyAndNonces) {
  auto a = NewAEAD(testKey());
  ASSERT_TRUE(a);
  const Bytes block(8192, 0x5a);
  const auto key = handDerivedKey(testKey());
  // Two rounds on one object show that the second seal uses nonce 1 rather than repeating nonce 0.
  for (std::uint64_t counter = 0; counter < 2; ++counter) {
    SCOPED_TRACE(counter);
    Bytes sealed = a->seal(block);
    ASSERT_EQ(sealed.size(), 8208u);
    // Reference: one-shot AES-128-GCM with the expected key and nonce.
    const auto iv = nonce(counter);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    Bytes want(block.size() + 16);
    int n = 0, fin = 0;
    // No IV length is set because OpenSSL's GCM default is 12 bytes, the size of the nonce.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx.get(), want.data(), &n, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx.get(), want.data() + n, &fin);
    // The tag can be fetched only after the final call, and it goes right behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, want.data() + block.size());
    EXPECT_EQ(sealed, want);
  }
}

TEST(AeadTest, CountersPerDirectionAndAfterFailure) {
  auto sender = NewAEAD(testKey());
  auto receiver = NewAEAD(testKey());
  ASSERT_TRUE(sender && receiver);
  const Bytes m0 = {1, 2, 3}, m1 = {4, 5, 6, 7};
  Bytes s0 = sender->seal(m0);
  Bytes s1 = sender->seal(m1);
  EXPECT_EQ(s0.size(), m0.size() + 16);

  // The receiver's own sealing does not move its opening counter.
  receiver->seal(m0);
  Bytes garbled = s0;
  garbled[0] ^= 1;
  EXPECT_FALSE(receiver->open(garbled));  // counter 0 spent on the failure
  auto p1 = receiver->open(s1);           // so this one opens with counter 1
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, m1);
  EXPECT_FALSE(receiver->open(Bytes(15, 0)));  // shorter than a tag
}

TEST(PeerInfoTest, BlockAndNames) {
  // The explicit length 18 keeps the trailing NUL, which the constructor would otherwise stop at.
  auto block = PeerInfo(std::string("QAAAA= tovrik@pc1\0", 18));
  ASSERT_EQ(block.size(), 8192u);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(CString(std::span<const std::uint8_t>(block).subspan(1)), "QAAAA= tovrik@pc1");

  // Of 9000 characters 8191 fit behind the type byte, leaving no NUL in the block, so CString must
  // stop at the end of the span.
  auto cut = PeerInfo(std::string(9000, 'k'));
  ASSERT_EQ(cut.size(), 8192u);
  EXPECT_EQ(cut[8191], 'k');
  EXPECT_EQ(CString(std::span<const std::uint8_t>(cut).subspan(1)).size(), 8191u);

  const Bytes noNul(5, 'x');
  EXPECT_EQ(CString(noNul), "xxxxx");
  EXPECT_EQ(CString(Bytes{}), "");
}

}  // namespace
}  // namespace pairing
