// /diagnose: why a phone is not found, as the agent sees it.
#include "server/server.hpp"

#include "mdns/discovery.hpp"
#include "scan/scan.hpp"

namespace server {

// Diagnoses discovery for `timeout` ms (the /discover rule), probing the
// phone named by `host` (a private IPv4 address) and `port` (default 5555)
// when given. Answers 400 "bad-host", "bad-port" or "bad-timeout", or 200
// with the report when the window ends. When the page goes away the
// diagnosis is cancelled and nothing is answered.
asio::awaitable<void> Server::handleDiagnose(Exchange& ex) {
  diagnose::Request r;
  r.host = ex.Query("host");
  if (!r.host.empty() && !scan::IsPrivateHost(r.host)) {
    writeError(ex, http::status::bad_request, "bad-host");
    co_return;
  }
  const auto port = parsePort(ex.Query("port"), diagnose::kDefaultPhonePort);
  if (!port) {
    writeError(ex, http::status::bad_request, "bad-port");
    co_return;
  }
  const auto timeout = parseTimeoutMs(ex.Query("timeout"));
  if (!timeout) {
    writeError(ex, http::status::bad_request, "bad-timeout");
    co_return;
  }
  r.port = *port;
  r.timeout = mdns::ClampTimeout(*timeout);
  auto report = co_await ex.UntilClientGone(cfg_.Diagnose(std::move(r)));
  if (!report) co_return;
  writeJSON(ex, http::status::ok, diagnose::ToJSON(*report));
}

}  // namespace server
