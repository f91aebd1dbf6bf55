#include "engine/secure_channel.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/aead.h"
#include "core/random.h"
#include "core/sha256.h"

namespace engine {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

Nonce nonce_of(std::uint64_t counter) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

// Encrypts into out[0 .. plaintext.size() + 16). out may not overlap plaintext.
void seal_into(CipherState& state, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  const Nonce nonce = nonce_of(state.counter);
  core::aead_seal(state.key, nonce, {}, plaintext, out);
  ++state.counter;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

core::Result<PrefaceRandom> read_preface(Stream& socket) {
  std::array<std::uint8_t, kPrefaceSize> preface{};
  QM_TRY(read_exact(socket, preface));
  if (std::memcmp(preface.data(), kPrefaceMagic.data(), kPrefaceMagic.size()) != 0)
    return core::invalid_data("not a Quillmere session");
  PrefaceRandom random;
  std::copy(preface.begin() + 4, preface.end(), random.begin());
  return random;
}

}  // namespace

CipherState::CipherState(CipherState&& o) noexcept : key(o.key), counter(o.counter) {
  OPENSSL_cleanse(o.key.data(), o.key.size());
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    key = o.key;
    counter = o.counter;
    OPENSSL_cleanse(o.key.data(), o.key.size());
  }
  return *this;
}

CipherState::~CipherState() { OPENSSL_cleanse(key.data(), key.size()); }

core::Result<PrefaceRandom> send_preface(Stream& socket) {
  std::array<std::uint8_t, kPrefaceSize> preface{};
  std::memcpy(preface.data(), kPrefaceMagic.data(), kPrefaceMagic.size());
  core::random_bytes(std::span(preface).subspan(4));
  QM_TRY(socket.write_all(preface));
  PrefaceRandom random;
  std::copy(preface.begin() + 4, preface.end(), random.begin());
  return random;
}

CipherKey derive_direction_key(std::string_view access_key, const PrefaceRandom& viewer_random,
                               const PrefaceRandom& host_random, std::string_view direction_tag) {
  std::uint8_t length[4];
  put_be32(length, static_cast<std::uint32_t>(access_key.size()));
  core::Sha256 h;
  h.update(kKeyLabel);
  h.update(std::span<const std::uint8_t>(length));
  h.update(access_key);
  h.update(std::span<const std::uint8_t>(viewer_random));
  h.update(std::span<const std::uint8_t>(host_random));
  h.update(direction_tag);
  return h.finish();
}

SessionKeys derive_session_keys(std::string_view access_key, const PrefaceRandom& viewer_random,
                                const PrefaceRandom& host_random) {
  SessionKeys keys;
  keys.viewer_to_host.key = derive_direction_key(access_key, viewer_random, host_random, kViewerToHostTag);
  keys.host_to_viewer.key = derive_direction_key(access_key, viewer_random, host_random, kHostToViewerTag);
  return keys;
}

std::vector<std::uint8_t> seal_record(CipherState& state, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
  seal_into(state, plaintext, sealed.data());
  return sealed;
}

core::Result<std::vector<std::uint8_t>> open_record(CipherState& state,
                                                    std::span<const std::uint8_t> sealed) {
  const core::Error refused = core::invalid_data("record did not open (wrong key or altered)");
  if (sealed.size() < kTagSize) return refused;
  const Nonce nonce = nonce_of(state.counter);
  std::vector<std::uint8_t> plain(sealed.size() - kTagSize);
  if (!core::aead_open(state.key, nonce, {}, sealed, plain.data())) return refused;
  ++state.counter;
  return plain;
}

core::Status write_record(CipherState& send, Stream& socket, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> buffer;
  return write_record(send, socket, plaintext, buffer);
}

