// What the Windows sources of the platform layer share: UTF-8 and UTF-16,
// the system's error texts, handles, and the user a token stands for.
#include "platform/windows_shared.hpp"

#include <boost/system/error_code.hpp>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

namespace platform::windows_shared {

std::optional<std::wstring> Widen(std::string_view s) {
  // MultiByteToWideChar fails on a zero length, so without this an empty string would come back as
  // nullopt, the answer kept for bad bytes.
  if (s.empty()) return std::wstring();
  const int len = static_cast<int>(s.size());
  // The first call only measures, with no output buffer, and MB_ERR_INVALID_CHARS makes it return
  // 0 on bad bytes; the second call fills a string of exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, w.data(), n);
  return w;
}

std::wstring WidenForDisplay(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  // With no flags, bad bytes are replaced rather than refused; should the call still fail, the
  // result is an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
  return w;
}

std::optional<std::string> Narrow(std::wstring_view w, bool strict) {
  if (w.empty()) return std::string();
  // WC_ERR_INVALID_CHARS makes the measuring call below return 0 on an unpaired surrogate, which
  // becomes nullopt.
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int len = static_cast<int>(w.size());
  int n = WideCharToMultiByte(CP_UTF8, flags, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, w.data(), len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string Narrow(const wchar_t* w) { return Narrow(w ? w : L"", false).value_or(""); }

std::string WithCrLf(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // A line feed that already follows a carriage return is left alone, so "a\nb\r\n" becomes
    // "a\r\nb\r\n" and not "a\r\nb\r\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  return crlf;
}

bool WriteAll(HANDLE h, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    DWORD n = 0;
    // At most 1 MiB goes out per call, which also keeps the size within a DWORD; the offset moves
    // by what was really written, so a short write resumes where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return false;
    off += n;
  }
  return true;
}

common::Error WinError(DWORD err, const std::string& op, const std::string& path) {
  // Boost's system category reads Windows' own message for the number, in
  // UTF-8 (the build defines BOOST_SYSTEM_USE_UTF8); MinGW's
  // std::system_category would show a C library text instead, and MSVC's
  // one the ANSI code page. So the text comes from the Boost code itself.
  const boost::system::error_code bec(static_cast<int>(err), boost::system::system_category());
  std::error_code ec = bec;
  // Only the code is swapped for a portable one that callers can compare with std::errc; the
  // message below still comes from the Windows number.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  return common::Error{ec, op + " " + path + ": " + bec.message()};
}

common::Error BadPath(const std::string& op, const std::string& path) {
  return common::Error{std::make_error_code(std::errc::illegal_byte_sequence),
                       op + " " + path + ": the name is not valid UTF-8"};
}

void HandleCloser::operator()(void* h) const noexcept {
  // unique_ptr skips null by itself, but CreateFileW reports failure as INVALID_HANDLE_VALUE,
  // which must not be closed either.
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

std::string SidString(void* sid) {
  LPWSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = Narrow(text);
  // The system allocated this text with LocalAlloc, so it is freed here, after Narrow has copied
  // it.
  LocalFree(text);
  return out;
}

std::string TokenUserSid(HANDLE token) {
  DWORD n = 0;
  // This call is expected to fail: it only sets n to the size needed, and n stays 0 if the token
  // cannot be queried.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n == 0 || !GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  // The SID pointer leads into buf, so it is turned into text before buf goes away.
  return SidString(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

std::string CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  // From here the wrapper owns the handle and closes it on return; raw is only borrowed for the
  // call.
  Handle token(raw);
  return TokenUserSid(raw);
}

}  // namespace platform::windows_shared
