// The agent in real browsers: headless Chromium and headless Firefox ESR each
// load a page from an allowed origin (http://localhost:3000) that calls
// /health, /scan and POST /pair with fetch() and relays bytes over a /connect
// WebSocket; the same page from a refused origin (http://localhost:3001) must
// be stopped by the browser. Both engines run the same page and face the same
// checks. Everything runs in network namespaces of the test's own:
//
//   agent ns: lo (agent, page server, tap, pairing device, echo device, browser)
//             w0 10.79.1.1/24 ───── w1 10.79.1.2/24 (device ns: ADB listener)
//             p0 203.0.113.1/24 ─── p1 203.0.113.10/24 (web ns: the public page)
//
// so the agent's /scan sweeps one /24 that holds nothing but the test's own
// listener, and the browsers, which try to reach their makers' services when
// they start, have no route anywhere else. A tap between the browser and the
// agent records every request the browser really sent and every reply the
// agent really gave.
//
// The web app is served from a public address, and browsers guard the
// loopback interface from such pages. This Chromium sends no Private Network
// Access preflights: a page in the public address space reaches the loopback
// interface only once the user grants it the loopback-network permission, and
// a plain-http page on a public address not even then. This Firefox asks the
// user with a prompt before such a page's fetches go out, and lets its
// WebSockets through without asking. The public-page tests put pages there
// and act for the user through chromedriver (Chromium) and Marionette
// (Firefox's built-in remote protocol).
#include "../netns/lab.hpp"
#include "firefox.hpp"
#include "support/child.hpp"
#include "support/skip.hpp"

#include "support/fake_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing_child::Child;
using namespace std::chrono_literals;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr int kTapPort = 8730;    // what the page calls
constexpr int kAgentPort = 8731;  // where the agent listens, behind the tap
constexpr int kAllowedPort = 3000;
constexpr int kRefusedPort = 3001;
constexpr int kScanPort = 5555;
constexpr const char* kAllowed = "http://localhost:3000";
constexpr const char* kRefused = "http://localhost:3001";
// Pages the agent allows that the browsers place in the public address
// space, as the web app is: one on a public address of the test's own, and
// one on localhost (a secure context, as the web app's https origin is) that
// Chromium is told to treat as public.
constexpr int kPublicPort = 3003;
constexpr const char* kPublicAddr = "203.0.113.10";
constexpr const char* kPublic = "http://203.0.113.10:3003";
constexpr int kTreatedPublicPort = 3002;
constexpr const char* kTreatedPublic = "http://localhost:3002";
constexpr int kDriverPort = 9515;
constexpr const char* kAgentNet = "10.79.1.1/24";
constexpr const char* kDeviceNet = "10.79.1.2/24";
constexpr const char* kDeviceAddr = "10.79.1.2";
constexpr const char* kWebSide = "203.0.113.1/24";
constexpr const char* kWebNet = "203.0.113.10/24";

enum class Engine { chromium, firefox };

const char* engineName(Engine e) { return e == Engine::chromium ? "Chromium" : "Firefox"; }
void PrintTo(Engine e, std::ostream* os) { *os << engineName(e); }

std::string chromiumPath() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Two namespaces joined by one veth pair; nothing else on the /24.
class BrowserNet {
 public:
  BrowserNet() {
    const std::string tag = "tvb" + std::to_string(::getpid());
    agent = tag + "a";
    device = tag + "d";
    web = tag + "w";
  }
  ~BrowserNet() {
    // Whatever the test started inside its namespaces (the browsers' helper
    // processes included) ends with them.
    for (const auto& ns : {agent, device, web}) {
      killInside(ns);
      netlab::sh(std::string(netlab::kIp) + " netns del " + ns);
    }
  }

  std::string Create() {
    const std::string ip = netlab::kIp;
    if (!netlab::sh(ip + " netns add " + agent)) {
      return "cannot create network namespaces here (ip netns add failed: needs root and "
             "iproute2); the browser test needs them so that /scan stays inside the test";
    }
    const std::vector<std::string> steps = {
        "netns add " + device,
        "netns add " + web,
        "-n " + agent + " link set lo up",
        "-n " + device + " link set lo up",
        "-n " + web + " link set lo up",
        "-n " + agent + " link add w0 type veth peer name w1 netns " + device,
        "-n " + agent + " addr add " + kAgentNet + " dev w0",
        "-n " + device + " addr add " + kDeviceNet + " dev w1",
        "-n " + agent + " link set w0 up",
        "-n " + device + " link set w1 up",
        "-n " + agent + " link add p0 type veth peer name p1 netns " + web,
        "-n " + agent + " addr add " + kWebSide + " dev p0",
        "-n " + web + " addr add " + kWebNet + " dev p1",
        "-n " + agent + " link set p0 up",
        "-n " + web + " link set p1 up",
    };
    for (const auto& s : steps) {
      if (!netlab::sh(ip + " " + s)) return "namespace set-up failed: ip " + s;
    }
    return {};
  }

