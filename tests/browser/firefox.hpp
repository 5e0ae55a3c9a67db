// Test helper: Debian's Firefox ESR for the browser test. A fresh profile
// whose preferences turn off the browser's own network services, and a small
// client for Marionette, the remote protocol built into Firefox
// (--marionette), which the test uses where a user would click: the
// permission prompt. Firefox runs only inside the test's own namespaces, so
// whatever it still tries to reach stays unreachable.
#pragma once

#include "../netns/lab.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace firefox {

namespace asio = boost::asio;
namespace json = boost::json;

// The browser, or empty when firefox-esr is not installed.
inline std::string Path() {
  for (const char* p : {"/usr/lib/firefox-esr/firefox-esr", "/usr/bin/firefox-esr"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Writes user.js into the (new, empty) profile directory `dir`. With these
// preferences and Environment(), Firefox opening a page resolved no host
// name but the page's own for 25 s (MOZ_LOG=nsHostResolver:5); without them,
// a dozen of its makers' hosts at once. Local Network Access keeps its
// defaults: what it does is what the test checks.
inline void WriteProfile(const std::filesystem::path& dir) {
  static constexpr const char* kPrefs[][2] = {
      // No first-run pages, no session restore, no default-browser check.
      {"browser.shell.checkDefaultBrowser", "false"},
      {"browser.startup.page", "0"},
      {"browser.startup.homepage", "\"about:blank\""},
      {"browser.startup.homepage_override.mstone", "\"ignore\""},
      {"startup.homepage_welcome_url", "\"\""},
      {"browser.aboutwelcome.enabled", "false"},
      {"browser.newtabpage.enabled", "false"},
      {"browser.newtabpage.activity-stream.showSponsored", "false"},
      {"browser.newtabpage.activity-stream.showSponsoredTopSites", "false"},
      {"browser.newtabpage.activity-stream.feeds.topsites", "false"},
      {"browser.newtabpage.activity-stream.feeds.section.topstories", "false"},
      {"browser.newtabpage.activity-stream.unifiedAds.tiles.enabled", "false"},
      {"browser.newtabpage.activity-stream.unifiedAds.spocs.enabled", "false"},
      {"browser.topsites.contile.enabled", "false"},
      {"browser.urlbar.quicksuggest.enabled", "false"},
      {"browser.sessionstore.resume_from_crash", "false"},
      {"toolkit.startup.max_resumed_crashes", "-1"},
      // Updates of the browser, its add-ons, search engines and plugins.
      {"app.update.auto", "false"},
      {"app.update.enabled", "false"},
      {"extensions.update.enabled", "false"},
      {"extensions.getAddons.cache.enabled", "false"},
      {"extensions.systemAddon.update.enabled", "false"},
      {"extensions.blocklist.enabled", "false"},
      {"browser.search.update", "false"},
      {"browser.search.suggest.enabled", "false"},
      {"media.gmp-manager.updateEnabled", "false"},
      {"media.gmp-gmpopenh264.enabled", "false"},
      // Telemetry, studies, experiments and remote settings.
      {"datareporting.policy.dataSubmissionEnabled", "false"},
      {"datareporting.healthreport.uploadEnabled", "false"},
      {"toolkit.telemetry.enabled", "false"},
      {"toolkit.telemetry.unified", "false"},
      {"toolkit.telemetry.archive.enabled", "false"},
      {"toolkit.telemetry.server", "\"data:,\""},
      {"toolkit.telemetry.shutdownPingSender.enabled", "false"},
      {"toolkit.telemetry.newProfilePing.enabled", "false"},
      {"toolkit.telemetry.firstShutdownPing.enabled", "false"},
      {"datareporting.usage.uploadEnabled", "false"},
      {"telemetry.fog.test.localhost_port", "-1"},  // Glean keeps its pings
      {"services.settings.server", "\"data:,#remote-settings-off/v1\""},
      {"app.normandy.enabled", "false"},
      {"app.shield.optoutstudies.enabled", "false"},
      {"messaging-system.rsexperimentloader.enabled", "false"},
      {"browser.discovery.enabled", "false"},
      {"browser.ping-centre.telemetry", "false"},
      {"browser.region.update.enabled", "false"},
      {"browser.region.network.url", "\"\""},
      {"dom.push.enabled", "false"},
      {"dom.push.connection.enabled", "false"},
      {"geo.provider.network.url", "\"\""},
      // Safe Browsing lists and certificate checks that fetch from outside.
      {"browser.safebrowsing.malware.enabled", "false"},
      {"browser.safebrowsing.phishing.enabled", "false"},
      {"browser.safebrowsing.downloads.enabled", "false"},
      {"browser.safebrowsing.blockedURIs.enabled", "false"},
      {"security.OCSP.enabled", "0"},
      {"security.remote_settings.crlite_filters.enabled", "false"},
      {"security.remote_settings.intermediates.enabled", "false"},
      // Connectivity probes, DNS over HTTPS, prefetching, speculation.
      {"network.captive-portal-service.enabled", "false"},
      {"network.connectivity-service.enabled", "false"},
      {"captivedetect.canonicalURL", "\"\""},
      {"network.manage-offline-status", "false"},
      {"network.trr.mode", "5"},
      {"network.proxy.type", "0"},
      {"network.dns.disablePrefetch", "true"},
      {"network.prefetch-next", "false"},
      {"network.predictor.enabled", "false"},
      {"network.http.speculative-parallel-limit", "0"},
      {"network.http.http3.enable", "false"},
      // The pages are plain http: no HTTPS attempt first.
      {"dom.security.https_first", "false"},
  };
  std::ofstream out(dir / "user.js");
  for (const auto& [name, value] : kPrefs) {
    out << "user_pref(\"" << name << "\", " << value << ");\n";
  }
}

// What Firefox's environment needs beside the profile: release builds
// ignore the remote-settings server set in user.js without this variable.
inline std::map<std::string, std::string> Environment() {
  return {{"MOZ_REMOTE_SETTINGS_DEVTOOLS", "1"}};
}

// One Marionette connection (the protocol Firefox serves on 127.0.0.1:2828
// when started with --marionette). Every message is "length:JSON"; a command
// is [0, id, name, params] and its reply [1, id, error, result]. Each call is
// bounded in time; one that times out closes the connection.
class Marionette {
 public:
  static constexpr unsigned short kPort = 2828;

  // Connects from inside namespace `ns` and starts a session, trying until
  // `limit` has passed (Firefox opens the port a while after it starts).
  bool Connect(const std::string& ns, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const bool connected = netlab::InNamespace(ns, [&] {
      while (std::chrono::steady_clock::now() < until) {
        boost::system::error_code ec;
        socket_.close(ec);
        socket_.connect({asio::ip::address_v4::loopback(), kPort}, ec);
        if (!ec && read(std::chrono::seconds(10))) return true;  // the greeting
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return false;
    });
    return connected && Call("WebDriver:NewSession", json::object{}).is_object();
  }

  // Sends one command; its result, or a text that starts "marionette:" and
  // says what went wrong.
  json::value Call(const std::string& command, const json::object& params,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int id = ++lastId_;
    const std::string body = json::serialize(json::array{0, id, command, params});
    const std::string frame = std::to_string(body.size()) + ":" + body;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(frame), ec);
    if (ec) return json::value("marionette: cannot send " + command);
    // One call at a time, and a call that timed out closed the connection:
    // the next message is this call's reply.
    std::optional<json::value> reply = read(limit);
    if (!reply) return json::value("marionette: no reply to " + command);
    const json::array* r = reply->if_array();
    boost::system::error_code idEc;
    if (!r || r->size() != 4 || (*r)[1].to_number<int>(idEc) != id || idEc) {
      return json::value("marionette: " + json::serialize(*reply));
    }
    if (!(*r)[2].is_null()) return json::value("marionette: " + json::serialize((*r)[2]));
    return (*r)[3];
  }

  // Runs `script` in the context set last ("content" is the page, "chrome"
  // the browser's own window); the script's return value.
  json::value Script(const std::string& script, json::array args = {}) {
    json::value r = Call("WebDriver:ExecuteScript", json::object{{"script", script}, {"args", args}});
    if (r.is_object() && r.as_object().contains("value")) return r.as_object()["value"];
    return r;
  }

 private:
  // One message, or nothing after `limit` (the connection is then closed).
  std::optional<json::value> read(std::chrono::steady_clock::duration limit) {
    std::optional<json::value> out;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto [ec, colon] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(in_), ':', tuple);
      if (ec) co_return;
      std::size_t length = 0;
      try {
        length = std::stoul(in_.substr(0, colon - 1));
      } catch (const std::exception&) {
        co_return;
      }
      if (length > (64u << 20)) co_return;
      if (in_.size() < colon + length) {
        auto [rec, n] = co_await asio::async_read(
            socket_, asio::dynamic_buffer(in_), asio::transfer_exactly(colon + length - in_.size()), tuple);
        if (rec) co_return;
      }
      boost::system::error_code pec;
      json::value v = json::parse(std::string_view(in_).substr(colon, length), pec);
      in_.erase(0, colon + length);
      if (!pec) out = std::move(v);
    }, asio::detached);
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {  // timed out: end the read before `out` goes away
      boost::system::error_code ec;
      socket_.close(ec);
      io_.restart();
      io_.run();
    }
    return out;
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::string in_;
  int lastId_ = 0;
};

}  // namespace firefox
