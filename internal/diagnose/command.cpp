// `tovrik-agent -diagnose`: the diagnosis printed for a person.
#include "diagnose/diagnose.hpp"

#include "common/io.hpp"
#include "console/console.hpp"
#include "scan/scan.hpp"

#include <boost/asio/co_spawn.hpp>

namespace diagnose {

int RunCommand(std::string_view version, const std::string& host, std::int64_t port) {
  // An empty host means that no phone was typed, so it passes.
  if (!host.empty() && !scan::IsPrivateHost(host)) {
    console::Fail("invalid value \"" + host +
                  "\" for flag -host: not a private IPv4 address (10.x.x.x, 172.16.x.x to "
                  "172.31.x.x, 192.168.x.x, 169.254.x.x)");
    return 2;
  }
  // Compared while still 64 bits wide: after the cast below, 4294972851 would typically wrap to
  // 5555 and pass.
  if (port < 1 || port > 65535) {
    console::Fail("invalid value \"" + std::to_string(port) +
                  "\" for flag -port: the phone's port is 1 to 65535");
    return 2;
  }
  common::IoContext io(1);
  Request r;
  r.host = host;
  r.port = static_cast<int>(port);
  std::optional<Report> report;
  // The handler writes to `report` by reference, which works because `io.run()` returns before the
  // local goes away. An exception leaves it empty, and that becomes exit status 1.
  boost::asio::co_spawn(io, Run(r), [&](std::exception_ptr e, Report got) {
    if (!e) report = std::move(got);
  });
  io.run();
  if (!report) {
    console::Fail("diagnose: internal error");
    return 1;
  }
  console::Out("tovrik-agent " + std::string(version) + "\n" + ToText(*report));
  return 0;
}

}  // namespace diagnose
