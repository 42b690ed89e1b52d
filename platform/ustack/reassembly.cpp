#include "platform/ustack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace kestramar::ustack {

namespace {
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}

Reassembler::Outcome Reassembler::Add(Fragment f, base::TimePoint now, Counters& counters) {
  Outcome out;
  const std::uint32_t start = f.offset, end = f.offset + f.data_len;
  const std::size_t cost = f.packet.buffer.capacity();

  std::size_t i = 0;
  while (i < datagrams_.size() && !(datagrams_[i].key == f.key)) ++i;
  if (i == datagrams_.size()) {
    if (datagrams_.size() >= limits_.max_datagrams) {
      Discard(Oldest(kNone));
      counters.Count(Drop::kReassemblyEvicted);
    }
    Datagram d;
    d.key = f.key;
    d.expiry = now + std::chrono::duration_cast<base::TimePoint::duration>(limits_.timeout);
    datagrams_.push_back(std::move(d));
    i = datagrams_.size() - 1;
  }
  Datagram* d = &datagrams_[i];

  // Overlaps and lengths that disagree with the last fragment discard the
  // datagram; an exact duplicate changes nothing.
  bool bad = false;
  for (const Piece& p : d->pieces) {
    if (p.start == start && p.end == end) return out;
    if (start < p.end && p.start < end) bad = true;
  }
  if (d->have_last && (end > d->total || (!f.more && end != d->total))) bad = true;
  if (!f.more && !d->have_last) {
    for (const Piece& p : d->pieces) bad = bad || p.end > end;
  }
  if (bad) {
    Discard(i);
    out.drop = Drop::kFragmentOverlap;
    return out;
  }

  // Room for this fragment's buffer: older datagrams go first, then this one.
  while (bytes_ + cost > limits_.max_bytes) {
    const std::size_t victim = Oldest(i);
    if (victim == kNone) {
      Discard(i);
      out.drop = Drop::kReassemblyEvicted;
      return out;
    }
    Discard(victim);
    counters.Count(Drop::kReassemblyEvicted);
    if (victim < i) --i;
    d = &datagrams_[i];
  }

  if (start == 0 && !f.header.empty()) {
    d->header_len = static_cast<std::uint8_t>(std::min(f.header.size(), d->header.size()));
    std::memcpy(d->header.data(), f.header.data(), d->header_len);
    d->have_first = true;
  }
  if (!f.more) {
    d->have_last = true;
    d->total = end;
  }
  d->held += f.data_len;
  d->bytes += cost;
  bytes_ += cost;
  d->pieces.push_back(Piece{start, end, std::move(f.packet), f.data_at});

  if (d->have_first && d->have_last && d->held == d->total) {
    out.datagram = Assemble(*d);
    Discard(i);
    ++counters.reassembled;
  }
  return out;
}

PacketBuf Reassembler::Assemble(Datagram& d) const {
  std::sort(d.pieces.begin(), d.pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
  PacketBuf out;
  const std::size_t size = d.header_len + std::size_t{d.total};
  out.buffer = packet::SharedPool().Get(packet::kHeadroom + size + packet::kTailroom);
  out.offset = packet::kHeadroom;
  out.size = static_cast<std::uint32_t>(size);
  std::uint8_t* to = out.buffer.data() + out.offset;
  std::memcpy(to, d.header.data(), d.header_len);
  for (const Piece& p : d.pieces) {
    std::memcpy(to + d.header_len + p.start, p.packet.bytes().data() + p.data_at, p.end - p.start);
  }
  return out;
}

void Reassembler::Discard(std::size_t i) {
  bytes_ -= datagrams_[i].bytes;
  datagrams_.erase(datagrams_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::size_t Reassembler::Oldest(std::size_t except) const {
  std::size_t best = kNone;
  for (std::size_t j = 0; j < datagrams_.size(); ++j) {
    if (j == except) continue;
    if (best == kNone || datagrams_[j].expiry < datagrams_[best].expiry) best = j;
  }
  return best;
}

std::optional<base::TimePoint> Reassembler::NextExpiry() const {
  std::optional<base::TimePoint> t;
  for (const auto& d : datagrams_) {
    if (!t || d.expiry < *t) t = d.expiry;
  }
  return t;
}

void Reassembler::Expire(base::TimePoint now, Counters& counters) {
  for (std::size_t j = datagrams_.size(); j-- > 0;) {
    if (datagrams_[j].expiry <= now) {
      Discard(j);
      counters.Count(Drop::kReassemblyTimeout);
    }
  }
}

void Reassembler::Clear() {
  datagrams_.clear();
  bytes_ = 0;
}

}  // namespace kestramar::ustack
