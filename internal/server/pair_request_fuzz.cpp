// libFuzzer target for the body decoder of POST /pair, which reads what any
// allowed page posts. The input is the body. What must hold: a decoded
// request written back as JSON decodes to the same request, and text after
// the first JSON value changes nothing.
#include "server/pair_request.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool same(const server::pairRequest& a, const server::pairRequest& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Code == b.Code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The handler decodes at most the body's first 1024 bytes.
  const std::string body(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 1024));
  const auto req = server::decodePairRequest(body);
  if (!req) return 0;

  boost::json::object o;
  o["host"] = req->Host;
  o["port"] = req->Port;
  o["code"] = req->Code;
  const auto back = server::decodePairRequest(boost::json::serialize(o));
  if (!back || !same(*back, *req)) __builtin_trap();

  const auto longer = server::decodePairRequest(body + " ]{\"host\":1}");
  if (!longer || !same(*longer, *req)) __builtin_trap();
  return 0;
}
