// The round trip of GetSettings3 over a private bus, against two trivial
// calls of the same server process measured in the same run, interleaved so
// that both see the same machine:
//   Ping              org.freedesktop.DBus.Peer.Ping, answered by sd-bus
//                     itself: the cost of the bus alone;
//   GetTypeInfoCount  the cheapest call through our dispatch (peer tracking,
//                     object lookup, reply).
// Counters (microseconds per call, and ratios to Ping):
//   ping_us, typeinfo_us, settings3_us, typeinfo_ratio, settings3_ratio.
// The server is a copy of build/bin/TarvelSMSManager, registered in a
// temporary directory and started by activation; it holds two modem profiles,
// so GetSettings3 hands over a real array.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "bus_harness.h"

namespace {

using tarvel::testing::BusClient;
using tarvel::testing::PrivateBus;
using tarvel::testing::Reply;
using tarvel::testing::ServerInstall;
using Clock = std::chrono::steady_clock;

using tarvel::testing::kIDispatch;
using tarvel::testing::kIROZAzo;
using tarvel::testing::kIROZAzo2;
using tarvel::testing::kObject;

double Call(BusClient& c, const char* interface, const char* member) {
  const auto start = Clock::now();
  Reply r(c.Call(kObject, interface, member, ""));
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_GetSettings3RoundTrip(benchmark::State& state) {
  std::unique_ptr<ServerInstall> install;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<BusClient> client;
  try {
    install = std::make_unique<ServerInstall>(TARVEL_SERVER_BINARY);
    std::ofstream(install->ini_path())
        << "[General]\r\nCurrent Modem=Modem A\r\nPort=" << install->root()
        << "/no-port\r\n[Modem A]\r\nInit=AT&F;AT+CMEE=1\r\nCR=1\r\n"
        << "[Modem B]\r\nInit=ATZ\r\nCR=2\r\n";
    bus = std::make_unique<PrivateBus>(install->service_dir());
    client = std::make_unique<BusClient>(bus->address());
    Reply init(client->Call(kObject, kIROZAzo, "Init", ""));
    if (init.Hr() != 0) throw std::runtime_error("Init failed");
    for (int i = 0; i < 100; ++i) Call(*client, kIROZAzo2, "GetSettings3");  // warm up
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double ping = 0, typeinfo = 0, settings3 = 0;
  for (auto _ : state) {
    ping += Call(*client, "org.freedesktop.DBus.Peer", "Ping");
    typeinfo += Call(*client, kIDispatch, "GetTypeInfoCount");
    settings3 += Call(*client, kIROZAzo2, "GetSettings3");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ping_us"] = ping / n;
  state.counters["typeinfo_us"] = typeinfo / n;
  state.counters["settings3_us"] = settings3 / n;
  state.counters["typeinfo_ratio"] = typeinfo / ping;
  state.counters["settings3_ratio"] = settings3 / ping;
}

BENCHMARK(BM_GetSettings3RoundTrip)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