  std::string agent, device, web;

 private:
  static void killInside(const std::string& ns) {
    FILE* p = ::popen((std::string(netlab::kIp) + " netns pids " + ns + " 2>/dev/null").c_str(), "r");
    if (!p) return;
    for (int pid = 0; std::fscanf(p, "%d", &pid) == 1;) {
      if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
    ::pclose(p);
  }
};

// One connection through the tap: the bytes each way.
struct Tapped {
  std::string request, reply;
};

struct TapConn {
  TapConn(tcp::socket p, asio::any_io_executor ex) : page(std::move(p)), agent(ex) {}
  tcp::socket page, agent;
  std::shared_ptr<Tapped> log = std::make_shared<Tapped>();
};

asio::awaitable<void> tapPump(std::shared_ptr<TapConn> c, bool toAgent) {
  tcp::socket& from = toAgent ? c->page : c->agent;
  tcp::socket& to = toAgent ? c->agent : c->page;
  std::string& log = toAgent ? c->log->request : c->log->reply;
  std::vector<char> buf(65536);
  boost::system::error_code ig;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
    if (n > 0) {
      log.append(buf.data(), n);
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple);
      if (wec) break;
    }
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ig);
      co_return;
    }
    if (ec) break;
  }
  from.close(ig);
  to.close(ig);
}

// What the pages posted, in order, with the port that served them.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> posted;
};

asio::awaitable<void> pageConn(tcp::socket s, int port, std::string page,
                               std::shared_ptr<Results> results) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, tuple);
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    if (req.method() == http::verb::get && req.target() == "/") {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = page;
    } else if (req.method() == http::verb::post && req.target() == "/result") {
      {
        std::lock_guard lock(results->mu);
        results->posted.emplace_back(port, req.body());
      }
      results->cv.notify_all();
      res.result(http::status::no_content);
    } else {
      res.result(http::status::not_found);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, tuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> echoConn(tcp::socket s) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Every request and reply of one tapped connection, in order; a 101 ends
// the HTTP part.
struct Exchange {
  http::request<http::string_body> req;
  std::optional<http::response<http::string_body>> res;
};

template <bool isRequest>
std::vector<http::message<isRequest, http::string_body>> parseAll(const std::string& bytes) {
  std::vector<http::message<isRequest, http::string_body>> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    http::parser<isRequest, http::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!p.is_done() && at + used < bytes.size()) {
      const std::size_t n = p.put(asio::buffer(bytes.data() + at + used, bytes.size() - at - used), ec);
      used += n;
      if (ec || n == 0) break;
    }
    if (!p.is_done()) break;
    at += used;
    out.push_back(p.release());
    if constexpr (!isRequest) {
      if (out.back().result() == http::status::switching_protocols) break;
    } else {
      if (beast::iequals(out.back()[http::field::upgrade], "websocket")) break;
    }
  }
  return out;
}

std::vector<Exchange> exchanges(const std::vector<std::shared_ptr<Tapped>>& taps) {
  std::vector<Exchange> out;
  for (const auto& t : taps) {
    auto reqs = parseAll<true>(t->request);
    auto ress = parseAll<false>(t->reply);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      Exchange e{std::move(reqs[i]), std::nullopt};
      if (i < ress.size()) e.res = std::move(ress[i]);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string str(const json::value* v) {
  if (!v) return "<absent>";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// A WebDriver command to chromedriver inside namespace `ns`; the reply's
// "value", or a text saying why there is none.
json::value webdriver(const std::string& ns, http::verb verb, const std::string& target,
                      const json::value& body = nullptr) {
  return netlab::InNamespace(ns, [&]() -> json::value {
    asio::io_context io;
    beast::tcp_stream s(io);
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(kDriverPort));
    req.set(http::field::content_type, "application/json");
    if (!body.is_null()) req.body() = json::serialize(body);
    req.prepare_payload();
    http::response<http::string_body> res;
    beast::flat_buffer buf;
    bool replied = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      s.expires_after(60s);
      co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), kDriverPort),
                               asio::use_awaitable);
      co_await http::async_write(s, req, asio::use_awaitable);
      co_await http::async_read(s, buf, res, asio::use_awaitable);
      replied = true;
    }, [](std::exception_ptr) {});
    io.run();
    if (!replied) return json::value("webdriver: no reply");
    boost::system::error_code ec;
    json::value v = json::parse(res.body(), ec);
    if (ec || !v.is_object() || !v.as_object().contains("value")) return json::value(res.body());
    return v.as_object()["value"];
  });
}

// The lab and the checks, for one browser engine.
class BrowserTest : public ::testing::Test {
 protected:
  explicit BrowserTest(Engine engine) : engine_(engine) {}

