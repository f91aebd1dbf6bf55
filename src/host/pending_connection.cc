#include "host/pending_connection.h"

#include <algorithm>
#include <cstring>

#include "platform/socket.h"

namespace host {

namespace {
constexpr std::uint8_t kDriveMagic[4] = {'Q', 'M', 'R', 'V'};
}

std::size_t PendingConnection::wanted() const {
  switch (stage_) {
    case Stage::Magic: return sizeof magic_ - magic_have_;
    case Stage::Handshake: return handshake_.wanted();
    case Stage::Proven: return 0;
  }
  return 0;
}

core::Status PendingConnection::take(std::span<const std::uint8_t> bytes, PendingClock::time_point now) {
  bytes_read_ += bytes.size();
  if (stage_ == Stage::Magic) {
    const std::size_t n = std::min(bytes.size(), sizeof magic_ - magic_have_);
    std::memcpy(magic_ + magic_have_, bytes.data(), n);
    magic_have_ += n;
    bytes = bytes.subspan(n);
    if (magic_have_ < sizeof magic_) return {};
    if (std::memcmp(magic_, kDriveMagic, 4) == 0) {
      kind_ = Kind::Drive;  // the session preface follows
    } else if (std::memcmp(magic_, engine::kPrefaceMagic.data(), 4) == 0) {
      kind_ = Kind::Session;
      QM_TRY(handshake_.take(std::span<const std::uint8_t>(magic_, 4)));  // the preface's own first bytes
    } else {
      return core::invalid_data("not a Quillmere session");
    }
    stage_ = Stage::Handshake;
    stage_deadline_ = now + stage_limit_;
  }
  if (bytes.empty()) return {};
  QM_TRY(handshake_.take(bytes));
  if (handshake_.step() == engine::HostHandshakeReader::Step::Complete) stage_ = Stage::Proven;
  return {};
}

std::optional<std::array<std::uint8_t, engine::kPrefaceSize>> PendingConnection::host_preface_due() {
  if (preface_sent_ || stage_ != Stage::Handshake ||
      handshake_.step() == engine::HostHandshakeReader::Step::ViewerPreface)
    return std::nullopt;
  preface_sent_ = true;
  return handshake_.host_preface();
}

PendingSource peer_source(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  PendingSource source;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return source;
  auto be64 = [](const std::uint8_t* b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
  };
  if (address.ss_family == AF_INET) {
    source.low = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  } else if (address.ss_family == AF_INET6) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
      source.low = (std::uint64_t{b[12]} << 24) | (std::uint64_t{b[13]} << 16) | (std::uint64_t{b[14]} << 8) | b[15];
    } else {
      source.v6 = true;
      source.high = be64(b);
    }
  }
  return source;
}

void AdmissionQueue::rank(const PendingSource& source, const std::set<Wait>& waits) {
  const Rank r{waits.size(), *waits.begin(), source};
  most_.insert(r);
  fewest_.insert(r);
}

void AdmissionQueue::unrank(const PendingSource& source, const std::set<Wait>& waits) {
  const Rank r{waits.size(), *waits.begin(), source};
  most_.erase(r);
  fewest_.erase(r);
}

void AdmissionQueue::add(std::uint64_t token, PendingSource source, Time since) {
  auto [it, fresh] = sources_.try_emplace(source);
  if (!fresh) unrank(source, it->second);
  it->second.insert({since, token});
  rank(source, it->second);
  placed_.emplace(token, std::make_pair(std::move(source), since));
}

void AdmissionQueue::remove(std::uint64_t token) {
  auto known = placed_.find(token);
  if (known == placed_.end()) return;
  const auto [source, since] = std::move(known->second);
  placed_.erase(known);
  auto it = sources_.find(source);
  unrank(source, it->second);
  it->second.erase({since, token});
  if (it->second.empty()) sources_.erase(it);
  else rank(source, it->second);
}

std::optional<std::uint64_t> AdmissionQueue::victim() const {
  if (most_.empty()) return std::nullopt;
  return most_.begin()->longest.second;
}

std::optional<std::uint64_t> AdmissionQueue::next() const {
  if (fewest_.empty()) return std::nullopt;
  return fewest_.begin()->longest.second;
}

void ProvenSources::remember(const PendingSource& source, Time now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = proven_.try_emplace(source, now);
  it->second = std::max(it->second, now);
  if (!fresh || proven_.size() <= capacity_) return;
  auto longest = std::min_element(proven_.begin(), proven_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  proven_.erase(longest);
}

bool ProvenSources::recent(const PendingSource& source, Time now) const {
  std::lock_guard lock(mu_);
  auto it = proven_.find(source);
  return it != proven_.end() && now - it->second < remembered_for_;
}

std::uint32_t PendingPlaces::limit(Pool pool) const {
  switch (pool) {
    case Pool::Fresh: return limits_.fresh;
    case Pool::Kept: return limits_.kept;
    case Pool::Relay: return limits_.relay;
  }
  return 0;
}

void PendingPlaces::make_room(Pool pool, std::vector<std::uint64_t>& cut) {
  if (queue(pool).size() < limit(pool)) return;
  const std::optional<std::uint64_t> victim = queue(pool).victim();
  if (!victim) return;
  queue(pool).remove(*victim);
  auto it = held_.find(*victim);
  it->second &= ~bit(pool);
  if (it->second != 0) return;
  held_.erase(it);
  cut.push_back(*victim);
}

std::vector<std::uint64_t> PendingPlaces::take(std::uint64_t token, Road road, const PendingSource& source, Time since,
                                               Time now) {
  std::vector<std::uint64_t> cut;
  unsigned pools = 0;
  if (road == Road::Relay) pools = bit(Pool::Relay);
  else pools = bit(Pool::Fresh) | (proven_.recent(source, now) ? bit(Pool::Kept) : 0u);
  held_.emplace(token, pools);
  for (const Pool pool : {Pool::Fresh, Pool::Kept, Pool::Relay}) {
    if (!(pools & bit(pool))) continue;
    make_room(pool, cut);
    queue(pool).add(token, source, since);
  }
  return cut;
}

void PendingPlaces::leave(std::uint64_t token) {
  auto it = held_.find(token);
  if (it == held_.end()) return;
  for (const Pool pool : {Pool::Fresh, Pool::Kept, Pool::Relay})
    if (it->second & bit(pool)) queue(pool).remove(token);
  held_.erase(it);
}

bool PendingPlaces::holds(std::uint64_t token, Pool pool) const {
  auto it = held_.find(token);
  return it != held_.end() && (it->second & bit(pool));
}

}  // namespace host
