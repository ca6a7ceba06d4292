#include "server/bus_server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/catch_all.h"
#include "common/files.h"
#include "manager/rozazo.h"
#include "modem/startup_dialogue.h"

namespace tarvel::server {
namespace {

constexpr std::uint64_t kUsecPerMs = 1000;
// Timers fire within a millisecond of their time; the default slack of
// sd-event (250 ms) would blur the quiet period and the pause.
constexpr std::uint64_t kAccuracyUsec = 1000;

const char* Sender(sd_bus_message* m) {
  const char* s = sd_bus_message_get_sender(m);
  return s != nullptr ? s : "";
}

// Sends the reply: the HRESULT, then whatever `rest` appends. A caller that
// asked for no reply gets none.
template <class Rest>
int Reply(sd_bus_message* call, HRESULT hr, Rest&& rest) {
  if (sd_bus_message_get_expect_reply(call) == 0) return 1;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  bus::MessagePtr reply(raw);
  r = sd_bus_message_append_basic(reply.get(), 'i', &hr.value);
  if (r >= 0) r = rest(reply.get());
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  return r < 0 ? r : 1;
}

int AppendNothing(sd_bus_message*) {
  return 0;
}

// The string array of GetIDsOfNames, freed on every path.
struct Strv {
  char** v = nullptr;
  ~Strv() {
    if (v == nullptr) return;
    for (char** p = v; *p != nullptr; ++p) free(*p);
    free(v);
  }
};

}  // namespace

BusServer::BusServer(ServeOptions options)
    : options_(std::move(options)),
      host_([this] { return CreateManager(); }, [this] { RestartQuietPeriod(); }),
      object_interfaces_(bus::ObjectInterfaces()),
      factory_interfaces_(bus::FactoryInterfaces()),
      object_xml_(bus::IntrospectionXml(object_interfaces_)),
      factory_xml_(bus::IntrospectionXml(factory_interfaces_)) {}

BusServer::OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

BusServer::~BusServer() {
  // The bus goes before the object it serves, and the slots before the bus.
  peer_checks_.clear();
  slots_.clear();
  reports_.reset();
  messages_.reset();
  bus_.reset();
}

HRESULT BusServer::ManagerPort::AcquirePort(CSerial** port, messages::SenderSettings* settings,
                                            std::string* error) {
  CROZAzo* object = nullptr;
  HRESULT hr = host_.Object(&object);
  if (hr != S_OK) {
    *error = "the manager cannot be created (" + ToHex(hr) + ")";
    return hr;
  }
  // Loaded and opened as a client's Init does it; a later Init or TestPort of
  // a client applies to both paths. A port that hung up (the modem was
  // unplugged, every exchange gives 1167) is reopened by that same Init, or
  // the queue would stay stuck on the dead descriptor after a replug.
  if (object->IsINIFileLoad == 0 || object->IsPortInit == 0 || object->SerialPort.IsHungUp()) {
    hr = object->Init();
    if (hr.Failed() || object->IsPortInit == 0) {
      if (!hr.Failed()) hr = E_SMS_NOT_INITIALIZED;
      *error = "Init gave " + ToHex(hr) + " " + std::string(DescribeHResult(hr).meaning);
      return hr;
    }
  }
  FlushKept(object);
  *port = &object->SerialPort;
  settings->init_string = FindInitString(object->ModemProfiles, object->CurrentModem);
  settings->terminator = object->CommandTerminator;
  return S_OK;
}

void BusServer::ManagerPort::WriteLog(std::string_view message) {
  // The manager owns ROZAzo.log, and only an Init opens it. What the messages
  // path says before that (a Submit that brought the server up) is kept for
  // the log's first lines rather than lost; the bound keeps a log that never
  // opens (no regular file) from growing memory.
  constexpr std::size_t kMaxKept = 64;
  if (FlushKept(host_.object())) {
    host_.object()->WriteLog(message);
  } else if (kept_.size() < kMaxKept) {
    kept_.emplace_back(message);
  }
}

bool BusServer::ManagerPort::FlushKept(CROZAzo* object) {
  if (object == nullptr || object->IsLOGFileOpen == 0) return false;
  for (const std::string& line : kept_) object->WriteLog(line);
  kept_.clear();
  return true;
}

// Every manager object's port hands what it reads to the report watch, from
// the object's birth: no report taken off the line by any exchange is lost.
std::unique_ptr<CROZAzo> BusServer::CreateManager() {
  std::unique_ptr<CROZAzo> object = options_.create();
  if (object != nullptr) {
    object->SetCancellation(Cancellation(stop_fd_.fd));
    object->SerialPort.set_read_tap([this](std::string_view bytes) {
      if (reports_ != nullptr) reports_->Feed(bytes);
    });
  }
  return object;
}

int BusServer::StartReportWatch() {
  ReportWatch::Hooks hooks;
  hooks.store = [this] { return messages_->store(); };
  hooks.sender = [this] { return messages_->sender(); };
  hooks.port = [this]() -> CSerial* {
    CROZAzo* object = host_.object();
    return object != nullptr && object->SerialPort.IsOpen() ? &object->SerialPort : nullptr;
  };
  hooks.changed = [this](const messages::MessageRecord& record, int part) {
    messages_->Announce(record, part);
  };
  hooks.now_us = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  };
  hooks.maybe_idle = [this] { MaybeIdle(); };
  reports_ = std::make_unique<ReportWatch>(loop_.get(), manager_port_, std::move(hooks));
  return reports_->Start();
}

