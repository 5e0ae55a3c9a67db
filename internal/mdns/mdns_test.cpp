/*
 * Tests the way from DNS records to endpoint lists, first in pieces and then over real sockets.
 * Timeout bounds, filtering, JSON and the instance table are checked with values built in memory,
 * and Discover with a fake browser. The loopback tests spawn a responder coroutine on the
 * fixture's io_context and then run a browse or listen on the same context, so questions and
 * answers alternate without a second thread. The responder notes what it was asked in questions_,
 * which the tests read after the run.
 */
#include "mdns/browser.hpp"
#include "mdns/discovery.hpp"
#include "mdns/listen.hpp"

#include "common/json.hpp"
#include "console/console.hpp"
#include "support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <thread>

namespace mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// What the browse logged since CaptureStderr: log lines go out through the
// console's writer thread, so wait for it first.
std::string capturedLog() {
  // EXPECT rather than ASSERT, because an ASSERT macro cannot be used in a function that returns a
  // value. It also means the capture is ended even when the flush fails.
  EXPECT_TRUE(console::Flush(5s));
  return testing::internal::GetCapturedStderr();
}
using asio::ip::make_address_v4;

// Covers both limits, the values next to them, zero and a negative number.
TEST(ClampTimeoutTest, Bounds) {
  const struct {
    long long in;
    long long want;
  } kCases[] = {{-5, 500},   {0, 500},     {100, 500},   {499, 500},   {500, 500},
                {3000, 3000}, {8000, 8000}, {8001, 8000}, {60000, 8000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClampTimeout(c.in).count(), c.want);
  }
}

BrowseEntry entry(std::string name, const char* ip, int port) {
  BrowseEntry e{std::move(name), std::nullopt, port};
  // A null ip leaves the address empty, as for an instance known by IPv6 alone.
  if (ip) e.IPv4 = make_address_v4(ip);
  return e;
}

// Five of the nine entries survive. The public address, the zero port, the missing IPv4 address
// and the repeated address and port are dropped. "phone" may appear more than once, since
// duplicates are judged by address and port, not by name.
TEST(FromEntriesTest, FiltersNamesAndDuplicates) {
  const std::string svc(kConnectService);
  const std::vector<BrowseEntry> entries = {
      entry("phone._adb-tls-connect._tcp.local.", "192.168.1.30", 5555),
      entry("public._adb-tls-connect._tcp.local.", "8.8.8.8", 5555),
      entry("noport._adb-tls-connect._tcp.local.", "192.168.1.31", 0),
      entry("v6only._adb-tls-connect._tcp.local.", nullptr, 5555),
      entry("twin._adb-tls-connect._tcp.local.", "192.168.1.30", 5555),  // same address and port
      entry("phone._other._tcp.local.", "192.168.1.32", 40000),
      entry("plainname", "10.0.0.4", 41000),
      entry("phone._adb-tls-connect._tcp.local.", "10.0.0.5", 5555),  // second address
      entry("a._adb-tls-connect._tcp.x._adb-tls-connect._tcp.local.", "169.254.1.1", 1),
  };
  // The last entry contains the service name twice and must be cut at the first one, leaving "a".
  // The one of another service is cut at "._", and "plainname" stays whole.
  const auto got = FromEntries(entries, svc);
  const struct {
    const char* name;
    const char* host;
    int port;
  } kWant[] = {{"phone", "192.168.1.30", 5555}, {"phone", "192.168.1.32", 40000},
               {"plainname", "10.0.0.4", 41000}, {"phone", "10.0.0.5", 5555},
               {"a", "169.254.1.1", 1}};
  ASSERT_EQ(got.size(), std::size(kWant));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Name, kWant[i].name);
    EXPECT_EQ(got[i].Host, kWant[i].host);
    EXPECT_EQ(got[i].Port, kWant[i].port);
  }
  EXPECT_TRUE(FromEntries({}, svc).empty());
}

