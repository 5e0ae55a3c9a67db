#include "server/server.hpp"

#include "platform/sockets.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

namespace server {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for query components. False on a bad escape.
bool unescape(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Splits a request target into its decoded path and raw query, and the
// authority of the absolute form (nullopt for any other form). False when
// the target cannot be a URL path.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery,
                 std::optional<std::string>* authority = nullptr) {
  // Absolute form: drop the scheme and authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), target.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      if (authority) *authority = std::string(target.substr(0, slash));
      target = slash == target.npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  if (target.empty() || (target.front() != '/' && target != "*")) return false;
  size_t q = target.find('?');
  rawQuery = q == target.npos ? std::string() : std::string(target.substr(q + 1));
  return unescape(target.substr(0, q), false, path);
}

// The reply to a request that cannot be served; the connection closes after
// it. A client that does not take it within `limit` is cut off: nothing
// waits on the agent's thread.
asio::awaitable<void> writeBadRequest(std::shared_ptr<beast::tcp_stream> stream,
                                      std::chrono::milliseconds limit) {
  static const std::string kReply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  stream->expires_after(limit);
  co_await asio::async_write(*stream, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
}

// Framing a strict HTTP/1.1 server accepts (RFC 9112, 6.1 and 6.3): a
// Transfer-Encoding must be "chunked" alone (a final coding other than
// chunked leaves no length to trust, and the agent decodes no other), and
// never comes with a Content-Length, which could be read as a second
// framing of the same bytes.
bool framingAccepted(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  if (req.find(http::field::transfer_encoding) == req.end()) return true;
  if (req.find(http::field::content_length) != req.end() || !parser.chunked()) return false;
  int codings = 0;
  for (const auto& f : boost::make_iterator_range(req.equal_range(http::field::transfer_encoding))) {
    for (const auto coding : http::token_list(f.value())) {
      if (!beast::iequals(coding, "chunked")) return false;
      ++codings;
    }
  }
  return codings == 1;
}

}  // namespace

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::string_body>& parser,
                   std::chrono::milliseconds bodyIdleLimit, bool* away)
    : stream_(stream), buffer_(buffer), parser_(parser), bodyIdleLimit_(bodyIdleLimit),
      away_(away) {
  res_.version(parser_.get().version());
  splitTarget(parser_.get().target(), path_, rawQuery_, &authority_);
}

std::string_view Exchange::Host() const {
  if (authority_) return *authority_;
  return parser_.get()[http::field::host];
}

std::string Exchange::Query(std::string_view name) const {
  std::string_view rest = rawQuery_;
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == rest.npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != pair.npos) continue;
    size_t eq = pair.find('=');
    if (!unescape(pair.substr(0, eq), true, key)) continue;
    if (key != name) continue;
    if (eq == pair.npos) return {};
    if (!unescape(pair.substr(eq + 1), true, value)) continue;
    return value;
  }
  return {};
}

bool Exchange::BodyConsumed() const { return bodyRead_ || parser_.is_done(); }

asio::awaitable<common::Result<std::string>> Exchange::ReadBody(std::size_t limit) {
  if (parser_.is_done()) {  // no body at all
    bodyRead_ = true;
    co_return parser_.get().body();
  }
  if (!parser_.chunked()) {
    // A known length: read no more than `limit` bytes of it. A longer body
    // is left unread and the connection closes after the reply.
    const std::uint64_t length = parser_.content_length().value_or(0);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, limit));
    while (buffer_.size() < want) {
      stream_.expires_after(bodyIdleLimit_);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want - buffer_.size()),
                                                      asio::as_tuple(asio::use_awaitable));
      stream_.expires_never();
      if (ec) co_return common::Error{ec, ec.message()};
      buffer_.commit(n);
    }
    std::string body(static_cast<const char*>(buffer_.data().data()), want);
    if (length <= limit) {
      buffer_.consume(want);
      bodyRead_ = true;
    }
    co_return body;
  }
  // Chunked: the parser counts the bytes as the chunks arrive.
  parser_.body_limit(limit);
  while (!parser_.is_done()) {
    stream_.expires_after(bodyIdleLimit_);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    stream_.expires_never();
    if (ec) co_return common::Error{ec, ec.message()};
  }
  bodyRead_ = true;
  co_return parser_.get().body();
}

