// POST /pair: pairs with a device showing its six-digit code.

#include "common/deadline.hpp"
#include "scan/scan.hpp"
#include "server/server.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <optional>

namespace server {
namespace {

constexpr std::size_t kPairBodyLimit = 1024;

struct pairRequest {
  std::string Host;
  std::int64_t Port = 0;
  std::string Code;
};

bool nameIs(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    char c = got[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Decodes the first JSON value of the body. Member names match ignoring
// letter case (a later member wins over an earlier one of the same name);
// other members are ignored; null leaves a member empty. Host and code must
// be strings, the port a number without fraction or exponent. Text after the
// first value is not looked at.
std::optional<pairRequest> decodePairRequest(std::string_view body) {
  boost::json::parse_options po;
  po.max_depth = kPairBodyLimit;  // nesting is bounded by the body size anyway
  boost::json::stream_parser p({}, po);
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  const boost::json::value v = p.release();
  if (v.is_null()) return pairRequest{};
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;

  pairRequest req;
  for (const auto& m : *obj) {
    const boost::json::value& val = m.value();
    if (nameIs(m.key(), "host") || nameIs(m.key(), "code")) {
      std::string& dst = nameIs(m.key(), "host") ? req.Host : req.Code;
      if (val.is_null()) continue;
      if (!val.is_string()) return std::nullopt;
      dst = std::string(val.get_string());
    } else if (nameIs(m.key(), "port")) {
      if (val.is_null()) continue;
      // Integers without fraction or exponent parse as int64 (or uint64
      // beyond its range, which no port reaches); anything else is refused.
      if (!val.is_int64()) return std::nullopt;
      req.Port = val.get_int64();
    }
  }
  return req;
}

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
  if (body) req = decodePairRequest(std::string_view(*body).substr(0, kPairBodyLimit));
  if (!req || !scan::IsPrivateHost(req->Host) || req->Port < 1 || req->Port > 65535 ||
      !IsPairingCode(req->Code)) {
    writePairFailure(ex, "bad-request");
    co_return;
  }

  // Waits as long as it takes, without blocking other connections. The wait
  // itself is not cancelled when the page goes away: a pairing that starts
  // for a page already gone ends at once, in the connect step.
  if (!co_await pairMu_.Lock()) co_return;  // the request itself was cancelled
  struct unlockOnExit {
    AsyncMutex& mu;
    ~unlockOnExit() { mu.Unlock(); }
  } unlock{pairMu_};
  auto outcome = co_await ex.UntilClientGone(limitedPair(cfg_.Pair, std::move(*req), cfg_.PairLimit));
  if (!outcome) {
    writePairFailure(ex, "unreachable");  // nobody is left to read it
  } else if (!*outcome) {
    writePairFailure(ex, outcomeCode(outcome->error()));
  } else {
    boost::json::object reply{{"ok", true}};
    if (!(*outcome)->PeerName.empty()) reply["deviceName"] = (*outcome)->PeerName;
    writeJSON(ex, http::status::ok, reply);
  }
}

}  // namespace server
