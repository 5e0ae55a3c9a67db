// The agent's HTTP API on the loopback interface: the request gate (Host and
// Origin checks, CORS and Private Network Access headers, preflight), the
// health reply, routing to the endpoint handlers, and the HTTP/1.1 server
// that carries it all.
#pragma once

#include "common/async_lock.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "common/json.hpp"
#include "devicestream/devicestream.hpp"
#include "diagnose/diagnose.hpp"
#include "mdns/browser.hpp"
#include "pairing/pair.hpp"
#include "platform/peer_user.hpp"
#include "scan/device.hpp"
#include "server/workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qrpair {
class Manager;
}

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kAgentName = "tovrik-agent";
inline constexpr int kProtocol = 2;
inline constexpr std::string_view kRuntime = "cpp";
// The refusals of a connection that is not the agent's user's.
inline constexpr std::string_view kOtherUser = "other-user";
inline constexpr std::string_view kOwnerUnknown = "owner-unknown";
// The least time between two log lines about connections whose owner could
// not be found.
inline constexpr std::chrono::seconds kOwnerUnknownLogEvery{60};

// The handler's configuration. Pair, WrapTLS and QR are optional: without
// one the agent runs without that capability.
struct Config {
  std::string Version;
  std::vector<std::string> Origins;  // exact texts
  scan::ScanFunc Scan;                  // absent: the Server supplies the LAN sweep
  mdns::BrowseFunc Browse;              // absent: the Server supplies mdns::Browse
  pairing::PairFunc Pair;               // absent: /pair answers 405
  devicestream::WrapFunc WrapTLS;       // absent: /connect?tls=1 answers 501
  std::shared_ptr<qrpair::Manager> QR;  // absent: QR routes answer 404
  std::chrono::milliseconds DialTimeout{0};  // zero: the Server supplies 5 s
  // The diagnosis behind /diagnose; absent: the Server supplies diagnose::Run.
  std::function<asio::awaitable<diagnose::Report>(diagnose::Request)> Diagnose;
  // Limit of one /pair pairing, counted once the pairing lock is held.
  std::chrono::milliseconds PairLimit{25000};
};

// One request and its reply as a handler sees them. The handler fills
// Response(); the server writes it when the handler returns, unless the
// handler took the connection over.
class Exchange {
 public:
  // `away`, when given, is true while the request runs on the agent's
  // thread, which then owns the connection (Server sets it).
  Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
           http::request_parser<http::string_body>& parser,
           std::chrono::milliseconds bodyIdleLimit = std::chrono::seconds(30),
           bool* away = nullptr);

  const http::request<http::string_body>& Request() const { return parser_.get(); }
  // The decoded path, not cleaned.
  const std::string& Path() const { return path_; }
  // The host the request names: the authority of an absolute-form target,
  // which takes the place of the Host header, or else the Host header.
  std::string_view Host() const;
  // The first value of query parameter `name`; empty when absent.
  std::string Query(std::string_view name) const;
  http::response<http::string_body>& Response() { return res_; }

  // Reads at most the first `limit` bytes of the request body. A longer
  // body with a known length gives its first `limit` bytes and is left
  // unread, so the connection closes after the reply; a longer chunked body
  // fails with http::error::body_limit. A body that makes no progress for
  // the body limit (30 s) fails with beast::error::timeout and its
  // connection is closed.
  asio::awaitable<common::Result<std::string>> ReadBody(std::size_t limit);

  // Runs `op` until it finishes or the client closes its connection, which
  // cancels `op`; nullopt means the client went away. A client that has
  // gone (its sending side closed: a half-close counts) gets no reply at
  // all, whatever the handler put in Response(): a partial or default reply
  // would tell a client that still reads that a cut-short request succeeded.
  template <class T>
  asio::awaitable<std::optional<T>> UntilClientGone(asio::awaitable<T> op);

  // Takes the connection over for a protocol upgrade: the socket and the
  // bytes already read behind the request header. The server then writes no
  // reply and forgets the connection.
  struct Taken {
    tcp::socket socket;
    std::string buffered;
  };
  Taken TakeOver();
  bool TakenOver() const { return takenOver_; }
  bool ClientGone() const { return clientGone_; }
  bool BodyConsumed() const;
  // Says whether the request now runs on the agent's thread.
  void SetAway(bool away) {
    if (away_) *away_ = away;
  }

 private:
  asio::awaitable<bool> waitClientGone();

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  http::response<http::string_body> res_;
  std::string path_;
  std::string rawQuery_;
  std::optional<std::string> authority_;
  std::chrono::milliseconds bodyIdleLimit_;
  bool takenOver_ = false;
  bool clientGone_ = false;
  bool bodyRead_ = false;
  bool* away_ = nullptr;
};

