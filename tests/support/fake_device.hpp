// A device waiting for pairing, on a loopback port, for tests and the
// benchmark: a TLS 1.3 server that requests a client certificate, exports
// keying material, runs the server role of SPAKE2 and answers the agent's
// sealed peer information with its own. A device that cannot open the
// agent's block (wrong code) closes the connection, as real devices do. A
// fault makes it misbehave at one chosen step.
#pragma once

#include "common/ssl.hpp"
#include "pairing/packet.hpp"
#include "support/cert.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pairing::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class Fault {
  kNone,
  kHandshakeOnly,        // TLS handshake, then close: the benchmark's baseline
  kCloseOnAccept,        // closes before the TLS handshake
  kSilent,               // accepts and never answers (reads until the agent closes)
  kDelayHandshake,       // waits `delay` before starting TLS
  kCloseAfterHandshake,  // closes right after the handshake
  kStallAfterHandshake,  // reads the agent's message, never answers
  kDelaySpake2,          // waits `delay` before sending its SPAKE2 message
  kBadVersion,           // SPAKE2 packet with header version 2
  kWrongType,            // SPAKE2 message sent as type 1
  kZeroLength,           // SPAKE2 header with length 0
  kOversize,             // SPAKE2 header with length 16385
  kShortMsg,             // a 31-byte SPAKE2 message
  kNotAPoint,            // 32 bytes that decode to no point
  kIdentityMsg,          // the identity point as its message (small order)
  kTruncatedMsg,         // SPAKE2 header, half the payload, then close
  kCloseAfterSealed,     // reads the agent's sealed block, then closes
  kStallAfterSealed,     // reads the agent's sealed block, never answers
  kGarbledBlock,         // its sealed block with one bit flipped
};

struct DeviceConfig {
  std::string code = "123456";
  std::string name = "Pixel 7";     // written NUL-terminated after the type byte
  std::uint8_t blockType = 1;       // 1: device name
  std::size_t blockSize = 8192;     // plaintext size of its block
  bool tls12Only = false;
  Fault fault = Fault::kNone;
  std::chrono::milliseconds delay{0};
  std::function<void()> afterHandshake;  // called once its TLS handshake is done
  // kStallAfterHandshake: called once the agent's first bytes after the
  // handshake have come.
  std::function<void()> afterAgentBytes;
};

// What the device saw, for the checks.
struct DeviceStats {
  int sessionsEnded = 0;        // connections it has closed
  int active = 0;               // connections open right now
  int maxActive = 0;            // most connections open at once
  int pairedBlocks = 0;         // agent blocks it opened
  std::string lastKeyText;      // the agent's key text from its block, up to the NUL
  std::uint8_t lastBlockType = 0xff;
  std::size_t lastBlockSize = 0;
  bool sawClientCert = false;
  bool sawServerName = false;
};

class FakeDevice {
 public:
  // Listens on `addr` port 0 and serves every connection with `cfg` (read
  // when the connection arrives, so tests may change it in between).
  FakeDevice(asio::any_io_executor ex, DeviceConfig cfg,
             asio::ip::address addr = asio::ip::address_v4::loopback());
  // Stops accepting; sessions still running end on their own.
  ~FakeDevice();

  int Port() const { return port_; }
  DeviceConfig& Config();
  const DeviceStats& Stats() const;

  struct state;

 private:
  std::shared_ptr<state> st_;
  int port_ = 0;
};

// A self-signed certificate on a fresh key, for either end of a test.
using TestCredential = testsupport::KeyCert;
// RSA 2048 (like the agent's identity); made once per process and shared.
const TestCredential& AgentCredential();

// Writes AgentCredential's key as an agent key file at `file`, so that an
// agent started with it is the one the test devices trust; false when it
// could not be written.
bool WriteAgentKey(const std::string& file);

}  // namespace pairing::testing