// Compares the exact text, since member order and the presence of empty lists are part of what is
// promised. The newline at the end comes from common::ToJSON.
TEST(ResultJSONTest, DeclaredOrderAndEmptyLists) {
  EXPECT_EQ(common::ToJSON(ToJSON(Discovered{}), common::Members::kDeclared),
            "{\"connect\":[],\"pairing\":[]}\n");
  Discovered r;
  r.Pairing.push_back(Endpoint{"adb-X", "10.0.0.2", 37000});
  EXPECT_EQ(common::ToJSON(ToJSON(r), common::Members::kDeclared),
            "{\"connect\":[],\"pairing\":[{\"name\":\"adb-X\",\"host\":\"10.0.0.2\",\"port\":37000}]}\n");
}

// Both services are browsed at once, errors are dropped, entries filtered.
TEST(DiscoverTest, BrowsesBothServicesAtOnce) {
  asio::io_context io;
  std::vector<std::string> asked;
  int browsing = 0, mostAtOnce = 0;
  // Stands in for a real browse: it takes the full timeout, then returns a usable entry, a public
  // one and an error together.
  BrowseFunc fake = [&](std::string service, std::chrono::milliseconds timeout)
      -> asio::awaitable<BrowseResult> {
    asked.push_back(service);
    // browsing goes up before the timer wait and down after it, so the maximum reaches 2 only if
    // the second browse starts while the first is still waiting.
    mostAtOnce = std::max(mostAtOnce, ++browsing);
    asio::steady_timer t(co_await asio::this_coro::executor, timeout);
    co_await t.async_wait(asio::use_awaitable);
    --browsing;
    BrowseResult r;
    r.entries.push_back(entry("dev." + service + ".local.", "192.168.9.9", 1234));
    r.entries.push_back(entry("pub." + service + ".local.", "1.1.1.1", 1234));
    r.err = common::Failure("broke off");
    co_return r;
  };
  auto res = testsupport::RunTask(io, Discover(fake, 300ms), 5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(mostAtOnce, 2);  // the two browses at once: one timeout, not two
  EXPECT_EQ(asked, (std::vector<std::string>{"_adb-tls-connect._tcp", "_adb-tls-pairing._tcp"}));
  // One entry per service: the public address is filtered out, and the error returned beside the
  // entries does not cost the usable one.
  ASSERT_EQ(res->Connect.size(), 1u);
  ASSERT_EQ(res->Pairing.size(), 1u);
  EXPECT_EQ(res->Connect[0].Name, "dev");
  EXPECT_EQ(res->Pairing[0].Host, "192.168.9.9");
}

// Sets the response flag, without which both the instance table and ServiceTypesIn ignore the
// message.
dns::Message response(std::vector<dns::Record> records) {
  dns::Message m;
  m.flags = dns::kFlagResponse;
  m.records = std::move(records);
  return m;
}
dns::Record ptr(std::string name, std::string target) {
  dns::Record r{std::move(name), dns::kTypePTR, dns::kClassIN};
  r.target = std::move(target);
  return r;
}
dns::Record srv(std::string name, std::string host, int port) {
  dns::Record r{std::move(name), dns::kTypeSRV, dns::kClassIN};
  r.target = std::move(host);
  r.port = static_cast<std::uint16_t>(port);
  return r;
}
dns::Record txt(std::string name) {
  dns::Record r{std::move(name), dns::kTypeTXT, dns::kClassIN};
  r.txt = {"v=1"};
  return r;
}
dns::Record a(std::string name, std::array<std::uint8_t, 4> ip) {
  dns::Record r{std::move(name), dns::kTypeA, dns::kClassIN};
  r.a = ip;
  return r;
}
dns::Record aaaa(std::string name) {
  dns::Record r{std::move(name), dns::kTypeAAAA, dns::kClassIN};
  // One byte is enough, as the table notes just that an IPv6 address exists and not which one.
  r.aaaa[0] = 0xfe;
  return r;
}

constexpr const char* kQ = "_adb-tls-connect._tcp.local.";
constexpr const char* kInst = "adb-R58M-abc123._adb-tls-connect._tcp.local.";

// An instance is built up over three messages in an awkward order: address, then PTR and SRV, then
// TXT. It must be handed over at the third and not again at the fourth.
TEST(InstanceTableTest, MergesAcrossPacketsAndHandsOverOnce) {
  instanceTable t(kQ);
  // The address comes first, before anything names its host.
  auto o = t.Add(response({a("Android-2.local.", {192, 168, 77, 20})}));
  EXPECT_TRUE(o.ready.empty());
  // An address alone belongs to no known instance, so there is nothing to ask about yet.
  EXPECT_EQ(o.followUp, "");
  // The SRV spells the host in another case than the address record did, and the two still have to
  // meet.
  o = t.Add(response({ptr(kQ, kInst), srv(kInst, "android-2.LOCAL.", 37111)}));
  EXPECT_TRUE(o.ready.empty());
  EXPECT_EQ(o.followUp, kInst);  // no TXT yet: ask about the instance
  o = t.Add(response({txt("ADB-R58M-ABC123._adb-tls-connect._tcp.local.")}));
  ASSERT_EQ(o.ready.size(), 1u);
  // The TXT record came under an upper-case name, but the entry keeps the spelling of the first
  // record that named the instance.
  EXPECT_EQ(o.ready[0].Name, kInst);
  EXPECT_EQ(o.ready[0].IPv4, make_address_v4("192.168.77.20"));
  EXPECT_EQ(o.ready[0].Port, 37111);
  EXPECT_EQ(o.followUp, "");
  // The same answer again (say, by multicast after the unicast copy).
  o = t.Add(response({ptr(kQ, kInst), srv(kInst, "Android-2.local.", 37111), txt(kInst),
                      a("Android-2.local.", {192, 168, 77, 20})}));
  EXPECT_TRUE(o.ready.empty());
}

TEST(InstanceTableTest, IgnoresQueriesAndOtherServices) {
  instanceTable t(kQ);
  // The records would complete an instance by themselves, so the cleared response flag is what
  // keeps it out.
  auto q = response({ptr(kQ, kInst), srv(kInst, "h.local.", 1), txt(kInst), a("h.local.", {10, 0, 0, 1})});
  q.flags = 0;  // a known-answer list in someone's question
  EXPECT_TRUE(t.Add(q).ready.empty());
  const char* other = "printer._ipp._tcp.local.";
  // A full set of records for another service: it must neither become ready nor cause a follow-up
  // question.
  auto o = t.Add(response({ptr("_ipp._tcp.local.", other), srv(other, "p.local.", 631), txt(other),
                           a("p.local.", {10, 0, 0, 2})}));
  EXPECT_TRUE(o.ready.empty());
  EXPECT_EQ(o.followUp, "");
  // An IPv6 address alone completes an instance (without an IPv4 address).
  o = t.Add(response({srv(kInst, "h6.local.", 5), txt(kInst), aaaa("h6.local.")}));
  ASSERT_EQ(o.ready.size(), 1u);
  EXPECT_FALSE(o.ready[0].IPv4);
}

// A responder on loopback stands in for a phone: the question goes to it by
// unicast and its answers come back to the asking socket.
class LoopbackBrowseTest : public ::testing::Test {
 protected:
  // Points the questions at the responder's own address in place of the multicast group and leaves
  // the group socket out. Questions go out at the start and again after 1 s, so a timeout below
  // that sees the first round alone.
  BrowseSettings settings(std::chrono::milliseconds timeout) {
    BrowseSettings s;
    s.service = "_adb-tls-connect._tcp";
    s.timeout = timeout;
    s.group = responder_.local_endpoint();
    s.listenGroup = false;
    s.interfaces = std::vector<asio::ip::address_v4>{};
    return s;
  }

  // Answers each question that reaches `sock` (responder_ unless given)
  // with `answer(question name)`; records what it got, and who asked in
  // asker_.
  asio::awaitable<void> respond(std::function<std::vector<std::vector<std::uint8_t>>(const dns::Question&)> answer,
                                udp::socket* sock = nullptr) {
    if (!sock) sock = &responder_;
    // The answer function is a by-value parameter, so the coroutine keeps its own copy. Whatever
    // that function captures by reference has to last as long as io_ runs.
    std::vector<std::uint8_t> buf(9000);
    for (;;) {
      // With as_tuple an error arrives as a value, so a closed socket ends the loop quietly
      // instead of throwing.
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), asker_,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto m = dns::Parse(std::span<const std::uint8_t>(buf.data(), n));
      if (!m || m->questions.size() != 1) continue;
      // Noted before the answer is made, so a question that the test chooses to leave unanswered
      // is still counted.
      questions_.push_back(m->questions[0]);
      // Each element goes out as a datagram of its own, in order. asker_ is overwritten by the
      // next receive, which does not start until these sends are done.
      for (const auto& pkt : answer(m->questions[0])) {
        co_await sock->async_send_to(asio::buffer(pkt), asker_, asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // Declared before the socket, which is built from it and has to be destroyed first.
  asio::io_context io_;
  // Port 0 lets the system pick a free port; settings() reads the result back through
  // local_endpoint().
  udp::socket responder_{io_, udp::endpoint(make_address_v4("127.0.0.1"), 0)};
  std::vector<dns::Question> questions_;
  udp::endpoint asker_;
};

// Encodes records the way a responder would (no compression).
std::vector<std::uint8_t> encode(const std::vector<dns::Record>& rs) {
  // A 12-byte header with the flags 0x8400. The answer count is written into its low byte alone,
  // so rs may hold at most 255 records.
  std::vector<std::uint8_t> b = {0, 0, 0x84, 0, 0, 0, 0, static_cast<std::uint8_t>(rs.size()), 0, 0, 0, 0};
  auto u16 = [&](unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  auto name = [&](const std::string& n) {
    // Borrows the escaping and label encoding of BuildQuestion, then cuts off the 12 header bytes
    // and the 4 bytes of type and class. The type passed in is cut away with them, so 0 will do.
    auto q = dns::BuildQuestion(n, 0, false).value();
    b.insert(b.end(), q.begin() + 12, q.end() - 4);
  };
  for (const auto& r : rs) {
    name(r.name);
    u16(r.type);
    u16(0x8001);
    u16(0);
    u16(120);
    // Remembers where the data length goes; it is filled in below, when the data has been written.
    const std::size_t lenAt = b.size();
    u16(0);
    switch (r.type) {
      case dns::kTypePTR: name(r.target); break;
      case dns::kTypeSRV: u16(0); u16(0); u16(r.port); name(r.target); break;
      // The text is fixed at "v=1", whatever r.txt holds. Types without a case here, AAAA among
      // them, go out with empty data.
      case dns::kTypeTXT: b.push_back(3); b.insert(b.end(), {'v', '=', '1'}); break;
      case dns::kTypeA: b.insert(b.end(), r.a.begin(), r.a.end()); break;
      default: break;
    }
    // The 2 takes away the length field itself, which lies between lenAt and the data.
    const std::size_t n = b.size() - lenAt - 2;
    b[lenAt] = static_cast<std::uint8_t>(n >> 8);
    b[lenAt + 1] = static_cast<std::uint8_t>(n);
  }
  return b;
}

// The first instance arrives complete in one packet. The second comes with PTR and SRV only, so
// the browse has to ask for it by name before its TXT and address are sent.
TEST_F(LoopbackBrowseTest, AsksOnceFollowsUpAndCollects) {
  const std::string second = "adb-second._adb-tls-connect._tcp.local.";
  asio::co_spawn(io_, respond([&](const dns::Question& q) -> std::vector<std::vector<std::uint8_t>> {
    if (dns::SameName(q.name, kQ)) {
      // Two bytes are less than a DNS header, so this packet cannot be decoded and must leave one
      // error line in the log.
      return {{0xde, 0xad},  // garbage first: dropped, the browse goes on
              encode({ptr(kQ, kInst), srv(kInst, "Android-2.local.", 37111), txt(kInst),
                      a("Android-2.local.", {192, 168, 77, 20})}),
              encode({ptr(kQ, second), srv(second, "Android-3.local.", 40001)})};
    }
    if (dns::SameName(q.name, second)) {
      return {encode({txt(second), a("Android-3.local.", {10, 1, 2, 3})})};
    }
    return {};
  }), asio::detached);

  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto res = testsupport::RunTask(io_, BrowseWith(settings(600ms)), 5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string log = capturedLog();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err) << res->err.Text();
  // Ten milliseconds of slack for clock and timer rounding.
  EXPECT_GE(took, 590ms);  // the browse lasts its whole timeout
  EXPECT_LT(took, 1200ms);  // and no second one
  ASSERT_EQ(res->entries.size(), 2u);
  EXPECT_EQ(res->entries[0].Name, kInst);
  EXPECT_EQ(res->entries[1].Name, second);
  EXPECT_EQ(res->entries[1].IPv4, make_address_v4("10.1.2.3"));
  EXPECT_EQ(res->entries[1].Port, 40001);

  // One service question and one follow-up. The first instance needed none, and 600 ms is too
  // short for the repeat after 1 s.
  ASSERT_EQ(questions_.size(), 2u);
  EXPECT_EQ(questions_[0].name, kQ);
  EXPECT_EQ(questions_[0].type, dns::kTypePTR);
  EXPECT_EQ(questions_[0].cls, dns::kClassIN | dns::kUnicastResponse);
  EXPECT_EQ(questions_[1].name, second);

  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(ERR|INFO)\] mdns: )");
  std::istringstream lines(log);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // Drops the time stamp: 10 characters of date, a space, 8 of time and another space make 20.
    got.push_back(line.substr(20));
  }
  // Exactly two lines, so the normal course of a browse must not log anything further.
  ASSERT_EQ(got.size(), 2u) << log;
  EXPECT_EQ(got[0].rfind("[ERR] mdns: Failed to unpack packet: dns: ", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "[INFO] mdns: Closing client");
}

// A listen asks for the service list and both services, and counts each
// other host's packets and the service types they name; what comes from
// this machine's own addresses is counted apart.
TEST_F(LoopbackBrowseTest, ListenCountsOtherHostsAndTheirServices) {
  udp::socket other(io_, udp::endpoint(make_address_v4("127.0.0.2"), 0));
  {
    // The other host is 127.0.0.2. Wine delivers its datagrams as sent from
    // 127.0.0.1, this machine's own address; diagnose_netns_test_windows
    // shows the exe counting real other hosts there.
    udp::socket probe(io_, udp::endpoint(make_address_v4("127.0.0.1"), 0));
    other.send_to(asio::buffer("?", 1), probe.local_endpoint());
    // Polls for up to 100 times 10 ms, because receive_from below would block for good if the
    // datagram never came.
    for (int i = 0; i < 100 && probe.available() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(probe.available(), 0u) << "no datagram from 127.0.0.2 within 1 s";
    char byte;
    udp::endpoint from;
    probe.receive_from(asio::buffer(&byte, 1), from);
    if (from.address() != make_address_v4("127.0.0.2")) {
      // The counts below depend on the sender's address, so the test is skipped where the system
      // does not preserve it.
      GTEST_SKIP() << "a datagram from 127.0.0.2 arrives as sent from " << from.address();
    }
  }
  auto s = settings(600ms);
  // Questions go to the other host's socket, which is also the one handed to respond below.
  s.group = other.local_endpoint();
  const std::string services = "_services._dns-sd._udp.local.";
  asio::co_spawn(io_, respond([&](const dns::Question& q) -> std::vector<std::vector<std::uint8_t>> {
    if (!dns::SameName(q.name, services)) return {};
    const auto reply = encode({ptr(services, "_ipp._tcp.local.")});
    // asker_ has just been set by the receive in respond, so this copy reaches the same asking
    // socket. It must raise ownPackets and leave the list of hosts alone.
    responder_.send_to(asio::buffer(reply), asker_);  // the same from this machine's own address
    return {reply};
  }, &other), asio::detached);
  auto res = testsupport::RunTask(io_, ListenWith(s), 5s);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err) << res->err.Text();
  ASSERT_EQ(res->hosts.size(), 1u);
  EXPECT_EQ(res->hosts[0].address, make_address_v4("127.0.0.2"));
  // The reply comes to the asking socket, which counts as a query packet. There is no group socket
  // here, so the group count stays 0.
  EXPECT_EQ(res->hosts[0].queryPackets, 1);
  EXPECT_EQ(res->hosts[0].groupPackets, 0);
  EXPECT_EQ(res->hosts[0].services, std::vector<std::string>{"_ipp._tcp"});
  EXPECT_EQ(res->ownPackets, 1);
  std::vector<std::string> asked;
  for (const auto& q : questions_) {
    asked.push_back(q.name);
    EXPECT_EQ(q.cls, dns::kClassIN | dns::kUnicastResponse);
  }
  // One round of three questions in a set order, since 600 ms ends before the repeat. The two
  // unanswered ones show that asking does not depend on a reply.
  EXPECT_EQ(asked, (std::vector<std::string>{services, "_adb-tls-connect._tcp.local.",
                                             "_adb-tls-pairing._tcp.local."}));
}

// The records cover the list itself, a type named by owner and target, an escaped dot, a subtype
// in upper case, an address, and an instance under the service list's own name.
TEST(ServiceTypesInTest, AnswersNameTheirTypes) {
  const auto rec = [](const char* name, std::uint16_t type, const char* target = "") {
    dns::Record r;
    r.name = name;
    r.type = type;
    r.target = target;
    return r;
  };
  dns::Message m;
  m.flags = dns::kFlagResponse;
  m.records = {rec("_services._dns-sd._udp.local.", dns::kTypePTR, "_ipp._tcp.local."),
               rec("_adb-tls-connect._tcp.local.", dns::kTypePTR, "adb-R58._adb-tls-connect._tcp.local."),
               rec("my\\.phone._adb-tls-pairing._tcp.local.", dns::kTypeSRV, "Android.local."),
               rec("_printer._sub._IPPS._tcp.local.", dns::kTypePTR, "p._ipps._tcp.local."),
               rec("Android.local.", dns::kTypeA),
               rec("x._services._dns-sd._udp.local.", dns::kTypeTXT)};
  // Each type appears once, in the order first named. "my\.phone" counts as one label, "_IPPS" is
  // lowered to "_ipps", and the address record and the one under "_dns-sd" add nothing.
  EXPECT_EQ(ServiceTypesIn(m), (std::vector<std::string>{"_ipp._tcp", "_adb-tls-connect._tcp",
                                                         "_adb-tls-pairing._tcp", "_ipps._tcp"}));
  m.flags = 0;  // a question's known answers: what the asker heard elsewhere
  EXPECT_TRUE(ServiceTypesIn(m).empty());
}

// One lost question (or its lost answer) does not leave the browse empty:
// it asks again after 1 s, and the answer to that counts.
TEST_F(LoopbackBrowseTest, AsksAgainAfterALostQuestion) {
  int asked = 0;
  asio::co_spawn(io_, respond([&](const dns::Question&) -> std::vector<std::vector<std::uint8_t>> {
    if (++asked == 1) return {};  // lost
    return {encode({ptr(kQ, kInst), srv(kInst, "h.local.", 37111), txt(kInst),
                    a("h.local.", {10, 0, 0, 9})})};
  }), asio::detached);
  testing::internal::CaptureStderr();
  // Long enough for the repeat after 1 s and too short for the one after 3 s, which gives the two
  // questions expected below.
  auto res = testsupport::RunTask(io_, BrowseWith(settings(1500ms)), 5s);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->entries.size(), 1u);
  EXPECT_EQ(res->entries[0].Port, 37111);
  ASSERT_EQ(questions_.size(), 2u);  // at the start and after 1 s
  EXPECT_EQ(questions_[1].name, kQ);
}

// An entry that finds the queue full is lost; the browse never waits.
TEST_F(LoopbackBrowseTest, FullQueueDropsEntries) {
  asio::co_spawn(io_, respond([&](const dns::Question&) -> std::vector<std::vector<std::uint8_t>> {
    std::vector<dns::Record> rs;
    for (int i = 0; i < 3; ++i) {
      const std::string inst = "dev" + std::to_string(i) + "._adb-tls-connect._tcp.local.";
      // PTR, SRV and TXT for each device, but no address yet; the three share one host.
      rs.insert(rs.end(), {ptr(kQ, inst), srv(inst, "h.local.", 1000 + i), txt(inst)});
    }
    // The single address comes last and completes the three instances together, so they reach the
    // queue in one go.
    rs.push_back(a("h.local.", {10, 0, 0, 9}));
    return {encode(rs)};
  }), asio::detached);
  // Room for one entry, and nothing takes it out while the browse runs.
  auto q = std::make_shared<EntryQueue>(io_.get_executor(), 1);
  testing::internal::CaptureStderr();
  auto err = testsupport::RunTask(io_, BrowseInto(settings(300ms), q), 5s);
  capturedLog();
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  // A refused push shows that the queue is still full.
  EXPECT_FALSE(q->TryPush(BrowseEntry{}));  // still holds the first one
  // Closing does not discard what is queued: the Pop below must still deliver the entry of the
  // first device, port 1000.
  q->Close();
  auto first = testsupport::RunTask(io_, q->Pop(), 1s);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Port, 1000);
}

// A group socket that cannot be bound is reported and done without: the
// unicast answers still count.
TEST_F(LoopbackBrowseTest, GroupSocketFailureIsNotFatal) {
  asio::co_spawn(io_, respond([&](const dns::Question&) -> std::vector<std::vector<std::uint8_t>> {
    return {encode({ptr(kQ, kInst), srv(kInst, "h.local.", 37111), txt(kInst),
                    a("h.local.", {10, 0, 0, 9})})};
  }), asio::detached);
  auto s = settings(300ms);
  s.listenGroup = true;  // its port is the responder's, bound without reuse
  testing::internal::CaptureStderr();
  auto res = testsupport::RunTask(io_, BrowseWith(s), 5s);
  const std::string log = capturedLog();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err);
  // The entry comes through the asking socket, which works without the group socket.
  EXPECT_EQ(res->entries.size(), 1u);
  EXPECT_NE(log.find("[ERR] mdns: Failed to bind to udp4 port " + std::to_string(s.group.port())),
            std::string::npos) << log;
}

