// Start-up cost of the agent: time from exec to the banner's last line with an
// existing key, against the same binary's -version run measured alongside;
// and the agent's resident memory once it is idle, against that of the
// smallest program of its kind (idle_floor.cpp) measured alongside.
#include "support/child.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using testing_child::Child;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("bench_startup_" + std::to_string(getpid()));
  fs::create_directories(home);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                   {"TOVRIK_BRIDGE_ORIGINS", "<unset>"}};
  const int kRuns = 30;
  const std::string port = "18731";
  {  // create the key once, outside the measurement
    Child first(TOVRIK_AGENT_BIN, {"-port", port}, env);
    first.ReadLines(3, seconds(30));
    first.Signal(SIGINT);
    first.Wait(seconds(10));
  }
  std::vector<double> start, version;
  std::vector<long> rss, floorRss;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = steady_clock::now();
    Child v(TOVRIK_AGENT_BIN, {"-version"}, env);
    v.ReadLines(1, seconds(10));
    version.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    v.Wait(seconds(10));

    t0 = steady_clock::now();
    Child agent(TOVRIK_AGENT_BIN, {"-port", port}, env);
    const std::string out = agent.ReadLines(3, seconds(10));
    start.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (out.find("Ctrl+C to stop") == std::string::npos) {
      std::fprintf(stderr, "agent did not start: %s\n", agent.Stderr().c_str());
      return 1;
    }
    usleep(100 * 1000);  // let it settle into idle
    rss.push_back(testing_child::RssKiB(agent.Pid()));
    agent.Signal(SIGINT);
    agent.Wait(seconds(10));

    Child floor(IDLE_FLOOR_BIN, {}, env);
    if (floor.ReadLines(1, seconds(10)).find("ready") == std::string::npos) {
      std::fprintf(stderr, "the idle floor did not start\n");
      return 1;
    }
    usleep(100 * 1000);
    floorRss.push_back(testing_child::RssKiB(floor.Pid()));
    floor.Signal(SIGINT);
    floor.Wait(seconds(10));
  }
  fs::remove_all(home);
  std::sort(rss.begin(), rss.end());
  std::sort(floorRss.begin(), floorRss.end());
  const double s = median(start), v = median(version);
  std::printf("start-up to banner: median %.2f ms; -version run: median %.2f ms; ratio %.2f\n", s,
              v, s / v);
  const double idle = rss[rss.size() / 2] / 1024.0, bare = floorRss[floorRss.size() / 2] / 1024.0;
  std::printf("idle resident memory: median %.2f MiB (goal <= 8 MiB); an idle io_context alone: "
              "median %.2f MiB; ratio %.2f\n",
              idle, bare, idle / bare);
  return 0;
}
