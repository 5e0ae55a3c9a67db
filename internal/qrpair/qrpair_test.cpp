#include "qrpair/qrpair.hpp"
#include "support/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qrpair::Manager;

// A random source that hands out the given bytes, then fails.
qrpair::RandomSource fixedBytes(std::vector<std::uint8_t> bytes) {
  auto data = std::make_shared<std::deque<std::uint8_t>>(bytes.begin(), bytes.end());
  return [data](std::uint8_t* out, std::size_t n) {
    if (data->size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = data->front();
      data->pop_front();
    }
    return true;
  };
}

TEST(SecretsTest, RejectionSampling) {
  std::vector<std::uint8_t> block = {0, 1, 61, 62, 247, 248, 249, 250, 251, 252, 253, 254, 255};
  block.resize(32, 255);  // the rest of the block is unusable
  std::vector<std::uint8_t> next(32, 5);  // a further block is read: "F"...
  block.insert(block.end(), next.begin(), next.end());
  auto s = qrpair::RandomString(8, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                fixedBytes(block));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "AB9A9FFF");

  std::vector<std::uint8_t> idBlock = {0, 35, 36, 251, 252, 253, 254, 255};
  idBlock.resize(32, 1);  // surplus usable bytes at the end are dropped
  auto id = qrpair::RandomString(6, "abcdefghijklmnopqrstuvwxyz0123456789", fixedBytes(idBlock));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "a9a9bb");

  EXPECT_FALSE(qrpair::RandomString(4, "ab", fixedBytes({})));
}