// Writes a complete JSON reply: Content-Type application/json, the status,
// compact JSON and one line feed.
void writeJSON(Exchange& ex, http::status status, const boost::json::value& v,
               common::Members order = common::Members::kSorted);
// {"error": code}
void writeError(Exchange& ex, http::status status, std::string_view code);
// A plain-text reply (text/plain; charset=utf-8), `text` and a line feed.
void writeText(Exchange& ex, http::status status, std::string_view text);

// True when `host` (a Host header value) names the loopback interface.
bool loopbackHost(std::string_view host);
// The port parameter rule: empty -> def; whole base-10 number, optional sign,
// 1..65535.
std::optional<int> parsePort(std::string_view text, int def);
// The timeout parameter rule (/discover, /diagnose), in milliseconds: empty
// -> 3000; otherwise a whole base-10 number, optional sign; nullopt when it
// is not one. The caller holds it within 500..8000 (mdns::ClampTimeout).
std::optional<long long> parseTimeoutMs(std::string_view text);
// Exactly six ASCII digits.
bool IsPairingCode(std::string_view code);

// The handler of every request. Its state (the pairing lock, the relay
// count, the QR sessions and pairings behind its configuration) lives on
// one thread, the agent's, which runs `home`; a request arrives on the
// worker that carries its connection. The gate and /connect run there, the
// relay included; every other endpoint runs on the agent's thread, and the
// worker waits for it.
class Server {
 public:
  // Completes the configuration (DialTimeout 5 s, default Scan and Browse)
  // and builds the origin set. Never fails.
  Server(asio::any_io_executor home, Config cfg);

  // The gate and router; the HTTP server calls it once per request, on the
  // connection's executor.
  asio::awaitable<void> ServeHTTP(Exchange& ex);

  // True exactly when `origin` is not empty and is an allowed origin.
  bool OriginAllowed(std::string_view origin) const;
  // The one reply to a connection that is not the agent's user's, whatever
  // it asked: 403 {"error": code}, with the cross-origin headers when its
  // origin is allowed, so that the page can tell the person why. The codes:
  // kOtherUser, another user's; kOwnerUnknown, its user could not be found.
  void RefusePeer(Exchange& ex, std::string_view code) const;
  const Config& config() const { return cfg_; }
  // Ends the work that outlives requests (QR sessions); the HTTP server
  // calls it when it closes.
  void Stop();
  // Relays whose device is connected now. On the agent's thread.
  int Relays() const { return relays_; }

 private:
  // Sets the cross-origin headers when the request comes from an allowed
  // origin; whether it does.
  bool setCors(Exchange& ex) const;
  void writeHealth(Exchange& ex) const;
  // Endpoint handlers; each writes its whole reply.
  asio::awaitable<void> handleScan(Exchange& ex);
  asio::awaitable<void> handleDiscover(Exchange& ex);
  asio::awaitable<void> handlePair(Exchange& ex);
  asio::awaitable<void> handleConnect(Exchange& ex);
  asio::awaitable<void> handleQR(Exchange& ex);
  asio::awaitable<void> handleDiagnose(Exchange& ex);
  // Runs `op`, a handler of `ex`, on the agent's thread; the caller
  // resumes on its own.
  asio::awaitable<void> atHome(Exchange& ex, asio::awaitable<void> op);
  // Counts a relay in or out, on the agent's thread.
  void countRelay(int delta);

  asio::any_io_executor home_;
  Config cfg_;
  std::unordered_set<std::string> allowed_;
  common::AsyncLock pairMu_;  // one code pairing at a time
  int relays_ = 0;
};

// Whose process holds the client end of an accepted connection (see
// platform::LoopbackPeerUser, the agent's own).
using PeerUserFunc = std::function<platform::PeerFinding(const tcp::endpoint& agentEnd,
                                                         const tcp::endpoint& peer)>;

