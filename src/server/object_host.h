// The module's lock count, the singleton class factory and the cached manager
// object, with the references and LockServer locks of each bus peer.
//
// Rules kept here:
// - The lock count counts the reasons to stay alive: the client references to
//   the object (counted once however many there are) and LockServer locks.
//   Each time it falls to 0 the `idle` callback runs: the quiet period starts
//   (again).
// - The object's count is 1 while only the factory holds it, +1 per peer that
//   holds a reference. Going 1 -> 2 locks the module, 2 -> 1 unlocks it. While
//   the object is being destroyed the count is parked at kParkedCount.
// - A peer holds at most one reference: taken by any call on the object
//   (Release aside) or by CreateInstance, dropped by Release or when the peer
//   leaves the bus, which also ends its LockServer locks.
// - Creation runs once: its result is stored, and a failure is handed to every
//   later request without a second attempt.
//
// Single-threaded: everything runs on the server's event loop. The host owns
// the manager object; `create` and `idle` are called synchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/hresult.h"

namespace tarvel {
class CROZAzo;
}

namespace tarvel::server {

class ObjectHost {
 public:
  using Create = std::function<std::unique_ptr<CROZAzo>()>;
  using Idle = std::function<void()>;

  static constexpr std::int32_t kParkedCount = -1073741823;  // 0xC0000001

  ObjectHost(Create create, Idle idle);
  ~ObjectHost();
  ObjectHost(const ObjectHost&) = delete;
  ObjectHost& operator=(const ObjectHost&) = delete;

  // IClassFactory::CreateInstance on behalf of `peer`. With an outer object:
  // CLASS_E_NOAGGREGATION, nothing created. Otherwise the object is made if
  // need be and the peer holds a reference when the interface is one of the
  // object's.
  HRESULT CreateInstance(std::string_view peer, bool outer, std::string_view iid);
  // IClassFactory::LockServer: a peer's lock counts until it unlocks or leaves.
  // An unlock without a lock of the same peer is ignored.
  HRESULT LockServer(std::string_view peer, bool lock);
  // A call on the object by `peer`: makes the object if need be and gives the
  // peer its reference. Returns the creation result; on S_OK *object is set.
  HRESULT Enter(std::string_view peer, CROZAzo** object);
  // The object for the server's own use (the messages path's port), made if
  // need be; no peer takes a reference. Returns the creation result.
  HRESULT Object(CROZAzo** object);
  // IUnknown::Release: drops the peer's reference if it holds one; returns the
  // object's count afterwards (0 when there is no object).
  std::uint32_t Release(std::string_view peer);
  // The peer left the bus: its reference and its locks go.
  void PeerGone(std::string_view peer);
  // End of serving: the factory lets go of the object, which is destroyed now
  // (the manager closes its port and logs the shutdown line).
  void DestroyObject();

  // Whether the peer holds a reference or a lock.
  bool Knows(std::string_view peer) const { return peers_.find(peer) != peers_.end(); }
  std::int32_t lock_count() const { return lock_count_; }
  std::int32_t object_count() const { return object_count_; }
  bool has_object() const { return object_ != nullptr; }
  CROZAzo* object() const { return object_.get(); }
  HRESULT creation_result() const { return creation_result_; }

 private:
  struct Peer {
    bool holds_reference = false;
    std::int32_t locks = 0;
  };
  HRESULT EnsureObject();
  void TakeReference(Peer& peer);
  void DropReference(Peer& peer);
  void AddRef();
  void ReleaseRef();
  void Lock();
  void Unlock();
  void ForgetIfIdle(std::string_view peer);

  Create create_;
  Idle idle_;
  std::int32_t lock_count_ = 0;
  HRESULT creation_result_ = S_OK;
  std::unique_ptr<CROZAzo> object_;
  std::int32_t object_count_ = 0;
  std::map<std::string, Peer, std::less<>> peers_;
};

}  // namespace tarvel::server
