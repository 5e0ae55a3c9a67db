// The Windows branch of netfacts.hpp, run under Wine by the Windows test
// build: the link media of Windows' adapter numbers, and what the network
// list and the firewall answer.
#include "platform/netfacts.hpp"

#include "support/system.hpp"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <iostream>

namespace {

// The link media Windows' adapter numbers stand for: what the diagnosis
// judges an adapter's kind from, with its names and MAC, never its driver.
TEST(MediaFromWindowsTest, IfTypeAndTunnelType) {
  using platform::LinkMedia;
  const struct {
    unsigned long ifType, tunnelType;
    LinkMedia want;
  } kCases[] = {
      {IF_TYPE_ETHERNET_CSMACD, TUNNEL_TYPE_NONE, LinkMedia::kEthernet},  // also Hyper-V's vEthernet
      {IF_TYPE_IEEE80211, TUNNEL_TYPE_NONE, LinkMedia::kWifi},
      {IF_TYPE_SOFTWARE_LOOPBACK, TUNNEL_TYPE_NONE, LinkMedia::kLoopback},
      {IF_TYPE_PROP_VIRTUAL, TUNNEL_TYPE_NONE, LinkMedia::kTunnel},  // WireGuard, Wintun
      {IF_TYPE_PPP, TUNNEL_TYPE_NONE, LinkMedia::kTunnel},           // Windows' own VPN client
      {IF_TYPE_TUNNEL, TUNNEL_TYPE_TEREDO, LinkMedia::kTunnel},
      {IF_TYPE_ETHERNET_CSMACD, TUNNEL_TYPE_DIRECT, LinkMedia::kTunnel},
      {IF_TYPE_OTHER, TUNNEL_TYPE_NONE, LinkMedia::kOther},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ifType);
    EXPECT_EQ(platform::MediaFromWindows(c.ifType, c.tunnelType), c.want);
  }
}

// The network list and the firewall answer without hanging or failing the
// program. Under Wine they are stand-ins: every network is "Public" but has
// no name (the diagnosis then reports its category as unknown), and the
// firewall answers E_NOTIMPL; what Windows itself answers is judged by the
// tables of diagnose_test.
TEST(SecurityFactsTest, ReadWhatTheSystemAnswers) {
  const auto f = platform::ReadSecurityFacts();
  EXPECT_TRUE(f.windows);
  std::cout << "network list 0x" << std::hex << static_cast<std::uint32_t>(f.hrNetworkList)
            << ", firewall 0x" << static_cast<std::uint32_t>(f.hrFirewall) << ", profiles 0x"
            << static_cast<std::uint32_t>(f.hrProfiles) << ", rules 0x"
            << static_cast<std::uint32_t>(f.hrRules) << std::dec << "; " << f.categories.size()
            << " network-adapter pairs\n";
  if (!testsupport::UnderWine()) return;
  for (const auto& c : f.categories) {
    EXPECT_LT(c.hrName, 0) << "Wine names its networks now: is their category still a stand-in?";
  }
  EXPECT_EQ(f.hrProfiles, platform::win::kENotImpl);
}

}  // namespace
