// The built agent (the Linux binary, or the Windows exe under Wine) against
// loopback devices: relays in the clear and through the TLS upgrade, devices
// that refuse, reset or stay silent, and pairing by code. This is where the
// Windows build's socket errors meet the close codes a page reads.
#include "support/agent_process.hpp"
#include "support/echo_device.hpp"
#include "support/fake_device.hpp"
#include "support/page.hpp"
#include "support/tls_device.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_child::AgentIsWindows;
using testing_child::Child;
using testsupport::Page;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr const char* kOrigin = "https://devices.test";
constexpr std::uint32_t kCnxn = 0x4e584e43;

// --- devices, on a thread of their own ------------------------------------

enum class Kind { kEcho, kTls, kReset, kSilent };

// A device as a phone in wireless debugging behaves: kTls asks for the TLS
// upgrade after the first packet and echoes inside TLS 1.3, trusting only
// the agent's key.
asio::awaitable<void> serve(tcp::socket s, Kind kind, std::shared_ptr<asio::ssl::context> tls) {
  switch (kind) {
    case Kind::kEcho:
      co_await testdevice::Echo(s);
      break;
    case Kind::kReset: {
      // Takes the first bytes, then aborts the connection: the agent's next
      // read meets a connection reset.
      std::uint8_t b[64];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kUse);
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
      break;
    }
    case Kind::kSilent: {
      std::uint8_t b[4096];
      for (;;) {  // reads whatever comes and never answers
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kUse);
        if (ec) break;
      }
      break;
    }
    case Kind::kTls: {
      if (co_await testdevice::ReadPacket(s) != kCnxn) co_return;
      auto reply = std::make_shared<std::vector<std::uint8_t>>();
      auto ts = co_await testdevice::Upgrade(std::move(s), tls, reply);
      if (ts && testdevice::Command(*reply) == testdevice::kStls) co_await testdevice::Echo(*ts);
      break;
    }
  }
}

class Devices {
 public:
  Devices()
      : deviceCert_(testdevice::MakeKeyCert("device")),
        tls_(testdevice::ServerContext(deviceCert_,
                                       pairing::testing::AgentCredential().key.get())),
        pair_(io_.get_executor(), pairing::testing::DeviceConfig{}) {
    for (Kind k : {Kind::kEcho, Kind::kTls, Kind::kReset, Kind::kSilent}) {
      auto acc = std::make_shared<tcp::acceptor>(
          io_, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
      asio::co_spawn(io_,
                     testdevice::ServeEach(acc, [k, tls = tls_](tcp::socket s) {
                       return serve(std::move(s), k, tls);
                     }),
                     asio::detached);
      acceptors_.push_back(acc);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Devices() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  int Port(Kind k) const { return acceptors_[static_cast<int>(k)]->local_endpoint().port(); }
  int PairPort() const { return pair_.Port(); }

 private:
  asio::io_context io_;
  testdevice::KeyCert deviceCert_;
  std::shared_ptr<asio::ssl::context> tls_;
  pairing::testing::FakeDevice pair_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::thread thread_;
};

// --- the page: blocking clients on the test's thread ----------------------

class DevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = fs::temp_directory_path() / ("agent_devices_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The agent's key is the one the TLS device trusts.
    const fs::path key = home_ / "agent-key.pem";
    ASSERT_TRUE(pairing::testing::WriteAgentKey(key.string()));
    port_ = testsupport::FreePort();
    agent_ = testing_child::StartAgentProcess(
        {"-port", std::to_string(port_), "-origin", kOrigin, "-key",
         testing_child::AgentPath(key), "-log", testing_child::AgentPath(home_ / "agent.log")},
        {{"HOME", home_.string()}, {"TOVRIK_BRIDGE_ORIGINS", "<unset>"}}, "", home_ / "wine");
    const auto limit = AgentIsWindows() ? 90s : 20s;
    ASSERT_NE(agent_->ReadLines(3, limit).find("Ctrl+C to stop"), std::string::npos)
        << agent_->Stderr();
  }
  static void TearDownTestSuite() {
    devices_.reset();
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(20s), 0);
    EXPECT_EQ(testing_child::WithoutAccountNotes(agent_->Stderr()), "");
    agent_.reset();
    // The log a user may send holds no pairing code and nothing of the key.
    const std::string log = testing_child::FileText(home_ / "agent.log");
    EXPECT_NE(log.find("[INFO] agent: stopped"), std::string::npos) << log;
    for (const char* code : {"123456", "654321"}) EXPECT_EQ(log.find(code), std::string::npos) << code;
    std::istringstream key(testing_child::FileText(home_ / "agent-key.pem"));
    for (std::string line; std::getline(key, line);) {
      if (line.rfind("-----", 0) != 0) EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
    testing_child::EndWinePrefix(home_ / "wine");
    fs::remove_all(home_);
  }
  void SetUp() override {
    if (!agent_ || agent_->Stdout().find("Ctrl+C") == std::string::npos) {
      FAIL() << "the agent did not start";
    }
  }

  std::unique_ptr<Page> openRelay(int devicePort, bool tls) {
    return testsupport::OpenRelay(io_, port_, kOrigin,
                                  "host=127.0.0.1&port=" + std::to_string(devicePort) +
                                      (tls ? "&tls=1" : ""));
  }
  std::string postPair(int devicePort, const std::string& code) {
    tcp::socket s(io_);
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
    http::request<http::string_body> req(http::verb::post, "/pair", 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::origin, kOrigin);
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"host":"127.0.0.1","port":)" + std::to_string(devicePort) +
                 R"(,"code":")" + code + "\"}";
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.body();
  }

