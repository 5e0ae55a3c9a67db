// Nothing the console does can stop the agent: the built agent in a
// namespace of the test's own that holds only loopback (so every browse
// fails at once and writes its lines), its standard error a 4 KiB pipe that
// the test stops reading, as a console with a selection or a log reader
// that hangs would. Requests, a relay, the log file and the exit must go on
// regardless.
#include "ns_io.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr const char* kOrigin = "http://console.netns.test";
constexpr int kAgentPort = 8730;  // inside the agent's own namespace
const tcp::endpoint kAgent{asio::ip::address_v4::loopback(), kAgentPort};
// Enough browses to fill the pipe several times over (each /discover
// writes about 400 bytes here), few enough for the queue to keep them all.
constexpr int kDiscovers = 30;

// A namespace with loopback alone, removed with the object.
class loopbackOnly {
 public:
  loopbackOnly() : name_("tvc" + std::to_string(::getpid())) {
    ok_ = netlab::sh(std::string(netlab::kIp) + " netns add " + name_) &&
          netlab::sh(std::string(netlab::kIp) + " -n " + name_ + " link set lo up");
  }
  ~loopbackOnly() { netlab::sh(std::string(netlab::kIp) + " netns del " + name_); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// "STATUS BODY" of a GET, or what went wrong.
asio::awaitable<std::string> get(std::string target) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(kAgent, kUse);
  if (cec) co_return "connect: " + cec.message();
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(kAgentPort));
  req.set(http::field::origin, kOrigin);
  auto [wec, wn] = co_await http::async_write(s, req, kUse);
  if (wec) co_return "write: " + wec.message();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(s, buf, res, kUse);
  if (rec) co_return "read: " + rec.message();
  co_return std::to_string(res.result_int()) + " " + res.body();
}

// Runs kDiscovers browses at once; true when each got its reply within 30 s.
bool discoverMany(netlab::NsThread& page) {
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kDiscovers; ++i) {
    replies.push_back(asio::co_spawn(page.Io(), get("/discover?timeout=500"), asio::use_future));
  }
  const auto until = Clock::now() + 30s;
  bool all = true;
  for (auto& r : replies) {
    if (r.wait_until(until) != std::future_status::ready) {
      ADD_FAILURE() << "a /discover got no reply";
      return false;
    }
    const std::string got = r.get();
    EXPECT_EQ(got.rfind("200 ", 0), 0u) << got;
    all = all && got.rfind("200 ", 0) == 0;
  }
  return all;
}

// Bytes waiting in the pipe behind `fd`.
int queued(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Reads from `fd` into `into` until it holds `closings` closing lines or
// `limit` passes.
void readUntilClosings(int fd, std::string& into, int closings, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  auto count = [&] {
    int n = 0;
    for (size_t at = into.find("mdns: Closing client"); at != std::string::npos;
         at = into.find("mdns: Closing client", at + 1)) {
      ++n;
    }
    return n;
  };
  while (count() < closings && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<size_t>(n));
  }
}

// Starts the agent in `ns` with its key in `keyDir` and `more` flags, and
// once its banner is out makes its standard error a 4 KiB pipe; null (and
// a failure) when it did not start.
std::unique_ptr<testing_child::Child> startWithSmallPipe(const loopbackOnly& ns,
                                                         const fs::path& keyDir,
                                                         std::vector<std::string> more = {}) {
  std::vector<std::string> args{"-port", std::to_string(kAgentPort), "-origin", kOrigin, "-key",
                                testing_child::AgentPath(keyDir / "agent-key.pem")};
  args.insert(args.end(), more.begin(), more.end());
  auto agent = testing_child::StartAgentProcess(args, {}, ns.name(), keyDir / "wine");
  const auto startLimit = testing_child::AgentIsWindows() ? 90s : 30s;
  if (agent->ReadLines(3, startLimit).find("Ctrl+C to stop") == std::string::npos) {
    ADD_FAILURE() << "the agent did not start: " << agent->Stdout() << agent->Stderr();
    return nullptr;
  }
  if (::fcntl(agent->StderrFd(), F_SETPIPE_SZ, 4096) != 4096) {
    ADD_FAILURE() << "cannot make standard error's pipe 4 KiB";
    return nullptr;
  }
  return agent;
}

