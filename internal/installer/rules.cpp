/*
 * Turns version texts, paths and registry values into answers for the installer's actions, with no
 * system calls and no state kept between calls. The version functions rest on ParseVersion;
 * closing agents and removing the sign-in values both rest on the folder comparison in
 * ClosesAgent. The Encode functions pack what was found before an install into one text and the
 * Decode functions read it back later, so each pair must change together.
 */
#include "installer/rules.hpp"

#include "tray/rules.hpp"

#include <charconv>

namespace installer {
namespace {

constexpr int kLimits[] = {255, 255, 65535};

// `path` without its last component: "C:\a\b.exe" gives "C:\a".
std::string_view folderOf(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
}

// folderOf cuts the separator too, so the install folder must lose its own before the two are
// compared: "C:\a\" becomes "C:\a".
std::string_view withoutSlash(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  return folder;
}

std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

// Empty text gives an empty list, not nullopt, so a value present without bytes stays present.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // from_chars succeeds even when it stops early: "1g" yields 1, so the end must be checked too.
    if (ec != std::errc{} || end != s.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

std::optional<std::vector<int>> ParseVersion(std::string_view text) {
  std::vector<int> parts;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    int v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars takes a minus sign, so "-1" parses and only v < 0 refuses it; "0-rc1" stops early
    // and fails on the end.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || v < 0) {
      return std::nullopt;
    }
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
  parts.resize(3);  // Windows Installer ignores the fourth
  // The fourth field is gone by now, so these limits do not touch it: "1.2.3.70000" passes.
  for (int i = 0; i < 3; ++i) {
    if (parts[i] > kLimits[i]) return std::nullopt;
  }
  return parts;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto x = ParseVersion(a), y = ParseVersion(b);
  if (!x || !y) return std::nullopt;
  // Both lists hold three numbers, so the vector order goes field by field: {1,10,0} against
  // {1,9,9} gives 1.
  return *x < *y ? -1 : *x > *y ? 1 : 0;
}

std::string NewestVersion(const std::vector<std::string>& versions) {
  std::string newest;
  for (const auto& v : versions) {
    // Only texts that parse get into newest, so the dereference below has a value. On a tie the
    // earlier text stays.
    if (!ParseVersion(v)) continue;
    if (newest.empty() || *CompareVersions(v, newest) > 0) newest = v;
  }
  return newest;
}

bool ClosesAgent(std::string_view exe, std::string_view installFolder) {
  const std::string_view folder = withoutSlash(installFolder);
  return !folder.empty() && tray::SamePath(folderOf(exe), folder);
}

std::string RestartCommand(std::string_view trayExe, const Restart& r) {
  std::string cmd = tray::QuoteArgument(trayExe);
  for (const auto& a : r.args) cmd += " " + tray::QuoteArgument(a);
  return cmd;
}

std::string EncodeRestarts(const std::vector<Restart>& restarts) {
  std::string out;
  for (const auto& r : restarts) {
    // An empty folder would read as the end of the record.
    out += "=" + oneLine(r.directory) + "\n";
    // The "=" keeps an empty argument from reading as the record's end: folder C:\w with the
    // arguments -port and "" gives the lines "=C:\w", "=-port", "=" and an empty one.
    for (const auto& a : r.args) out += "=" + oneLine(a) + "\n";
    out += "\n";
  }
  return out;
}

std::vector<Restart> DecodeRestarts(std::string_view text) {
  std::vector<Restart> out;
  Restart r;
  bool open = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a record cut short
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) {
      if (open) out.push_back(std::move(r));
      r = Restart{};
      open = false;
      continue;
    }
    // Records already closed by an empty line are kept; the one being read is dropped.
    if (line.front() != '=') return out;
    if (!open) {
      r.directory = std::string(line.substr(1));
      open = true;
    } else {
      r.args.emplace_back(line.substr(1));
    }
  }
  return out;
}

std::string EncodeSignIn(const SignInValues& v) {
  std::string out = v.command ? "=" + oneLine(*v.command) : "-";
  out += "\t";
  if (!v.approved) return out + "-";
  out += "=";
  for (std::uint8_t b : *v.approved) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

SignInValues DecodeSignIn(std::string_view text) {
  const auto tab = text.find('\t');
  if (tab == std::string_view::npos) return {};
  const std::string_view cmd = text.substr(0, tab), approved = text.substr(tab + 1);
  SignInValues v;
  if (cmd.empty() || approved.empty()) return {};
  if (cmd.front() == '=') {
    v.command = std::string(cmd.substr(1));
  } else if (cmd != "-") {
    return {};
  }
  if (approved.front() == '=') {
    v.approved = fromHex(approved.substr(1));
    // Bad hex drops the command as well, so damaged text does not restore half a pair.
    if (!v.approved) return {};
  } else if (approved != "-") {
    return {};
  }
  return v;
}

SignInValues SignInToRestore(const SignInValues& before, const SignInValues& after) {
  SignInValues put;
  if (before.command && !after.command) put.command = before.command;
  if (before.approved && !after.approved) put.approved = before.approved;
  return put;
}

bool RemovesSignIn(const SignInValues& v, std::string_view installFolder) {
  if (!v.command) return v.approved.has_value();
  return ClosesAgent(tray::CommandProgram(*v.command), installFolder);
}

}  // namespace installer
