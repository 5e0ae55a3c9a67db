// What the files of the Windows branch share (platform_windows.cpp defines
// it); nothing outside internal/platform includes this.
#pragma once

#include <string>
#include <vector>

namespace platform::windows_shared {

// UTF-16 to UTF-8 for text shown to a person: an unpaired surrogate becomes
// U+FFFD; null gives "".
std::string Narrow(const wchar_t* w);

// GetAdaptersAddresses(AF_UNSPEC, `flags`): a buffer holding the first
// IP_ADAPTER_ADDRESSES of the list; empty when the list cannot be read.
std::vector<unsigned char> AdapterList(unsigned long flags);

}  // namespace platform::windows_shared
