// The secure channel every connection between two computers runs in: a 20-byte preface from each
// side, one key per direction derived from an access key and both prefaces, then sealed records
// (ChaCha20-Poly1305, IETF variant) each behind a big-endian u32 length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/stream.h"

namespace engine {

// Fixed values of the protocol. Every computer of the system must use exactly these bytes.
inline constexpr std::string_view kPrefaceMagic = "QMK1";
inline constexpr std::string_view kKeyLabel = "quillmere-session-v1";  // 20 bytes
inline constexpr std::string_view kViewerToHostTag = "v2h";
inline constexpr std::string_view kHostToViewerTag = "h2v";
static_assert(kKeyLabel.size() == 20 && kViewerToHostTag.size() == 3 && kHostToViewerTag.size() == 3);

inline constexpr std::size_t kPrefaceSize = 20;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
// Bounds of N, the sealed length of a record on the wire.
inline constexpr std::uint32_t kMinSealedRecord = 16;
inline constexpr std::uint32_t kMaxSealedRecord = 16 * 1024 * 1024;
// The largest plaintext one record can carry.
inline constexpr std::size_t kMaxRecordPlaintext = kMaxSealedRecord - kTagSize;
// A host reads at most this much of the first record before any key has opened it: a Hello or a
// drive-share purpose record is far smaller, and an unauthenticated peer must not make the host
// hold 16 MiB per connection.
inline constexpr std::uint32_t kMaxFirstRecord = 64 * 1024;

using PrefaceRandom = std::array<std::uint8_t, 16>;
using CipherKey = std::array<std::uint8_t, kKeySize>;

// One direction of one channel. Its key is wiped when the state is dropped or moved from; states
// cannot be copied, so no unwiped copy of a key is left behind. One user at a time: the counter
// must advance in record order.
struct CipherState {
  CipherKey key{};
  // Records sealed (send side) or opened (receive side) so far; the nonce of the next record.
  std::uint64_t counter = 0;

  CipherState() = default;
  explicit CipherState(const CipherKey& k) : key(k) {}
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  ~CipherState();
};

// Both directions of a session, both counters at 0.
struct SessionKeys {
  CipherState viewer_to_host;
  CipherState host_to_viewer;
};

// What the host learns from the handshake.
struct HandshakeResult {
  std::vector<std::uint8_t> first_plaintext;  // the viewer's first record, opened
  CipherState send;                           // host to viewer, counter 0
  CipherState receive;                        // viewer to host, counter 1
  std::size_t key_index = 0;                  // position of the access key that opened it
};

// Writes "QMK1" and 16 fresh random bytes with one write; returns the random bytes.
core::Result<PrefaceRandom> send_preface(Stream& socket);

// SHA-256 of label, big-endian u32 key length, key bytes, viewer random, host random, tag.
CipherKey derive_direction_key(std::string_view access_key, const PrefaceRandom& viewer_random,
                               const PrefaceRandom& host_random, std::string_view direction_tag);
SessionKeys derive_session_keys(std::string_view access_key, const PrefaceRandom& viewer_random,
                                const PrefaceRandom& host_random);

// Seals under the state's counter, then advances it. The result is plaintext.size() + 16 bytes.
std::vector<std::uint8_t> seal_record(CipherState& state, std::span<const std::uint8_t> plaintext);
// Opens under the state's counter and advances it only when the tag verifies; otherwise an
// InvalidData error "record did not open (wrong key or altered)".
core::Result<std::vector<std::uint8_t>> open_record(CipherState& state,
                                                    std::span<const std::uint8_t> sealed);

// Seals and writes length and record as one buffer with one write (one allocation).
core::Status write_record(CipherState& send, Stream& socket, std::span<const std::uint8_t> plaintext);
// The same, sealing into `buffer`, which a steady sender keeps from record to record.
core::Status write_record(CipherState& send, Stream& socket, std::span<const std::uint8_t> plaintext,
                          std::vector<std::uint8_t>& buffer);
// Reads the 4-byte length, checks kMinSealedRecord <= N <= max_sealed ("bad record length")
// before allocating, then reads the N sealed bytes.
core::Result<std::vector<std::uint8_t>> read_sealed_record(Stream& socket,
                                                           std::uint32_t max_sealed = kMaxSealedRecord);
core::Result<std::vector<std::uint8_t>> read_record(CipherState& receive, Stream& socket);

// Where records are read and opened in place: it grows to the largest record read and is never
// cleared, so a steady stream of records costs no allocation and no zeroing of memory.
class RecordBuffer {
 public:
  // At least n bytes, whatever they hold.
  std::span<std::uint8_t> at_least(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};
// As read_record, into `buffer`: the plaintext, valid until the buffer is used again.
core::Result<std::span<std::uint8_t>> read_record(CipherState& receive, Stream& socket, RecordBuffer& buffer);

// The host's side of the handshake, handed the peer's bytes as they come: for a caller that reads
// many connections on one thread. It never wants a byte past the first record, so whatever the
// peer sends after it stays in the socket for the session.
class HostHandshakeReader {
 public:
  enum class Step { ViewerPreface, RecordLength, Record, Complete };

