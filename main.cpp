// tovrik-agent: lets an allowed web page reach Android devices on the local
// network. Parses the command line, loads the identity, wires the modules,
// serves HTTP on the loopback interface until interrupted.
#include "agent/agent.hpp"
#include "cli/cli.hpp"
#include "console/console.hpp"
#include "diagnose/diagnose.hpp"
#include "keys/keys.hpp"
#include "version_fallback.hpp"
#ifdef _WIN32
#include "tray/tray.hpp"  // -autostart
#endif

#include <string>
#include <vector>

namespace {

// Reports a failure that ends the agent; its exit status.
int fail(const std::string& text, int status = 1) {
  console::Fail(text);
  return status;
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
  if (flags.autostart) {
#ifdef _WIN32
    // Sign-in start runs the windowless agent beside this program.
    const tray::Autostart done = tray::SetSignInStart(*flags.autostart, flags, tray::TrayExeBeside());
    if (done.status != 0) return fail(done.text, done.status);
    console::Out(done.text + "\n");
    return 0;
#else
    return fail("-autostart: starting the agent at sign-in is a Windows feature", 2);
#endif
  }
  if (!flags.log.empty()) {
    if (auto err = console::OpenLog(flags.log, version)) return fail(err.Text());
  }
  return agent::Run(flags, version);
}

}  // namespace

int main(int argc, char** argv) {
  return agent::Main(argc, argv, run,
                     [](const std::string& text, int status) { return fail(text, status); });
}