TEST(SecretsTest, SecretsAndPayload) {
  std::vector<std::uint8_t> bytes = {0x00, 0xab, 0x1f, 0xf0};
  bytes.resize(4 + 64, 7);  // password block, id block
  auto s = qrpair::RandomSecrets(fixedBytes(bytes));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ServiceName, "tovrik-00ab1ff0");
  EXPECT_EQ(s->Password, "HHHHHHHHHHHH");
  EXPECT_EQ(s->ID, "hhhhhhhhhhhhhhhh");
  const std::string payload = qrpair::Payload(*s);
  EXPECT_EQ(payload, "WIFI:T:ADB;S:tovrik-00ab1ff0;P:HHHHHHHHHHHH;;");
  EXPECT_EQ(payload.size(), 45u);

  // The real source: forms only.
  for (int i = 0; i < 20; ++i) {
    auto r = qrpair::RandomSecrets();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ServiceName.size(), 15u);
    EXPECT_EQ(r->ServiceName.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(r->Password.size(), 12u);
    EXPECT_EQ(r->ID.size(), 16u);
    EXPECT_EQ(r->ID.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
  // A failing source makes nothing.
  EXPECT_FALSE(qrpair::RandomSecrets(fixedBytes({1, 2, 3, 4})));
}

// A manager on a test io_context with scripted browse and pair functions.
class ManagerTest : public ::testing::Test {
 protected:
  struct attempt {
    common::Result<pairing::PairResult> result;
    std::chrono::milliseconds delay{0};
    bool hangs = false;  // waits until cancelled
  };

  qrpair::Config config() {
    qrpair::Config cfg;
    cfg.Expiry = 400ms;
    cfg.PollInterval = 5ms;
    cfg.BrowseTimeout = 5ms;
    cfg.PairTimeout = 2s;
    cfg.HasNetwork = [this] { return network_; };
    cfg.NewSecrets = [this]() -> common::Result<qrpair::Secrets> {
      ++drawn_;
      return qrpair::Secrets{"tovrik-0000000" + std::to_string(drawn_), "PASSWORD1234",
                             "id" + std::to_string(drawn_)};
    };
    cfg.Browse = [this](std::string service, std::chrono::milliseconds) -> asio::awaitable<mdns::BrowseResult> {
      EXPECT_EQ(service, "_adb-tls-pairing._tcp");
      mdns::BrowseResult r;
      if (browseHangs_) {
        co_await hang();
        co_return r;
      }
      for (const auto& [name, port] : announced_) {
        r.entries.push_back({name + "._adb-tls-pairing._tcp.local.",
                             asio::ip::make_address_v4("192.168.7.9"), port});
      }
      co_return r;
    };
    cfg.Pair = [this](std::string host, int port, std::string code)
        -> asio::awaitable<common::Result<pairing::PairResult>> {
      calls_.push_back(host + ":" + std::to_string(port) + " " + code);
      attempt a{common::Error{pairing::ErrUnreachable}};
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      }
      if (a.hangs) co_await hang();
      if (a.delay.count() > 0) {
        // Not cancellable: like a pairing already past its last step.
        asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
        co_await t.async_wait(asio::bind_cancellation_slot(
            asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      }
      co_return a.result;
    };
    return cfg;
  }

  // Runs the io_context until `id` leaves "waiting" (bounded).
  qrpair::Status settle(Manager& m, const std::string& id, std::chrono::milliseconds limit = 3s) {
    testsupport::RunUntil(
        io_, [&] {
          auto st = m.Status(id);
          return st && st->State != "waiting";
        },
        limit);
    return *m.Status(id);
  }

  // Runs the io_context for `d` (it stops whenever it runs out of work).
  void spin(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }

  // Waits until cancelled (or an hour); counts the waits and the cancels.
  asio::awaitable<void> hang() {
    ++hanging_;
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) ++hangsCancelled_;
  }

  // Runs the io_context until it runs out of work, for 5 s at most; true
  // when it did (every session task has ended).
  bool drain() {
    io_.restart();
    io_.run_for(5s);
    return io_.stopped();
  }

  static common::Result<pairing::PairResult> fail(pairing::Err e) { return common::Error{e}; }

  asio::io_context io_;
  bool network_ = true;
  int drawn_ = 0;
  std::vector<std::pair<std::string, int>> announced_;
  std::deque<attempt> script_;
  std::vector<std::string> calls_;
  bool browseHangs_ = false;
  int hanging_ = 0;
  int hangsCancelled_ = 0;
};

TEST_F(ManagerTest, Defaults) {
  qrpair::Config cfg;
  cfg.Pair = config().Pair;
  auto m = Manager::New(io_.get_executor(), cfg);
  EXPECT_EQ(m->config().Expiry, 120s);
  EXPECT_EQ(m->config().PollInterval, 500ms);
  EXPECT_EQ(m->config().BrowseTimeout, 1500ms);
  EXPECT_EQ(m->config().PairTimeout, 25s);
  EXPECT_EQ(m->config().MaxFailures, 3);
  EXPECT_TRUE(m->config().Browse && m->config().HasNetwork && m->config().NewSecrets);
}

TEST_F(ManagerTest, CountingOfOutcomes) {
  using pairing::ErrProtocol;
  using pairing::ErrTimeout;
  using pairing::ErrWrongCode;
  const struct {
    const char* name;
    std::vector<common::Result<pairing::PairResult>> outcomes;
    qrpair::Status want;
    size_t attempts;
  } kCases[] = {
      {"three wrong codes", {fail(ErrWrongCode), fail(ErrWrongCode), fail(ErrWrongCode)},
       {"failed", "", "too-many-attempts"}, 3},
      {"time-out then protocol", {fail(ErrTimeout), fail(ErrProtocol), fail(ErrProtocol)},
       {"failed", "", "protocol"}, 3},
      {"one wrong code among others", {fail(ErrProtocol), fail(ErrWrongCode), fail(ErrTimeout)},
       {"failed", "", "too-many-attempts"}, 3},
      {"unreachable is not counted", {fail(pairing::ErrUnreachable), fail(ErrProtocol),
                                      fail(pairing::ErrUnreachable), fail(ErrProtocol),
                                      pairing::PairResult{"Pixel 8"}},
       {"paired", "Pixel 8", ""}, 5},
      {"paired without a name", {pairing::PairResult{""}}, {"paired", "", ""}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script_.clear();
    calls_.clear();
    for (const auto& o : c.outcomes) script_.push_back({o});
    auto cfg = config();
    cfg.Expiry = 5s;
    auto m = Manager::New(io_.get_executor(), cfg);
    auto started = m->Start();
    ASSERT_TRUE(started);
    announced_ = {{"tovrik-0000000" + std::to_string(drawn_), 37123}};
    auto st = settle(*m, started->ID);
    EXPECT_EQ(st.State, c.want.State);
    EXPECT_EQ(st.DeviceName, c.want.DeviceName);
    EXPECT_EQ(st.Reason, c.want.Reason);
    EXPECT_EQ(calls_.size(), c.attempts);
    if (!calls_.empty()) {
      EXPECT_EQ(calls_[0], "192.168.7.9:37123 PASSWORD1234");
    }
  }
}

TEST_F(ManagerTest, UnreachableForeverExpires) {
  auto m = Manager::New(io_.get_executor(), config());
  auto started = m->Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ExpiresIn, 0);  // 400 ms in whole seconds
  announced_ = {{"tovrik-00000001", 5000}};  // every attempt: unreachable
  EXPECT_EQ(settle(*m, started->ID).State, "expired");
  EXPECT_GT(calls_.size(), 3u);
}

TEST_F(ManagerTest, OnlyTheSessionsOwnNameAndOnlyTheFirstMatch) {
  announced_ = {{"tovrik-99999999", 1111},  // another agent's session
                {"tovrik-00000001", 2222},
                {"tovrik-00000001", 3333}};
  script_ = {{fail(pairing::ErrProtocol)}, {pairing::PairResult{"A"}}};
  auto m = Manager::New(io_.get_executor(), config());
  auto started = m->Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(settle(*m, started->ID).State, "paired");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0], "192.168.7.9:2222 PASSWORD1234");
  EXPECT_EQ(calls_[1], "192.168.7.9:2222 PASSWORD1234");

  // A name that never matches: the session expires without an attempt.
  calls_.clear();
  announced_ = {{"tovrik-00000001x", 1}, {"TOVRIK-00000002", 2}};
  auto other = m->Start();
  ASSERT_TRUE(other);
  EXPECT_EQ(settle(*m, other->ID).State, "expired");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ManagerTest, StartCancelAndNoNetwork) {
  auto m = Manager::New(io_.get_executor(), config());
  auto first = m->Start();
  auto second = m->Start();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(m->Status(first->ID)->State, "cancelled");
  EXPECT_EQ(m->Status(second->ID)->State, "waiting");

  network_ = false;
  auto none = m->Start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, qrpair::ErrNoNetwork);
  EXPECT_EQ(none.error().Text(), "no-network");
  EXPECT_EQ(drawn_, 2);  // no secrets drawn
  EXPECT_EQ(m->Status(second->ID)->State, "waiting");

  EXPECT_FALSE(m->Cancel("never-issued"));
  EXPECT_FALSE(m->Status("never-issued"));
  EXPECT_FALSE(m->Status(""));
  EXPECT_TRUE(m->Cancel(second->ID));
  EXPECT_EQ(m->Status(second->ID)->State, "cancelled");
  spin(50ms);  // both tasks notice and leave
  EXPECT_EQ(m->Status(second->ID)->State, "cancelled");

  // Cancel of a paired session: true, and it stays paired.
  network_ = true;
  announced_ = {{"tovrik-00000003", 1}};
  script_ = {{pairing::PairResult{"dev"}}};
  auto third = m->Start();
  ASSERT_TRUE(third);
  EXPECT_EQ(settle(*m, third->ID).State, "paired");
  EXPECT_TRUE(m->Cancel(third->ID));
  EXPECT_EQ(m->Status(third->ID)->State, "paired");
}

