/*
 * Runs the command-line functions on fixed inputs and compares the results. The larger tests walk
 * a table of cases and check the outcome's kind first, since the parsed flags count only when the
 * kind is kRun. Help and error texts are compared up to their first line break, because the usage
 * text follows there. Flags from Parse also go on into FlagArgs, which ties the reading of
 * arguments to the writing of them. The origin, version and listen-hint tests call their functions
 * directly and pass in the environment text, the platform and the error as plain arguments.
 */
#include "cli/cli.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace {

// Stands in the usage text as the default of -key. It must come back letter for letter, percent
// signs included, so the tests fail if it is expanded on the way.
constexpr std::string_view kKeyDefault = "%USERPROFILE%\\.tovrik\\agent-key.pem";

// Covers number forms, ways of giving a value, where parsing stops, and failures. Port, origins,
// key and version are compared only in kRun rows; in help and error rows they are fillers.
TEST(ParseTest, Flags) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    cli::ParseOutcome::Kind kind;
    std::int64_t port;
    std::vector<std::string> origins;
    std::string key;
    bool version;
    // Left empty in kRun rows, where the message is not looked at.
    std::string message;  // first line of the message, when not empty
  } kCases[] = {
      {"defaults", {}, cli::ParseOutcome::kRun, 8730, {}, "", false, ""},
      {"two dashes and equals", {"--port=9000", "-key", "/k.pem"}, cli::ParseOutcome::kRun, 9000, {}, "/k.pem", false, ""},
      {"hex", {"-port", "0x2222"}, cli::ParseOutcome::kRun, 0x2222, {}, "", false, ""},
      {"octal 0o", {"-port=0o17"}, cli::ParseOutcome::kRun, 15, {}, "", false, ""},
      {"leading zero octal", {"-port=017"}, cli::ParseOutcome::kRun, 15, {}, "", false, ""},
      {"binary", {"-port=0b101"}, cli::ParseOutcome::kRun, 5, {}, "", false, ""},
      {"underscores", {"-port=8_730"}, cli::ParseOutcome::kRun, 8730, {}, "", false, ""},
      {"negative is a value", {"-port=-1"}, cli::ParseOutcome::kRun, -1, {}, "", false, ""},
      {"origins keep order, commas and spaces", {"-origin", "a,b", "--origin= c "}, cli::ParseOutcome::kRun, 8730, {"a,b", " c "}, "", false, ""},
      {"next argument is taken even with a dash", {"-key", "-version"}, cli::ParseOutcome::kRun, 8730, {}, "-version", false, ""},
      {"version bool", {"-version"}, cli::ParseOutcome::kRun, 8730, {}, "", true, ""},
      {"version=false", {"-version=false"}, cli::ParseOutcome::kRun, 8730, {}, "", false, ""},
      {"stops at non-flag", {"serve", "-port=1"}, cli::ParseOutcome::kRun, 8730, {}, "", false, ""},
      {"stops at double dash", {"--", "-bogus"}, cli::ParseOutcome::kRun, 8730, {}, "", false, ""},
      {"lone dash stops", {"-", "-bogus"}, cli::ParseOutcome::kRun, 8730, {}, "", false, ""},
      {"help", {"-h"}, cli::ParseOutcome::kHelp, 8730, {}, "", false, "Usage of tovrik-agent:"},
      {"help long", {"--help"}, cli::ParseOutcome::kHelp, 8730, {}, "", false, "Usage of tovrik-agent:"},
      {"unknown", {"-bogus"}, cli::ParseOutcome::kError, 8730, {}, "", false, "flag provided but not defined: -bogus"},
      {"bad int", {"-port", "abc"}, cli::ParseOutcome::kError, 8730, {}, "", false, "invalid value \"abc\" for flag -port: parse error"},
      {"bad octal", {"-port=08"}, cli::ParseOutcome::kError, 8730, {}, "", false, "invalid value \"08\" for flag -port: parse error"},
      {"bad underscore", {"-port=_8"}, cli::ParseOutcome::kError, 8730, {}, "", false, "invalid value \"_8\" for flag -port: parse error"},
      {"range", {"-port=99999999999999999999"}, cli::ParseOutcome::kError, 8730, {}, "", false, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {"missing value", {"-port"}, cli::ParseOutcome::kError, 8730, {}, "", false, "flag needs an argument: -port"},
      {"bad syntax", {"---port=1"}, cli::ParseOutcome::kError, 8730, {}, "", false, "bad flag syntax: ---port=1"},
      {"bad bool", {"-version=maybe"}, cli::ParseOutcome::kError, 8730, {}, "", false, "invalid boolean value \"maybe\" for -version: parse error"},
      {"autostart needs on or off", {"-autostart", "yes"}, cli::ParseOutcome::kError, 8730, {}, "", false, "invalid value \"yes\" for flag -autostart: want on or off"},
      {"autostart needs a value", {"-autostart"}, cli::ParseOutcome::kError, 8730, {}, "", false, "flag needs an argument: -autostart"},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure report, as the checks below share the same lines for the whole
    // table.
    SCOPED_TRACE(c.name);
    auto out = cli::Parse(c.args, kKeyDefault);
    EXPECT_EQ(out.kind, c.kind);
    if (c.kind == cli::ParseOutcome::kRun) {
      // Both 0o17 and 017 give 1*8 + 7 = 15. The value -1 comes through as well: Parse does not
      // refuse a negative port.
      EXPECT_EQ(out.flags.port, c.port);
      // Values stay as typed: "a,b" is one entry, not two, and " c " keeps its spaces.
      EXPECT_EQ(out.flags.origin.values, c.origins);
      EXPECT_EQ(out.flags.key, c.key);
      // With the arguments -key -version, the key is "-version" and this stays false: an argument
      // taken as a value is not read again as a flag.
      EXPECT_EQ(out.flags.version, c.version);
    } else {
      // If the message had no line break, find would give npos and substr the whole text, so a
      // one-line message is still compared in full.
      EXPECT_EQ(out.message.substr(0, out.message.find('\n')), c.message);
      // The usage must follow every error as well as help. The layout counts too: two spaces
      // before the flag, then four spaces and a tab before its description.
      EXPECT_NE(out.message.find("  -port int\n    \tloopback port to listen on (default 8730)\n"),
                std::string::npos);
      EXPECT_NE(out.message.find("\tagent key path (default %USERPROFILE%\\.tovrik\\agent-key.pem)\n"),
                std::string::npos);
      EXPECT_NE(out.message.find("  -autostart on|off\n"), std::string::npos);
      EXPECT_NE(out.message.find("  -log string\n"), std::string::npos);
    }
  }
}

