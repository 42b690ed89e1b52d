/*
 * Turns a generator and an index into one fully filled map node. Draws and index together decide
 * the content: an equal seed and an equal order of calls give the same nodes again within one
 * build, so a draw added or moved changes what follows it.
 */
#pragma once
// Peers of a synthetic map for the agent's benchmarks: random keys and ids,
// addresses by index, a few of every field a real map fills.

#include <array>
#include <random>
#include <string>

#include "internal/controlproto/proto.h"

namespace kestramar::agent::bench {

using controlproto::Node;

inline controlproto::KeyBytes RandomKey(std::mt19937_64& rng) {
  controlproto::KeyBytes k;
  // Keeps the low byte of each 64-bit draw.
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

inline std::string Hex(std::mt19937_64& rng, int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += kDigits[rng() % 16];
  return s;
}

inline Node MakePeer(std::mt19937_64& rng, int i) {
  const controlproto::Time base = controlproto::Time(std::chrono::seconds(1'717'000'000));
  Node n;
  n.id = Hex(rng, 8) + "-" + Hex(rng, 4) + "-" + Hex(rng, 4) + "-" + Hex(rng, 4) + "-" + Hex(rng, 12);
  n.name = "host-" + std::to_string(i);
  n.kind = i % 10 == 0 ? "stationary_network" : "otg_user";
  n.owner = "user" + std::to_string(i % 400) + "@example.com";
  n.os = "linux";
  n.addresses = {netip::Addr::V4(100, 64, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1))};
  std::array<std::uint8_t, 16> v6{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  // The low 16 bits of the index, high byte first.
  v6[14] = static_cast<std::uint8_t>(i >> 8);
  v6[15] = static_cast<std::uint8_t>(i);
  n.addresses.push_back(netip::Addr::V6(v6));
  n.nodeKey = controlproto::NodeKey::FromBytes(RandomKey(rng));
  n.discoKey = controlproto::DiscoKey::FromBytes(RandomKey(rng));
  n.endpoints = {netip::AddrPort(netip::Addr::V4(static_cast<std::uint32_t>(rng())), 41641)};
  n.homeRelay = static_cast<std::int64_t>(rng() % 3 + 1);
  n.keyExpiry = base + std::chrono::hours(24 * 180);
  n.online = rng() % 2 == 0;
  n.lastSeen = base + std::chrono::seconds(rng() % 86400);
  n.user = controlproto::UserRef{.id = Hex(rng, 16), .email = n.owner, .name = "User " + std::to_string(i % 400)};
  n.teams = {"engineering"};
  return n;
}

}  // namespace kestramar::agent::bench