core::Status write_record(CipherState& send, Stream& socket, std::span<const std::uint8_t> plaintext,
                          std::vector<std::uint8_t>& buffer) {
  const std::size_t sealed = plaintext.size() + kTagSize;
  // The buffer only grows: a smaller record uses its front, and no byte is cleared in between.
  if (buffer.size() < 4 + sealed) buffer.resize(4 + sealed);
  put_be32(buffer.data(), static_cast<std::uint32_t>(sealed));
  seal_into(send, plaintext, buffer.data() + 4);
  return socket.write_all(std::span<const std::uint8_t>(buffer.data(), 4 + sealed));
}

// The length of the next record, checked before anything is allocated for it.
core::Result<std::uint32_t> read_record_length(Stream& socket, std::uint32_t max_sealed) {
  std::uint8_t length[4];
  QM_TRY(read_exact(socket, length));
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (n < kMinSealedRecord || n > max_sealed) return core::invalid_data("bad record length");
  return n;
}

// Opens a sealed record in place: its front becomes the plaintext.
core::Result<std::span<std::uint8_t>> open_in_place(CipherState& state, std::span<std::uint8_t> sealed) {
  if (!core::aead_open(state.key, nonce_of(state.counter), {}, sealed, sealed.data()))
    return core::invalid_data("record did not open (wrong key or altered)");
  ++state.counter;
  return sealed.first(sealed.size() - kTagSize);
}

core::Result<std::vector<std::uint8_t>> read_sealed_record(Stream& socket, std::uint32_t max_sealed) {
  auto n = read_record_length(socket, max_sealed);
  QM_TRY(n);
  std::vector<std::uint8_t> sealed(*n);
  QM_TRY(read_exact(socket, sealed));
  return sealed;
}

core::Result<std::vector<std::uint8_t>> read_record(CipherState& receive, Stream& socket) {
  auto record = read_sealed_record(socket);
  QM_TRY(record);
  auto plain = open_in_place(receive, *record);
  QM_TRY(plain);
  record->resize(plain->size());
  return record;
}

std::span<std::uint8_t> RecordBuffer::at_least(std::size_t n) {
  if (size_ < n) {
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    size_ = n;
  }
  return {bytes_.get(), size_};
}

core::Result<std::span<std::uint8_t>> read_record(CipherState& receive, Stream& socket, RecordBuffer& buffer) {
  auto n = read_record_length(socket, kMaxSealedRecord);
  QM_TRY(n);
  const std::span<std::uint8_t> sealed = buffer.at_least(*n).first(*n);
  QM_TRY(read_exact(socket, sealed));
  return open_in_place(receive, sealed);
}

