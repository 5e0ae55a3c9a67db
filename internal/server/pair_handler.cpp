// POST /pair: pairs with a device showing its six-digit code.

#include "common/deadline.hpp"
#include "common/ssl.hpp"
#include "scan/scan.hpp"
#include "server/pair_request.hpp"
#include "server/server.hpp"

#include <optional>

namespace server {
namespace {

constexpr std::size_t kPairBodyLimit = 1024;

void writePairFailure(Exchange& ex, std::string_view code) {
  writeJSON(ex, http::status::ok, boost::json::object{{"error", code}, {"ok", false}});
}

std::string_view outcomeCode(const common::Error& err) {
  if (err.kind == pairing::ErrWrongCode) return "wrong-code";
  if (err.kind == pairing::ErrUnreachable) return "unreachable";
  if (err.kind == pairing::ErrTimeout) return "timeout";
  return "protocol";
}

// The pairing under its time limit; running out is a time-out.
asio::awaitable<common::Result<pairing::PairResult>> limitedPair(pairing::PairFunc pair,
                                                                 pairRequest req,
                                                                 std::chrono::milliseconds limit) {
  auto r = co_await common::WithDeadline(pair(std::move(req.Host), static_cast<int>(req.Port),
                                              std::move(req.Code)),
                                         limit);
  common::Wipe(req.Code);  // what the move left of it
  if (!r) co_return common::Error{pairing::ErrTimeout};
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<void> Server::handlePair(Exchange& ex) {
  if (ex.Request().method_string() != "POST" || !cfg_.Pair) {
    writeError(ex, http::status::method_not_allowed, "method-not-allowed");
    co_return;
  }
  auto body = co_await ex.ReadBody(kPairBodyLimit);
  std::optional<pairRequest> req;
  // Only the first 1024 bytes are decoded: a value that ends within them
  // counts, one that runs past them does not.
  if (body) {
    req = decodePairRequest(std::string_view(*body).substr(0, kPairBodyLimit));
    common::Wipe(*body);  // it holds the code
  }
  const auto addr = req ? scan::PrivateHost(req->Host) : std::nullopt;
  if (!addr || req->Port < 1 || req->Port > 65535 || !IsPairingCode(req->Code)) {
    writePairFailure(ex, "bad-request");
    co_return;
  }
  req->Host = addr->to_string();  // the address checked, in the one form every reader agrees on

  // Waits as long as it takes, without blocking other connections. The wait
  // itself is not cancelled when the page goes away: a pairing that starts
  // for a page already gone ends at once, in the connect step.
  if (!co_await pairMu_.Lock()) co_return;  // the request itself was cancelled
  common::LockGuard unlock(pairMu_);
  auto outcome = co_await ex.UntilClientGone(limitedPair(cfg_.Pair, std::move(*req), cfg_.PairLimit));
  common::Wipe(req->Code);  // what the move left of it
  if (!outcome) co_return;  // the page went away: no reply is written
  if (!*outcome) {
    writePairFailure(ex, outcomeCode(outcome->error()));
  } else {
    boost::json::object reply{{"ok", true}};
    if (!(*outcome)->PeerName.empty()) reply["deviceName"] = (*outcome)->PeerName;
    writeJSON(ex, http::status::ok, reply);
  }
}

}  // namespace server