asio::awaitable<bool> Exchange::waitClientGone() {
  // A read that ends means the page's connection went away. Bytes that do
  // arrive (a pipelined request, an unread body) stay in the buffer for the
  // parser.
  while (buffer_.size() < 64 * 1024) {
    auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(4096),
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Aborted: the operation finished first and this read was cancelled.
      clientGone_ = ec != asio::error::operation_aborted;
      co_return true;
    }
    buffer_.commit(n);
  }
  asio::steady_timer forever(stream_.get_executor(), asio::steady_timer::duration::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

Exchange::Taken Exchange::TakeOver() {
  takenOver_ = true;
  std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  return Taken{stream_.release_socket(), std::move(buffered)};
}

HttpServer::HttpServer(asio::io_context& io, Server& handler, std::size_t workers)
    : io_(io), handler_(handler), acceptor_(io), workers_(workers), conns_(workers_.Max()) {}

common::Error HttpServer::Listen(std::int64_t port) {
  boost::system::error_code ec;
  if (port < 0 || port > 65535) {
    return common::Failure("listen tcp4: address " + std::to_string(port) + ": invalid port");
  }
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  const std::string where = "listen tcp4 127.0.0.1:" + std::to_string(port) + ": ";
  acceptor_.open(ep.protocol(), ec);
  if (ec) return common::Error{ec, where + "socket: " + ec.message()};
  // A restarted agent can rebind at once while old connections linger in
  // TIME_WAIT, where that cannot also take a port another program holds.
  if (platform::ListenerMayReuseAddress()) {
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return common::Error{ec, where + "bind: " + ec.message()};
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return common::Error{ec, where + "listen: " + ec.message()};
  }
  // Every connection's own end: the address and port bound.
  agentEnd_ = acceptor_.local_endpoint(ec);
  return {};
}

int HttpServer::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

asio::awaitable<common::Error> HttpServer::Serve() {
  for (;;) {
    tcp::endpoint peer;
    // The connection's socket belongs to its worker from the start: on
    // Windows a socket joins one completion port for good.
    const std::size_t w = workers_.Next();
    auto [ec, sock] = co_await acceptor_.async_accept(workers_.Executor(w), peer,
                                                      asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return common::Error{};
    if (ec) {
      // Running out of descriptors or memory is passing: wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        asio::steady_timer pause(io_, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return common::Error{ec, "accept tcp 127.0.0.1:" + std::to_string(Port()) + ": " +
                                      ec.message()};
    }
    // Whose connection it is, before a byte of it is read.
    const std::string_view refusal = refusalFor(peer);
    workers_.Begin(w);
    asio::post(workers_.Executor(w), [this, w, sock = std::move(sock), refusal,
                                      hold = asio::make_work_guard(io_)]() mutable {
      // `hold` keeps this thread's context running while the connection
      // lives: its requests may still need the agent's thread after a stop.
      startConn(w, std::move(sock), refusal);
    });
  }
}

void HttpServer::startConn(std::size_t w, tcp::socket sock, std::string_view refusal) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
  // The entry, and with it the task's cancellation signal, goes when the
  // task has ended; so does the hold on the agent's thread.
  auto& conns = conns_[w];
  auto entry = conns.emplace(conns.end());
  entry->stream = stream;
  auto forget = [this, w, entry, hold = asio::make_work_guard(io_)](std::exception_ptr) {
    conns_[w].erase(entry);
    workers_.End(w);
  };
  asio::co_spawn(workers_.Executor(w), serveConn(std::move(stream), refusal, entry->away),
                 asio::bind_cancellation_slot(entry->cancel.slot(), std::move(forget)));
  // A stop that came first has already swept this worker.
  if (closed_) closeConns(w);
}

