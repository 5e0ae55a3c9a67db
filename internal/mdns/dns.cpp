#include "mdns/dns.hpp"

namespace mdns::dns {
namespace {

using common::Failure;

// Reads big-endian integers and names from one packet; every access is
// checked against the packet's end.
class reader {
 public:
  explicit reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  bool u16(std::uint16_t& v) {
    if (p_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool bytes(std::uint8_t* out, std::size_t n) {
    if (p_.size() - pos_ < n) return false;
    for (std::size_t i = 0; i < n; ++i) out[i] = p_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (p_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  // Reads a possibly compressed name at the current position, in
  // presentation form, with its uncompressed part inside [pos, limit). A
  // pointer must point before every byte of the name read so far, so the
  // jumps go strictly backwards and the walk always ends.
  common::Error name(std::string& out, std::size_t limit) {
    out.clear();
    std::size_t at = pos_;
    std::size_t floor = pos_;  // lowest offset this name has touched
    std::size_t after = 0;     // where reading resumes once the name ends
    bool jumped = false;
    std::size_t wire = 1;      // the final zero byte
    for (;;) {
      if (at >= limit) return Failure("dns: name runs past its data");
      const std::uint8_t len = p_[at];
      if (len == 0) {
        ++at;
        break;
      }
      switch (len & 0xC0) {
        case 0x00: {
          if (limit - at - 1 < len) return Failure("dns: label runs past its data");
          wire += 1 + len;
          if (wire > kMaxNameWire) return Failure("dns: name longer than 255 bytes");
          appendLabel(out, p_.subspan(at + 1, len));
          at += 1 + len;
          break;
        }
        case 0xC0: {
          if (limit - at < 2) return Failure("dns: truncated compression pointer");
          const std::size_t to = static_cast<std::size_t>(len & 0x3F) << 8 | p_[at + 1];
          if (to >= floor) return Failure("dns: compression pointer does not point backwards");
          if (!jumped) after = at + 2;
          jumped = true;
          at = floor = to;
          // A pointer may lead anywhere earlier in the packet, outside the
          // record's own data.
          limit = p_.size();
          break;
        }
        default:
          return Failure("dns: bad label type");
      }
    }
    // The root name. push_back, not `out = "."`: GCC 12 at -O2 warns falsely
    // (-Wrestrict) on assigning a literal to a string it has just cleared.
    if (out.empty()) out.push_back('.');
    pos_ = jumped ? after : at;
    return {};
  }

 private:
  static void appendLabel(std::string& out, std::span<const std::uint8_t> label) {
    for (std::uint8_t b : label) {
      switch (b) {
        case ' ': case '"': case '\'': case '(': case ')': case '.': case ';': case '@':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        default:
          if (b < 32 || b > 126) {
            out += '\\';
            out += static_cast<char>('0' + b / 100);
            out += static_cast<char>('0' + b / 10 % 10);
            out += static_cast<char>('0' + b % 10);
          } else {
            out += static_cast<char>(b);
          }
      }
    }
    out += '.';
  }

  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

common::Error parseRecordData(reader& r, std::span<const std::uint8_t> packet, Record& rec,
                              std::size_t end) {
  const std::size_t length = end - r.pos();
  switch (rec.type) {
    case kTypeA:
      if (length != 4) return Failure("dns: A record of the wrong length");
      r.bytes(rec.a.data(), 4);
      return {};
    case kTypeAAAA:
      if (length != 16) return Failure("dns: AAAA record of the wrong length");
      r.bytes(rec.aaaa.data(), 16);
      return {};
    case kTypePTR:
      return r.name(rec.target, end);
    case kTypeSRV: {
      std::uint16_t priority = 0, weight = 0;
      if (length < 6) return Failure("dns: SRV record too short");
      r.u16(priority);
      r.u16(weight);
      r.u16(rec.port);
      return r.name(rec.target, end);
    }
    case kTypeTXT: {
      std::size_t at = r.pos();
      while (at < end) {
        const std::size_t n = packet[at];
        if (end - at - 1 < n) return Failure("dns: TXT string runs past its data");
        rec.txt.emplace_back(reinterpret_cast<const char*>(packet.data() + at + 1), n);
        at += 1 + n;
      }
      r.skip(end - r.pos());
      return {};
    }
    default:
      r.skip(length);
      return {};
  }
}

}  // namespace

common::Result<Message> Parse(std::span<const std::uint8_t> packet) {
  reader r(packet);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return Failure("dns: truncated header");
  }
  // Counts are only trusted as far as the packet bears them out: each entry
  // is read before it is stored, so a count that lies fails on the first
  // missing byte and never reserves memory up front.
  for (unsigned i = 0; i < qd; ++i) {
    Question q;
    if (auto err = r.name(q.name, packet.size())) return err;
    if (!r.u16(q.type) || !r.u16(q.cls)) return Failure("dns: truncated question");
    m.questions.push_back(std::move(q));
  }
  const unsigned records = static_cast<unsigned>(an) + ns + ar;
  for (unsigned i = 0; i < records; ++i) {
    Record rec;
    std::uint16_t length = 0;
    if (auto err = r.name(rec.name, packet.size())) return err;
    if (!r.u16(rec.type) || !r.u16(rec.cls) || !r.u32(rec.ttl) || !r.u16(length)) {
      return Failure("dns: truncated record header");
    }
    rec.cls &= 0x7FFF;  // cache-flush bit
    if (packet.size() - r.pos() < length) return Failure("dns: record data runs past the packet");
    const std::size_t end = r.pos() + length;
    if (auto err = parseRecordData(r, packet, rec, end)) return err;
    if (r.pos() != end) return Failure("dns: record data longer than its contents");
    m.records.push_back(std::move(rec));
  }
  return m;
}

common::Result<std::vector<std::uint8_t>> BuildQuestion(std::string_view name, std::uint16_t type,
                                                        bool unicastResponse) {
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // id, flags, qd=1
  const auto bad = [&](const char* what) { return Failure("dns: " + std::string(what) + " in " + std::string(name)); };
  const auto isDigit = [](char d) { return d >= '0' && d <= '9'; };
  std::string label;
  bool labelOpen = false;  // characters seen since the last unescaped dot
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // A lone "." is the root; otherwise every dot ends a non-empty label.
      if (!labelOpen && !(name.size() == 1)) return bad("empty label");
      if (labelOpen) {
        if (label.size() > 63) return bad("label longer than 63 bytes");
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
      }
      label.clear();
      labelOpen = false;
      continue;
    }
    labelOpen = true;
    if (c != '\\') {
      label += c;
      continue;
    }
    if (i + 1 >= name.size()) return bad("bad escape");
    if (isDigit(name[i + 1])) {
      if (i + 3 >= name.size() || !isDigit(name[i + 2]) || !isDigit(name[i + 3])) {
        return bad("bad escape");
      }
      const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
      if (v > 255) return bad("bad escape");
      label += static_cast<char>(v);
      i += 3;
    } else {
      label += name[i + 1];
      i += 1;
    }
  }
  if (labelOpen) {
    if (label.size() > 63) return bad("label longer than 63 bytes");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  if (out.size() - 12 > kMaxNameWire) return bad("name longer than 255 bytes");
  const std::uint16_t cls = kClassIN | (unicastResponse ? kUnicastResponse : 0);
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(cls >> 8));
  out.push_back(static_cast<std::uint8_t>(cls));
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace mdns::dns
