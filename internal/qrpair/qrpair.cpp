#include "qrpair/qrpair.hpp"

#include "common/deadline.hpp"
#include "common/ssl.hpp"
#include "mdns/discovery.hpp"
#include "scan/scan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace qrpair {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

class errCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qrpair"; }
  std::string message(int) const override { return "no-network"; }
};

constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kIDAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

bool systemRandom(std::uint8_t* out, std::size_t n) {
  return RAND_priv_bytes(out, static_cast<int>(n)) == 1;
}

// True once the task running this has been cancelled.
asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Wipes a string on every way out of a scope.
struct wipeOnExit {
  std::string& s;
  ~wipeOnExit() { common::Wipe(s); }
};

}  // namespace

const std::error_category& ErrCategory() noexcept {
  static const errCategory cat;
  return cat;
}

std::optional<std::string> RandomString(std::size_t n, std::string_view alphabet,
                                        const RandomSource& rand) {
  const unsigned len = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - (256 % len);
  std::string out;
  out.reserve(n);
  std::uint8_t block[32];
  while (out.size() < n) {
    if (!rand(block, sizeof block)) return std::nullopt;
    for (std::uint8_t b : block) {
      if (b < limit && out.size() < n) out += alphabet[b % len];
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

common::Result<Secrets> RandomSecrets(const RandomSource& source) {
  const RandomSource& rand = source ? source : RandomSource(systemRandom);
  static const char kHex[] = "0123456789abcdef";
  std::uint8_t tag[4];
  if (!rand(tag, sizeof tag)) return common::Failure("random source failed");
  Secrets s;
  s.ServiceName = "tovrik-";
  for (std::uint8_t b : tag) {
    s.ServiceName += kHex[b >> 4];
    s.ServiceName += kHex[b & 15];
  }
  auto password = RandomString(12, kPasswordAlphabet, rand);
  if (!password) return common::Failure("random source failed");
  auto id = RandomString(16, kIDAlphabet, rand);
  if (!id) return common::Failure("random source failed");
  s.Password = std::move(*password);
  s.ID = std::move(*id);
  return s;
}

std::string Payload(const Secrets& s) {
  return "WIFI:T:ADB;S:" + s.ServiceName + ";P:" + s.Password + ";;";
}

// One QR session. Its task runs until it is cancelled through `stop`, or
// ends the session itself.
struct Manager::session {
  ~session() { common::Wipe(password); }

  // The only way the status changes: the first final state wins. True when
  // this call ended the session.
  bool finish(qrpair::Status next, Clock::time_point now) {
    if (status.State != "waiting") return false;
    status = std::move(next);
    finished = now;
    return true;
  }

  std::string service;   // the name the device announces
  std::string password;  // wiped when the task ends, and here for a task that never ran
  qrpair::Status status{"waiting", "", ""};
  std::optional<Clock::time_point> finished;
  asio::cancellation_signal stop;  // bound to the task: see Manager::cancel
  // The task's own count of failed attempts (pairOnce).
  int failures = 0;
  int wrongCodes = 0;
};

Manager::Manager(asio::any_io_executor ex, Config cfg) : ex_(std::move(ex)), cfg_(std::move(cfg)) {
  using namespace std::chrono_literals;
  if (!cfg_.Browse) cfg_.Browse = mdns::Browse;
  if (!cfg_.HasNetwork) cfg_.HasNetwork = [] { return !scan::LocalHosts().empty(); };
  if (cfg_.Expiry.count() == 0) cfg_.Expiry = 120s;
  if (cfg_.PollInterval.count() == 0) cfg_.PollInterval = 500ms;
  if (cfg_.BrowseTimeout.count() == 0) cfg_.BrowseTimeout = 1500ms;
  if (cfg_.PairTimeout.count() == 0) cfg_.PairTimeout = 25s;
  if (cfg_.MaxFailures == 0) cfg_.MaxFailures = 3;
  if (!cfg_.NewSecrets) cfg_.NewSecrets = [] { return RandomSecrets(); };
  if (!cfg_.Now) cfg_.Now = [] { return Clock::now(); };
}

std::shared_ptr<Manager> Manager::New(asio::any_io_executor ex, Config cfg) {
  return std::shared_ptr<Manager>(new Manager(std::move(ex), std::move(cfg)));
}

common::Result<Started> Manager::Start() {
  if (!cfg_.HasNetwork()) return common::Error{make_error_code(ErrNoNetwork)};
  auto secrets = cfg_.NewSecrets();
  if (!secrets) return secrets.error();
  // The password lives on in the session and in the payload only.
  wipeOnExit wipePassword{secrets->Password};
  if (closed_) return common::Failure("stopping");

  const auto now = cfg_.Now();
  if (active_) cancel(*active_, now);
  auto s = std::make_shared<session>();
  s->service = secrets->ServiceName;
  s->password = secrets->Password;
  active_ = s;
  sessions_[secrets->ID] = s;
  std::erase_if(sessions_, [now](const auto& entry) {
    const auto& finished = entry.second->finished;
    return finished && now - *finished > std::chrono::seconds(600);
  });
  // The handler keeps the session, whose signal the task is bound to, and
  // the manager, whose settings the task reads, until the task has ended.
  asio::co_spawn(ex_, run(s),
                 asio::bind_cancellation_slot(
                     s->stop.slot(), asio::consign(asio::detached, s, shared_from_this())));

  Started st;
  st.ID = secrets->ID;
  st.Payload = Payload(*secrets);
  st.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Expiry).count();
  return st;
}

std::optional<Status> Manager::Status(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->status;
}

bool Manager::Cancel(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  cancel(*it->second, cfg_.Now());
  return true;
}

void Manager::Close() {
  closed_ = true;
  const auto now = cfg_.Now();
  for (auto& [id, s] : sessions_) cancel(*s, now);
}

// A waiting session becomes "cancelled" at once, and its task is told: the
// wait under way ends, and the task leaves. A session that has ended keeps
// its state, and its task has left or is leaving.
void Manager::cancel(session& s, Clock::time_point now) {
  if (s.finish({"cancelled", "", ""}, now)) s.stop.emit(asio::cancellation_type::terminal);
}

// The session's task, told in steps: find the device, try to pair with it,
// pause, until the session pairs, fails, expires or is cancelled.
asio::awaitable<void> Manager::run(std::shared_ptr<session> s) {
  // A cancel ends the wait under way without throwing: the steps and the
  // loop see it through cancelled(), and the session still ends properly.
  co_await asio::this_coro::throw_if_cancelled(false);
  wipeOnExit wipePassword{s->password};
  const auto expiresAt = cfg_.Now() + cfg_.Expiry;
  while (!co_await cancelled()) {
    if (cfg_.Now() >= expiresAt) {
      s->finish({"expired", "", ""}, cfg_.Now());
      co_return;
    }
    if (auto device = co_await findDevice(s->service)) {
      // After a cancel this changes nothing: the session is "cancelled".
      if (auto end = co_await pairOnce(s, std::move(*device))) {
        s->finish(std::move(*end), cfg_.Now());
        co_return;
      }
    }
    co_await pause(expiresAt);
  }
  s->finish({"cancelled", "", ""}, cfg_.Now());
}

// Browses once, for the browse time plus a second at most, and returns the
// first endpoint announced under `service`; nullopt when there is none, or
// the browse fails, outlasts that bound or is cancelled.
asio::awaitable<std::optional<mdns::Endpoint>> Manager::findDevice(std::string service) {
  auto browsed = co_await common::WithDeadline(
      cfg_.Browse(std::string(mdns::kPairingService), cfg_.BrowseTimeout),
      cfg_.BrowseTimeout + std::chrono::seconds(1));
  if (!browsed) co_return std::nullopt;
  for (auto& ep : mdns::FromEntries(browsed->entries, mdns::kPairingService)) {
    if (ep.Name == service) co_return std::move(ep);
  }
  co_return std::nullopt;
}

// One pairing attempt, for PairTimeout at most, and what it means for the
// session: its final status, or nullopt while it goes on. An unreachable
// device (not listening yet) costs nothing; any other failure, a time-out
// included, counts, and the MaxFailures-th fails the session.
asio::awaitable<std::optional<qrpair::Status>> Manager::pairOnce(std::shared_ptr<session> s,
                                                                 mdns::Endpoint device) {
  // An attempt started after the cancel would not see it.
  if (co_await cancelled()) co_return std::nullopt;
  auto attempt = co_await common::WithDeadline(
      cfg_.Pair(device.Host, device.Port, s->password), cfg_.PairTimeout);
  if (!attempt) attempt = common::Result<pairing::PairResult>(common::Error{pairing::ErrTimeout});
  const auto& outcome = *attempt;
  if (outcome) co_return qrpair::Status{"paired", outcome->PeerName, ""};

  const auto kind = outcome.error().kind;
  if (kind == pairing::ErrUnreachable) co_return std::nullopt;
  ++s->failures;
  if (kind == pairing::ErrWrongCode) ++s->wrongCodes;
  if (s->failures < cfg_.MaxFailures) co_return std::nullopt;
  co_return qrpair::Status{"failed", "", s->wrongCodes > 0 ? "too-many-attempts" : "protocol"};
}

// Sleeps until the next poll, or until the expiry when that comes first; a
// cancel ends the sleep, and after one there is none.
asio::awaitable<void> Manager::pause(Clock::time_point expiresAt) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(expiresAt - cfg_.Now());
  // A sleep started after the cancel would not see it.
  if (left.count() <= 0 || co_await cancelled()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::min(cfg_.PollInterval, left));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qrpair
