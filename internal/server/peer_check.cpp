// The check of each accepted connection's user, as the HTTP server makes
// it: the refusal it earns, the log lines about owners that could not be
// found, and the check of a connection of the server's own before it serves.
#include "server/server.hpp"

#include "console/console.hpp"
#include "platform/peer_user.hpp"

#include <string>

namespace server {

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

platform::PeerFinding HttpServer::CheckOwnConnection() {
  boost::system::error_code ec;
  tcp::socket client(io_);
  client.connect(agentEnd_, ec);
  if (ec) {
    return {platform::PeerUser::kUnknown, "connect " + endpointText(agentEnd_) + ": " + ec.message()};
  }
  // Accepted here, so that the connection never reaches Serve.
  tcp::socket accepted = acceptor_.accept(ec);
  if (ec) return {platform::PeerUser::kUnknown, "accept: " + ec.message()};
  const tcp::endpoint peer = accepted.remote_endpoint(ec);
  if (ec) return {platform::PeerUser::kUnknown, "accept: " + ec.message()};
  return peerUser(agentEnd_, peer);
}

std::string_view HttpServer::refusalFor(const tcp::endpoint& peer) {
  const platform::PeerFinding who = peerUser(agentEnd_, peer);
  switch (who.user) {
    case platform::PeerUser::kSame:
      return {};
    case platform::PeerUser::kOther:
      return kOtherUser;
    case platform::PeerUser::kUnreported:
      if (!saidUnreported_) {
        saidUnreported_ = true;
        console::Log(
            "[WARN] server: this system does not say which process holds a connection, so "
            "requests from other users of this computer cannot be told apart and are served");
      }
      return {};
    case platform::PeerUser::kUnknown:
      break;
  }
  // A client that was gone before it could be looked up leaves nothing to
  // say; a look-up that failed does, once in a while.
  if (who.failed.empty()) return kOwnerUnknown;
  const auto now = std::chrono::steady_clock::now();
  if (unknownLogged_ && now - *unknownLogged_ < kOwnerUnknownLogEvery) {
    ++unknownSinceLog_;
    return kOwnerUnknown;
  }
  std::string line = "[WARN] server: refused the connection from " + endpointText(peer) +
                     " to " + endpointText(agentEnd_) + " with owner-unknown";
  if (who.pid != 0) {
    line += " (process " + std::to_string(who.pid);
    if (!who.image.empty()) line += ", " + who.image;
    line += ")";
  }
  line += ": its owner could not be found: " + who.failed;
  if (unknownSinceLog_ > 0) {
    line += " (and " + std::to_string(unknownSinceLog_) + " more since the last such line)";
  }
  console::Log(line);
  unknownLogged_ = now;
  unknownSinceLog_ = 0;
  return kOwnerUnknown;
}

}  // namespace server