// -autostart and -log, and the arguments that give another agent the same
// settings (what the start at sign-in records).
TEST(ParseTest, AutostartLogAndTheirArguments) {
  const struct {
    std::vector<std::string> args;
    // Three states: nullopt when the flag is absent, true for on, false for off.
    std::optional<bool> autostart;
    // Has the fixed order -port, -origin, -key, -log, whatever order the input had. Numbers are
    // written in decimal, so 0x2222 comes back as 8738, and an empty -log is left out.
    std::vector<std::string> again;  // FlagArgs
  } kCases[] = {
      {{}, std::nullopt, {}},
      {{"-autostart", "on"}, true, {}},
      {{"-autostart=off", "-port", "8730"}, false, {}},  // the default port is not repeated
      {{"-origin", "https://a.test", "-autostart", "on", "-port=0x2222", "-log", "C:\\l.log",
        "-key", "k.pem", "-origin=b c"},
       true,
       {"-port", "8738", "-origin", "https://a.test", "-origin", "b c", "-key", "k.pem", "-log",
        "C:\\l.log"}},
      {{"-version", "-log="}, std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    auto out = cli::Parse(c.args, kKeyDefault);
    // Stops the test here on a failed parse, since the flags compared next would then say nothing;
    // the parser's message shows why.
    ASSERT_EQ(out.kind, cli::ParseOutcome::kRun) << out.message;
    // Compares the optionals themselves, so "not given" and "off" do not pass for one another.
    EXPECT_EQ(out.flags.autostart, c.autostart);
    EXPECT_EQ(cli::FlagArgs(out.flags), c.again);
  }
}

// -diagnose takes -host, and -port names the phone's port with it.
TEST(ParseTest, Diagnose) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool diagnose;
    std::string host;
    // True only when -port was among the arguments. The port value alone cannot tell, because it
    // holds the agent's default when the flag is missing.
    bool portGiven;
    std::string message;  // first line of the error; empty: parsed
  } kCases[] = {
      {"alone", {"-diagnose"}, true, "", false, ""},
      {"a phone", {"--diagnose", "-host", "192.168.1.30", "-port=37111"}, true, "192.168.1.30", true, ""},
      {"host first", {"-host=10.0.0.2", "-diagnose=true"}, true, "10.0.0.2", false, ""},
      {"host without diagnose", {"-host", "10.0.0.2"}, false, "", false,
       "flag -host is used only with -diagnose"},
      {"diagnose turned off", {"-diagnose=false", "-host=10.0.0.2"}, false, "", false,
       "flag -host is used only with -diagnose"},
      {"host needs a value", {"-diagnose", "-host"}, false, "", false, "flag needs an argument: -host"},
      {"bad bool", {"-diagnose=maybe"}, false, "", false,
       "invalid boolean value \"maybe\" for -diagnose: parse error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto out = cli::Parse(c.args, kKeyDefault);
    // An expected message marks a row that must fail; its diagnose, host and portGiven are
    // fillers, so the loop moves on before comparing them.
    if (!c.message.empty()) {
      EXPECT_EQ(out.kind, cli::ParseOutcome::kError);
      EXPECT_EQ(out.message.substr(0, out.message.find('\n')), c.message);
      continue;
    }
    ASSERT_EQ(out.kind, cli::ParseOutcome::kRun) << out.message;
    EXPECT_EQ(out.flags.diagnose, c.diagnose);
    EXPECT_EQ(out.flags.host, c.host);
    EXPECT_EQ(out.flags.portGiven, c.portGiven);
  }
  // The same -port flag has two defaults, 8730 for the agent and 5555 for a phone, so the usage
  // has to state the second one too.
  EXPECT_NE(cli::Usage(kKeyDefault).find("\twith -diagnose: the phone's port (default 5555)\n"),
            std::string::npos);
}

