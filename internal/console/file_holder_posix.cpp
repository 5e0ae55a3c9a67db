#include "console/file_holder.hpp"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace console_test {

FileHolder::FileHolder(const std::string& path) : path_(path) {
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "bind-mount " + path + ": " + std::strerror(errno) + " (needs root)";
    return;
  }
  held_ = this;
}

FileHolder::~FileHolder() {
  if (held_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace console_test
