// Windows branch of files.hpp: UTF-16 paths, owner-only security
// descriptors, and a log file shared for reading, renaming and deleting.
#include "platform/files.hpp"
#include "platform/windows_shared.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace platform {

using windows_shared::Widen;
using windows_shared::WidenForDisplay;
using windows_shared::Narrow;
using windows_shared::WithCrLf;
using windows_shared::WriteAll;
using windows_shared::WinError;
using windows_shared::BadPath;
using windows_shared::Handle;
using windows_shared::CurrentUserSid;

namespace {

// The directory part of `path` ("." when there is none) and the name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return {".", path};
  return {path.substr(0, cut == 0 ? 1 : cut), path.substr(cut + 1)};
}

// The prefix of every temporary file PublishFileOwnerOnly makes for `name`.
std::string temporaryPrefix(const std::string& name) { return name + ".tmp-"; }

// A name part unlikely to be in use: the process, a counter, the clock.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lx-%x-%llx", static_cast<unsigned long>(GetCurrentProcessId()),
                counter++, static_cast<unsigned long long>(now.QuadPart));
  return buf;
}

std::uint64_t fileTime(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Owner-only access for files and directories the agent creates: a
// protected DACL (nothing inherited) with full access for the user the
// agent runs as, and nobody else. Named by SID rather than as OWNER RIGHTS,
// which not every implementation of the API grants to the owner.
struct ownerOnly {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  ownerOnly() {
    const std::string sddl = OwnerOnlySddl();
    if (sddl.empty()) return;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(WidenForDisplay(sddl).c_str(), SDDL_REVISION_1,
                                                             &sd, nullptr)) {
      sa.nLength = sizeof sa;
      sa.lpSecurityDescriptor = sd;
      sa.bInheritHandle = FALSE;
    }
  }
  ~ownerOnly() {
    if (sd) LocalFree(sd);
  }
  ownerOnly(const ownerOnly&) = delete;
  ownerOnly& operator=(const ownerOnly&) = delete;
  // Null when the descriptor could not be made: callers then refuse to
  // create anything rather than leave the key readable by others.
  SECURITY_ATTRIBUTES* get() { return sd ? &sa : nullptr; }
};

}  // namespace

