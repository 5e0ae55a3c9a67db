// Test helper: a small network of namespaces of the test's own, so that
// discovery can send real multicast and real probes without any packet
// leaving the machine. Linux only, needs root; the product code never
// touches namespaces.
//
//   agent ── a0 10.77.1.1/24 ──── a1 10.77.1.2/24 ── gw     (default route)
//         └─ b0 192.168.77.1/24 ─ b1 192.168.77.20/24 ── phone
//
// The agent's default route (and so its default multicast interface) is the
// gw side; the phone sits on the agent's second network. No other host
// answers on either /24, so every other address is silent.
#pragma once

#include "support/agent_process.hpp"
#include "support/fake_device.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace netlab {

inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr const char* kAgentA = "10.77.1.1";
inline constexpr const char* kGateway = "10.77.1.2";
inline constexpr const char* kAgentB = "192.168.77.1";
inline constexpr const char* kPhone = "192.168.77.20";

// Runs a shell command quietly; true when it exits with status 0.
inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class Lab {
 public:
  Lab() {
    static std::atomic<int> counter{0};
    const std::string tag = "tvd" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    agent = tag + "a";
    gw = tag + "g";
    phone = tag + "p";
  }
  ~Lab() {
    for (const auto* ns : {&agent, &gw, &phone}) sh(std::string(kIp) + " netns del " + *ns);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Builds the network; returns why it could not, or an empty text.
  std::string Create() {
    if (!sh(std::string(kIp) + " netns add " + agent)) {
      return "cannot create network namespaces here (ip netns add failed: needs root and "
             "iproute2); the namespace tests need them";
    }
    const std::string ip = kIp;
    const char* steps[][2] = {
        {"", "netns add {gw}"},
        {"", "netns add {phone}"},
        {"{agent}", "link add a0 type veth peer name a1 netns {gw}"},
        {"{agent}", "link add b0 type veth peer name b1 netns {phone}"},
        {"{agent}", "addr add 10.77.1.1/24 dev a0"},
        {"{agent}", "addr add 192.168.77.1/24 dev b0"},
        {"{gw}", "addr add 10.77.1.2/24 dev a1"},
        {"{phone}", "addr add 192.168.77.20/24 dev b1"},
        {"{agent}", "link set lo up"},
        {"{gw}", "link set lo up"},
        {"{phone}", "link set lo up"},
        {"{agent}", "link set a0 up"},
        {"{agent}", "link set b0 up"},
        {"{gw}", "link set a1 up"},
        {"{phone}", "link set b1 up"},
        {"{agent}", "route add default via 10.77.1.2"},
        {"{phone}", "route add default via 192.168.77.1"},
    };
    for (const auto& s : steps) {
      std::string cmd = ip;
      if (*s[0]) cmd += " -n " + subst(s[0]);
      cmd += ' ';  // not " " + subst(...): GCC 12 warns falsely (-Wrestrict) on that
      cmd += subst(s[1]);
      if (!sh(cmd)) return "lab set-up failed: " + cmd;
    }
    return {};
  }

  std::string agent, gw, phone;

 private:
  std::string subst(std::string s) const {
    for (const auto& [key, value] : {std::pair<std::string, const std::string*>{"{agent}", &agent},
                                     {"{gw}", &gw},
                                     {"{phone}", &phone}}) {
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) {
        s.replace(at, key.size(), *value);
      }
    }
    return s;
  }
};

