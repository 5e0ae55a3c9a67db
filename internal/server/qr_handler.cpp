/*
 * Answers the QR pairing routes by turning each request into one call on the shared
 * qrpair::Manager and the outcome into a JSON reply. Server::atHome runs it on the agent's thread,
 * where the sessions live. A client starts a session with POST, then uses the returned id to poll
 * or cancel it.
 */
#include "server/server.hpp"

#include "qrpair/qrpair.hpp"

#include <boost/json.hpp>

namespace server {

// "/pair/qr" starts a session; "/pair/qr/" + id polls (GET) or cancels
// (DELETE) one. The id is the rest of the path, unchanged (it may be empty).
asio::awaitable<void> Server::handleQR(Exchange& ex) {
  if (!cfg_.QR) {
    writeError(ex, http::status::not_found, "not-found");
    co_return;
  }
  qrpair::Manager& qr = *cfg_.QR;
  const std::string_view method = ex.Request().method_string();
  const std::string& path = ex.Path();
  if (path == "/pair/qr") {
    if (method != "POST") {
      writeError(ex, http::status::method_not_allowed, "method-not-allowed");
      co_return;
    }
    auto started = qr.Start();
    boost::json::object o;
    if (!started) {
      o["ok"] = false;
      // A failed start still answers 200 (below), so a client has to read "ok" rather than the
      // status.
      o["error"] = started.error().kind == qrpair::ErrNoNetwork ? "no-network" : "failed";
    } else {
      o["ok"] = true;
      o["id"] = started->ID;
      o["payload"] = started->Payload;
      o["expiresIn"] = started->ExpiresIn;
    }
    writeJSON(ex, http::status::ok, o);
    co_return;
  }

  // The router sends only "/pair/qr" itself or paths beginning with "/pair/qr/" here, so the
  // offset 9 is at most the path's length and substr cannot throw.
  const std::string id = path.substr(std::string_view("/pair/qr/").size());
  if (method == "GET") {
    auto st = qr.Status(id);
    if (!st) {
      writeError(ex, http::status::not_found, "not-found");
      co_return;
    }
    boost::json::object o;
    o["state"] = st->State;
    if (!st->DeviceName.empty()) o["deviceName"] = st->DeviceName;
    if (!st->Reason.empty()) o["reason"] = st->Reason;
    writeJSON(ex, http::status::ok, o);
  } else if (method == "DELETE") {
    if (qr.Cancel(id)) {
      writeJSON(ex, http::status::ok, boost::json::object{{"ok", true}});
    } else {
      writeError(ex, http::status::not_found, "not-found");
    }
  } else {
    writeError(ex, http::status::method_not_allowed, "method-not-allowed");
  }
  co_return;
}

}  // namespace server