TEST_F(ManagerTest, FailingRandomSourceMakesNoSession) {
  auto cfg = config();
  cfg.NewSecrets = [] { return qrpair::RandomSecrets([](std::uint8_t*, std::size_t) { return false; }); };
  auto m = Manager::New(io_.get_executor(), cfg);
  auto r = m->Start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, qrpair::ErrNoNetwork);
}

TEST_F(ManagerTest, AttemptInFlightWhenCancelledOrExpired) {
  // Cancelled while the attempt runs: stays cancelled although it succeeds.
  announced_ = {{"tovrik-00000001", 1}};
  script_ = {{pairing::PairResult{"late"}, 100ms}};
  auto m = Manager::New(io_.get_executor(), config());
  auto a = m->Start();
  ASSERT_TRUE(a);
  testsupport::RunUntil(io_, [&] { return !calls_.empty(); }, 1s);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(m->Cancel(a->ID));
  spin(300ms);
  EXPECT_EQ(m->Status(a->ID)->State, "cancelled");

  // Still running when the expiry passes: a success still counts.
  auto cfg = config();
  cfg.Expiry = 50ms;
  auto m2 = Manager::New(io_.get_executor(), cfg);
  announced_ = {{"tovrik-00000002", 1}};
  script_ = {{pairing::PairResult{"slow"}, 150ms}};
  auto b = m2->Start();
  ASSERT_TRUE(b);
  auto st = settle(*m2, b->ID);
  EXPECT_EQ(st.State, "paired");
  EXPECT_EQ(st.DeviceName, "slow");

  // ... and a failure is counted, ending the session when it is the last one allowed.
  cfg.MaxFailures = 1;
  auto m3 = Manager::New(io_.get_executor(), cfg);
  announced_ = {{"tovrik-00000003", 1}};
  script_ = {{fail(pairing::ErrWrongCode), 150ms}};
  auto c = m3->Start();
  ASSERT_TRUE(c);
  st = settle(*m3, c->ID);
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.Reason, "too-many-attempts");
}