// Moves the calling thread into the network namespace `ns`; false when it
// could not. Use it on a thread of the test's own, never the main one.
inline bool EnterNamespace(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// Runs f() on a thread that has entered the network namespace `ns`: every
// socket it opens, and every interface list it reads, belongs to `ns`.
template <class F>
auto InNamespace(const std::string& ns, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  // A task that never runs leaves a broken promise: get() then throws.
  std::thread t([task = std::move(task), ns]() mutable {
    if (EnterNamespace(ns)) task();
  });
  t.join();
  return result.get();
}

// The reply to a page's request: its status and body.
struct PageReply {
  int status = 0;
  std::string body;
};

// A request from a page of `origin` to the agent at 127.0.0.1:`port` inside
// namespace `ns` (a JSON `body` when not empty), made from a thread inside
// `ns`; throws when the agent cannot be reached or answers no HTTP.
inline PageReply PageRequest(const std::string& ns, int port, const std::string& origin,
                             boost::beast::http::verb method, const std::string& target,
                             const std::string& body = "") {
  namespace http = boost::beast::http;
  return InNamespace(ns, [&]() -> PageReply {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::origin, origin);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
  });
}

// A thread inside network namespace `ns` that runs an io_context until it
// is destroyed: every socket its tasks open belongs to `ns`.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) {
    std::promise<bool> entered;
    auto ok = entered.get_future();
    thread_ = std::thread([this, ns, entered = std::move(entered)]() mutable {
      const bool in = EnterNamespace(ns);
      entered.set_value(in);
      if (in) io_.run();
    });
    inside_ = ok.get();
  }
  ~NsThread() {
    work_.reset();
    io_.stop();
    thread_.join();
    Owned.clear();
  }
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  bool Inside() const { return inside_; }
  boost::asio::io_context& Io() { return io_; }

  // Runs f() on the thread and returns its result.
  template <class F>
  auto Call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // A lambda, not the task itself: with use_future.hpp included, Asio
    // would take a packaged_task for a completion token of its own.
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};

 public:
  // What the thread's tasks use: destroyed after it has stopped and before
  // its io_context.
  std::vector<std::shared_ptr<void>> Owned;

 private:
  std::thread thread_;
  bool inside_ = false;
};

inline constexpr const char* kNft = "/usr/sbin/nft";

// Loads an nft ruleset into namespace `ns`; true when nft took it.
inline bool Nft(const std::string& ns, const std::string& ruleset) {
  const auto file = std::filesystem::temp_directory_path() / ("tovrik-nft-" + ns);
  {
    std::ofstream out(file);
    out << ruleset << "\n";
  }
  const bool ok = sh(std::string(kIp) + " netns exec " + ns + " " + kNft + " -f " + file.string());
  std::filesystem::remove(file);
  return ok;
}

// The phone vanishes: its namespace drops every packet, in and out.
inline bool DropEverything(const Lab& lab) {
  return Nft(lab.phone,
             "table inet vanish {\n"
             "  chain in { type filter hook input priority 0; policy drop; }\n"
             "  chain out { type filter hook output priority 0; policy drop; }\n"
             "}");
}

// A poor link to the phone: `percent` of the phone's packets dropped at
// random each way, and both ends of the link held to `rate` ("10mbit").
inline bool MakeLossy(const Lab& lab, int percent, const std::string& rate) {
  const std::string p = std::to_string(percent);
  const std::string tbf = " root tbf rate " + rate + " burst 32kbit latency 100ms";
  return Nft(lab.phone,
             "table inet lossy {\n"
             "  chain in { type filter hook input priority 0; iifname \"b1\" numgen random mod "
             "100 < " + p + " drop; }\n"
             "  chain out { type filter hook output priority 0; oifname \"b1\" numgen random "
             "mod 100 < " + p + " drop; }\n"
             "}") &&
         sh(std::string(kIp) + " netns exec " + lab.phone + " tc qdisc add dev b1" + tbf) &&
         sh(std::string(kIp) + " netns exec " + lab.agent + " tc qdisc add dev b0" + tbf);
}

