/*
 * Add files each concatenated part under its key of number, reference size, reference and total,
 * in the first open message of that key still missing its index. Once a message holds total parts,
 * Join merges them and the message leaves the open list. A part without concatenation is a whole
 * message at once. completed_ numbers every finished message as a copy of its (number, text).
 */
#include "reassembly.h"

namespace gsmsim {
namespace {

// Texts and references follow index order; the other fields come from the lowest index, and
// encoding turns "mixed" when parts differ.
Message Join(const std::map<int, OutboxEntry>& parts) {
  Message m;
  const OutboxEntry& first = parts.begin()->second;
  m.number = first.number;
  m.encoding = first.encoding;
  m.parts = static_cast<int>(parts.size());
  m.concat_reference = first.concat_reference;
  m.concat_bits = first.concat_bits;
  m.status_report = true;
  for (const auto& [index, p] : parts) {
    m.text += p.text;
    m.references.push_back(p.reference);
    if (p.encoding != m.encoding) m.encoding = "mixed";
    m.status_report = m.status_report && p.status_report;
  }
  return m;
}

}  // namespace

std::optional<Message> Reassembler::Add(const OutboxEntry& part) {
  std::optional<Message> done;
  if (part.concat_reference < 0) {
    done = Join({{1, part}});
  } else {
    std::list<Open>& list =
        open_[{part.number, part.concat_bits, part.concat_reference, part.concat_total}];
    auto it = list.begin();
    while (it != list.end() && it->parts.count(part.concat_index) != 0) ++it;
    if (it == list.end()) it = list.insert(list.end(), Open{});
    it->parts.emplace(part.concat_index, part);
    if (static_cast<int>(it->parts.size()) == part.concat_total) {
      done = Join(it->parts);
      list.erase(it);
    }
  }
  if (done) done->copy = ++completed_[{done->number, done->text}];
  return done;
}

std::size_t Reassembler::waiting_parts() const {
  std::size_t n = 0;
  for (const auto& [key, list] : open_) {
    for (const Open& o : list) n += o.parts.size();
  }
  return n;
}

}  // namespace gsmsim