common::Result<std::string> ReadFile(const std::string& path) {
  const auto wpath = Widen(path);
  if (!wpath) return BadPath("open", path);
  Handle h(CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return WinError(GetLastError(), "open", path);
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return WinError(GetLastError(), "read", path);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

common::Error MakeDirs(const std::string& dir) {
  ownerOnly acl;
  if (!acl.get()) return WinError(GetLastError(), "mkdir (owner-only access)", dir);
  std::string cur;
  for (size_t pos = 0; pos <= dir.size();) {
    size_t next = dir.find_first_of("\\/", pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty() || (cur.size() == 2 && cur[1] == ':')) continue;  // root or drive
    const auto wcur = Widen(cur);
    if (!wcur) return BadPath("mkdir", cur);
    if (CreateDirectoryW(wcur->c_str(), acl.get())) continue;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return WinError(err, "mkdir", cur);
  }
  return {};
}

common::Error PublishFileOwnerOnly(const std::string& path, const std::string& data) {
  ownerOnly acl;
  if (!acl.get()) return WinError(GetLastError(), "create (owner-only access)", path);
  const auto wpath = Widen(path);
  if (!wpath) return BadPath("create", path);
  const auto [dir, name] = splitPath(path);
  std::string tmp;
  std::wstring wtmp;
  Handle h;
  // CREATE_NEW: a name another writer holds is never shared; try another.
  for (int i = 0; i < 16; ++i) {
    tmp = dir + "\\" + temporaryPrefix(name) + uniqueSuffix();
    wtmp = Widen(tmp).value_or(std::wstring());
    // No sharing while it is open: nobody reads a half-written key, and
    // nobody deletes it meanwhile.
    h.reset(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, acl.get(), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return WinError(err, "create", tmp);
  }
  if (h.get() == INVALID_HANDLE_VALUE) return WinError(ERROR_FILE_EXISTS, "create", tmp);
  common::Error err;
  for (size_t off = 0; off < data.size() && !err;) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!WriteFile(h.get(), data.data() + off, chunk, &n, nullptr)) {
      err = WinError(GetLastError(), "write", tmp);
    }
    off += n;
  }
  if (!err && !FlushFileBuffers(h.get())) err = WinError(GetLastError(), "flush", tmp);
  h.reset();
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists:
  // a key another agent put there first is never replaced.
  if (!err && !MoveFileExW(wtmp.c_str(), wpath->c_str(), MOVEFILE_WRITE_THROUGH)) {
    err = WinError(GetLastError(), "create", path);
  }
  if (err) DeleteFileW(wtmp.c_str());
  return err;
}

int RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age) {
  const auto [dir, name] = splitPath(path);
  const auto wdir = Widen(dir);
  const auto wprefix = Widen(temporaryPrefix(name));
  if (!wdir || !wprefix) return 0;
  WIN32_FIND_DATAW found{};
  HANDLE f = FindFirstFileW((*wdir + L"\\" + *wprefix + L"*").c_str(), &found);
  if (f == INVALID_HANDLE_VALUE) return 0;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t cutoff =
      fileTime(now) - static_cast<std::uint64_t>(age.count()) * 10'000'000u;  // 100 ns units
  int removed = 0;
  do {
    const std::wstring_view fileName(found.cFileName);
    // The pattern also matches short (8.3) names: check the long one.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        fileName.substr(0, wprefix->size()) != *wprefix ||
        fileTime(found.ftLastWriteTime) >= cutoff) {
      continue;
    }
    // A file still open for writing (no sharing) cannot be deleted.
    if (DeleteFileW((*wdir + L"\\" + std::wstring(fileName)).c_str())) ++removed;
  } while (FindNextFileW(f, &found));
  FindClose(f);
  return removed;
}

std::string OwnerOnlySddl() {
  const std::string sid = CurrentUserSid();
  return sid.empty() ? std::string() : "D:P(A;OICI;FA;;;" + sid + ")";
}

struct AppendFile::state {
  Handle file;
  std::uint64_t size = 0;
};

AppendFile::AppendFile(std::unique_ptr<state> s) : state_(std::move(s)) {}

AppendFile::~AppendFile() = default;

common::Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  const auto wpath = Widen(path);
  if (!wpath) return BadPath("open", path);
  auto s = std::make_unique<state>();
  // Shared for reading (a person opens the log while the agent runs), and
  // for renaming and deleting (the log moves aside when it is full).
  s->file.reset(CreateFileW(wpath->c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (s->file.get() == INVALID_HANDLE_VALUE) return WinError(GetLastError(), "open", path);
  LARGE_INTEGER size{};
  if (GetFileSizeEx(s->file.get(), &size)) s->size = static_cast<std::uint64_t>(size.QuadPart);
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(s)));
}

bool AppendFile::Write(std::string_view text) {
  const std::string crlf = WithCrLf(text);
  if (!WriteAll(state_->file.get(), crlf)) return false;
  state_->size += crlf.size();
  return true;
}

std::uint64_t AppendFile::Size() const { return state_->size; }

common::Error RenameReplacing(const std::string& from, const std::string& to) {
  const auto wfrom = Widen(from);
  const auto wto = Widen(to);
  if (!wfrom || !wto) return BadPath("rename", from);
  if (!MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return WinError(GetLastError(), "rename", from);
  }
  return {};
}

common::Error RemoveFile(const std::string& path) {
  const auto wpath = Widen(path);
  if (!wpath) return BadPath("remove", path);
  if (!DeleteFileW(wpath->c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return WinError(err, "remove", path);
  }
  return {};
}

std::string FullPath(const std::string& path) {
  const auto wpath = Widen(path);
  if (!wpath || wpath->empty()) return path;
  const DWORD n = GetFullPathNameW(wpath->c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wpath->c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  return Narrow(full, true).value_or(path);
}

}  // namespace platform