TEST_F(LoopbackBrowseTest, SocketFailureReturnsAtOnce) {
  // The asking socket's port is taken.
  udp::socket taken(io_, udp::endpoint(make_address_v4("127.0.0.1"), 0));
  auto s = settings(3000ms);
  // Binding to an address and port that another socket holds makes the asking socket fail, and
  // without it a browse cannot go on.
  s.unicastBind = taken.local_endpoint();
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto res = testsupport::RunTask(io_, BrowseWith(s), 5s);
  const std::string log = capturedLog();
  ASSERT_TRUE(res);
  // Half the timeout leaves room for a slow machine and still tells an early return from a full
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // not the 3 s timeout
  EXPECT_TRUE(res->err);
  EXPECT_TRUE(res->entries.empty());
  EXPECT_NE(log.find("[ERR] mdns: Failed to bind"), std::string::npos) << log;
  // The closing line is written after a failed start too.
  EXPECT_NE(log.find("[INFO] mdns: Closing client"), std::string::npos) << log;
}

TEST_F(LoopbackBrowseTest, CancelEndsBrowseEarly) {
  asio::cancellation_signal stop;
  asio::steady_timer t(io_, 200ms);
  // The timer handler refers to stop, which is declared before the timer and so outlives it.
  t.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  // The signal is handed to RunTask, which lets the timer cancel the browse from outside while it
  // waits.
  auto res = testsupport::RunTask(io_, BrowseWith(settings(5000ms)), 5s, &stop);
  capturedLog();
  // A cancelled browse has to come back with a result, not end in an exception.
  ASSERT_TRUE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // not the 5 s timeout
}

}  // namespace
}  // namespace mdns
