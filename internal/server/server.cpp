/*
 * Takes each request through the gate, routes it to an endpoint handler and builds the replies the
 * handlers share. ServeHTTP sets the cross-origin headers, tests Host, answers preflights and
 * /health, and demands an allowed origin before it looks at any other path. Handlers that use
 * shared state are run by atHome on the agent's thread while the connection's coroutine waits.
 * Replies are only filled into the Exchange here; sending them is left to the HTTP server.
 */
#include "server/server.hpp"

#include "mdns/discovery.hpp"
#include "qrpair/qrpair.hpp"
#include "scan/scan.hpp"
#include "scan/sweep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>

#include <charconv>

namespace server {

namespace {

// Replies every handler shares go through these; they replace earlier values
// of the headers they set.
void setBody(Exchange& ex, http::status status, std::string_view contentType, std::string body) {
  auto& res = ex.Response();
  res.result(status);
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
}

}  // namespace

void writeJSON(Exchange& ex, http::status status, const boost::json::value& v,
               common::Members order) {
  setBody(ex, status, "application/json", common::ToJSON(v, order));
}

void writeError(Exchange& ex, http::status status, std::string_view code) {
  boost::json::object o;
  o["error"] = code;
  writeJSON(ex, status, o);
}

void writeText(Exchange& ex, http::status status, std::string_view text) {
  auto& res = ex.Response();
  res.set("X-Content-Type-Options", "nosniff");
  setBody(ex, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

Server::Server(asio::any_io_executor home, Config cfg)
    : home_(home), cfg_(std::move(cfg)), pairMu_(home) {
  if (cfg_.DialTimeout.count() == 0) cfg_.DialTimeout = std::chrono::seconds(5);
  // Default Scan and Browse are filled here.
  if (!cfg_.Scan) {
    // The host list is read afresh for every scan.
    cfg_.Scan = [](int port) { return scan::Hosts(scan::LocalHosts(), port, scan::kProbeTimeout); };
  }
  if (!cfg_.Browse) cfg_.Browse = mdns::Browse;
  if (!cfg_.Diagnose) cfg_.Diagnose = diagnose::Run;
  for (const auto& o : cfg_.Origins) allowed_.insert(o);
}

// `op` is a handler coroutine that has been created but not started; co_spawn first runs it on
// home_. The away flag is raised before that hand-over, and the guard lowers it once the wait
// ends, also when `op` throws.
asio::awaitable<void> Server::atHome(Exchange& ex, asio::awaitable<void> op) {
  // The connection's task waits, and a cancellation of it reaches `op` on
  // the agent's thread.
  ex.SetAway(true);
  struct back {
    Exchange& ex;
    ~back() { ex.SetAway(false); }
  } guard{ex};
  co_await asio::co_spawn(home_, std::move(op), asio::use_awaitable);
}

void Server::countRelay(int delta) {
  // relays_ has no lock because only the agent's thread touches it; a worker's change is posted
  // there and so shows up in Relays() a little later.
  asio::post(home_, [this, delta] { relays_ += delta; });
}

void Server::Stop() {
  if (cfg_.QR) cfg_.QR->Close();
}

bool Server::OriginAllowed(std::string_view origin) const {
  // A missing Origin header arrives here as an empty text and is refused even if the configured
  // list holds an empty entry.
  return !origin.empty() && allowed_.count(std::string(origin)) > 0;
}

void Server::writeHealth(Exchange& ex) const {
  boost::json::array caps{"tcpip", "mdns"};
  if (cfg_.Pair) caps.emplace_back("pair");
  if (cfg_.WrapTLS) caps.emplace_back("tls");
  if (cfg_.QR) caps.emplace_back("pair-qr");
  caps.emplace_back("diagnose");
  boost::json::object doc;
  doc["capabilities"] = std::move(caps);
  doc["name"] = kAgentName;
  doc["protocol"] = kProtocol;
  doc["runtime"] = kRuntime;
  doc["version"] = cfg_.Version;
  writeJSON(ex, http::status::ok, doc);
}

bool Server::setCors(Exchange& ex) const {
  const auto& req = ex.Request();
  auto originIt = req.find(http::field::origin);
  const std::string_view origin =
      originIt == req.end() ? std::string_view{} : std::string_view(originIt->value());
  if (!OriginAllowed(origin)) return false;
  auto& res = ex.Response();
  res.set(http::field::access_control_allow_origin, origin);
  res.set("Access-Control-Allow-Private-Network", "true");
  res.set(http::field::access_control_allow_methods, "GET, POST, DELETE, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  // insert adds to a Vary header that is already there, where set would replace it; the header
  // tells caches to keep replies for different origins apart.
  res.insert(http::field::vary, "Origin");
  return true;
}

void Server::RefusePeer(Exchange& ex, std::string_view code) const {
  setCors(ex);
  writeError(ex, http::status::forbidden, code);
}

asio::awaitable<void> Server::ServeHTTP(Exchange& ex) {
  const auto& req = ex.Request();
  auto& res = ex.Response();
  // Done before any refusal so that a page of an allowed origin can read the error too; writeError
  // leaves these headers in place.
  const bool allowedOrigin = setCors(ex);

  if (!loopbackHost(ex.Host())) {
    writeError(ex, http::status::forbidden, "bad-host");
    co_return;
  }
  if (req.method_string() == "OPTIONS") {
    if (allowedOrigin) {
      res.result(http::status::no_content);
    } else {
      writeError(ex, http::status::forbidden, "origin-not-allowed");
    }
    co_return;
  }
  const std::string& path = ex.Path();
  // Answered before the origin test, so a local program that sends no Origin can read it.
  if (path == "/health") {
    writeHealth(ex);
    co_return;
  }
  if (!allowedOrigin) {
    writeError(ex, http::status::forbidden, "origin-not-allowed");
    co_return;
  }
  // A relay stays on its connection's worker; the endpoints that use the
  // agent's shared state run on the agent's thread.
  if (path == "/connect") {
    co_await handleConnect(ex);
  } else if (path == "/pair/qr" || path.rfind("/pair/qr/", 0) == 0) {
    // The slash in the prefix matters: "/pair/qrx" matches no route and gets 404.
    co_await atHome(ex, handleQR(ex));
  } else if (path == "/pair") {
    co_await atHome(ex, handlePair(ex));
  } else if (path == "/scan") {
    co_await atHome(ex, handleScan(ex));
  } else if (path == "/discover") {
    co_await atHome(ex, handleDiscover(ex));
  } else if (path == "/diagnose") {
    co_await atHome(ex, handleDiagnose(ex));
  } else {
    writeError(ex, http::status::not_found, "not-found");
  }
}

}  // namespace server
