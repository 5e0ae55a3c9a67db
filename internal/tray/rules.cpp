#include "tray/rules.hpp"

namespace tray {
namespace {

char foldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The length of UTF-8 `s` in UTF-16 code units, as Windows counts it.
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    n += c >= 0xF0 ? 2 : 1;            // beyond the BMP: a surrogate pair
  }
  return n;
}

}  // namespace

std::wstring WindowTitle(int port) {
  const std::string text = "Tovrik agent " + std::to_string(port);
  return std::wstring(text.begin(), text.end());  // ASCII
}

std::wstring ClaimName(int port) {
  // "Local\": this session's namespace, so every signed-in user (and each
  // session of one user) has a claim of their own.
  return L"Local\\TovrikAgentTray-" + std::to_wstring(port);
}

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one,
    // and the quote, is escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled, or it would be escaped.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

common::Result<std::string> RunCommand(std::string_view exe, const std::vector<std::string>& args) {
  // A path cannot hold a quote, so quoting it needs no escapes; a path
  // with spaces must be quoted, or Windows may start another program.
  std::string cmd = "\"" + std::string(exe) + "\"";
  for (const auto& a : args) cmd += " " + QuoteArgument(a);
  if (const std::size_t n = utf16Length(cmd); n > kRunCommandLimit) {
    return common::Failure(
        "the command that starts the agent would be " + std::to_string(n) +
        " characters long, and Windows starts at most " + std::to_string(kRunCommandLimit) +
        ": move the agent's folder to a shorter path, or give it fewer or shorter options");
  }
  return cmd;
}

std::string CommandProgram(std::string_view command) {
  const std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  command.remove_prefix(start);
  if (command.front() == '"') {
    command.remove_prefix(1);
    return std::string(command.substr(0, command.find('"')));
  }
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

bool SamePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '/' ? '\\' : foldCase(a[i]);
    const char y = b[i] == '/' ? '\\' : foldCase(b[i]);
    // Letters beyond ASCII are compared as they are: the folder the agent
    // itself wrote keeps its case, and another spelling of it is unlikely.
    if (x != y) return false;
  }
  return true;
}

bool StartupApproved(const std::optional<std::vector<std::uint8_t>>& approved) {
  return !approved || approved->empty() || (approved->front() & 0x01) == 0;
}

SignIn SignInOf(const SignInFacts& facts, std::string_view exe) {
  if (!facts.command) return SignIn::kOff;
  if (!SamePath(CommandProgram(*facts.command), exe)) return SignIn::kOtherProgram;
  if (!StartupApproved(facts.approved)) return SignIn::kOffInTaskManager;
  return SignIn::kOn;
}

bool SignInTicked(SignIn state) {
  return state == SignIn::kOn || state == SignIn::kOffInTaskManager;
}

Tick TickAction(SignIn state) {
  // A value for a copy in another folder (moved, or an older one) is put
  // right: it would start nothing, or the wrong copy.
  return SignInTicked(state) ? Tick::kRemove : Tick::kWrite;
}

std::string SignInNote(SignIn state) {
  switch (state) {
    case SignIn::kOffInTaskManager:
      return "Switched off in Task Manager (Startup apps)";
    case SignIn::kOtherProgram:
      return "Set for a copy of the agent in another folder";
    case SignIn::kOff:
    case SignIn::kOn:
      break;
  }
  return {};
}

std::string ActivityText(int relays, int pairings) {
  std::string text = relays == 1  ? "1 phone connected"
                     : relays > 1 ? std::to_string(relays) + " phones connected"
                                  : "";
  const std::string pairing = pairings == 1  ? "pairing with a phone"
                              : pairings > 1 ? std::to_string(pairings) + " pairings under way"
                                             : "";
  if (!pairing.empty()) text += text.empty() ? pairing : ", " + pairing;
  if (text.empty()) return "No phone connected";
  text[0] = foldCase(text[0]);  // "Pairing with a phone"
  return text;
}

std::string Tooltip(std::string_view version, int port) {
  return "Tovrik agent " + std::string(version) + " on port " + std::to_string(port);
}

std::string OtherSessionHint(int port, std::optional<std::uint32_t> ownerSession,
                             std::optional<std::uint32_t> ourSession) {
  if (!ownerSession || !ourSession || *ownerSession == *ourSession) return {};
  return "Port " + std::to_string(port) +
         " is held by another user signed in on this computer, most likely by their own Tovrik "
         "agent: start yours with -port and another port to have one of your own.";
}

Notice AlreadyRunning() {
  return {"Tovrik agent is already running",
          "Its icon is here in the notification area: click it for the menu."};
}

Notice TaskManagerNotice() {
  return {"Start at sign-in is switched off in Task Manager",
          "Windows will not start the agent when you sign in until you switch it on again: "
          "Task Manager, Startup apps, Tovrik agent, Enable."};
}

Notice CommandTooLongNotice(const std::string& why) {
  return {"The agent cannot start at sign-in", why};
}

}  // namespace tray