  Step step() const { return step_; }
  // The bytes the current step still needs; 0 once complete.
  std::size_t wanted() const { return want_ - have_; }
  // Takes at most wanted() bytes. InvalidData "not a Quillmere session" when the viewer's preface has
  // another magic, "bad record length" when the first record's length is out of bounds (at most
  // kMaxFirstRecord before a key has opened it).
  core::Status take(std::span<const std::uint8_t> bytes);
  // The host's preface, with fresh random bytes; made once the viewer's preface is in.
  std::array<std::uint8_t, kPrefaceSize> host_preface();
  // Once complete: tries each non-empty access key in order until one opens the first record;
  // PermissionDenied "the viewer's key is not this computer's" when none does.
  core::Result<HandshakeResult> open(std::span<const std::string> access_keys);
  // The bytes the buffer holds room for: what it costs while the step waits for the rest.
  std::size_t buffer_capacity() const { return bytes_.capacity(); }

 private:
  static constexpr std::size_t kBufferStep = 4096;

  Step step_ = Step::ViewerPreface;
  std::vector<std::uint8_t> bytes_;  // what came of the current step
  std::size_t want_ = kPrefaceSize;
  std::size_t have_ = 0;
  PrefaceRandom viewer_random_{};
  PrefaceRandom host_random_{};
};

// The host side: reads the viewer's preface (a wrong magic fails before anything is sent), sends
// its own, reads the first record and tries each non-empty access key in order until one opens
// it. PermissionDenied "the viewer's key is not this computer's" when none does.
core::Result<HandshakeResult> host_handshake(Stream& socket, std::span<const std::string> access_keys);
// The viewer side: sends its preface first, then reads the host's. A wrong key is noticed only
// by the host, which closes the connection after the first record.
core::Result<SessionKeys> viewer_handshake(Stream& socket, std::string_view access_key);

// "QMR1 <ticket> h\n" for the host, "... v\n" for the viewer: the first bytes sent to a relay.
std::string relay_greeting(std::string_view ticket, bool host);

// A byte stream carried in sealed records, read and written like a socket. Writes are gathered
// into records of up to kSecureStreamRecord bytes; once the socket has made a write wait for room
// (Stream::has_waited_for_room), of up to kSlowPeerRecord. Used by one thread.
class SecureStream {
 public:
  static constexpr std::size_t kSecureStreamRecord = 512 * 1024;
  // A peer opens a record only once all of it has come, and a relay forwards nothing of it before:
  // to a peer that takes 2 KiB a second, a record of 512 KiB is more than four minutes of silence,
  // one of 64 KiB half a minute.
  static constexpr std::size_t kSlowPeerRecord = 64 * 1024;

  SecureStream(std::unique_ptr<Stream> socket, CipherState send, CipherState receive);

  // Copies up to dest.size() bytes of plaintext; 0 when the peer closed the connection, between
  // records or inside one. Records with empty plaintext are passed over.
  core::Result<std::size_t> read(std::span<std::uint8_t> dest);
  // Takes all of data; sends records once kSecureStreamRecord bytes are buffered.
  core::Status write(std::span<const std::uint8_t> data);
  // Sends whatever is buffered.
  core::Status flush();
  // The longest wait of a read for the peer's next bytes (none: no limit).
  core::Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return socket_->set_read_timeout(timeout);
  }

 private:
  core::Status send_buffer();

  std::unique_ptr<Stream> socket_;
  CipherState send_;
  CipherState receive_;
  std::vector<std::uint8_t> write_buffer_;
  RecordBuffer read_buffer_;
  std::span<const std::uint8_t> unread_;  // of the last record, in read_buffer_
  // Once a record failed to go out the stream's sequence is broken: sending the buffer again
  // would repeat records already sent under new counters. Every later write or flush fails.
  std::optional<core::Error> write_failure_;
};

}  // namespace engine