  void SetUp() override {
    if (::geteuid() != 0) TOVRIK_SKIP_LAB("needs root for network namespaces");
    browserPath_ = engine_ == Engine::chromium ? chromiumPath() : firefox::Path();
    if (browserPath_.empty()) {
      const std::string why = std::string(engineName(engine_)) +
                              " is not installed (Debian packages chromium, chromium-driver and "
                              "firefox-esr; scripts/setup.sh installs them for the tests)";
      // ctest shows a binary with any skipped test as skipped: with the other
      // engine there, a skip would hide that engine's results.
      const bool other = !(engine_ == Engine::chromium ? firefox::Path() : chromiumPath()).empty();
      if (other) FAIL() << why;
      TOVRIK_SKIP_LAB(why);
    }
    if (std::string why = net_.Create(); !why.empty()) TOVRIK_SKIP_LAB(why);
    dir_ = fs::temp_directory_path() / ("tovrik-browser-" + net_.agent);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "home");
    if (engine_ == Engine::firefox) firefox::WriteProfile(dir_ / "profile");
  }

  void TearDown() override {
    browser_.reset();
    agent_.reset();
    stopLab();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Listeners in the agent's namespace (the tap, the page ports, the echo
  // device, the pairing device), one in the device namespace, and the
  // thread that serves them all from inside the agent's namespace.
  void startLab() {
    std::ifstream in(TOVRIK_BROWSER_PAGE);
    std::stringstream page;
    page << in.rdbuf();
    ASSERT_FALSE(page.str().empty()) << "cannot read " << TOVRIK_BROWSER_PAGE;

    auto loopback = [&](int port) {
      return netlab::InNamespace(net_.agent, [&] {
        return tcp::acceptor(io_, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
      });
    };
    tcp::acceptor tap = loopback(kTapPort);
    tcp::acceptor echo = loopback(0);
    closedPort_ = [&] {  // a port on which nothing listens
      tcp::acceptor a = loopback(0);
      return a.local_endpoint().port();
    }();
    scanListener_.emplace(netlab::InNamespace(net_.device, [&] {
      return tcp::acceptor(io_, {asio::ip::make_address_v4(kDeviceAddr), kScanPort});
    }));
    device_ = netlab::InNamespace(net_.agent, [&] {
      return std::make_unique<pairing::testing::FakeDevice>(io_.get_executor(),
                                                            pairing::testing::DeviceConfig{});
    });

    const int echoPort = echo.local_endpoint().port();
    auto pageFor = [&](int next) {
      json::object cfg;
      cfg["agent"] = "http://127.0.0.1:" + std::to_string(kTapPort);
      cfg["ws"] = "ws://127.0.0.1:" + std::to_string(kTapPort);
      cfg["scanPort"] = kScanPort;
      cfg["pairPort"] = device_->Port();
      cfg["code"] = device_->Config().code;
      cfg["wrongCode"] = "000000";
      cfg["echoPort"] = echoPort;
      cfg["closedPort"] = closedPort_;
      cfg["next"] = next ? "http://localhost:" + std::to_string(next) + "/" : "";
      std::string html = page.str();
      const std::string mark = "/*CONFIG*/";
      html.replace(html.find(mark), mark.size(), "const CONFIG = " + json::serialize(cfg) + ";");
      return html;
    };

    auto ex = io_.get_executor();
    auto servePage = [&](tcp::acceptor acc, int port, int next) {
      asio::co_spawn(ex, acceptLoop(std::move(acc), [this, port, p = pageFor(next)](tcp::socket s) {
        asio::co_spawn(io_, pageConn(std::move(s), port, p, results_), asio::detached);
      }), asio::detached);
    };
    // The allowed page opens the refused one when it is done.
    servePage(loopback(kAllowedPort), kAllowedPort, kRefusedPort);
    servePage(loopback(kRefusedPort), kRefusedPort, 0);
    servePage(loopback(kTreatedPublicPort), kTreatedPublicPort, 0);
    servePage(netlab::InNamespace(net_.web, [&] {
                return tcp::acceptor(io_, {asio::ip::make_address_v4(kPublicAddr), kPublicPort});
              }),
              kPublicPort, 0);
    asio::co_spawn(ex, acceptLoop(std::move(echo), [this](tcp::socket s) {
      ++echoConnections_;
      asio::co_spawn(io_, echoConn(std::move(s)), asio::detached);
    }), asio::detached);
    asio::co_spawn(ex, acceptLoop(std::move(tap), [this](tcp::socket s) {
      auto c = std::make_shared<TapConn>(std::move(s), io_.get_executor());
      taps_.push_back(c->log);
      asio::co_spawn(io_, [c]() -> asio::awaitable<void> {
        auto [ec] = co_await c->agent.async_connect({asio::ip::address_v4::loopback(), kAgentPort}, tuple);
        if (ec) co_return;
        asio::co_spawn(c->agent.get_executor(), tapPump(c, true), asio::detached);
        co_await tapPump(c, false);
      }, asio::detached);
    }), asio::detached);

    // The tap dials the agent from this thread: it must be in the namespace.
    lab_ = std::thread([this, ns = net_.agent] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
        ::close(fd);
        io_.run();
      } else {
        if (fd >= 0) ::close(fd);
        labFailed_ = true;
      }
    });
  }

  template <class OnAccept>
  static asio::awaitable<void> acceptLoop(tcp::acceptor acc, OnAccept on) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(tuple);
      if (ec) co_return;
      on(std::move(s));
    }
  }

  void stopLab() {
    if (!lab_.joinable()) return;
    work_.reset();
    io_.stop();
    lab_.join();
  }

  bool startAgent() {
    agent_ = std::make_unique<Child>(
        netlab::kIp,
        std::vector<std::string>{"netns", "exec", net_.agent, TOVRIK_AGENT_BIN, "-port",
                                 std::to_string(kAgentPort), "-origin", kAllowed, "-origin",
                                 kPublic, "-origin", kTreatedPublic, "-key",
                                 (dir_ / "agent-key.pem").string()},
        std::map<std::string, std::string>{{"TOVRIK_BRIDGE_ORIGINS", "<unset>"}});
    const bool up = agent_->ReadLines(3, 60s).find("listening on") != std::string::npos;
    if (!up) ADD_FAILURE() << "agent did not start: " << agent_->Stdout();
    return up;
  }

  // The flags every Chromium of this test runs with; a new empty profile.
  std::vector<std::string> chromiumFlags() const {
    return {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
            "--user-data-dir=" + (dir_ / "profile").string()};
  }
  std::map<std::string, std::string> browserEnv() const {
    const std::string home = (dir_ / "home").string();
    std::map<std::string, std::string> env = {
        {"HOME", home}, {"XDG_CONFIG_HOME", home}, {"XDG_CACHE_HOME", home}};
    if (engine_ == Engine::firefox) env.merge(firefox::Environment());
    return env;
  }

  // The browser on its own in the agent's namespace, opening `url`, with
  // `extra` flags; its output goes to browser.log.
  void startBrowser(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"netns", "exec", net_.agent, "/bin/sh", "-c",
                                     "exec \"$@\" >\"$0\" 2>&1", (dir_ / "browser.log").string(),
                                     browserPath_};
    if (engine_ == Engine::chromium) {
      for (auto& f : chromiumFlags()) args.push_back(f);
    } else {
      for (const char* f : {"--headless", "--no-remote", "--profile"}) args.emplace_back(f);
      args.push_back((dir_ / "profile").string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    browser_ = std::make_unique<Child>(netlab::kIp, args, browserEnv());
  }

  // chromedriver, and a session whose Chromium puts the page port 3002 on
  // localhost in the public address space. Returns the session id, or empty.
  std::string startDriver() {
    const std::string driver = "/usr/bin/chromedriver";
    if (::access(driver.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "chromedriver is missing (Debian package chromium-driver)";
      return {};
    }
    browser_ = std::make_unique<Child>(
        netlab::kIp,
        std::vector<std::string>{"netns", "exec", net_.agent, "/bin/sh", "-c",
                                 "exec \"$@\" >\"$0\" 2>&1", (dir_ / "browser.log").string(),
                                 driver, "--port=" + std::to_string(kDriverPort)},
        browserEnv());
    json::value status;
    for (int i = 0; i < 100; ++i) {  // up to 10 s
      status = webdriver(net_.agent, http::verb::get, "/status");
      if (status.is_object()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (!status.is_object()) {
      ADD_FAILURE() << "chromedriver did not answer: " << browserLog();
      return {};
    }
    json::array args;
    for (auto& f : chromiumFlags()) args.emplace_back(f);
    args.emplace_back("--ip-address-space-overrides=127.0.0.1:" + std::to_string(kTreatedPublicPort) +
                      "=public");
    json::object options{{"binary", browserPath_}, {"args", std::move(args)}};
    json::object caps{{"alwaysMatch", json::object{{"browserName", "chrome"},
                                                   {"goog:chromeOptions", std::move(options)}}}};
    json::value session =
        webdriver(net_.agent, http::verb::post, "/session", json::object{{"capabilities", caps}});
    const json::value* id = session.is_object() ? session.as_object().if_contains("sessionId") : nullptr;
    if (!id || !id->is_string()) {
      ADD_FAILURE() << "no WebDriver session: " << json::serialize(session) << "\n" << browserLog();
      return {};
    }
    return std::string(id->as_string());
  }

  // Waits until `count` records have been posted; false after `limit`.
  bool waitResults(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(results_->mu);
    return results_->cv.wait_for(lock, limit, [&] { return results_->posted.size() >= count; });
  }

  // The posted records, once the lab has stopped.
  std::vector<std::pair<int, json::object>> reports() {
    std::vector<std::pair<int, json::object>> out;
    for (const auto& [port, body] : results_->posted) {
      boost::system::error_code ec;
      json::value v = json::parse(body, ec);
      if (ec || !v.is_object() || !v.as_object().contains("checks")) {
        ADD_FAILURE() << "page on " << port << " posted: " << body;
        continue;
      }
      EXPECT_FALSE(v.as_object().contains("pageError")) << body;
      out.emplace_back(port, v.as_object());
    }
    return out;
  }

  std::string browserLog() {
    std::ifstream in(dir_ / "browser.log");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  // A page whose calls the browser let through saw every reply it should.
  void expectWorked(const json::object& report) const {
    expectFetchesWorked(report);
    expectRelaysWorked(report);
  }

  // A page whose every call the browser stopped.
  static void expectStopped(const json::object& report) {
    expectFetchesStopped(report);
    expectRelaysStopped(report);
  }

  // The page's fetch() calls got the agent's replies.
  static void expectFetchesWorked(const json::object& report) {
    const json::object& c = report.at("checks").as_object();
    auto status = [&](const char* name) { return str(c.at(name).as_object().if_contains("status")); };
    auto body = [&](const char* name) { return str(c.at(name).as_object().if_contains("body")); };
    EXPECT_EQ(status("health"), "200") << json::serialize(c.at("health"));
    EXPECT_EQ(body("health").rfind(
                  "{\"capabilities\":[\"tcpip\",\"mdns\",\"pair\",\"tls\",\"pair-qr\","
                  "\"diagnose\"],"
                  "\"name\":\"tovrik-agent\",\"protocol\":2,",
                  0),
              0u)
        << body("health");
    EXPECT_EQ(status("scan"), "200") << json::serialize(c.at("scan"));
    EXPECT_EQ(body("scan"), std::string("{\"devices\":[{\"host\":\"") + kDeviceAddr +
                                "\",\"port\":5555}]}\n");
    EXPECT_EQ(status("pairOk"), "200") << json::serialize(c.at("pairOk"));
    EXPECT_EQ(body("pairOk"), "{\"deviceName\":\"Pixel 7\",\"ok\":true}\n");
    EXPECT_EQ(body("pairWrong"), "{\"error\":\"wrong-code\",\"ok\":false}\n");
  }

  // The page's WebSockets relayed every byte to the echo device and back, and
  // a closed port ended in 4004. Firefox reports that 4004 close, which the
  // agent sends right after its 101, with no open event before it.
  void expectRelaysWorked(const json::object& report) const {
    const json::object& c = report.at("checks").as_object();
    const json::object& echo = c.at("echo").as_object();
    SCOPED_TRACE(json::serialize(echo));
    EXPECT_EQ(str(echo.if_contains("opened")), "true");
    EXPECT_EQ(str(echo.if_contains("receivedLength")), "100256");
    EXPECT_EQ(str(echo.if_contains("sameBytes")), "true");
    std::string every;
    for (int i = 0; i < 256; ++i) {
      static const char* digits = "0123456789abcdef";
      every += digits[i >> 4];
      every += digits[i & 15];
    }
    EXPECT_EQ(str(echo.if_contains("head")), every);
    EXPECT_LE(echo.at("maxMessage").to_number<int>(), 65536);
    EXPECT_EQ(str(echo.if_contains("code")), "1000");
    EXPECT_EQ(str(echo.if_contains("wasClean")), "true");

    const json::object& refused = c.at("refused").as_object();
    if (engine_ == Engine::chromium) {
      EXPECT_EQ(str(refused.if_contains("opened")), "true") << json::serialize(refused);
    }
    EXPECT_EQ(str(refused.if_contains("code")), "4004") << json::serialize(refused);
    EXPECT_EQ(str(refused.if_contains("reason")), "refused");
  }

  // No fetch() got a status: each failed with a TypeError.
  static void expectFetchesStopped(const json::object& report) {
    const json::object& c = report.at("checks").as_object();
    for (const char* name : {"health", "scan", "pairOk", "pairWrong"}) {
      const json::object& r = c.at(name).as_object();
      EXPECT_FALSE(r.contains("status")) << name << ": " << json::serialize(r);
      EXPECT_EQ(str(r.if_contains("error")).rfind("TypeError", 0), 0u)
          << name << ": " << json::serialize(r);
    }
  }

  // No WebSocket opened.
  static void expectRelaysStopped(const json::object& report) {
    const json::object& c = report.at("checks").as_object();
    for (const char* name : {"echo", "refused"}) {
      const json::object& r = c.at(name).as_object();
      EXPECT_EQ(str(r.if_contains("opened")), "false") << name << ": " << json::serialize(r);
      EXPECT_EQ(str(r.if_contains("errorEvent")), "true") << name << ": " << json::serialize(r);
      EXPECT_EQ(str(r.if_contains("code")), "1006") << name << ": " << json::serialize(r);
    }
  }

  // Checks what the agent answered every request the browser really sent
  // from an allowed origin (CORS headers; preflights 204) or a refused one
  // (403 origin-not-allowed, health 200 without CORS headers). Returns how
  // many requests each "origin method path" made.
  std::map<std::string, int> checkTap(const std::vector<std::string>& allowed) {
    std::map<std::string, int> seen;
    for (const auto& e : exchanges(taps_)) {
      const std::string origin(e.req[http::field::origin]);
      const std::string target(e.req.target());
      const std::string what = std::string(e.req.method_string()) + " " + target;
      seen[origin + " " + std::string(e.req.method_string()) + " " + target.substr(0, target.find('?'))]++;
      if (!e.res) {
        ADD_FAILURE() << "no reply to " << what;
        continue;
      }
      const auto& res = *e.res;
      std::cout << "[ browser  ] " << origin << " " << what << " -> " << res.result_int() << "\n";
      // Neither browser asks for the Private Network Access header any more.
      EXPECT_EQ(e.req["Access-Control-Request-Private-Network"], "") << what;
      if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) {
        // CORS headers on every reply but the WebSocket's 101.
        if (res.result() == http::status::switching_protocols) continue;
        EXPECT_EQ(res[http::field::access_control_allow_origin], origin) << what;
        EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true") << what;
        EXPECT_NE(std::string(res[http::field::vary]).find("Origin"), std::string::npos) << what;
        if (e.req.method() == http::verb::options) {
          EXPECT_EQ(res.result_int(), 204u) << what;
          EXPECT_EQ(res[http::field::access_control_allow_methods], "GET, POST, DELETE, OPTIONS");
          EXPECT_EQ(res[http::field::access_control_allow_headers], "Content-Type");
          EXPECT_EQ(e.req[http::field::access_control_request_method], "POST");
        }
      } else {
        EXPECT_EQ(res[http::field::access_control_allow_origin], "") << what;
        if (target == "/health") {
          EXPECT_EQ(res.result_int(), 200u) << what;  // health answers anyone
        } else {
          EXPECT_EQ(res.result_int(), 403u) << origin << " " << what;
          EXPECT_EQ(res.body(), "{\"error\":\"origin-not-allowed\"}\n") << what;
        }
      }
    }
    return seen;
  }

  // Runs f() on the lab's thread, where the tap keeps its logs, while the
  // lab runs; what f() returned.
  template <class F>
  auto onLab(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, std::move(task));
    return result.get();
  }

  // How many requests other than WebSocket handshakes the tap has seen from
  // `origin` so far.
  int fetchesFrom(const std::string& origin) const {
    int n = 0;
    for (const auto& e : exchanges(taps_)) {
      if (e.req[http::field::origin] == origin && !beast::iequals(e.req[http::field::upgrade], "websocket")) ++n;
    }
    return n;
  }

  // Only one page's pairings reached the pairing device (one with the right
  // code, one with a wrong one), and `relays` of its relays the echo device.
  void expectDevicesSawOnePage(int relays = 1) {
    EXPECT_EQ(device_->Stats().pairedBlocks, 1);
    EXPECT_EQ(device_->Stats().sessionsEnded, 2);
    EXPECT_EQ(echoConnections_, relays);
  }

  BrowserNet net_;
  fs::path dir_;
  const Engine engine_;
  std::string browserPath_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread lab_;
  std::atomic<bool> labFailed_{false};
  std::unique_ptr<pairing::testing::FakeDevice> device_;
  std::optional<tcp::acceptor> scanListener_;
  int closedPort_ = 0;
  int echoConnections_ = 0;
  std::vector<std::shared_ptr<Tapped>> taps_;
  std::shared_ptr<Results> results_ = std::make_shared<Results>();
  std::unique_ptr<Child> agent_, browser_;
};

// One fixture for each engine, and one for the tests both engines run.
class ChromiumTest : public BrowserTest {
 protected:
  ChromiumTest() : BrowserTest(Engine::chromium) {}
};

class FirefoxTest : public BrowserTest {
 protected:
  FirefoxTest() : BrowserTest(Engine::firefox) {}
};

class EveryBrowser : public BrowserTest, public ::testing::WithParamInterface<Engine> {
 protected:
  EveryBrowser() : BrowserTest(GetParam()) {}
};

// The page on http://localhost:3000 uses every call; the same page on
// http://localhost:3001 is stopped by the browser, and the agent refused
// every request of that origin that reached it.
TEST_P(EveryBrowser, AllowedPageWorksRefusedPageIsStopped) {
  ASSERT_NO_FATAL_FAILURE(startLab());
  ASSERT_TRUE(startAgent());
  const auto started = std::chrono::steady_clock::now();
  startBrowser(std::string(kAllowed) + "/");
  const bool done = waitResults(2, 90s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  browser_->Signal(SIGTERM);
  browser_->Wait(10s);
  ASSERT_FALSE(labFailed_) << "could not enter the agent's namespace";
  ASSERT_TRUE(done) << "the pages did not report within 90 s; " << engineName(engine_)
                    << " said:\n" << browserLog();
  std::cout << "[ browser  ] " << engineName(engine_) << ": both pages ran in " << took.count()
            << " ms\n";
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << "agent stderr:\n" << agent_->Stderr();
  stopLab();  // from here on the lab's state is ours to read

  const auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].first, kAllowedPort);
  ASSERT_EQ(got[1].first, kRefusedPort);
  {
    SCOPED_TRACE("page on http://localhost:3000");
    expectWorked(got[0].second);
  }
  {
    SCOPED_TRACE("page on http://localhost:3001");
    expectStopped(got[1].second);
  }

  auto seen = checkTap({kAllowed, kPublic, kTreatedPublic});
  // The second POST /pair may reuse the first preflight's result from the
  // browser's preflight cache.
  EXPECT_GE(seen[std::string(kAllowed) + " OPTIONS /pair"], 1);
  EXPECT_EQ(seen[std::string(kAllowed) + " POST /pair"], 2);
  // The browser sent each refused call to the agent, which answered 403, and
  // never sent the POST whose preflight was refused.
  const std::string r = std::string(kRefused) + " ";
  EXPECT_EQ(seen[r + "GET /health"], 1);
  EXPECT_EQ(seen[r + "GET /scan"], 1);
  EXPECT_EQ(seen[r + "OPTIONS /pair"], 2);
  EXPECT_EQ(seen[r + "POST /pair"], 0);
  EXPECT_EQ(seen[r + "GET /connect"], 2);
  expectDevicesSawOnePage();
}

INSTANTIATE_TEST_SUITE_P(Engines, EveryBrowser, ::testing::Values(Engine::chromium, Engine::firefox),
                         [](const auto& info) { return std::string(engineName(info.param)); });

// The web app is served from a public address. Chromium asks the user
// before such a page may reach the loopback interface; headless, nobody
// answers, so without the permission nothing reaches the agent; with it
// (granted through chromedriver) the page works as the local one does. A
// plain-http page on a public address stays stopped even with the
// permission: it is no secure context.
TEST_F(ChromiumTest, PublicPageNeedsTheLoopbackPermission) {
  ASSERT_NO_FATAL_FAILURE(startLab());
  ASSERT_TRUE(startAgent());
  const std::string session = startDriver();
  ASSERT_FALSE(session.empty());
  const std::string base = "/session/" + session;
  auto load = [&](const char* origin) {
    webdriver(net_.agent, http::verb::post, base + "/url",
              json::object{{"url", std::string(origin) + "/"}});
  };

  load(kTreatedPublic);
  const bool first = waitResults(1, 60s);
  const json::value granted = webdriver(
      net_.agent, http::verb::post, base + "/goog/cdp/execute",
      json::object{{"cmd", "Browser.grantPermissions"},
                   {"params", json::object{{"permissions", json::array{"loopbackNetwork"}},
                                           {"origin", kTreatedPublic}}}});
  const json::value grantedHttp = webdriver(
      net_.agent, http::verb::post, base + "/goog/cdp/execute",
      json::object{{"cmd", "Browser.grantPermissions"},
                   {"params", json::object{{"permissions", json::array{"loopbackNetwork"}},
                                           {"origin", kPublic}}}});
  load(kTreatedPublic);
  const bool second = first && waitResults(2, 60s);
  load(kPublic);
  const bool third = second && waitResults(3, 60s);
  webdriver(net_.agent, http::verb::delete_, base);
  browser_->Signal(SIGTERM);
  browser_->Wait(10s);
  ASSERT_FALSE(labFailed_) << "could not enter the agent's namespace";
  ASSERT_TRUE(granted.is_object()) << "grantPermissions: " << json::serialize(granted);
  ASSERT_TRUE(grantedHttp.is_object()) << "grantPermissions: " << json::serialize(grantedHttp);
  ASSERT_TRUE(third) << "the pages did not report three times within 60 s each:\n" << browserLog();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << "agent stderr:\n" << agent_->Stderr();
  stopLab();

  const auto got = reports();
  ASSERT_EQ(got.size(), 3u);
  {
    SCOPED_TRACE("public page without the permission");
    expectStopped(got[0].second);
  }
  {
    SCOPED_TRACE("public page with the permission");
    expectWorked(got[1].second);
  }
  {
    SCOPED_TRACE("plain-http page on a public address, with the permission");
    EXPECT_EQ(got[2].first, kPublicPort);
    expectStopped(got[2].second);
  }
  // Only the permitted run reached the agent.
  auto seen = checkTap({kAllowed, kPublic, kTreatedPublic});
  const std::string p = std::string(kTreatedPublic) + " ";
  EXPECT_EQ(seen[p + "GET /health"], 1);
  EXPECT_EQ(seen[p + "GET /scan"], 1);
  EXPECT_EQ(seen[p + "POST /pair"], 2);
  EXPECT_EQ(seen[p + "GET /connect"], 2);
  for (const auto& [what, count] : seen) {
    EXPECT_NE(what.rfind(kPublic, 0), 0u) << what << " reached the agent " << count << " times";
  }
  expectDevicesSawOnePage();
}

// In Firefox's window: the loopback-network prompt shown for the current tab,
// or null.
constexpr const char* kPromptScript = R"(
  const browser = gBrowser.selectedBrowser;
  const note = PopupNotifications.getNotification('loopback-network', browser);
  const shown = PopupNotifications.panel.firstElementChild;
  if (!note || PopupNotifications.panel.state !== 'open' || !shown ||
      shown.getAttribute('popupid') !== 'loopback-network') return null;
  return {page: browser.currentURI.spec, message: note.message,
          buttons: [shown.button.label, shown.secondaryButton.label]};
)";

