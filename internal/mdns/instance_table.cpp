/*
 * Gathers the records of successive mDNS responses into instances of one service and hands each
 * complete instance over once. Add takes a message's records in order, merges PTR, SRV and TXT
 * data by instance name and addresses by host name, then decides what is ready and whether to ask
 * further. Names are compared through SameName, and both tables have a size limit beyond which new
 * names are ignored.
 */
#include "mdns/browser.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mdns {

namespace asio = boost::asio;

instanceTable::instanceTable(std::string question) : question_(std::move(question)) {}

bool instanceTable::ofService(std::string_view name) const {
  // name = <instance label> "." question, the dot not escaped.
  if (name.size() < question_.size() + 2) return false;
  // The dot before the service name. With the 28 characters of "_adb-tls-connect._tcp.local." in a
  // 44-character name it is at index 15.
  const std::size_t dot = name.size() - question_.size() - 1;
  if (name[dot] != '.' || !dns::SameName(name.substr(dot + 1), question_)) return false;
  // An odd run of backslashes escapes the dot and makes it part of the label; in an even run they
  // escape one another, so "a\\." ends in a real separator.
  std::size_t slashes = 0;
  for (std::size_t i = dot; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

// Returns null for an unknown name when create is false or the table is full. A new entry keeps
// the spelling it was first seen with.
instanceTable::instance* instanceTable::find(std::string_view name, bool create) {
  for (auto& in : instances_) {
    if (dns::SameName(in.name, name)) return &in;
  }
  if (!create || instances_.size() >= kMaxInstances) return nullptr;
  instances_.push_back(instance{std::string(name)});
  return &instances_.back();
}

instanceTable::hostAddrs* instanceTable::findHost(std::string_view name, bool create) {
  for (auto& h : hosts_) {
    if (dns::SameName(h.name, name)) return &h;
  }
  if (!create || hosts_.size() >= kMaxHosts) return nullptr;
  hosts_.push_back(hostAddrs{std::string(name)});
  return &hosts_.back();
}

instanceTable::Outcome instanceTable::Add(const dns::Message& m) {
  Outcome out;
  if (!(m.flags & dns::kFlagResponse)) return out;  // a question (ours, or another asker's)
  std::vector<std::size_t> touched;  // indexes into instances_, in order
  // Moves the index to the back, so the last one is the instance heard of most recently: touching
  // 0 in {0, 1} gives {1, 0}.
  const auto touch = [&](instance* in) {
    if (!in) return;
    const std::size_t i = static_cast<std::size_t>(in - instances_.data());
    touched.erase(std::remove(touched.begin(), touched.end(), i), touched.end());
    touched.push_back(i);
  };
  // The first IPv4 address stays; later ones do not replace it.
  const auto giveAddrs = [](instance& in, const hostAddrs& h) {
    if (!in.v4 && h.v4) in.v4 = h.v4;
    in.v6 = in.v6 || h.v6;
  };
  for (const auto& r : m.records) {
    if (r.cls != dns::kClassIN) continue;
    switch (r.type) {
      case dns::kTypePTR:
        if (dns::SameName(r.name, question_) && ofService(r.target)) touch(find(r.target, true));
        break;
      case dns::kTypeSRV:
        if (ofService(r.name)) {
          instance* in = find(r.name, true);
          if (!in) break;
          // A later SRV record replaces host and port.
          in->host = r.target;
          in->port = r.port;
          if (const hostAddrs* h = findHost(r.target, false)) giveAddrs(*in, *h);
          touch(in);
        }
        break;
      case dns::kTypeTXT:
        if (ofService(r.name)) {
          instance* in = find(r.name, true);
          if (in) in->txt = true;
          touch(in);
        }
        break;
      case dns::kTypeA:
      case dns::kTypeAAAA: {
        // Kept per host, so an address that comes before its SRV is not lost.
        hostAddrs* h = findHost(r.name, true);
        if (!h) break;
        if (r.type == dns::kTypeA) {
          if (!h->v4) h->v4 = asio::ip::address_v4(r.a);
        } else {
          h->v6 = true;
        }
        // Several instances can share a host, so one address record may complete more than one.
        for (auto& in : instances_) {
          if (!in.host.empty() && dns::SameName(in.host, r.name)) {
            giveAddrs(in, *h);
            touch(&in);
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // Decided after the whole message has been read, so the order of records within it does not
  // matter.
  for (std::size_t i : touched) {
    instance& in = instances_[i];
    if (in.complete() && !in.sent) {
      in.sent = true;
      out.ready.push_back(BrowseEntry{in.name, in.v4, in.port});
    }
  }
  // At most one follow-up per message, for the instance touched last.
  if (!touched.empty() && !instances_[touched.back()].complete()) {
    out.followUp = instances_[touched.back()].name;
  }
  return out;
}

}  // namespace mdns
