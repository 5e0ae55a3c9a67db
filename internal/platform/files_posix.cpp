// POSIX branch of files.hpp: owner-only modes, a hard link (or a rename
// that refuses to replace) to publish, fsync of the file and its directory.
#include "platform/files.hpp"
#include "platform/posix_shared.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using posix_shared::SysError;

namespace {

// The directory part of `path` ("." when there is none) and the name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return {".", path};
  return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

// The prefix of every temporary file PublishFileOwnerOnly makes for `name`.
std::string temporaryPrefix(const std::string& name) { return name + ".tmp-"; }

// A name part unlikely to be in use: the process, a counter, the clock.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x-%x-%llx", static_cast<unsigned>(::getpid()), counter++,
                static_cast<unsigned long long>(
                    std::chrono::steady_clock::now().time_since_epoch().count()));
  return buf;
}

common::Error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno, "write", path);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Links `from` to the new name `to`, failing with EEXIST when `to` exists.
// A file system without hard links gets a rename that refuses to replace.
int linkNoReplace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
#ifdef RENAME_NOREPLACE
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
#endif
  return err;
}

}  // namespace

common::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError(errno, "open", path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError(err, "read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

common::Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;  // leading slash
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return SysError(errno, "mkdir", cur);
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return SysError(ENOTDIR, "mkdir", cur);
  }
  return {};
}

common::Error PublishFileOwnerOnly(const std::string& path, const std::string& data) {
  const auto [dir, name] = splitPath(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL: a name another writer holds is never shared; try another.
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = dir + "/" + temporaryPrefix(name) + uniqueSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return SysError(errno, "create", tmp);
  }
  if (fd < 0) return SysError(EEXIST, "create", tmp);
  common::Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = SysError(errno, "flush", tmp);
  if (::close(fd) != 0 && !err) err = SysError(errno, "close", tmp);
  if (!err) {
    if (int e = linkNoReplace(tmp, path)) err = SysError(e, "create", path);
  }
  ::unlink(tmp.c_str());
  if (err) return err;
  // The new name is durable only once the directory is on disk too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age) {
  const auto [dir, name] = splitPath(path);
  const std::string prefix = temporaryPrefix(name);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

struct AppendFile::state {
  int fd = -1;
  std::uint64_t size = 0;
};

AppendFile::AppendFile(std::unique_ptr<state> s) : state_(std::move(s)) {}

AppendFile::~AppendFile() { ::close(state_->fd); }

common::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  auto s = std::make_unique<state>();
  s->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (s->fd < 0) return SysError(errno, "open", path);
  struct stat st {};
  if (::fstat(s->fd, &st) == 0) s->size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(s)));
}

bool AppendFile::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(state_->fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    state_->size += static_cast<std::uint64_t>(n);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::uint64_t AppendFile::Size() const { return state_->size; }

common::Error RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError(errno, "rename", from);
  return {};
}

common::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError(errno, "remove", path);
  return {};
}

std::string FullPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return path;
  return std::string(buf.data()) + "/" + path;
}

}  // namespace platform