core::Status HostHandshakeReader::take(std::span<const std::uint8_t> bytes) {
  // The buffer grows with the bytes that came, never ahead of them to the length the peer
  // announced (four bytes must not reserve a whole first record), a page at a time and never past
  // that length: grown by doubling, a first record trickled in small pieces cost up to twice its
  // length.
  const std::size_t n = std::min(bytes.size(), wanted());
  if (bytes_.size() + n > bytes_.capacity())
    bytes_.reserve(std::min(want_, (bytes_.size() + n + kBufferStep - 1) / kBufferStep * kBufferStep));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  have_ += n;
  if (have_ < want_) return {};
  switch (step_) {
    case Step::ViewerPreface:
      if (std::memcmp(bytes_.data(), kPrefaceMagic.data(), kPrefaceMagic.size()) != 0)
        return core::invalid_data("not a Quillmere session");
      std::copy(bytes_.begin() + 4, bytes_.begin() + kPrefaceSize, viewer_random_.begin());
      step_ = Step::RecordLength;
      want_ = 4;
      break;
    case Step::RecordLength: {
      const std::uint32_t length = (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
                                   (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
      if (length < kMinSealedRecord || length > kMaxFirstRecord) return core::invalid_data("bad record length");
      step_ = Step::Record;
      want_ = length;
      break;
    }
    case Step::Record:
      step_ = Step::Complete;
      return {};
    case Step::Complete:
      return {};
  }
  bytes_.clear();
  bytes_.shrink_to_fit();
  have_ = 0;
  return {};
}

std::array<std::uint8_t, kPrefaceSize> HostHandshakeReader::host_preface() {
  core::random_bytes(host_random_);
  std::array<std::uint8_t, kPrefaceSize> preface{};
  std::copy(kPrefaceMagic.begin(), kPrefaceMagic.end(), preface.begin());
  std::copy(host_random_.begin(), host_random_.end(), preface.begin() + 4);
  return preface;
}

core::Result<HandshakeResult> HostHandshakeReader::open(std::span<const std::string> access_keys) {
  for (std::size_t i = 0; i < access_keys.size(); ++i) {
    if (access_keys[i].empty()) continue;
    SessionKeys keys = derive_session_keys(access_keys[i], viewer_random_, host_random_);
    auto plain = open_record(keys.viewer_to_host, bytes_);
    if (!plain.ok()) continue;  // both states are wiped as they go out of scope
    return HandshakeResult{std::move(plain).value(), std::move(keys.host_to_viewer),
                           std::move(keys.viewer_to_host), i};
  }
  return core::permission_denied("the viewer's key is not this computer's");
}

core::Result<HandshakeResult> host_handshake(Stream& socket, std::span<const std::string> access_keys) {
  HostHandshakeReader reader;
  std::vector<std::uint8_t> piece;
  auto read_step = [&]() -> core::Status {
    // In pieces, so that the buffer grows with what came rather than with the announced length.
    piece.resize(std::min<std::size_t>(reader.wanted(), 4096));
    QM_TRY(read_exact(socket, piece));
    return reader.take(piece);
  };
  QM_TRY(read_step());
  const auto preface = reader.host_preface();
  QM_TRY(socket.write_all(preface));
  while (reader.step() != HostHandshakeReader::Step::Complete) QM_TRY(read_step());
  return reader.open(access_keys);
}

core::Result<SessionKeys> viewer_handshake(Stream& socket, std::string_view access_key) {
  auto viewer_random = send_preface(socket);
  QM_TRY(viewer_random);
  auto host_random = read_preface(socket);
  QM_TRY(host_random);
  return derive_session_keys(access_key, *viewer_random, *host_random);
}

std::string relay_greeting(std::string_view ticket, bool host) {
  std::string line = "QMR1 ";
  line += ticket;
  line += host ? " h\n" : " v\n";
  return line;
}

SecureStream::SecureStream(std::unique_ptr<Stream> socket, CipherState send, CipherState receive)
    : socket_(std::move(socket)), send_(std::move(send)), receive_(std::move(receive)) {
  write_buffer_.reserve(kSecureStreamRecord);
}

core::Result<std::size_t> SecureStream::read(std::span<std::uint8_t> dest) {
  while (unread_.empty()) {
    auto record = read_record(receive_, *socket_, read_buffer_);
    if (!record.ok()) {
      if (record.error().kind == core::ErrorKind::UnexpectedEof) return std::size_t{0};
      return record.error();
    }
    unread_ = *record;
  }
  const std::size_t n = std::min(dest.size(), unread_.size());
  std::copy_n(unread_.begin(), n, dest.begin());
  unread_ = unread_.subspan(n);
  return n;
}

core::Status SecureStream::write(std::span<const std::uint8_t> data) {
  if (write_failure_) return *write_failure_;
  if (data.empty()) return {};
  write_buffer_.insert(write_buffer_.end(), data.begin(), data.end());
  if (write_buffer_.size() < kSecureStreamRecord) return {};
  return send_buffer();
}

core::Status SecureStream::flush() {
  if (write_failure_) return *write_failure_;
  return send_buffer();
}

core::Status SecureStream::send_buffer() {
  std::span<const std::uint8_t> left(write_buffer_);
  while (!left.empty()) {
    const std::size_t record = socket_->has_waited_for_room() ? kSlowPeerRecord : kSecureStreamRecord;
    const std::size_t n = std::min(record, left.size());
    auto sent = write_record(send_, *socket_, left.first(n));
    if (!sent.ok()) {
      write_failure_ = sent.error();
      return sent;
    }
    left = left.subspan(n);
  }
  write_buffer_.clear();
  return {};
}

}  // namespace engine