TEST_F(ManagerTest, PruningAfterTenMinutes) {
  auto now = std::chrono::steady_clock::now();
  auto cfg = config();
  cfg.Now = [&now] { return now; };
  auto m = Manager::New(io_.get_executor(), cfg);
  auto old = m->Start();
  auto waiting = m->Start();  // `old` is finished "cancelled" now
  ASSERT_TRUE(old && waiting);
  now += 600s;  // exactly ten minutes: kept
  auto third = m->Start();
  ASSERT_TRUE(third);
  EXPECT_TRUE(m->Status(old->ID));
  now += 1ms;  // strictly more than ten minutes
  auto fourth = m->Start();
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(m->Status(old->ID));
  EXPECT_TRUE(m->Status(waiting->ID));  // finished 1 ms before: kept
  EXPECT_TRUE(m->Status(fourth->ID));
}

// Cancel and Close reach the browse or the attempt under way, which no limit
// would end within the test: the task ends at once, the session stays
// cancelled, and after Close no session starts.
TEST_F(ManagerTest, CancelAndCloseEndAHangingStep) {
  const struct {
    const char* name;
    bool browseHangs;  // else the attempt hangs
    bool close;        // else Cancel
  } kCases[] = {{"browse, Cancel", true, false},
                {"attempt, Cancel", false, false},
                {"browse, Close", true, true},
                {"attempt, Close", false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    browseHangs_ = c.browseHangs;
    hanging_ = hangsCancelled_ = 0;
    calls_.clear();
    script_ = {{pairing::PairResult{"never"}, 0ms, true}};
    auto cfg = config();
    cfg.Expiry = cfg.BrowseTimeout = cfg.PairTimeout = 1h;
    auto m = Manager::New(io_.get_executor(), cfg);
    auto started = m->Start();
    ASSERT_TRUE(started);
    announced_ = {{"tovrik-0000000" + std::to_string(drawn_), 1}};
    testsupport::RunUntil(io_, [&] { return hanging_ > 0; }, 1s);
    ASSERT_EQ(hanging_, 1);

    if (c.close) {
      m->Close();
    } else {
      EXPECT_TRUE(m->Cancel(started->ID));
    }
    EXPECT_EQ(m->Status(started->ID)->State, "cancelled");
    EXPECT_TRUE(drain());
    EXPECT_EQ(hangsCancelled_, 1);
    EXPECT_EQ(m->Status(started->ID)->State, "cancelled");
    EXPECT_EQ(calls_.size(), c.browseHangs ? 0u : 1u);
    if (c.close) {
      auto after = m->Start();
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().Text(), "stopping");
    }
  }
}

// The caller lets the manager go while a session's task runs: the task keeps
// it until the task ends, and no longer.
TEST_F(ManagerTest, TaskOutlivesTheCallersManager) {
  auto m = Manager::New(io_.get_executor(), config());
  ASSERT_TRUE(m->Start());
  announced_ = {{"tovrik-00000001", 1}};
  script_ = {{pairing::PairResult{"dev"}}};
  std::weak_ptr<Manager> weak = m;
  m.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(drain());
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
