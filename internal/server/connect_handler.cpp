#include "server/server.hpp"

namespace server {

// Not offered by this build yet.
asio::awaitable<void> Server::handleConnect(Exchange& ex) {
  writeError(ex, http::status::not_found, "not-found");
  co_return;
}

}  // namespace server
