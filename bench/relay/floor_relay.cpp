// The least a page-to-device relay can do, as a yardstick for the relay
// benchmark: blocking sockets, one thread per direction, no checks beyond
// what the frames need. Serves one WebSocket at a time on 127.0.0.1:<port>
// and relays it to 127.0.0.1:<device port>. Whatever it costs is the cost
// of the kernel and of the wake-ups any relay pays on this machine.
//
//   floor_relay <port> <device port>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The hash covers the key text exactly as the page sent it, without base64-decoding it first. A
// WebSocket client computes the same value and fails the handshake if the two differ.
std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20 digest bytes encode to 28 characters and a terminating NUL. The returned count leaves
  // out the NUL, so the string ends with the base64 padding.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Page to device: frames in, unmasked payloads out.
void pageToDevice(tcp::socket& page, tcp::socket& device, asio::streambuf& early) {
  std::vector<std::uint8_t> buf(1 << 20);
  // The read that found the end of the request may also have taken the first frames. They exist
  // only in early, so they must go in ahead of anything read from the socket.
  std::size_t have = asio::buffer_copy(asio::buffer(buf), early.data());
  boost::system::error_code ec;
  // Reads until at least n bytes are buffered. Surplus bytes stay for later frames, and an error
  // or a closed connection gives false once the buffered bytes fall short.
  auto need = [&](std::size_t n) {
    while (have < n && !ec) {
      have += page.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
    }
    return have >= n;
  };
  for (;;) {
    if (!need(2)) return;
    std::uint64_t len = buf[1] & 0x7f;
    // A masked 200-byte payload has 0xfe as its second byte: len is 126, width 2 and hdr 2 + 2 + 4
    // = 8. The bytes 00 c8 then give the real length, 200.
    const std::size_t width = len == 126 ? 2 : len == 127 ? 8 : 0;
    const std::size_t hdr = 2 + width + ((buf[1] & 0x80) ? 4 : 0);
    if (!need(hdr)) return;
    if (width) {
      len = 0;
      for (std::size_t i = 0; i < width; ++i) len = len << 8 | buf[2 + i];
    }
    if (hdr + len > buf.size() || !need(hdr + len)) return;
    if (buf[1] & 0x80) {
      const std::uint8_t* key = buf.data() + 2 + width;
      for (std::size_t i = 0; i < len; ++i) buf[hdr + i] ^= key[i % 4];
    }
    if ((buf[0] & 0x0f) == 8) return;
    asio::write(device, asio::buffer(buf.data() + hdr, len), ec);
    if (ec) return;
    // Moves the start of the next frame to offset 0, where the parsing expects it. With 300 bytes
    // held and a 208-byte frame done, 92 remain. The ranges may overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + hdr + len, have - hdr - len);
    have -= hdr + len;
  }
}

// Device to page: one binary frame per read.
void deviceToPage(tcp::socket& device, tcp::socket& page) {
  std::vector<std::uint8_t> buf(64 * 1024);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = device.read_some(asio::buffer(buf), ec);
    if (ec) return;
    std::uint8_t hdr[10] = {0x82};
    std::size_t hn = 2;
    if (n < 126) {
      hdr[1] = static_cast<std::uint8_t>(n);
    } else if (n <= 0xffff) {
      hdr[1] = 126;
      hdr[2] = static_cast<std::uint8_t>(n >> 8);
      hdr[3] = static_cast<std::uint8_t>(n);
      hn = 4;
    } else {
      hdr[1] = 127;
      for (int i = 0; i < 8; ++i) {
        hdr[2 + i] = static_cast<std::uint8_t>(std::uint64_t(n) >> (56 - 8 * i));
      }
      hn = 10;
    }
    // Header and payload go out as one gathered write, which spares copying them together.
    const std::array<asio::const_buffer, 2> out{asio::buffer(hdr, hn), asio::buffer(buf.data(), n)};
    asio::write(page, out, ec);
    if (ec) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_relay <port> <device port>\n");
    return 2;
  }
  const auto loopback = asio::ip::address_v4::loopback();
  asio::io_context io;
  tcp::acceptor acc(io, {loopback, static_cast<unsigned short>(std::stoi(argv[1]))});
  const tcp::endpoint deviceAt(loopback, static_cast<unsigned short>(std::stoi(argv[2])));
  for (;;) {
    tcp::socket page = acc.accept();
    page.set_option(tcp::no_delay(true));
    asio::streambuf early;
    boost::system::error_code ec;
    const std::size_t headerEnd = asio::read_until(page, early, "\r\n\r\n", ec);
    if (ec) continue;  // a probe that only connected
    std::string key;
    {
      std::istream in(&early);
      std::string line;
      // getline drops the newline, so each line counts one byte more than its size. Reading
      // through the stream consumes the request from early, leaving only frame bytes for
      // pageToDevice.
      for (std::size_t used = 0; used < headerEnd && std::getline(in, line);
           used += line.size() + 1) {
        if (line.rfind("Sec-WebSocket-Key:", 0) == 0 || line.rfind("sec-websocket-key:", 0) == 0) {
          // 18 is the length of the header name with its colon. The carriage return must go too,
          // or it would be hashed with the key.
          key = line.substr(18);
          key.erase(0, key.find_first_not_of(' '));
          key.erase(key.find_last_not_of("\r ") + 1);
        }
        if (line == "\r") break;
      }
    }
    tcp::socket device(io);
    // Connecting before the 101 reply means that the page never sees an open WebSocket when the
    // device refuses.
    device.connect(deviceAt, ec);
    if (ec) continue;
    device.set_option(tcp::no_delay(true));
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
    asio::write(page, asio::buffer(reply), ec);
    if (ec) continue;
    // Shutting the page down wakes pageToDevice from a blocking read when the device side ends
    // first.
    std::thread back([&] {
      deviceToPage(device, page);
      boost::system::error_code ignored;
      page.shutdown(tcp::socket::shutdown_both, ignored);
    });
    pageToDevice(page, device, early);
    // Wakes deviceToPage in the same way. The join must come before the sockets go out of scope,
    // since the thread holds references to them.
    device.shutdown(tcp::socket::shutdown_both, ec);
    back.join();
  }
}
