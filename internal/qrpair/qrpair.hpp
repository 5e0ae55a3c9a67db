// QR pairing sessions: the agent makes up a service name and a password, the
// page shows them as a QR code, and a background task watches mDNS until the
// device announces that service name, then pairs with it.
#pragma once

#include "common/error.hpp"
#include "mdns/browser.hpp"
#include "pairing/pair.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mdns {
struct Endpoint;  // mdns/discovery.hpp
}  // namespace mdns

namespace qrpair {

// The one error kind of Start: no private IPv4 network to look for a device on.
enum Err { ErrNoNetwork = 1 };
const std::error_category& ErrCategory() noexcept;  // message(): "no-network"
inline std::error_code make_error_code(Err e) noexcept { return {e, ErrCategory()}; }

// The three secrets of a session.
struct Secrets {
  std::string ServiceName;  // "tovrik-" + 8 lower-case hex digits
  std::string Password;     // 12 characters of [A-Za-z0-9]
  std::string ID;           // 16 characters of [a-z0-9]
};

// Fills `out` with bytes from a secure random source; false on failure.
using RandomSource = std::function<bool(std::uint8_t* out, std::size_t n)>;

// The manager's settings. Zero durations and counts, and absent functions,
// take the defaults (New); other values stay, negative ones included.
struct Config {
  mdns::BrowseFunc Browse;                              // default mdns::Browse
  pairing::PairFunc Pair;                               // no default
  std::function<bool()> HasNetwork;                     // default: LocalHosts() not empty
  std::chrono::milliseconds Expiry{0};                  // 120 s
  std::chrono::milliseconds PollInterval{0};            // 500 ms
  std::chrono::milliseconds BrowseTimeout{0};           // 1.5 s
  std::chrono::milliseconds PairTimeout{0};             // 25 s
  int MaxFailures = 0;                                  // 3
  std::function<common::Result<Secrets>()> NewSecrets;  // RandomSecrets
  // The clock behind every time the manager reads (expiry, finish and
  // pruning times); default steady_clock::now. Tests move it; the waits
  // still sleep in real time.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

struct Status {
  std::string State;  // "waiting", "paired", "failed", "expired", "cancelled"
  std::string DeviceName;
  std::string Reason;  // "too-many-attempts" or "protocol" when failed
};

struct Started {
  std::string ID;
  std::string Payload;
  long long ExpiresIn = 0;  // Expiry in whole seconds
};

// n characters drawn uniformly from `alphabet` by rejection sampling over
// 32-byte blocks of `rand`; nullopt when the source fails.
std::optional<std::string> RandomString(std::size_t n, std::string_view alphabet,
                                        const RandomSource& rand);
// The default NewSecrets over `rand` (OpenSSL's secure source when absent).
common::Result<Secrets> RandomSecrets(const RandomSource& rand = {});
// "WIFI:T:ADB;S:" + service name + ";P:" + password + ";;"
std::string Payload(const Secrets& s);

// The QR sessions of one agent, on one executor. Call its methods from the
// thread that runs the executor it was made with (the HTTP handlers run
// there), never from another: its state has no locks. A cancel made while
// that executor is not running reaches the session's task when it runs
// again. A session's task keeps the manager alive until the task ends.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Applies the defaults and makes an empty manager whose session tasks run
  // on `ex`. Never fails.
  static std::shared_ptr<Manager> New(boost::asio::any_io_executor ex, Config cfg);

  // Makes a new waiting session (cancelling the one before it) and starts its
  // task. Errors: ErrNoNetwork (nothing changes), the random source's, or
  // "stopping" once the manager is closed.
  common::Result<Started> Start();
  // The session's status, or nullopt for an id not in the table.
  std::optional<qrpair::Status> Status(const std::string& id);
  // Cancels a waiting session, ending the browse or attempt under way; true
  // when the id is in the table, whatever its state.
  bool Cancel(const std::string& id);
  // Cancels every session, and makes Start fail from then on: the agent is
  // stopping. The sessions' tasks end as soon as the executor runs them.
  void Close();

  const Config& config() const { return cfg_; }

 private:
  struct session;
  Manager(boost::asio::any_io_executor ex, Config cfg);
  void cancel(session& s, std::chrono::steady_clock::time_point now);
  // The session's task and its steps (qrpair.cpp).
  boost::asio::awaitable<void> run(std::shared_ptr<session> s);
  boost::asio::awaitable<std::optional<mdns::Endpoint>> findDevice(std::string service);
  boost::asio::awaitable<std::optional<qrpair::Status>> pairOnce(std::shared_ptr<session> s,
                                                                 mdns::Endpoint device);
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::time_point expiresAt);

  boost::asio::any_io_executor ex_;
  Config cfg_;
  std::map<std::string, std::shared_ptr<session>> sessions_;  // by id
  std::shared_ptr<session> active_;
  bool closed_ = false;
};

}  // namespace qrpair

template <>
struct std::is_error_code_enum<qrpair::Err> : std::true_type {};
