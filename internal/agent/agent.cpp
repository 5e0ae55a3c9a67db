#include "agent/agent.hpp"

#include "console/console.hpp"
#include "keys/keys.hpp"
#include "pairing/pairing.hpp"
#include "platform/environment.hpp"
#include "platform/peer_user.hpp"
#include "platform/terminal.hpp"
#include "qrpair/qrpair.hpp"
#include "server/server.hpp"
#include "tlsconnect/tlsconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <vector>

namespace agent {
namespace {

namespace asio = boost::asio;

std::string join(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// Runs `op`, counted in `running` while it does (however it ends).
asio::awaitable<common::Result<pairing::PairResult>> counted(
    std::shared_ptr<int> running, asio::awaitable<common::Result<pairing::PairResult>> op) {
  ++*running;
  struct uncount {
    int& n;
    ~uncount() { --n; }
  } guard{*running};
  co_return co_await std::move(op);
}

// Said at start when the agent runs as root or elevated: its owner check
// then serves only that account's programs, which browsers seldom are.
std::string elevatedWarning(bool windows) {
  if (windows) {
    return "[WARN] agent: this agent runs elevated (as administrator): only programs of the "
           "account it runs as may use it. A browser of another account needs an agent of its "
           "own: start tovrik-agent without \"Run as administrator\" from the account that "
           "uses the browser.";
  }
  return "[WARN] agent: this agent runs as root: only programs of root may use it, and browsers "
         "do not run as root. The browser's account needs an agent of its own: start "
         "tovrik-agent as that user, without sudo.";
}

// Said at start when the agent cannot tell who its own connection is: then
// it cannot tell anyone's, and refuses every request.
std::string ownerCheckWarning(const platform::PeerFinding& self, bool windows) {
  std::string why = self.failed;
  if (self.user == platform::PeerUser::kOther) why = "its own connection looks like another user's";
  if (why.empty()) why = "its own connection was not found";
  std::string text = "[WARN] agent: this agent cannot find out which user a connection comes from "
                     "here (" + why + "), so it refuses every request with owner-unknown, the "
                     "browser's too. ";
  if (windows) {
    text += "Start it from the desktop of the account that uses the browser; security software "
            "may keep it from reading the TCP table (GetExtendedTcpTable).";
  } else {
    text += "It needs a NETLINK_SOCK_DIAG socket or a readable /proc/net/tcp: a container, a "
            "seccomp profile or a hardened kernel can take both away; run it where it has one.";
  }
  return text;
}

class running final : public Running {
 public:
  running(common::IoContext& io, const server::Server& handler, std::shared_ptr<int> pairings,
          std::function<void(std::string)> stop)
      : io_(io), handler_(handler), pairings_(std::move(pairings)), stop_(std::move(stop)) {}
  asio::io_context& Io() override { return io_; }
  void Stop(std::string reason) override { stop_(std::move(reason)); }
  Activity Now() const override { return {handler_.Relays(), *pairings_}; }

 private:
  common::IoContext& io_;
  const server::Server& handler_;
  std::shared_ptr<int> pairings_;
  std::function<void(std::string)> stop_;
};

}  // namespace

int Main(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& run,
         const std::function<int(const std::string& text, int status)>& fail) {
  // The agent needs nothing from the system's OpenSSL configuration file;
  // not loading it keeps start-up short and the idle footprint small.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Failures are values everywhere below; an exception that still gets here
  // (memory exhausted, a fault) ends the agent with one line, not an abort.
  try {
    auto args = platform::Arguments(argc, argv);
    if (!args) return fail(args.error().Text(), 2);
    return run(*args);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what(), 1);
  } catch (...) {
    return fail("internal error", 1);
  }
}

int Run(const cli::Flags& flags, const std::string& version, const Hooks& given) {
  Hooks hooks = given;
  if (!hooks.fail) hooks.fail = [](const std::string& text) { console::Fail(text); };
  if (!hooks.listenHint) {
    hooks.listenHint = [](const std::error_code& kind, std::int64_t port) {
      return cli::ListenHint(kind, port, platform::IsWindows());
    };
  }
  const auto fail = [&](const common::Error& err) {
    hooks.fail(err.Text());
    return 1;
  };

  const auto origins = cli::AllowedOrigins(
      TOVRIK_WEB_DOMAIN, flags.origin, platform::GetEnv("TOVRIK_BRIDGE_ORIGINS").value_or(""));

  std::string keyPath = flags.key;
  if (keyPath.empty()) {
    auto dir = keys::Dir();
    if (!dir) return fail(dir.error());
    keyPath = *dir + platform::PathSeparator() + "agent-key.pem";
  }
  auto identity = keys::LoadOrCreate(keyPath);
  if (!identity) return fail(common::Wrap(identity.error(), "agent key"));

  // The pairing function: Pair bound to the identity. Every call hands the
  // device a freshly computed ADB public-key text. A stop ends the pairings
  // still running, the ones past their TLS handshake included.
  auto pairTLS = pairing::NewClientTLS((*identity)->Cert.get(), (*identity)->Key.get());
  if (!pairTLS) return fail(common::Wrap(pairTLS.error(), "pairing"));
  auto stopPairings = std::make_shared<common::StopSignal>();
  auto pairings = std::make_shared<int>(0);
  pairing::PairFunc pair = [id = *identity, tls = *pairTLS, stopPairings, pairings](
                               std::string host, int port, std::string code) {
    pairing::Options opts;
    opts.Stop = stopPairings;
    return counted(pairings, pairing::Pair(std::move(host), port, std::move(code), tls,
                                           id->AdbPublicKeyText(), opts));
  };

  // The TLS-wrap function: a relayed device that asks for STLS continues
  // inside TLS 1.3 with the identity's certificate.
  auto relayTLS = tlsconnect::ClientContext(**identity);
  if (!relayTLS) return fail(common::Wrap(relayTLS.error(), "relay"));
  devicestream::WrapFunc wrapTLS = [ctx = *relayTLS](asio::ip::tcp::socket raw)
      -> std::shared_ptr<devicestream::DeviceStream> { return tlsconnect::Wrap(std::move(raw), ctx); };

  // Declared first, so destroyed last; whatever still runs when the agent
  // stops is ended (RunUntilClosed) while the objects below still exist.
  common::IoContext io(1);
  server::Config cfg;
  cfg.Version = version;
  cfg.Origins = origins;
  cfg.Pair = pair;
  cfg.WrapTLS = wrapTLS;
  // QR sessions pair through the same function; every other setting of the
  // manager keeps its default.
  qrpair::Config qrCfg;
  qrCfg.Pair = pair;
  cfg.QR = qrpair::Manager::New(io.get_executor(), std::move(qrCfg));
  server::Server handler(io.get_executor(), std::move(cfg));
  server::HttpServer http(io, handler);
  if (auto err = http.Listen(flags.port)) {
    std::string text = common::Wrap(err, "could not start the agent").Text();
    // When the kind of failure is one a user can act on, a sentence saying
    // what to do.
    if (const std::string hint = hooks.listenHint(err.kind, flags.port); !hint.empty()) {
      text += "\n" + hint;
    }
    hooks.fail(text);
    return 1;
  }

  // Whether a browser of this user would be told apart from other users':
  // the check on a connection of the agent's own, before anything is served.
  const platform::PeerFinding self = http.CheckOwnConnection();

  // Stopping closes the listener and cancels every connection and QR
  // session, and ends the pairings: cancelling no longer reaches one that is
  // past its TLS handshake.
  std::string stopReason;  // set by the first stop request
  const auto close = [&] {
    http.Close();
    stopPairings->Stop();
  };
  const auto stop = [&](std::string reason) {
    if (stopReason.empty()) stopReason = std::move(reason);
    close();
  };
  // Watch for stop requests before the banner tells anyone we are up.
  platform::StopRequests stopRequests(io, [&] { stop("stop request"); });

  // The banner is out in full before anything is served; after it, nothing
  // the agent writes can hold up its thread.
  console::Out("Tovrik agent " + version + " listening on http://127.0.0.1:" +
               std::to_string(flags.port) + " (protocol " + std::to_string(server::kProtocol) +
               ")\n" + "Allowed pages: " + join(origins, ", ") + "\n" +
               "Leave this running while you use Wi-Fi in Tovrik. Ctrl+C to stop.\n");
  console::StartWriter();
  if (platform::RunsElevated()) console::Log(elevatedWarning(platform::IsWindows()));
  if (self.user != platform::PeerUser::kSame && self.user != platform::PeerUser::kUnreported) {
    console::Log(ownerCheckWarning(self, platform::IsWindows()));
  }
  running agentRunning(io, handler, pairings, stop);
  if (hooks.serving) hooks.serving(agentRunning);

  common::Error served;
  asio::co_spawn(io, http.Serve(), [&](std::exception_ptr ep, common::Error err) {
    if (ep) err = common::Failure("serve: internal error");
    served = err;
    close();  // a listener that fails ends the agent as a stop request does
  });
  server::RunUntilClosed(io, http, server::kStopGrace);
  const bool failed = served && stopReason.empty();
  if (!failed) console::Record("[INFO] agent: stopped (" + stopReason + ")");
  // What the last browses logged (a browse that the stop ended writes its
  // closing line too), within a bound: a blocked stream cannot hold the exit.
  console::Flush(console::kExitFlush);
  if (hooks.stopped) hooks.stopped();
  if (failed) return fail(served);
  return 0;
}

}  // namespace agent
