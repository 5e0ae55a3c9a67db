// tovrik-agent-tray: the agent without a console window, for Windows. The
// same agent, flags, key and HTTP API as tovrik-agent; it lives in the
// notification area (an icon and its menu), starts at sign-in when the user
// asks, writes a log file a user can find, and shows in a message box what
// the console program would print.
#include "agent/agent.hpp"
#include "cli/cli.hpp"
#include "console/console.hpp"
#include "keys/keys.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"
#include "tray/tray.hpp"
#include "version_fallback.hpp"

#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a second start waits for the running agent to answer, or for
// one that is stopping to end.
constexpr auto kAwaitRunning = 10s;

// Text for a person before the agent runs: on standard output (error, for
// a failure) when the program was started with one (a script, a
// redirect), else in a message box. Returns `status`.
int tell(const std::string& text, int status, bool boxWhenNoStream = true) {
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  const bool written = status == 0 ? console::Out(line) : console::Err(line);
  if (!written && boxWhenNoStream) tray::ShowMessage(text, status != 0);
  return status;
}

// A failure that ends the agent: written where the console program writes
// it (and so to the log, once open) and shown in a message box. Returns
// `status`.
int fail(const std::string& text, int status) {
  console::Fail(text);
  tray::ShowMessage(text, true);
  return status;
}

// The log file: -log, else %LOCALAPPDATA%\Tovrik\logs\agent.log. Its
// folder; empty when there is no log.
std::string openLog(const cli::Flags& flags, const std::string& version, std::string& failure) {
  std::string path = flags.log;
  if (path.empty()) {
    auto appData = platform::LocalAppDataDir();
    if (!appData) return {};
    path = *appData + "\\Tovrik\\logs\\agent.log";
  }
  if (auto err = console::OpenLog(path, version)) {
    // Asked for by name: a failure. The default place: the agent runs on
    // without a log rather than not at all.
    if (!flags.log.empty()) failure = err.Text();
    return {};
  }
  path = platform::FullPath(path);
  return path.substr(0, path.find_last_of("\\/"));
}

// Hands the interface's requests to the agent's thread, for as long as the
// agent serves.
class toAgent {
 public:
  void Start(agent::Running& r) {
    std::lock_guard lock(mu_);
    running_ = &r;
  }
  void End() {
    std::lock_guard lock(mu_);
    running_ = nullptr;
  }
  // Runs `f` on the agent's thread; nothing once it has stopped.
  void Post(std::function<void(agent::Running&)> f) {
    std::lock_guard lock(mu_);
    if (!running_) return;
    asio::post(running_->Io(), [r = running_, f = std::move(f)] { f(*r); });
  }

 private:
  std::mutex mu_;
  agent::Running* running_ = nullptr;
};

int run(const std::vector<std::string>& args) {
  auto parsed = cli::Parse(args, keys::DefaultPathText());
  if (parsed.kind == cli::ParseOutcome::kHelp) return tell(parsed.message, 0);
  if (parsed.kind == cli::ParseOutcome::kError) return tell(parsed.message, 2);
  const cli::Flags& flags = parsed.flags;
  const std::string version = cli::ResolveVersion(TOVRIK_VERSION, kVersionFallback);
  if (flags.version) return tell("tovrik-agent " + version, 0);
  // The diagnosis is text for a person to read and paste: the console
  // program prints it.
  if (flags.diagnose) {
    return tell("-diagnose prints its report in a console: run tovrik-agent.exe -diagnose", 2);
  }
  auto exe = platform::ExePath();
  if (!exe) return fail(exe.error().Text(), 1);
  if (flags.autostart) {
    // For scripts and uninstallers: said on the stream, and only a failure
    // shows a box when there is none.
    const tray::Autostart done = tray::SetSignInStart(*flags.autostart, flags, *exe);
    return tell(done.text, done.status, done.status != 0);
  }

  // One windowless agent per port in a session: a second start (a
  // double-click, the sign-in start beside a manual one) asks the running
  // one to show itself and leaves, or, when that one is stopping (Quit and
  // a quick double-click, a sign-out racing a sign-in), runs once it ends.
  tray::InstanceClaim claim(static_cast<int>(flags.port));
  if (!claim.First() && !claim.AwaitTurn(kAwaitRunning)) return 0;

  std::string logFailure;
  const std::string logFolder = openLog(flags, version, logFailure);
  if (!logFailure.empty()) return fail(logFailure, 1);

  toAgent agentThread;
  std::unique_ptr<tray::Ui> ui;
  agent::Hooks hooks;
  hooks.fail = [](const std::string& text) { fail(text, 1); };
  hooks.listenHint = [](const std::error_code& kind, std::int64_t port) {
    // Fast user switching: another user's agent may hold the port.
    const auto owner = platform::PortListenerProcess(static_cast<int>(port));
    const std::string other = tray::OtherSessionHint(
        static_cast<int>(port), owner ? platform::ProcessSession(*owner) : std::nullopt,
        platform::ProcessSession());
    return other.empty() ? cli::ListenHint(kind, port, true) : other;
  };
  hooks.serving = [&](agent::Running& running) {
    agentThread.Start(running);
    tray::UiConfig cfg;
    cfg.version = version;
    cfg.port = static_cast<int>(flags.port);
    cfg.exe = *exe;
    cfg.runArgs = tray::RunArgs(flags);
    cfg.logFolder = logFolder;
    cfg.quit = [&] { agentThread.Post([](agent::Running& r) { r.Stop("Quit"); }); };
    cfg.sessionEnding = [&] {
      agentThread.Post([](agent::Running& r) { r.Stop("Windows session ending"); });
    };
    cfg.wantActivity = [&] {
      agentThread.Post([&ui](agent::Running& r) {
        const agent::Activity a = r.Now();
        ui->SetActivity(a.relays, a.pairings);
      });
    };
    ui = std::make_unique<tray::Ui>(std::move(cfg));
  };
  hooks.stopped = [&] {
    agentThread.End();
    ui->AgentStopped();
    ui.reset();
  };
  return agent::Run(flags, version, hooks);
}

}  // namespace

int main(int argc, char** argv) {
  return agent::Main(argc, argv, run, fail);
}