int BusServer::Construct() {
  sd_event* loop = nullptr;
  int r = sd_event_new(&loop);
  if (r < 0) return r;
  loop_.reset(loop);
  // The signals are blocked and only ever seen through the signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -errno;
  stop_fd_.fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd_.fd < 0) return -errno;
  sd_event_source* s = nullptr;
  if ((r = sd_event_add_io(loop_.get(), &s, stop_fd_.fd, EPOLLIN, OnStopRequest, this)) < 0) {
    return r;
  }
  stop_.reset(s);
  // Before any call that is waiting: a stop request ends serving first, and
  // the calls already received are answered on the way out (EndServing).
  sd_event_source_set_priority(s, SD_EVENT_PRIORITY_IMPORTANT);
  return 0;
}

HRESULT BusServer::Start() {
  sd_bus* b = nullptr;
  int r = sd_bus_open_user(&b);
  if (r < 0) return HResultFromErrno(-r);
  bus_.reset(b);

  bindings_.reserve(64);  // never reallocated once vtables point into it
  if ((r = AddObject(bus::kObjectPath, object_interfaces_)) < 0) return HResultFromErrno(-r);
  if ((r = AddObject(bus::kFactoryPath, factory_interfaces_)) < 0) return HResultFromErrno(-r);
  MessagesOptions messages;
  messages.db_path =
      (options_.data_dir.empty() ? ExecutableDirectory() : options_.data_dir) + "ROZAzo.db";
  messages.sender = options_.sender;
  messages.sender.cancel_fd = stop_fd_.fd;
  messages.on_peer = [this](const char* peer) { MessagesPeer(peer); };
  messages.on_maybe_idle = [this] { MaybeIdle(); };
  messages.after_step = [this] {
    if (reports_ != nullptr) reports_->AfterExchange(false);
  };
  messages_ = std::make_unique<MessagesObject>(loop_.get(), manager_port_, manager_port_,
                                               std::move(messages));
  if ((r = messages_->Start(bus_.get())) < 0) return HResultFromErrno(-r);
  if ((r = StartReportWatch()) < 0) return HResultFromErrno(-r);

  sd_bus_slot* slot = nullptr;
  if ((r = sd_bus_add_filter(bus_.get(), &slot, OnFilterThunk, this)) < 0)
    return HResultFromErrno(-r);
  slots_.emplace_back(slot);
  // All owner changes, matched before the name is taken: a peer that calls
  // and leaves at once is still seen to leave.
  if ((r = sd_bus_match_signal(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", OnNameOwnerChanged,
                               this)) < 0) {
    return HResultFromErrno(-r);
  }
  slots_.emplace_back(slot);

  if ((r = sd_bus_attach_event(bus_.get(), loop_.get(), SD_EVENT_PRIORITY_NORMAL)) < 0) {
    return HResultFromErrno(-r);
  }

  sd_event_source* s = nullptr;
  // Without its timers the server could never end on its own: E_FAIL, as
  // when the shutdown monitor cannot be started. The quiet period runs below
  // the bus in priority: a call that is already waiting is served (and locks
  // the module) before an expiring quiet period is looked at.
  if (sd_event_add_time(loop_.get(), &s, CLOCK_MONOTONIC, 0, kAccuracyUsec, OnQuietPeriodEnd,
                        this) < 0) {
    return E_FAIL;
  }
  quiet_.reset(s);
  sd_event_source_set_enabled(s, SD_EVENT_OFF);
  sd_event_source_set_priority(s, SD_EVENT_PRIORITY_IDLE);
  if (sd_event_add_defer(loop_.get(), &s, OnEnd, this) < 0) return E_FAIL;
  end_.reset(s);
  sd_event_source_set_enabled(s, SD_EVENT_OFF);

  if ((r = sd_bus_request_name(bus_.get(), bus::kBusName, 0)) < 0) return HResultFromErrno(-r);
  return S_OK;
}

