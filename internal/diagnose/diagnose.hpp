// Diagnosing why a phone is not found: the agent looks at the adapters and
// routes, listens to mDNS for a while, probes a phone the user typed, and
// on Windows asks for the network category and the firewall's rules, then
// decides what is wrong (report.hpp). Used by /diagnose and by
// `tovrik-agent -diagnose`.
#pragma once

#include "diagnose/report.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace diagnose {

struct Request {
  std::string host;  // a phone the user typed (a private IPv4 address), or empty
  int port = 5555;   // its port
  std::chrono::milliseconds timeout{3000};  // the window; hold it within 500 to 8000 ms
};

// Gathers the facts for `r.timeout` and decides. What it sends: questions
// to 224.0.0.251:5353, and with a host one TCP connection to it (closed at
// once). The slow system calls (Windows' network list and firewall) run on
// a thread of their own, so the caller's executor stays free; whatever has
// not answered when the window ends is reported as unknown. Answers within
// the timeout plus 500 ms. Cancelling the awaiting coroutine ends it early.
// Never fails.
boost::asio::awaitable<Report> Run(Request r);

// `tovrik-agent -diagnose [-host H] [-port P]`: runs a diagnosis on an
// io_context of its own and prints the agent's `version` and ToText of it
// on standard output; binds
// no TCP port, so it works beside a running agent. `port` (the phone's)
// counts only with a host. A host that is not a private IPv4 address, or a
// port outside 1 to 65535, is refused with a message on standard error.
// Returns the process's exit status: 0, 2 for bad values, 1 when the
// diagnosis itself failed.
int RunCommand(std::string_view version, const std::string& host, std::int64_t port);

// Port the typed phone is probed on when none is given.
inline constexpr int kDefaultPhonePort = 5555;

}  // namespace diagnose
