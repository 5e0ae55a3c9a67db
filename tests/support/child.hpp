// Test helper: runs a program with pipes on its standard output and error.
// Linux only; the product code never starts processes.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_child {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (const auto& [k, v] : env) {
        if (v == "<unset>") {
          unsetenv(k.c_str());
        } else {
          setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads standard output until it holds `lines` line feeds, the stream
  // ends, or `limit` passes.
  std::string ReadLines(int lines, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count(stdout_, '\n') < lines) {
      if (!pump(out_, stdout_, until)) break;
    }
    return stdout_;
  }
  void Signal(int sig) { kill(pid_, sig); }
  int Pid() const { return pid_; }
  // Exit status, or -1 when the child did not end within `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        status_ = 1000;
        return -1;
      }
      usleep(5000);
    }
    drain();
    return status_;
  }
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }
  // The reading end of the child's standard error, which nothing reads
  // until Wait: a test may shrink the pipe or read some of it itself.
  int StderrFd() const { return err_; }

 private:
  static int count(const std::string& s, char c) {
    int n = 0;
    for (char x : s) n += x == c;
    return n;
  }
  static bool pump(int fd, std::string& into, std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  void drain() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pump(out_, stdout_, until)) {
    }
    while (pump(err_, stderr_, until)) {
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  std::string stdout_, stderr_;
};

// Resident memory of a running process, in KiB; -1 when it cannot be read.
inline long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testing_child