HRESULT BusServer::Run() {
  const int r = sd_event_loop(loop_.get());
  if (r < 0 && result_ == S_OK) result_ = HResultFromErrno(-r);
  return result_;
}

int BusServer::AddObject(const char* path, const std::vector<bus::BusInterface>& interfaces) {
  for (const bus::BusInterface& interface : interfaces) {
    std::vector<sd_bus_vtable>& vt = vtables_.emplace_back();
    const std::size_t first_binding = bindings_.size();
    // The unused parts of each entry's union must be zero.
    sd_bus_vtable start;
    std::memset(&start, 0, sizeof start);
    start.type = _SD_BUS_VTABLE_START;
    start.x.start.element_size = sizeof(sd_bus_vtable);
    start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
    start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
    vt.push_back(start);
    for (const bus::BusMethod& method : interface.methods) {
      if (bindings_.size() == bindings_.capacity()) return -ENOBUFS;
      const std::size_t index = bindings_.size() - first_binding;
      bindings_.push_back(Binding{this, &method});
      sd_bus_vtable e;
      std::memset(&e, 0, sizeof e);
      e.type = _SD_BUS_VTABLE_METHOD;
      e.flags = SD_BUS_VTABLE_UNPRIVILEGED;
      e.x.method.member = method.name.c_str();
      e.x.method.signature = strings_.emplace_back(bus::InSignature(method)).c_str();
      e.x.method.result = strings_.emplace_back(bus::OutSignature(method)).c_str();
      e.x.method.handler = OnMethod;
      // sd-bus hands the handler userdata + offset: this method's binding.
      e.x.method.offset = index * sizeof(Binding);
      e.x.method.names = strings_.emplace_back(bus::ArgumentNames(method)).c_str();
      vt.push_back(e);
    }
    sd_bus_vtable end;
    std::memset(&end, 0, sizeof end);
    end.type = _SD_BUS_VTABLE_END;
    vt.push_back(end);
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus_.get(), &slot, path, interface.name.c_str(),
                                           vt.data(), bindings_.data() + first_binding);
    if (r < 0) return r;
    slots_.emplace_back(slot);
  }
  return 0;
}

int BusServer::OnMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* binding = static_cast<Binding*>(userdata);
  return binding->server->Dispatch(m, *binding->method);
}

