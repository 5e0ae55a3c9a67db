// What the Windows sources of the platform layer share (windows_shared.cpp
// defines it, interfaces_windows.cpp the adapter list); nothing outside
// internal/platform includes this. No system header: a HANDLE is passed as
// void*, a DWORD as unsigned long.
#pragma once

#include "common/error.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::windows_shared {

// UTF-8 to UTF-16. Nullopt for bytes that are not UTF-8: a path must never
// silently name another file, as it would with U+FFFD in place of them.
std::optional<std::wstring> Widen(std::string_view s);

// UTF-8 to UTF-16 for text shown to a person: bad bytes show as U+FFFD.
std::wstring WidenForDisplay(std::string_view s);

// UTF-16 to UTF-8. With `strict`, nullopt for an unpaired surrogate (which
// has no UTF-8 form); otherwise it becomes U+FFFD.
std::optional<std::string> Narrow(std::wstring_view w, bool strict);

// UTF-16 to UTF-8 for text shown to a person: an unpaired surrogate becomes
// U+FFFD; null gives "".
std::string Narrow(const wchar_t* w);

// Text as Windows writes it to a file or pipe: each line feed as CR LF.
std::string WithCrLf(std::string_view text);

// Writes all of `data` to the file or pipe `h`.
bool WriteAll(void* h, std::string_view data);

// The error `err` (GetLastError's) of `op` on `path`: "op path: reason",
// the reason in Windows' own words in UTF-8. A missing file or path has the
// kind std::errc::no_such_file_or_directory, an existing one
// std::errc::file_exists.
common::Error WinError(unsigned long err, const std::string& op, const std::string& path);

// A path whose bytes are not UTF-8 (it can only have come from outside).
common::Error BadPath(const std::string& op, const std::string& path);

// A handle that closes itself (null and INVALID_HANDLE_VALUE are left alone).
struct HandleCloser {
  void operator()(void* h) const noexcept;
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The string form of the SID `sid` ("S-1-5-..."); empty for null or when
// it cannot be converted.
std::string SidString(void* sid);

// The string form of the SID of the user `token` (TOKEN_QUERY access)
// stands for; empty when it cannot be read.
std::string TokenUserSid(void* token);

// The string form of the SID of the user this process runs as; empty when
// it cannot be read.
std::string CurrentUserSid();

// GetAdaptersAddresses(AF_UNSPEC, `flags`): a buffer holding the first
// IP_ADAPTER_ADDRESSES of the list; empty when the list cannot be read.
std::vector<unsigned char> AdapterList(unsigned long flags);

}  // namespace platform::windows_shared
