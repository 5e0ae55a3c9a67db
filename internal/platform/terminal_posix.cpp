// POSIX branch of terminal.hpp: the standard descriptors, and SIGINT and
// SIGTERM as stop requests. A terminal needs nothing more.
#include "platform/terminal.hpp"

#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace platform {

bool WriteStream(Stream s, std::string_view text) {
  const int fd = s == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ConsoleFacts ReadConsoleFacts() { return {}; }

void WaitForEnter() {}

struct StopRequests::state {
  explicit state(boost::asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> onStop)
    : state_(std::make_unique<state>(io)) {
  // One slot: the first signal stops the agent; later ones find it gone.
  // The handler owns what it calls, so it may outlive the watcher.
  state_->signals.async_wait(
      [onStop = std::move(onStop)](const boost::system::error_code& ec, int) {
        if (!ec) onStop();
      });
}

StopRequests::~StopRequests() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

}  // namespace platform
