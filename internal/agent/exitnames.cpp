/*
 * Keeps names for addresses for a limited time, behind one mutex. add stamps each pair with an
 * end, get answers only before it, and sync drops the table when the netmap's key changes. A sync
 * that brings a new key must therefore come before the add of its names, or they are lost.
 */
#include "internal/agent/exitnames.h"

#include <algorithm>

namespace kestramar::agent {

bool mappedNames::get(const netip::Addr& addr, base::TimePoint now, std::string& name) {
  std::lock_guard lock(mu);
  if (!m) return false;
  auto it = m->find(addr);
  if (it == m->end() || !(now < it->second.until)) return false;
  name = it->second.name;
  return true;
}

void mappedNames::add(const std::vector<controlproto::ExitName>& pairs, base::TimePoint now) {
  if (pairs.empty()) return;
  // One call never holds more than the table may: its first pairs win.
  const std::size_t n = std::min(pairs.size(), kMappedNamesMax);
  std::lock_guard lock(mu);
  if (m && n + m->size() > kMappedNamesMax) {
    std::erase_if(*m, [now](const auto& e) { return !(now < e.second.until); });
    // With 16,380 live entries and 10 new pairs the sum is 16,390, above 16,384, so everything
    // goes. Addresses already in the table count again here.
    if (n + m->size() > kMappedNamesMax) m.reset();
  }
  if (!m) m = std::make_unique<std::unordered_map<netip::Addr, mappedName>>();
  const base::TimePoint until = now + kMappedNameLife;
  for (std::size_t i = 0; i < n; ++i) {
    const controlproto::ExitName& p = pairs[i];
    if (!p.addr.IsValid() || p.name.empty()) continue;
    mappedName& e = (*m)[p.addr];
    e.name = p.name;
    e.until = until;
  }
}

void mappedNames::sync(const controlproto::Netmap& nm) {
  std::string k = nm.ExitNamesKey();
  std::lock_guard lock(mu);
  if (k == key) return;
  key = std::move(k);
  m.reset();
}

std::size_t mappedNames::size() {
  std::lock_guard lock(mu);
  return m ? m->size() : 0;
}

}  // namespace kestramar::agent
