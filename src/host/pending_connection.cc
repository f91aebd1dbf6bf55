#include "host/pending_connection.h"

#include <algorithm>
#include <cstring>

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

std::size_t least_progress(std::span<const PendingProgress> candidates, PendingClock::time_point now) {
  // Compares bytes/age without dividing: a.bytes * b.age < b.bytes * a.age. Ages are counted in
  // microseconds from at least one, so a connection accepted this instant has an age.
  auto age_us = [now](const PendingProgress& p) -> unsigned __int128 {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - p.accepted).count();
    return static_cast<unsigned __int128>(std::max<std::int64_t>(us, 1));
  };
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const PendingProgress& a = candidates[i];
    const PendingProgress& b = candidates[chosen];
    const unsigned __int128 left = static_cast<unsigned __int128>(a.bytes_read) * age_us(b);
    const unsigned __int128 right = static_cast<unsigned __int128>(b.bytes_read) * age_us(a);
    if (left < right || (left == right && a.accepted < b.accepted)) chosen = i;
  }
  return chosen;
}

}  // namespace host