// Presses the prompt's button labelled arguments[0], as the user would.
constexpr const char* kAnswerScript = R"(
  const shown = PopupNotifications.panel.firstElementChild;
  const button = [shown.button, shown.secondaryButton].find(b => b.label === arguments[0]);
  if (!button) return false;
  button.click();
  return true;
)";

// Firefox asks the user before a page on a public address may fetch from
// the loopback interface: the page's first fetch waits, with nothing sent to
// the agent, until the user answers the prompt. "Block" fails every fetch;
// after a reload (which forgets that answer) "Allow" lets every fetch
// through. The page's WebSockets are outside that check: they reach the
// agent whatever the user answered, and the agent's origin list alone
// decides.
TEST_F(FirefoxTest, PublicPageAsksTheUserBeforeItsFetchesGoOut) {
  ASSERT_NO_FATAL_FAILURE(startLab());
  ASSERT_TRUE(startAgent());
  startBrowser("about:blank", {"--marionette", "--remote-allow-system-access"});
  firefox::Marionette ff;
  ASSERT_TRUE(ff.Connect(net_.agent, 60s)) << "no Marionette session; Firefox said:\n" << browserLog();
  const std::string url = std::string(kPublic) + "/";

  // Waits up to 20 s for the prompt, checks that none of the page's fetches
  // reached the agent meanwhile, and presses `answer`.
  auto answerPrompt = [&](const char* answer) {
    SCOPED_TRACE(std::string("answering ") + answer);
    ff.Call("Marionette:SetContext", json::object{{"value", "chrome"}});
    json::value prompt;
    for (int i = 0; i < 100 && !prompt.is_object(); ++i) {
      prompt = ff.Script(kPromptScript);
      if (!prompt.is_object()) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(prompt.is_object()) << "no prompt within 20 s: " << json::serialize(prompt);
    std::cout << "[ browser  ] Firefox prompt: " << json::serialize(prompt) << "\n";
    const json::object& p = prompt.as_object();
    EXPECT_EQ(str(p.if_contains("page")), url);
    EXPECT_NE(str(p.if_contains("message")).find("wants to access other apps and services on this device"),
              std::string::npos);
    EXPECT_EQ(json::serialize(p.at("buttons")), "[\"Allow\",\"Block\"]");
    EXPECT_EQ(onLab([this] { return fetchesFrom(kPublic); }), 0) << "fetches went out before the answer";
    EXPECT_EQ(ff.Script(kAnswerScript, json::array{answer}), json::value(true));
  };

  ff.Call("WebDriver:Navigate", json::object{{"url", url}});
  ASSERT_NO_FATAL_FAILURE(answerPrompt("Block"));
  const bool first = waitResults(1, 60s);
  ff.Script("BrowserCommands.reload(); return true;");  // the user reloads the page
  ASSERT_NO_FATAL_FAILURE(answerPrompt("Allow"));
  const bool second = first && waitResults(2, 60s);
  ff.Call("Marionette:Quit", json::object{}, 30s);
  browser_->Wait(10s);
  ASSERT_FALSE(labFailed_) << "could not enter the agent's namespace";
  ASSERT_TRUE(second) << "the page did not report twice within 60 s each:\n" << browserLog();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), 0) << "agent stderr:\n" << agent_->Stderr();
  stopLab();

  const auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  {
    SCOPED_TRACE("public page, answered Block");
    expectFetchesStopped(got[0].second);
    expectRelaysWorked(got[0].second);
  }
  {
    SCOPED_TRACE("public page, answered Allow");
    expectWorked(got[1].second);
  }
  auto seen = checkTap({kAllowed, kPublic, kTreatedPublic});
  const std::string p = std::string(kPublic) + " ";
  EXPECT_EQ(seen[p + "GET /health"], 1);
  EXPECT_EQ(seen[p + "GET /scan"], 1);
  EXPECT_EQ(seen[p + "POST /pair"], 2);
  EXPECT_EQ(seen[p + "GET /connect"], 4);
  expectDevicesSawOnePage(2);
}

}  // namespace