int BusServer::Dispatch(sd_bus_message* m, const bus::BusMethod& method) {
  try {
    const bool known = host_.Knows(Sender(m));
    int r = -EINVAL;
    if (method.automation != nullptr) {
      r = CallAutomation(m, *method.automation);
    } else {
      switch (method.plumbing) {
        case bus::Plumbing::QueryInterface:
          r = CallQueryInterface(m);
          break;
        case bus::Plumbing::Release:
          r = CallRelease(m);
          break;
        case bus::Plumbing::GetTypeInfoCount:
          r = CallGetTypeInfoCount(m);
          break;
        case bus::Plumbing::GetIDsOfNames:
          r = CallGetIDsOfNames(m);
          break;
        case bus::Plumbing::Invoke:
          r = CallInvoke(m);
          break;
        case bus::Plumbing::CreateInstance:
          r = CallCreateInstance(m);
          break;
        case bus::Plumbing::LockServer:
          r = CallLockServer(m);
          break;
        case bus::Plumbing::None:
          break;
      }
    }
    if (!known && host_.Knows(Sender(m))) CheckPeerIsThere(Sender(m));
    // Whatever the call did to the modem (text mode, another character set,
    // a port opened afresh), the messages path starts over with its dialogue.
    if (messages_ != nullptr) messages_->PortTouched();
    // Status reports the call's exchanges took off the line are applied now.
    if (reports_ != nullptr) reports_->AfterExchange(true);
    return r;
  } catch (...) {
    // Out of memory while building a reply: sd-bus answers with an error.
    return -ENOMEM;
  }
}

// A call can reach us after its sender has left: one that started the server
// (the bus holds it until we own the name, and our watch on NameOwnerChanged
// did not exist when the sender left), or one sent without waiting for the
// reply. Asking the bus once per new peer closes that gap; a peer that leaves
// after the question is seen leaving by the watch.
void BusServer::CheckPeerIsThere(const char* peer) {
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", OnOwnerReply, this, "s",
                               peer) < 0) {
    return;  // no memory for the question: the peer counts as present
  }
  peer_checks_.emplace(slot, std::make_pair(SlotPtr(slot), std::string(peer)));
}

int BusServer::OnOwnerReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusServer*>(userdata);
  auto it = self->peer_checks_.find(sd_bus_get_current_slot(self->bus_.get()));
  if (it == self->peer_checks_.end()) return 0;
  const std::string peer = std::move(it->second.second);
  // sd-bus holds its own reference to the slot while this callback runs.
  self->peer_checks_.erase(it);
  const sd_bus_error* error = sd_bus_message_get_error(m);
  if (error != nullptr &&
      sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
    self->PeerGone(peer);
  }
  return 0;
}

void BusServer::PeerGone(const std::string& peer) {
  host_.PeerGone(peer);
  if (messages_peers_.erase(peer) > 0) MaybeIdle();
}

// A client of the messages interface holds the server while it is on the bus,
// like a reference of the automation object does.
void BusServer::MessagesPeer(const char* peer) {
  if (!messages_peers_.insert(peer).second) return;
  if (!host_.Knows(peer)) CheckPeerIsThere(peer);
}

bool BusServer::Held() {
  return host_.lock_count() != 0 || !messages_peers_.empty() ||
         (messages_ != nullptr && messages_->busy());
}

void BusServer::MaybeIdle() {
  if (!Held()) RestartQuietPeriod();
}

int BusServer::CallAutomation(sd_bus_message* m, const typelib::MethodInfo& method) {
  typelib::Arguments args = typelib::DefaultArguments(method);
  CROZAzo* object = nullptr;
  HRESULT hr = host_.Enter(Sender(m), &object);
  if (hr == S_OK) {
    int read = 0;
    // The method applies its own frame; this one also covers the conversion
    // of the arguments, under the method's name.
    hr = CatchAll(*object, method.name.data(), [&] {
      read = bus::ReadInArguments(m, method, &args);
      return read < 0 ? S_OK : method.invoke(*object, args);
    });
    if (read < 0) return read;
  }
  return Reply(m, hr,
               [&](sd_bus_message* reply) { return bus::AppendOutArguments(reply, method, args); });
}

