// A MessageStore in memory for the sender's tests: the interface's rules
// without SQLite, and a hook that refuses chosen updates (the store failing
// at the worst moment).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "messages/store.h"

namespace tarvel::messages::testing {

// Records live in a map keyed by id, with insertion order kept apart in order_. Get returns copies
// and Update replaces the whole record, so a caller's changes count only once they are stored.
class MemoryStore final : public MessageStore {
 public:
  // Returns a failure to refuse the update (nothing changes).
  std::function<HRESULT(const MessageRecord&)> update_hook;
  // Counts only updates the hook let through.
  int updates = 0;

  // Never detects a duplicate key: existed is always false. Ids run m1, m2, … by insertion count,
  // and each new message starts queued with one PartRecord per part, indexed from 0.
  HRESULT Insert(const NewMessage& n, std::string* id, bool* existed) override {
    *existed = false;
    MessageRecord m;
    m.id = "m" + std::to_string(order_.size() + 1);
    m.key = n.key;
    m.number = n.number;
    m.text = n.text;
    m.encoding = n.encoding;
    m.state = "queued";
    m.parts = n.parts;
    m.validity_minutes = n.validity_minutes;
    m.max_parts = n.max_parts;
    m.delivery_report = n.delivery_report;
    m.created = n.created;
    // concat_ is a uint8_t, so references wrap back to 0 after 256 inserts.
    m.concat_ref = concat_++;
    for (std::uint32_t i = 0; i < n.parts; ++i) m.part_records.push_back(PartRecord{i});
    *id = m.id;
    order_.push_back(m.id);
    messages_[m.id] = m;
    return S_OK;
  }
  HRESULT Get(const std::string& id, MessageRecord* out, bool* found) override {
    auto it = messages_.find(id);
    *found = it != messages_.end();
    if (*found) *out = it->second;
    return S_OK;
  }
  // Ignores both filter arguments and returns every id, newest first.
  HRESULT List(const std::string&, std::uint32_t, std::vector<std::string>* ids) override {
    ids->assign(order_.rbegin(), order_.rend());
    return S_OK;
  }
  // Picks the oldest queued or sending message whose next attempt has come; records in other
  // states are never returned.
  HRESULT NextDue(std::int64_t now_us, MessageRecord* out, bool* found) override {
    *found = false;
    for (const std::string& id : order_) {
      const MessageRecord& m = messages_[id];
      if ((m.state == "queued" || m.state == "sending") && m.next_attempt <= now_us) {
        *out = m;
        *found = true;
        return S_OK;
      }
    }
    return S_OK;
  }
  // EarliestDue, FindByReference and HasWork always report nothing found, whatever has been
  // stored.
  HRESULT EarliestDue(std::int64_t*, bool* found) override {
    *found = false;
    return S_OK;
  }
  // The hook sees the record before anything changes; a failure leaves both the stored record and
  // the counter as they were.
  HRESULT Update(const MessageRecord& m) override {
    if (update_hook) {
      const HRESULT hr = update_hook(m);
      if (hr.Failed()) return hr;
    }
    ++updates;
    messages_[m.id] = m;
    return S_OK;
  }
  HRESULT RecoverAfterCrash(std::vector<std::string>*) override { return S_OK; }
  HRESULT Compact() override { return S_OK; }
  // Ids of sent, unfinished messages that asked for a delivery report, in insertion order.
  HRESULT WaitingForReports(std::vector<std::string>* ids) override {
    ids->clear();
    for (const std::string& id : order_) {
      const MessageRecord& m = messages_[id];
      if (m.state == "sent" && m.delivery_report && m.finished == 0) ids->push_back(id);
    }
    return S_OK;
  }
  HRESULT FindByReference(std::uint8_t, const std::string&, MessageRecord*, std::uint32_t*,
                          bool* found) override {
    *found = false;
    return S_OK;
  }
  HRESULT HasWork(std::int64_t, bool* busy) override {
    *busy = false;
    return S_OK;
  }
  HRESULT Prune(std::int64_t) override { return S_OK; }

  // Returns a copy; an unknown id makes std::map::at throw std::out_of_range.
  MessageRecord at(const std::string& id) { return messages_.at(id); }

 private:
  std::vector<std::string> order_;
  std::map<std::string, MessageRecord> messages_;
  std::uint8_t concat_ = 0;
};

}  // namespace tarvel::messages::testing