// The hint follows the error's kind as the socket layer reports it (on
// Windows a Winsock number in Boost's category), never its text.
TEST(ListenHintTest, ByKind) {
  namespace error = boost::asio::error;
  const struct {
    const char* name;
    // The rows build Boost codes, which convert to std::error_code here, the type ListenHint
    // takes.
    std::error_code kind;
    // Passed as an argument, so the Windows rows can run on other systems; access_denied gives a
    // hint only when this is true.
    bool windows;
    const char* want;  // the hint's start; empty: no hint
  } kCases[] = {
      {"in use", boost::system::error_code(error::address_in_use), false,
       "Port 8730 is already in use, perhaps by another copy of the agent: close that one, or "
       "start this one with -port and another port."},
      {"in use on windows", boost::system::error_code(error::address_in_use), true,
       "Port 8730 is already in use"},
      {"reserved on windows", boost::system::error_code(error::access_denied), true,
       "Port 8730 is reserved by Windows or held by another account: start the agent with -port "
       "and a port outside the reserved ranges, which the command \"netsh interface ipv4 show "
       "excludedportrange protocol=tcp\" lists."},
      {"access elsewhere", boost::system::error_code(error::access_denied), false, ""},
      {"other", boost::system::error_code(error::connection_refused), true, ""},
      {"no error", std::error_code(), true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string hint = cli::ListenHint(c.kind, 8730, c.windows);
    // An empty want needs its own exact check, because every string starts with the empty string
    // and the prefix test below would pass for any hint.
    if (*c.want == '\0') {
      EXPECT_EQ(hint, "");
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // A row may therefore give just the opening words of its hint.
      EXPECT_EQ(hint.rfind(c.want, 0), 0u) << hint;
    }
  }
}

// Whitespace is trimmed before the test for empty, so a primary or fallback of blanks counts as
// missing, and "dev" is left when both are.
TEST(VersionTest, Resolve) {
  EXPECT_EQ(cli::ResolveVersion(" 1.2.0 ", "x"), "1.2.0");
  EXPECT_EQ(cli::ResolveVersion("", "1.2.0\n"), "1.2.0");
  EXPECT_EQ(cli::ResolveVersion(" \t", "\n "), "dev");
}

// The order is built-ins, flag values, then environment pieces. Only the environment text is split
// and trimmed.
TEST(OriginsTest, Order) {
  cli::multiFlag flags;
  flags.Set("http://localhost:3000");
  flags.Set(" https://x.test ");
  auto list = cli::AllowedOrigins("tovrik.app", flags, " https://a.test ,, https://b.test");
  const std::vector<std::string> want = {
      "http://localhost:3000", "http://127.0.0.1:3000", "https://tovrik.app",
      "https://www.tovrik.app", "http://localhost:3000", " https://x.test ",
      "https://a.test",        "https://b.test"};
  EXPECT_EQ(list, want);
  // The values are joined by a bare comma; the space after it belongs to the second value, as does
  // the one at the end.
  EXPECT_EQ(flags.String(), "http://localhost:3000, https://x.test ");
  // With no flags and an empty environment text, just the four built-ins remain.
  EXPECT_EQ(cli::AllowedOrigins("d.test", {}, "").size(), 4u);
}

}  // namespace