int BusServer::CallInvoke(sd_bus_message* m) {
  std::int32_t dispid = 0;
  int r = sd_bus_message_read_basic(m, 'i', &dispid);
  if (r < 0) return r;
  std::vector<typelib::BusArgument> in;
  if ((r = bus::ReadBusArguments(m, &in)) < 0) return r;

  CROZAzo* object = nullptr;
  HRESULT hr = host_.Enter(Sender(m), &object);
  const typelib::MethodInfo* method = typelib::FindByDispId(dispid);
  typelib::Arguments args;
  bool called = false;
  if (hr == S_OK) {
    if (method == nullptr) {
      hr = DISP_E_MEMBERNOTFOUND;
    } else {
      hr = typelib::PrepareInvoke(*method, in, &args);
      if (hr == S_OK) {
        hr = CatchAll(*object, method->name.data(), [&] { return method->invoke(*object, args); });
        called = true;
      }
    }
  }
  return Reply(m, hr, [&](sd_bus_message* reply) {
    if (called) return bus::AppendOutVariants(reply, *method, args, true);
    int e = sd_bus_message_open_container(reply, 'a', "v");
    return e < 0 ? e : sd_bus_message_close_container(reply);
  });
}

int BusServer::CallGetIDsOfNames(sd_bus_message* m) {
  Strv strv;
  int r = sd_bus_message_read_strv(m, &strv.v);
  if (r < 0) return r;
  std::vector<std::string> names;
  for (char** p = strv.v; p != nullptr && *p != nullptr; ++p) names.emplace_back(*p);
  CROZAzo* object = nullptr;
  HRESULT hr = host_.Enter(Sender(m), &object);
  std::vector<std::int32_t> ids;
  if (hr == S_OK) hr = typelib::GetIDsOfNames(names, &ids);
  return Reply(m, hr, [&](sd_bus_message* reply) {
    return sd_bus_message_append_array(reply, 'i', ids.data(), ids.size() * sizeof(std::int32_t));
  });
}

int BusServer::CallQueryInterface(sd_bus_message* m) {
  const char* iid = nullptr;
  int r = sd_bus_message_read_basic(m, 's', &iid);
  if (r < 0) return r;
  CROZAzo* object = nullptr;
  HRESULT hr = host_.Enter(Sender(m), &object);
  if (hr == S_OK) hr = typelib::QueryInterface(iid);
  return Reply(m, hr, AppendNothing);
}

int BusServer::CallGetTypeInfoCount(sd_bus_message* m) {
  CROZAzo* object = nullptr;
  const HRESULT hr = host_.Enter(Sender(m), &object);
  const std::uint32_t count = hr == S_OK ? 1 : 0;
  return Reply(m, hr, [&](sd_bus_message* reply) {
    return sd_bus_message_append_basic(reply, 'u', &count);
  });
}

int BusServer::CallRelease(sd_bus_message* m) {
  const std::uint32_t count = host_.Release(Sender(m));
  if (sd_bus_message_get_expect_reply(m) == 0) return 1;
  return sd_bus_reply_method_return(m, "u", count);
}

int BusServer::CallCreateInstance(sd_bus_message* m) {
  int outer = 0;
  const char* iid = nullptr;
  int r = sd_bus_message_read(m, "bs", &outer, &iid);
  if (r < 0) return r;
  const HRESULT hr = host_.CreateInstance(Sender(m), outer != 0, iid);
  const char* path = hr == S_OK ? bus::kObjectPath : bus::kNoObject;
  return Reply(
      m, hr, [&](sd_bus_message* reply) { return sd_bus_message_append_basic(reply, 'o', path); });
}

int BusServer::CallLockServer(sd_bus_message* m) {
  int lock = 0;
  int r = sd_bus_message_read_basic(m, 'b', &lock);
  if (r < 0) return r;
  const HRESULT hr = host_.LockServer(Sender(m), lock != 0);
  return Reply(m, hr, AppendNothing);
}

int BusServer::OnFilterThunk(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return static_cast<BusServer*>(userdata)->OnFilter(m);
}

// sd-bus refuses a vtable for Introspectable, so Introspect on our two paths
// is answered here, before sd-bus's own introspection sees it. The filter
// also sees the connection's end.
int BusServer::OnFilter(sd_bus_message* m) {
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    // The bus is gone: nothing to release, the rest of the end as usual.
    RequestEnd(E_FAIL, false);
    return 0;
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect") <= 0)
    return 0;
  const char* path = sd_bus_message_get_path(m);
  if (path == nullptr) return 0;
  const std::string* xml = nullptr;
  if (std::strcmp(path, bus::kObjectPath) == 0) xml = &object_xml_;
  if (std::strcmp(path, bus::kFactoryPath) == 0) xml = &factory_xml_;
  if (xml == nullptr) return 0;
  if (sd_bus_message_get_expect_reply(m) != 0) sd_bus_reply_method_return(m, "s", xml->c_str());
  return 1;
}

