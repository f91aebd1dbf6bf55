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

void AdmissionQueue::add(std::uint64_t token, PendingSource source) {
  auto [it, fresh] = sources_.try_emplace(source);
  if (!fresh) ranks_.erase(rank_of(source, it->second));
  it->second.tokens.insert(token);
  ranks_.insert(rank_of(source, it->second));
  source_of_[token] = source;
}

void AdmissionQueue::remove(std::uint64_t token) {
  auto known = source_of_.find(token);
  if (known == source_of_.end()) return;
  const PendingSource source = known->second;
  source_of_.erase(known);
  auto it = sources_.find(source);
  ranks_.erase(rank_of(source, it->second));
  it->second.tokens.erase(token);
  if (it->second.tokens.empty()) sources_.erase(it);
  else ranks_.insert(rank_of(source, it->second));
}

std::optional<std::uint64_t> AdmissionQueue::victim() const {
  if (ranks_.empty()) return std::nullopt;
  return ranks_.begin()->oldest;
}

}  // namespace host
