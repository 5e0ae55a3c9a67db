// tovrik-agent: lets an allowed web page reach Android devices on the local
// network. Parses the command line, loads the identity, wires the modules,
// serves HTTP on the loopback interface until interrupted.
#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "keys/keys.hpp"
#include "pairing/pairing.hpp"
#include "platform/platform.hpp"
#include "qrpair/qrpair.hpp"
#include "server/server.hpp"
#include "tlsconnect/tlsconnect.hpp"
#include "version_fallback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

[[noreturn]] void fatal(const common::Error& err) {
  std::cerr << err.Text() << '\n' << std::flush;
  std::exit(1);
}

std::string join(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

int run(const std::vector<std::string>& args) {
  auto parsed = cli::Parse(args);
  if (parsed.kind == cli::ParseOutcome::kHelp) {
    std::cerr << parsed.message;
    return 0;
  }
  if (parsed.kind == cli::ParseOutcome::kError) {
    std::cerr << parsed.message;
    return 2;
  }
  const cli::Flags& flags = parsed.flags;
  const std::string version = cli::ResolveVersion(TOVRIK_VERSION, kVersionFallback);
  if (flags.version) {
    std::cout << "tovrik-agent " << version << '\n';
    return 0;
  }

  const char* env = std::getenv("TOVRIK_BRIDGE_ORIGINS");
  const auto origins = cli::AllowedOrigins(TOVRIK_WEB_DOMAIN, flags.origin, env ? env : "");

  std::string keyPath = flags.key;
  if (keyPath.empty()) {
    auto dir = keys::Dir();
    if (!dir) fatal(dir.error());
    keyPath = *dir + platform::PathSeparator() + "agent-key.pem";
  }
  auto identity = keys::LoadOrCreate(keyPath);
  if (!identity) fatal(common::Wrap(identity.error(), "agent key"));

  // The pairing function: Pair bound to the identity. Every call hands the
  // device a freshly computed ADB public-key text. A stop ends the pairings
  // still running, the ones past their TLS handshake included.
  auto pairTLS = pairing::NewClientTLS((*identity)->Cert.get(), (*identity)->Key.get());
  if (!pairTLS) fatal(common::Wrap(pairTLS.error(), "pairing"));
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
  if (!relayTLS) fatal(common::Wrap(relayTLS.error(), "relay"));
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
  if (auto err = http.Listen(flags.port)) fatal(common::Wrap(err, "could not start the agent"));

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

  std::cout << "Tovrik agent " << version << " listening on http://127.0.0.1:" << flags.port
            << " (protocol " << server::kProtocol << ")\n"
            << "Allowed pages: " << join(origins, ", ") << '\n'
            << "Leave this running while you use Wi-Fi in Tovrik. Ctrl+C to stop.\n"
            << std::flush;

  common::Error served;
  asio::co_spawn(io, http.Serve(), [&](std::exception_ptr ep, common::Error err) {
    if (ep) err = common::Failure("serve: internal error");
    served = err;
    stop();  // a listener that fails ends the agent as a stop request does
  });
  server::RunUntilClosed(io, http, server::kStopGrace);
  if (served && !stopRequested) fatal(served);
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
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "internal error: " << e.what() << '\n' << std::flush;
  } catch (...) {
    std::cerr << "internal error\n" << std::flush;
  }
  return 1;
}