#ifdef TOVRIK_PHONE_RESPONDER
// Starts the phone's mDNS responder (netns/phone_responder.py) in the lab's
// phone namespace, answering for kPhone, with `args`; or in namespace `ns`
// answering for `ip`.
inline std::unique_ptr<testing_child::Child> StartResponder(const Lab& lab,
                                                            std::vector<std::string> args,
                                                            const std::string& ns = {},
                                                            const char* ip = kPhone) {
  std::vector<std::string> cmd = {"netns", "exec", ns.empty() ? lab.phone : ns, "/usr/bin/python3",
                                  TOVRIK_PHONE_RESPONDER, "--ip", ip};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return std::make_unique<testing_child::Child>(kIp, cmd, std::map<std::string, std::string>{});
}

// Waits up to `limit` for the responder to say it is ready: an empty text
// when it did, else what it wrote.
inline std::string ResponderReady(testing_child::Child& responder, std::chrono::seconds limit) {
  if (responder.ReadLines(1, limit).find("ready") != std::string::npos) return {};
  responder.Wait(std::chrono::seconds(1));
  return "responder did not start: " + responder.Stdout() + responder.Stderr();
}
#endif

// Starts the agent under test inside the lab's agent namespace on `port`,
// allowing page `origin`, with its key file (and, for the Windows exe, its
// Wine prefix) in `keyDir` (created here), and waits for its banner. True
// when the banner came; `agent` holds the process either way, so a caller
// can show what it wrote.
inline bool StartAgent(const Lab& lab, int port, const std::string& origin,
                       const std::filesystem::path& keyDir,
                       std::unique_ptr<testing_child::Child>& agent) {
  std::filesystem::create_directories(keyDir);
  agent = testing_child::StartAgentProcess(
      {"-port", std::to_string(port), "-origin", origin, "-key",
       testing_child::AgentPath(keyDir / "agent-key.pem")},
      {}, lab.agent, keyDir / "wine");
  const auto limit = std::chrono::seconds(testing_child::AgentIsWindows() ? 90 : 30);
  return agent->ReadLines(3, limit).find("listening on") != std::string::npos;
}

// The agent under test in a lab, in a folder of its own under the temporary
// directory (its key file and, for the Windows exe, its Wine prefix). Stop()
// or the destructor ends it with Ctrl+C and removes the folder.
class LabAgent {
 public:
  LabAgent() = default;
  ~LabAgent() { Stop(); }
  LabAgent(const LabAgent&) = delete;
  LabAgent& operator=(const LabAgent&) = delete;

  // Starts it with StartAgent in the folder "tovrik-<tag>-<agent namespace>";
  // with `testKey` its key file is the one the test devices trust
  // (pairing::testing::WriteAgentKey), else the agent makes its own. An
  // empty text when its banner came, else what it wrote.
  std::string Start(const Lab& lab, int port, const std::string& origin, const std::string& tag,
                    bool testKey = false) {
    dir_ = std::filesystem::temp_directory_path() / ("tovrik-" + tag + "-" + lab.agent);
    std::filesystem::create_directories(dir_);
    if (testKey && !pairing::testing::WriteAgentKey((dir_ / "agent-key.pem").string())) {
      return "could not write the test key in " + dir_.string();
    }
    if (StartAgent(lab, port, origin, dir_, process_)) return {};
    return "agent did not start: " + process_->Stdout() + process_->Stderr();
  }

  // Its folder: the key file and, for the Windows exe, the Wine prefix
  // ("wine"), which other runs of the exe in the same namespace share.
  const std::filesystem::path& Dir() const { return dir_; }

  // Ends it (Ctrl+C, then at most 10 s) and removes its folder; returns what
  // it wrote on standard error.
  std::string Stop() {
    std::string err;
    if (process_) {
      process_->Signal(SIGINT);
      process_->Wait(std::chrono::seconds(10));
      err = process_->Stderr();
      process_.reset();
    }
    if (!dir_.empty()) {
      testing_child::EndWinePrefix(dir_ / "wine");
      std::filesystem::remove_all(dir_);
      dir_.clear();
    }
    return err;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testing_child::Child> process_;
};

}  // namespace netlab