TEST(ConsoleNetnsTest, StandardErrorThatNobodyReadsStopsNothing) {
  loopbackOnly ns;
  if (!ns.ok()) TOVRIK_SKIP_LAB("cannot create a network namespace here (needs root and iproute2)");
  const fs::path keyDir = fs::temp_directory_path() / ("tovrik-console-" + ns.name());
  fs::create_directories(keyDir);
  auto agent = startWithSmallPipe(ns, keyDir);
  ASSERT_TRUE(agent);
  const int err = agent->StderrFd();

  netlab::NsThread page(ns.name());
  ASSERT_TRUE(page.Inside());
  const int echoPort = page.Call([&] {
    auto acc = std::make_shared<tcp::acceptor>(page.Io(), tcp::endpoint{kAgent.address(), 0});
    asio::co_spawn(page.Io(), netlab::AcceptEchoes(acc), asio::detached);
    page.Owned = {acc};
    return int(acc->local_endpoint().port());
  });
  auto echoes = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(page.Io(), netlab::EchoingRelay(kAgent, kOrigin, echoPort, echoes), asio::detached);
  const auto keepsEchoing = [&](const char* when) {
    const int before = *echoes;
    for (int i = 0; i < 200 && *echoes < before + 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(*echoes, before + 10) << "the relay stopped echoing " << when;
  };
  keepsEchoing("at the start");

  // The pipe fills and stays full; the agent serves on.
  ASSERT_TRUE(discoverMany(page));
  EXPECT_GT(queued(err), 3000) << "the pipe did not fill";
  auto health = asio::co_spawn(page.Io(), get("/health"), asio::use_future);
  ASSERT_EQ(health.wait_for(1s), std::future_status::ready) << "/health got no reply within 1 s";
  EXPECT_EQ(health.get().rfind("200 {\"capabilities\"", 0), 0u);
  keepsEchoing("while standard error was blocked");

  // Read again: every line comes out, none lost (the queue held them).
  std::string log;
  readUntilClosings(err, log, 2 * kDiscovers, 20s);
  const std::regex line(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(INFO|ERR)\] mdns: [^\r\n]*\r?$)");
  int closings = 0;
  {
    std::istringstream lines(testing_child::WithoutAccountNotes(log));
    for (std::string l; std::getline(lines, l);) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      closings += l.find("mdns: Closing client") != std::string::npos;
    }
  }
  EXPECT_EQ(closings, 2 * kDiscovers) << log;  // two services browsed per /discover

  // Blocked again, the agent still stops at once: the exit waits for the
  // queue only a bounded time.
  ASSERT_TRUE(discoverMany(page));
  EXPECT_GT(queued(err), 3000) << "the pipe did not fill again";
  keepsEchoing("when blocked again");
  const auto asked = Clock::now();
  agent->Signal(SIGINT);
  const int status = agent->Wait(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 6s);  // stop (1 s at most), then the queue (1 s at most)
  std::cout << "exit with standard error blocked (" << testing_child::AgentPlatform()
            << "): " << took.count() << " ms\n";

  testing_child::EndWinePrefix(keyDir / "wine");
  fs::remove_all(keyDir);
}

// The log file is the record that must survive when the console does not
// work: with standard error a pipe that is never read, many times filled
// over, the file still gets every line, and the stop line last.
TEST(ConsoleNetnsTest, LogFileGetsEveryLineWhileStandardErrorIsBlocked) {
  loopbackOnly ns;
  if (!ns.ok()) TOVRIK_SKIP_LAB("cannot create a network namespace here (needs root and iproute2)");
  const fs::path keyDir = fs::temp_directory_path() / ("tovrik-console-log-" + ns.name());
  fs::create_directories(keyDir);
  const fs::path logFile = keyDir / "logs" / "agent.log";
  auto agent = startWithSmallPipe(ns, keyDir, {"-log", testing_child::AgentPath(logFile)});
  ASSERT_TRUE(agent);
  const int err = agent->StderrFd();

  // About 1,200 lines: the pipe fills a dozen times over, and the
  // console's queue overflows.
  netlab::NsThread page(ns.name());
  ASSERT_TRUE(page.Inside());
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(discoverMany(page)) << "round " << i;
  EXPECT_GT(queued(err), 3000) << "the pipe did not fill";

  agent->Signal(testing_child::AgentIsWindows() ? SIGINT : SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  const std::string log = testing_child::AgentText(testing_child::FileText(logFile));
  int closings = 0;
  std::string last;
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    closings += l.find("mdns: Closing client") != std::string::npos;
    EXPECT_EQ(l.find("dropped"), std::string::npos) << l;
    if (!l.empty()) last = l;
  }
  EXPECT_EQ(closings, 2 * kDiscovers * kRounds) << "the file lost lines";
  const std::regex stopLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] agent: stopped \(.*\)$)");
  EXPECT_TRUE(std::regex_match(last, stopLine)) << last;

  testing_child::EndWinePrefix(keyDir / "wine");
  fs::remove_all(keyDir);
}

}  // namespace
