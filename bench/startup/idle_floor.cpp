// The floor of the start-up benchmark's idle memory: the smallest program of
// the agent's kind, built like it (release, the C++ runtime linked in): one
// io_context that waits for Ctrl+C, and nothing else.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

int main() {
  boost::asio::io_context io;
  boost::asio::signal_set stop(io, SIGINT);
  stop.async_wait([](const boost::system::error_code&, int) {});
  std::puts("ready");
  std::fflush(stdout);
  io.run();
  return 0;
}
