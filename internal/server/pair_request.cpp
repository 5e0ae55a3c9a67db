#include "server/pair_request.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>

namespace server {
namespace {

bool nameIs(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    char c = got[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Event handler for the JSON parser. It sees every member in document order,
// duplicates included, which a parsed object would not show: the object
// keeps one entry per exact name, at the first one's place, so the member
// order and an earlier member's wrong type would be lost.
class pairHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  pairRequest req;
  bool isNull = false;      // the top-level value is null
  bool wrongType = false;   // a matching member, or the top-level value, has the wrong type

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) { return container(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return --depth_, true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return container();
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return --depth_, true; }

  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (atMember() && (target_ == kHost || target_ == kCode)) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (atMember() && (target_ == kHost || target_ == kCode)) {
      text_.append(s);
      (target_ == kHost ? req.Host : req.Code) = std::move(text_);
      text_.clear();
    } else {
      scalar();
    }
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s);
    target_ = nameIs(key_, "host") ? kHost
              : nameIs(key_, "port") ? kPort
              : nameIs(key_, "code") ? kCode
                                     : kOther;
    key_.clear();
    return true;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    if (atMember() && target_ == kPort) {
      req.Port = i;
    } else {
      scalar();
    }
    return true;
  }
  // Integers beyond int64, fractions and exponents are no port.
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) {
    if (depth_ == 0) isNull = true;  // null members leave their value alone
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  enum member { kOther, kHost, kPort, kCode };

  // The value being read is that of a top-level member.
  bool atMember() const { return depth_ == 1; }
  // A string, number or bool: only an ignored member may hold one.
  bool scalar() {
    if (depth_ == 0 || (atMember() && target_ != kOther)) wrongType = true;
    return true;
  }
  // An array, or an object below the top level.
  bool container() {
    scalar();
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;  // containers open around the value being read
  member target_ = kOther;
  std::string key_;
  std::string text_;
};

}  // namespace

std::optional<pairRequest> decodePairRequest(std::string_view body) {
  boost::json::parse_options po;
  po.max_depth = body.size() + 1;  // any nesting the body can hold
  boost::json::basic_parser<pairHandler> p(po);
  boost::system::error_code ec;
  // With more=false the parser stops after the first complete value and
  // fails when the body ends inside it (or holds none).
  p.write_some(false, body.data(), body.size(), ec);
  if (ec || !p.done()) return std::nullopt;
  const pairHandler& h = p.handler();
  if (h.wrongType) return std::nullopt;
  if (h.isNull) return pairRequest{};
  return h.req;
}

}  // namespace server