  asio::io_context io_;
  static inline fs::path home_;
  static inline int port_ = 0;
  static inline std::unique_ptr<Child> agent_;
  static inline std::unique_ptr<Devices> devices_;

 public:
  static Devices& devices() {
    if (!devices_) devices_ = std::make_unique<Devices>();
    return *devices_;
  }
};

// Every byte value, then a burst larger than one device read, come back
// intact in the clear and inside TLS; the page's close ends both relays
// with 1000.
TEST_F(DevicesTest, RelaysEchoInTheClearAndThroughTheUpgrade) {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  std::string burst(100000, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + 3);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto ws = openRelay(devices().Port(tls ? Kind::kTls : Kind::kEcho), tls);
    const std::string cnxn = testdevice::PacketText(kCnxn);
    ws->write(asio::buffer(cnxn));
    // The device in the clear echoes the first packet; the TLS device takes
    // it and asks for the upgrade, which the agent answers itself.
    if (!tls) {
      EXPECT_EQ(testsupport::ReadBytes(*ws, cnxn.size()), cnxn);
    }
    for (const std::string* p : {&all, &burst}) {
      ws->write(asio::buffer(*p));
      EXPECT_EQ(testsupport::ReadBytes(*ws, p->size()), *p);
    }
    ws->close(websocket::close_code::normal);
    boost::system::error_code ec;
    beast::flat_buffer b;
    ws->read(b, ec);
    EXPECT_EQ(ws->reason().code, 1000);
  }
}

// How a failing device reaches the page: a refused port, a device that
// resets the connection on the first bytes, and one that never answers the first
// packet on the TLS path (after the agent's 10 s limit).
TEST_F(DevicesTest, FailingDevicesCloseWithTheirCodes) {
  const int closed = testsupport::FreePort();  // nothing listens there
  const struct {
    const char* name;
    int port;
    bool tls;
    int code;
    const char* reason;
  } kCases[] = {
      {"refused", closed, false, 4004, "refused"},
      {"reset by the device", devices().Port(Kind::kReset), false, 1000, ""},
      {"silent on the upgrade path", devices().Port(Kind::kSilent), true, 1011, "error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ws = openRelay(c.port, c.tls);
    ws->write(asio::buffer(testdevice::PacketText(kCnxn)));
    const auto [code, reason] = testsupport::ReadClose(*ws);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
  }
}

// Pairing by code with a loopback device: the right code pairs, a wrong one
// is refused by the device, a closed port is unreachable.
TEST_F(DevicesTest, PairsByCode) {
  EXPECT_EQ(postPair(devices().PairPort(), "123456"), "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
  EXPECT_EQ(postPair(devices().PairPort(), "654321"), "{\"error\":\"wrong-code\",\"ok\":false}\n");
  EXPECT_EQ(postPair(testsupport::FreePort(), "123456"), "{\"error\":\"unreachable\",\"ok\":false}\n");
}

}  // namespace