// The HTTP/1.1 server on the loopback listener: one coroutine per
// connection, a 10 s limit for reading a request header, a 30 s limit for
// a request body that makes no progress, a 10 s limit for the client to
// take each reply (then the connection is closed), and no other limit. Nothing it writes waits on the thread. Every connection is
// checked for its user before a byte of it is read: another user's, or one
// whose user cannot be told, gets Server::RefusePeer's reply to its first
// request (kOtherUser, kOwnerUnknown) and is closed. When the owner cannot
// be found because the look-up failed, the log says so: one line, then at
// most one every kOwnerUnknownLogEvery, with the count refused in between.
//
// The listener runs on `io`, the agent's thread, and so does the check of
// each connection's user; each connection is accepted into a socket of one
// of the workers and served there for its whole life.
class HttpServer {
 public:
  HttpServer(asio::io_context& io, Server& handler, std::size_t workers = DefaultWorkers());
  // Stops the workers first (RunUntilClosed has, when it ran): nothing of
  // theirs may run while the connection lists go.
  ~HttpServer() { workers_.Stop(); }

  // Binds 127.0.0.1:port (IPv4 only). The error's text is the system's.
  common::Error Listen(std::int64_t port);
  // The bound port (useful when listening on port 0).
  int Port() const;
  // Connects once to the listener and looks up that connection's user with
  // `peerUser`, as every accepted connection is: what a browser of the
  // agent's own user would be found to be. Call after Listen, before Serve.
  platform::PeerFinding CheckOwnConnection();
  // Accepts until Close(); returns the accept error, or nothing when closed.
  asio::awaitable<common::Error> Serve();
  // Closes the listener, cancels every connection's task (relays included)
  // and stops the handler. Call on the server's thread; more calls do
  // nothing.
  void Close();
  bool Closed() const { return closed_; }
  // Connections whose task has not ended yet.
  std::size_t Connections() const { return workers_.Load(); }
  // Workers started so far.
  std::size_t WorkersRunning() const { return workers_.Running(); }
  // Stops the workers once the tasks have had their time (RunUntilClosed).
  void StopWorkers() { workers_.Stop(); }
  // Request-header, body-progress and reply limits; tests shorten them.
  std::chrono::milliseconds headerLimit{10000};
  std::chrono::milliseconds bodyIdleLimit{30000};
  std::chrono::milliseconds writeLimit{10000};
  // The check of a connection's user. Tests and benchmarks may put another
  // in its place; the agent never does.
  PeerUserFunc peerUser = platform::LoopbackPeerUser;

 private:
  struct conn {
    std::weak_ptr<beast::tcp_stream> stream;
    asio::cancellation_signal cancel;
    // While a request of it runs on the agent's thread, the socket is that
    // thread's: a stop only cancels it, and the cancellation reaches the
    // request there.
    bool away = false;
  };
  // The refusal for the connection's user: empty when it may be served (the
  // agent's own, or on a system that names no owners), else kOtherUser or
  // kOwnerUnknown. Says once in the log when the system names no owners,
  // and why an owner could not be found (see the class comment). On the
  // agent's thread.
  std::string_view refusalFor(const tcp::endpoint& peer);
  // Starts serving `sock`, on worker `w`'s thread.
  void startConn(std::size_t w, tcp::socket sock, std::string_view refusal);
  // Ends every connection of worker `w`, on its thread.
  void closeConns(std::size_t w);
  asio::awaitable<void> serveConn(std::shared_ptr<beast::tcp_stream> conn,
                                  std::string_view refusal, bool& away);
  asio::awaitable<void> refusePeer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   std::string_view code);

  asio::io_context& io_;
  Server& handler_;
  tcp::acceptor acceptor_;
  tcp::endpoint agentEnd_;  // the bound address and port
  Workers workers_;
  // Each worker's connections, used on that worker's thread only.
  std::vector<std::list<conn>> conns_;
  std::atomic<bool> closed_ = false;
  bool saidUnreported_ = false;
  // The last line about an owner that could not be found, and the
  // connections refused for it since.
  std::optional<std::chrono::steady_clock::time_point> unknownLogged_;
  int unknownSinceLog_ = 0;
};

// How long the tasks of a closed server get to wind down.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// Runs `io` until `http` is closed, then until every task has ended or
// `grace` has passed, stops the workers and destroys whatever is still
// pending, so that no task outlives the server, its handler or anything
// else the caller destroys before `io`. Call on the thread that runs `io`.
void RunUntilClosed(common::IoContext& io, HttpServer& http, std::chrono::milliseconds grace);

}  // namespace server

#include "server/exchange_impl.hpp"