void HttpServer::closeConns(std::size_t w) {
  // Every task ends on its own way out (a relay closes both of its sides);
  // the sockets it still reads from are closed as well.
  boost::system::error_code ec;
  for (auto& c : conns_[w]) {
    c.cancel.emit(asio::cancellation_type::terminal);
    if (c.away) continue;
    if (auto s = c.stream.lock()) s->socket().close(ec);
  }
}

void HttpServer::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (std::size_t w = 0; w < workers_.Running(); ++w) {
    asio::post(workers_.Executor(w), [this, w] { closeConns(w); });
  }
  handler_.Stop();
}

void RunUntilClosed(common::IoContext& io, HttpServer& http, std::chrono::milliseconds grace) {
  while (!http.Closed() && io.run_one()) {
  }
  // run_one_until returns 0 once nothing is left to run (every connection
  // has let go of this thread), or at the limit.
  const auto until = std::chrono::steady_clock::now() + grace;
  while (io.run_one_until(until)) {
  }
  io.stop();
  http.StopWorkers();
  io.DestroyPending();
}

asio::awaitable<void> HttpServer::refusePeer(beast::tcp_stream& stream,
                                             beast::flat_buffer& buffer, std::string_view code) {
  // The request header is read only for its Origin: the refusal carries the
  // cross-origin headers for an allowed page. A request that does not come
  // within the header limit, or cannot be read, gets nothing at all.
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  stream.expires_after(headerLimit);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
  (void)n;
  stream.expires_never();
  if (ec || closed_) co_return;
  Exchange ex(stream, buffer, parser);
  handler_.RefusePeer(ex, code);
  auto& res = ex.Response();
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(writeLimit);
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> HttpServer::serveConn(std::shared_ptr<beast::tcp_stream> conn,
                                            std::string_view refusal, bool& away) {
  beast::tcp_stream& stream = *conn;
  beast::flat_buffer buffer;
  bool first = true;
  try {
    // Another user's connection gets one refusal, whatever it asked (a
    // WebSocket upgrade included), and nothing else.
    if (!refusal.empty()) co_await refusePeer(stream, buffer, refusal);
    while (refusal.empty()) {
      if (!first && buffer.size() == 0) {
        // Between requests there is no limit; the header limit starts with
        // the next request's first byte.
        auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec || closed_) break;
      }
      first = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);
      stream.expires_after(headerLimit);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
      (void)n;
      stream.expires_never();
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
            ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted && !closed_) {
          co_await writeBadRequest(conn, writeLimit);
        }
        break;
      }
      const auto& req = parser.get();
      std::string p, q;
      if ((req.version() == 11 && req.find(http::field::host) == req.end()) ||
          req.count(http::field::host) > 1 || !framingAccepted(parser) ||
          !splitTarget(req.target(), p, q)) {
        co_await writeBadRequest(conn, writeLimit);
        break;
      }

      Exchange ex(stream, buffer, parser, bodyIdleLimit, &away);
      co_await handler_.ServeHTTP(ex);
      if (ex.TakenOver() || ex.ClientGone()) break;  // nothing is written to a client gone

      auto& res = ex.Response();
      // A body nobody read ends the connection after the reply.
      const bool keep = req.keep_alive() && ex.BodyConsumed() && !closed_;
      res.keep_alive(keep);
      res.prepare_payload();
      stream.expires_after(writeLimit);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      stream.expires_never();
      if (wec || !keep) break;
    }
  } catch (const std::exception&) {
    // One bad connection never ends the process; the server's own error log
    // goes nowhere.
  }
  boost::system::error_code ec;
  if (stream.socket().is_open()) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }
  co_return;
}

}  // namespace server
