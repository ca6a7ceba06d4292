// Serving: the manager object and its class factory on the session bus, all
// calls delivered one at a time by one sd-event loop on the main thread.
//
// Lifetime of a serving process:
// - Construct(): the event loop and the SIGTERM/SIGINT sources (the module's
//   construction; a failure here is "init failed").
// - Start(): connect to the session bus, export both objects, watch peers
//   leave (NameOwnerChanged), then take the well-known name, in that order so
//   that no call can arrive before its peer can be tracked.
// - Run(): the loop. Each time the lock count falls to 0 the quiet period
//   (5000 ms) starts over; when it runs out with the count still 0, or at once
//   on SIGTERM/SIGINT, serving ends: the bus name is released first (a new
//   call then starts a new process), the calls that had already reached us are
//   answered, the objects are withdrawn, the manager is destroyed (port
//   closed, shutdown line logged), the connection closed, and after the pause
//   (1000 ms) Run returns the result of releasing the name.
// - SIGTERM/SIGINT also cut a call under way short: the manager waits on the
//   same descriptor (see stop_fd_), so that the process ends within about a
//   second and a half whatever it was doing.
//
// The server owns the loop, the connection, the ObjectHost and with it the
// manager. Not thread-safe; everything runs on the thread that calls Run.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "messages/sender.h"
#include "server/bus_codec.h"
#include "server/bus_contract.h"
#include "server/messages_object.h"
#include "server/object_host.h"
#include "server/report_watch.h"

namespace tarvel::server {

struct ServeOptions {
  // Makes the manager on the first activation; may throw (creation failure).
  std::function<std::unique_ptr<CROZAzo>()> create;
  std::uint64_t quiet_period_ms = 5000;
  std::uint64_t pause_ms = 1000;
  // Where ROZAzo.db lies, with a trailing "/"; empty: beside the executable,
  // like ROZAzo.ini.
  std::string data_dir;
  // Deadlines and back-off of the messages path (the test build shortens them).
  messages::SenderConfig sender;
};

class BusServer {
 public:
  explicit BusServer(ServeOptions options);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Returns 0 or a negative errno.
  int Construct();
  HRESULT Start();
  HRESULT Run();

 private:
  struct Binding {
    BusServer* server;
    const bus::BusMethod* method;
  };
  // The messages path's way to the one port (the manager's), and its log.
  class ManagerPort final : public messages::PortSource, public LogSink {
   public:
    explicit ManagerPort(ObjectHost& host) : host_(host) {}
    HRESULT AcquirePort(CSerial** port, messages::SenderSettings* settings,
                        std::string* error) override;
    void WriteLog(std::string_view message) override;

   private:
    // Writes the kept lines once the manager's log is open; false while it is not.
    bool FlushKept(CROZAzo* object);

    ObjectHost& host_;
    // Lines written before any Init opened ROZAzo.log (a Submit to a server
    // just started): kept, up to a bound, for the log's first lines.
    std::deque<std::string> kept_;
  };

  int AddObject(const char* path, const std::vector<bus::BusInterface>& interfaces);
  int Dispatch(sd_bus_message* m, const bus::BusMethod& method);
  int CallAutomation(sd_bus_message* m, const typelib::MethodInfo& method);
  int CallInvoke(sd_bus_message* m);
  int CallGetIDsOfNames(sd_bus_message* m);
  int CallQueryInterface(sd_bus_message* m);
  int CallGetTypeInfoCount(sd_bus_message* m);
  int CallRelease(sd_bus_message* m);
  int CallCreateInstance(sd_bus_message* m);
  int CallLockServer(sd_bus_message* m);
  int OnFilter(sd_bus_message* m);
  void CheckPeerIsThere(const char* peer);
  void PeerGone(const std::string& peer);
  void MessagesPeer(const char* peer);
  // Whether anything keeps the server up: a client's reference or lock, a
  // client of the messages interface still on the bus, or work in the store.
  bool Held();
  void MaybeIdle();
  std::unique_ptr<CROZAzo> CreateManager();
  int StartReportWatch();
  void RestartQuietPeriod();
  void RequestEnd(HRESULT result, bool release_name);
  void EndServing();

  static int OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnFilterThunk(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnOwnerReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnQuietPeriodEnd(sd_event_source* s, std::uint64_t usec, void* userdata);
  static int OnPauseEnd(sd_event_source* s, std::uint64_t usec, void* userdata);
  static int OnStopRequest(sd_event_source* s, int fd, std::uint32_t revents, void* userdata);
  static int OnEnd(sd_event_source* s, void* userdata);

  using EventPtr = std::unique_ptr<sd_event, bus::Unreffer<sd_event, sd_event_unref>>;
  using BusPtr = std::unique_ptr<sd_bus, bus::Unreffer<sd_bus, sd_bus_flush_close_unref>>;
  using SlotPtr = std::unique_ptr<sd_bus_slot, bus::Unreffer<sd_bus_slot, sd_bus_slot_unref>>;
  using SourcePtr = std::unique_ptr<sd_event_source,
                                    bus::Unreffer<sd_event_source, sd_event_source_disable_unref>>;

  // SIGTERM and SIGINT as a signalfd that is never read: the signals stay
  // pending, the descriptor stays readable, and both the loop and every wait
  // inside a call (the manager's Cancellation) see the request. Closed last,
  // after the object that borrows it.
  struct OwnedFd {
    int fd = -1;
    ~OwnedFd();
  } stop_fd_;
  ServeOptions options_;
  ObjectHost host_;
  ManagerPort manager_port_{host_};
  std::unique_ptr<MessagesObject> messages_;
  // Status reports: fed by the manager's port (its read tap), so declared
  // after host_ and reset before it.
  std::unique_ptr<ReportWatch> reports_;
  // Peers that called the messages interface and have not left the bus.
  std::set<std::string, std::less<>> messages_peers_;
  // sd-bus keeps pointers into these for as long as the slots live.
  std::vector<bus::BusInterface> object_interfaces_;
  std::vector<bus::BusInterface> factory_interfaces_;
  std::deque<std::string> strings_;
  std::deque<std::vector<sd_bus_vtable>> vtables_;
  std::vector<Binding> bindings_;
  std::string object_xml_;
  std::string factory_xml_;

  // Declared in the order of teardown, last first: slots go before the bus
  // (they hold references to it), the bus and sources before the loop.
  EventPtr loop_;
  SourcePtr stop_, quiet_, end_, pause_;
  BusPtr bus_;
  std::vector<SlotPtr> slots_;
  // Outstanding GetNameOwner calls, by slot, with the peer each one asks about.
  std::map<sd_bus_slot*, std::pair<SlotPtr, std::string>> peer_checks_;

  HRESULT result_ = S_OK;
  bool ending_ = false;
  bool release_name_ = true;
};

}  // namespace tarvel::server
