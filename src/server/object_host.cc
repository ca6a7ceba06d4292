/*
 * Keeps the manager object alive for as long as bus peers hold references or LockServer locks, and
 * calls `idle` when the last reason to stay up is gone. CreateInstance, Enter and Object all go
 * through EnsureObject, which makes the object at most once. The peers_ map records, for each
 * peer, whether it holds its single reference and how many locks it has. References move
 * object_count_, and its step from 1 to 2 or back adds or removes one module lock, so lock_count_
 * counts all client references as one reason plus each LockServer lock. Release, LockServer
 * unlocks and PeerGone undo these counts.
 */
#include "server/object_host.h"

#include "manager/rozazo.h"
#include "server/type_library.h"

namespace tarvel::server {

ObjectHost::ObjectHost(Create create, Idle idle)
    : create_(std::move(create)), idle_(std::move(idle)) {}

ObjectHost::~ObjectHost() = default;

HRESULT ObjectHost::CreateInstance(std::string_view peer, bool outer, std::string_view iid) {
  if (outer) return CLASS_E_NOAGGREGATION;
  const HRESULT created = EnsureObject();
  if (created != S_OK) return created;
  // The interface is checked only after the object exists, so a request for an interface that is
  // not the object's still creates it but leaves the peer without a reference.
  const HRESULT hr = typelib::QueryInterface(iid);
  if (hr != S_OK) return hr;
  TakeReference(peers_[std::string(peer)]);
  return S_OK;
}

HRESULT ObjectHost::LockServer(std::string_view peer, bool lock) {
  if (lock) {
    ++peers_[std::string(peer)].locks;
    Lock();
    return S_OK;
  }
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.locks > 0) {
    --it->second.locks;
    ForgetIfIdle(peer);
    Unlock();
  }
  return S_OK;
}

HRESULT ObjectHost::Enter(std::string_view peer, CROZAzo** object) {
  *object = nullptr;
  const HRESULT created = EnsureObject();
  if (created != S_OK) return created;
  TakeReference(peers_[std::string(peer)]);
  *object = object_.get();
  return S_OK;
}

HRESULT ObjectHost::Object(CROZAzo** object) {
  *object = nullptr;
  const HRESULT created = EnsureObject();
  if (created == S_OK) *object = object_.get();
  return created;
}

std::uint32_t ObjectHost::Release(std::string_view peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.holds_reference) {
    DropReference(it->second);
    ForgetIfIdle(peer);
  }
  // For example, with one peer holding a reference the count is 2; Release drops it to 1, the
  // factory's own reference, and returns 1.
  return object_count_ > 0 ? static_cast<std::uint32_t>(object_count_) : 0;
}

void ObjectHost::PeerGone(std::string_view peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // Copied before the erase because the map entry is removed before its reference and locks are
  // undone.
  const Peer gone = it->second;
  peers_.erase(it);
  if (gone.holds_reference) ReleaseRef();
  for (std::int32_t i = 0; i < gone.locks; ++i) Unlock();
}

void ObjectHost::DestroyObject() {
  if (object_ != nullptr) ReleaseRef();  // the factory's reference
}

HRESULT ObjectHost::EnsureObject() {
  if (creation_result_ == S_OK && object_ == nullptr) {
    try {
      object_ = create_();
      if (object_ != nullptr) {
        object_count_ = 1;  // the factory's reference
      } else {
        creation_result_ = E_OUTOFMEMORY;
      }
    } catch (...) {
      // Construction failed (out of memory in practice): the failure is kept
      // and handed to every later request; creation is never retried.
      creation_result_ = E_OUTOFMEMORY;
    }
  }
  return creation_result_;
}

void ObjectHost::TakeReference(Peer& peer) {
  if (peer.holds_reference) return;
  peer.holds_reference = true;
  AddRef();
}

void ObjectHost::DropReference(Peer& peer) {
  peer.holds_reference = false;
  ReleaseRef();
}

void ObjectHost::AddRef() {
  // Only the first peer reference locks the module: a second peer moves the count from 2 to 3 with
  // no new lock.
  if (++object_count_ == 2) Lock();
}

void ObjectHost::ReleaseRef() {
  const std::int32_t count = --object_count_;
  if (count == 0) {
    // Parked so that anything the destructor does cannot count down to a
    // second destruction.
    object_count_ = kParkedCount;
    object_.reset();
    object_count_ = 0;
  } else if (count == 1) {
    Unlock();
  }
}

void ObjectHost::Lock() {
  ++lock_count_;
}

void ObjectHost::Unlock() {
  if (--lock_count_ == 0 && idle_) idle_();
}

void ObjectHost::ForgetIfIdle(std::string_view peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end() && !it->second.holds_reference && it->second.locks == 0) peers_.erase(it);
}

}  // namespace tarvel::server
