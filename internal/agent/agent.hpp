// The agent's start-up and run, shared by both programs that start it: the
// console one (main.cpp) and the one in the notification area
// (tray_main.cpp). Run loads the identity, wires the modules, writes the
// banner and serves HTTP on the loopback interface until a stop; Hooks say
// what differs between the two programs.
#pragma once

#include "cli/cli.hpp"
#include "common/error.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace agent {

// What is under way, for a person to see.
struct Activity {
  int relays = 0;    // relays whose device is connected
  int pairings = 0;  // pairings running (by code, or a QR session's attempt)
};

// The serving agent, as its hooks see it. Use it on the agent's thread
// only: another thread posts to Io().
class Running {
 public:
  virtual ~Running() = default;
  virtual boost::asio::io_context& Io() = 0;
  // Stops the agent as Ctrl+C does; `reason` ends the log's last line
  // ("stopped: Quit from the menu").
  virtual void Stop(std::string reason) = 0;
  virtual Activity Now() const = 0;
};

struct Hooks {
  // Reports a failure that ends the agent (start-up, or a listener that
  // fails). Default: console::Fail.
  std::function<void(const std::string& text)> fail;
  // The sentence after "could not start the agent: ..." that says what to
  // do about `kind` on `port`; empty for none. Default: cli::ListenHint.
  std::function<std::string(const std::error_code& kind, std::int64_t port)> listenHint;
  // On the agent's thread, once the banner is out and before serving.
  std::function<void(Running&)> serving;
  // On the agent's thread once it has stopped (the log written out), when
  // serving was called; whatever holds on to Running lets go of it here.
  std::function<void()> stopped;
};

// The body of a program's main(): sets OpenSSL up, reads the arguments
// after the program's name (UTF-8; on Windows from the UTF-16 command line,
// not argv's ANSI code page) and returns what `run` returns for them. An
// argument that is not valid Unicode (exit 2) and an exception that gets
// this far (exit 1, "internal error: ...") are told through `fail`, which
// returns the exit status it is given.
int Main(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& run,
         const std::function<int(const std::string& text, int status)>& fail);

// Runs the agent with `flags` until a stop: exit status 0, or 1 after a
// failure, reported through hooks.fail. `version` is the resolved version
// text. Call once, from the main thread, which becomes the agent's thread.
int Run(const cli::Flags& flags, const std::string& version, const Hooks& hooks = {});

}  // namespace agent
