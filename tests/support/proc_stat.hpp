// What benchmarks read of another process on Linux: CPU time from /proc,
// and whether something listens on a loopback port yet.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// CPU time (user + system) used so far, in seconds, read from a /proc stat
// file ("/proc/<pid>/stat", or a thread's "/proc/<pid>/task/<tid>/stat");
// 0 when it cannot be read.
inline double StatCpuSeconds(const std::string& statFile) {
  std::ifstream in(statFile);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = all.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the command name, which ends at the last ')': state is
  // field 3, utime and stime are fields 14 and 15.
  std::istringstream rest(all.substr(paren + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return double(ticks) / sysconf(_SC_CLK_TCK);
}

// The process's CPU time so far, in seconds.
inline double CpuSeconds(int pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// The same for the process and its live children (websockify serves each
// connection in a child process of its own).
inline double TreeCpuSeconds(int pid) {
  double total = CpuSeconds(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int child; in >> child;) total += CpuSeconds(child);
  return total;
}

// Each thread of the process with its CPU time so far, in seconds.
inline std::vector<std::pair<int, double>> ThreadCpuSeconds(int pid) {
  std::vector<std::pair<int, double>> out;
  std::error_code ec;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(task, ec)) {
    out.emplace_back(std::stoi(e.path().filename().string()),
                     StatCpuSeconds((e.path() / "stat").string()));
  }
  return out;
}

// Waits until something accepts connections on the loopback `port`.
inline bool WaitListening(unsigned short port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
