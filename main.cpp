// tovrik-agent: lets an allowed web page reach Android devices on the local
// network. Parses the command line, loads the identity, wires the modules,
// serves HTTP on the loopback interface until interrupted.
#include "cli/cli.hpp"
#include "common/error.hpp"
#include "console/console.hpp"
#include "common/io.hpp"
#include "diagnose/diagnose.hpp"
#include "keys/keys.hpp"
#include "pairing/pairing.hpp"
#include "platform/platform.hpp"
#include "qrpair/qrpair.hpp"
#include "server/server.hpp"
#include "tlsconnect/tlsconnect.hpp"
#include "version_fallback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <openssl/crypto.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

// Reports a failure that ends the agent; its exit status.
int fail(const std::string& text, int status = 1) {
  console::Fail(text);
  return status;
}
int fail(const common::Error& err) { return fail(err.Text()); }

std::string join(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// "could not start the agent: ...", and when the kind of failure is one a
// user can act on, a sentence saying what to do.
std::string listenFailure(const common::Error& err, std::int64_t port) {
  std::string text = common::Wrap(err, "could not start the agent").Text();
  const std::string hint = cli::ListenHint(err.kind, port, platform::IsWindows());
  if (!hint.empty()) text += "\n" + hint;
  return text;
}

int run(const std::vector<std::string>& args) {
  auto parsed = cli::Parse(args, keys::DefaultPathText());
  if (parsed.kind == cli::ParseOutcome::kHelp) {
    console::Err(parsed.message);
    return 0;
  }
  if (parsed.kind == cli::ParseOutcome::kError) return fail(parsed.message, 2);
  const cli::Flags& flags = parsed.flags;
  const std::string version = cli::ResolveVersion(TOVRIK_VERSION, kVersionFallback);
  if (flags.version) {
    console::Out("tovrik-agent " + version + "\n");
    return 0;
  }
  // A diagnosis for a person, beside any agent that runs: no key, no port
  // bound. With -diagnose, -port is the phone's.
  if (flags.diagnose) {
    return diagnose::RunCommand(version, flags.host,
                                flags.portGiven ? flags.port : diagnose::kDefaultPhonePort);
  }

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
  pairing::PairFunc pair = [id = *identity, tls = *pairTLS, stopPairings](
                               std::string host, int port, std::string code) {
    pairing::Options opts;
    opts.Stop = stopPairings;
    return pairing::Pair(std::move(host), port, std::move(code), tls, id->AdbPublicKeyText(),
                         opts);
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
  if (auto err = http.Listen(flags.port)) return fail(listenFailure(err, flags.port));

  // Stopping closes the listener and cancels every connection and QR
  // session, and ends the pairings: cancelling no longer reaches one that is
  // past its TLS handshake.
  bool stopRequested = false;
  auto stop = [&] {
    http.Close();
    stopPairings->Stop();
  };
  // Watch for stop requests before the banner tells anyone we are up.
  platform::StopRequests stopRequests(io, [&] {
    stopRequested = true;
    stop();
  });

  // The banner is out in full before anything is served; after it, nothing
  // the agent writes can hold up its thread.
  console::Out("Tovrik agent " + version + " listening on http://127.0.0.1:" +
               std::to_string(flags.port) + " (protocol " + std::to_string(server::kProtocol) +
               ")\n" + "Allowed pages: " + join(origins, ", ") + "\n" +
               "Leave this running while you use Wi-Fi in Tovrik. Ctrl+C to stop.\n");
  console::StartWriter();

  common::Error served;
  asio::co_spawn(io, http.Serve(), [&](std::exception_ptr ep, common::Error err) {
    if (ep) err = common::Failure("serve: internal error");
    served = err;
    stop();  // a listener that fails ends the agent as a stop request does
  });
  server::RunUntilClosed(io, http, server::kStopGrace);
  if (served && !stopRequested) return fail(served);
  // What the last browses logged (a browse that the stop ended writes its
  // closing line too), within a bound: a blocked stream cannot hold the exit.
  console::Flush(console::kExitFlush);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent needs nothing from the system's OpenSSL configuration file;
  // not loading it keeps start-up short and the idle footprint small.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Failures are values everywhere below; an exception that still gets here
  // (memory exhausted, a fault) ends the agent with one line, not an abort.
  try {
    // In UTF-8 on every system (on Windows read from the UTF-16 command
    // line, not argv's ANSI code page).
    auto args = platform::Arguments(argc, argv);
    if (!args) return fail(args.error().Text(), 2);
    return run(*args);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail("internal error");
  }
}