int BusServer::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // A unique name losing its owner: that peer has left the bus.
  if (name[0] == ':' && new_owner[0] == '\0') {
    try {
      static_cast<BusServer*>(userdata)->PeerGone(name);
    } catch (...) {
      // The peer table only shrinks here; nothing can throw that matters.
    }
  }
  return 0;
}

void BusServer::RestartQuietPeriod() {
  if (ending_ || quiet_ == nullptr) return;
  sd_event_source_set_time_relative(quiet_.get(), options_.quiet_period_ms * kUsecPerMs);
  sd_event_source_set_enabled(quiet_.get(), SD_EVENT_ONESHOT);
}

int BusServer::OnQuietPeriodEnd(sd_event_source*, std::uint64_t, void* userdata) {
  auto* self = static_cast<BusServer*>(userdata);
  // A client that came during the period holds the module again: serve on,
  // until the count falls to 0 once more and restarts the period. The same
  // for a client of the messages interface and for work in the store: the
  // period starts over when the last of them is gone.
  if (!self->Held()) self->RequestEnd(S_OK, true);
  return 0;
}

int BusServer::OnStopRequest(sd_event_source* s, int, std::uint32_t, void* userdata) {
  // The signal is left pending (the descriptor would fire on every turn of
  // the loop): the source has done its work once.
  sd_event_source_set_enabled(s, SD_EVENT_OFF);
  static_cast<BusServer*>(userdata)->RequestEnd(S_OK, true);
  return 0;
}

void BusServer::RequestEnd(HRESULT result, bool release_name) {
  if (ending_) return;
  ending_ = true;
  result_ = result;
  release_name_ = release_name;
  // Deferred to a loop iteration of its own: the request may come from inside
  // a callback of the very connection that the end closes.
  if (end_ != nullptr) {
    sd_event_source_set_enabled(end_.get(), SD_EVENT_ONESHOT);
  } else {
    sd_event_exit(loop_.get(), 0);
  }
}

int BusServer::OnEnd(sd_event_source*, void* userdata) {
  static_cast<BusServer*>(userdata)->EndServing();
  return 0;
}

void BusServer::EndServing() {
  if (quiet_ != nullptr) sd_event_source_set_enabled(quiet_.get(), SD_EVENT_OFF);
  // The name first: from now on the bus starts a new process for a new call.
  if (release_name_ && bus_ != nullptr) {
    const int r = sd_bus_release_name(bus_.get(), bus::kBusName);
    if (r < 0 && result_ == S_OK) result_ = HResultFromErrno(-r);
  }
  // Every call the bus routed to us while we held the name came before the
  // answer to the release, so it has been read by now: answer them all (a
  // stop request cuts the long ones short). Calls after this point go to the
  // next server, which the bus starts for them.
  if (bus_ != nullptr) {
    while (sd_bus_process(bus_.get(), nullptr) > 0) {
    }
  }
  peer_checks_.clear();
  // Waits answered with the records as they stand, the sender stopped.
  if (messages_ != nullptr) messages_->Stop();
  if (reports_ != nullptr) reports_->Stop();
  slots_.clear();         // the objects answer no more
  host_.DestroyObject();  // port closed, shutdown line logged
  bus_.reset();           // flushed and closed
  sd_event_source* s = nullptr;
  if (sd_event_add_time_relative(loop_.get(), &s, CLOCK_MONOTONIC, options_.pause_ms * kUsecPerMs,
                                 kAccuracyUsec, OnPauseEnd, this) < 0) {
    sd_event_exit(loop_.get(), 0);
    return;
  }
  pause_.reset(s);
}

int BusServer::OnPauseEnd(sd_event_source* s, std::uint64_t, void*) {
  return sd_event_exit(sd_event_source_get_event(s), 0);
}

}  // namespace tarvel::server
