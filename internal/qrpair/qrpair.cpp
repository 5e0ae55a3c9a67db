#include "qrpair/qrpair.hpp"

#include "common/ssl.hpp"
#include "mdns/discovery.hpp"
#include "scan/scan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>

namespace qrpair {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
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

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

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

// One QR session. Its "context" ends when cancel() is called: `done` answers
// the check without waiting, and `wake` releases whoever waits for the end.
struct Manager::session {
  explicit session(asio::any_io_executor ex)
      : ex(ex), wake(ex, asio::steady_timer::time_point::max()) {}

  // The only way the status changes: the first final state wins.
  void finish(qrpair::Status next, Clock::time_point now) {
    std::lock_guard lock(mu);
    if (status.State != "waiting") return;
    status = std::move(next);
    finished = now;
  }
  // May be called from any task, any number of times.
  void cancel() {
    if (done.exchange(true)) return;
    asio::post(ex, [this, keep = self.lock()] { wake.cancel(); });
  }
  // Completes when the context has ended.
  asio::awaitable<void> ended() {
    if (done) co_return;
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::any_io_executor ex;
  std::weak_ptr<session> self;
  std::atomic<bool> done{false};
  asio::steady_timer wake;
  std::mutex mu;  // guards status and finished
  qrpair::Status status{"waiting", "", ""};
  std::optional<Clock::time_point> finished;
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
  // The password lives on in the session's task and in the payload only.
  struct wipeOnExit {
    std::string& password;
    ~wipeOnExit() { common::Wipe(password); }
  } wipePassword{secrets->Password};

  auto s = std::make_shared<session>(ex_);
  s->self = s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return common::Failure("stopping");
    const auto now = cfg_.Now();
    if (active_) {
      active_->finish({"cancelled", "", ""}, now);
      active_->cancel();
    }
    active_ = s;
    sessions_[secrets->ID] = s;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      std::optional<Clock::time_point> finished;
      if (it->second != s) {
        std::lock_guard slock(it->second->mu);
        finished = it->second->finished;
      }
      if (finished && now - *finished > std::chrono::seconds(600)) {
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  asio::co_spawn(ex_, run(s, secrets->ServiceName, secrets->Password), asio::detached);

  Started st;
  st.ID = secrets->ID;
  st.Payload = Payload(*secrets);
  st.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Expiry).count();
  return st;
}

std::optional<Status> Manager::Status(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    s = it->second;
  }
  std::lock_guard slock(s->mu);
  return s->status;
}

bool Manager::Cancel(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = it->second;
  }
  s->finish({"cancelled", "", ""}, cfg_.Now());
  s->cancel();
  return true;
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  const auto now = cfg_.Now();
  for (auto& [id, s] : sessions_) {
    s->finish({"cancelled", "", ""}, now);
    s->cancel();
  }
}

asio::awaitable<void> Manager::run(std::shared_ptr<session> s, std::string service,
                                   std::string password) {
  // The frame owns the session and the manager's settings it reads.
  auto self = shared_from_this();
  const auto expiresAt = Clock::now() + cfg_.Expiry;
  auto expired = [&] { return Clock::now() >= expiresAt; };
  // On every way out the session's context ends. Only this task waits on
  // `wake`, so marking the end is enough here.
  struct onExit {
    session& s;
    std::string& password;
    ~onExit() {
      s.done = true;
      common::Wipe(password);
    }
  } guard{*s, password};

  int failures = 0;
  int wrongCodes = 0;
  for (;;) {
    if (s->done) {
      s->finish({"cancelled", "", ""}, cfg_.Now());
      co_return;
    }
    if (expired()) {
      s->finish({"expired", "", ""}, cfg_.Now());
      co_return;
    }

    // Browse, bounded by the browse time plus a second and by the context.
    auto browsed = co_await (cfg_.Browse(std::string(mdns::kPairingService), cfg_.BrowseTimeout) ||
                             s->ended() ||
                             sleepFor(cfg_.BrowseTimeout + std::chrono::seconds(1)));
    std::vector<mdns::BrowseEntry> entries;
    if (browsed.index() == 0) entries = std::move(std::get<0>(browsed).entries);
    const auto endpoints = mdns::FromEntries(entries, mdns::kPairingService);

    const mdns::Endpoint* target = nullptr;
    for (const auto& ep : endpoints) {
      if (ep.Name == service) {
        target = &ep;
        break;
      }
    }
    if (target) {
      auto attempt = co_await (cfg_.Pair(target->Host, target->Port, password) || s->ended() ||
                               sleepFor(cfg_.PairTimeout));
      if (!s->done) {
        common::Result<pairing::PairResult> outcome =
            attempt.index() == 0 ? std::move(std::get<0>(attempt))
                                 : common::Result<pairing::PairResult>(
                                       common::Error{pairing::ErrTimeout});
        if (outcome) {
          s->finish({"paired", outcome->PeerName, ""}, cfg_.Now());
          co_return;
        }
        const auto kind = outcome.error().kind;
        if (kind != pairing::ErrUnreachable) {
          ++failures;
          if (kind == pairing::ErrWrongCode) ++wrongCodes;
          if (failures >= cfg_.MaxFailures) {
            s->finish({"failed", "", wrongCodes > 0 ? "too-many-attempts" : "protocol"}, cfg_.Now());
            co_return;
          }
        }
      }
    }

    // Pause: the context ending, the expiry, or the poll interval.
    const auto untilExpiry =
        std::chrono::duration_cast<std::chrono::milliseconds>(expiresAt - Clock::now());
    if (untilExpiry.count() > 0) {
      co_await (s->ended() || sleepFor(std::min(cfg_.PollInterval, untilExpiry)));
    }
    if (!s->done && expired()) {
      s->finish({"expired", "", ""}, cfg_.Now());
      co_return;
    }
  }
}

}  // namespace qrpair
