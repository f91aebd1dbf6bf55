#include "engine/secure_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "engine/tcp_stream.h"
#include "fakes/fake_stream.h"

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

PrefaceRandom counting_random(std::uint8_t first) {
  PrefaceRandom r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(first + i);
  return r;
}

// A record on the wire: big-endian length, then the sealed bytes.
Bytes framed(const Bytes& sealed) {
  const auto n = static_cast<std::uint32_t>(sealed.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// The N of every record in a byte stream of whole records.
std::vector<std::uint32_t> record_lengths(const Bytes& wire) {
  std::vector<std::uint32_t> lengths;
  for (std::size_t pos = 0; pos + 4 <= wire.size();) {
    const std::uint32_t n = (std::uint32_t{wire[pos]} << 24) | (std::uint32_t{wire[pos + 1]} << 16) |
                            (std::uint32_t{wire[pos + 2]} << 8) | wire[pos + 3];
    lengths.push_back(n);
    pos += 4 + n;
  }
  return lengths;
}

// The same derivation must come out on every computer of the system, whatever it runs.
TEST(SecureChannel, KeyDerivationAndSealMatchTheReferenceVector) {
  const PrefaceRandom viewer = counting_random(0x00), host = counting_random(0x10);
  SessionKeys keys = derive_session_keys("correct horse", viewer, host);
  EXPECT_EQ(core::hex_lower(keys.viewer_to_host.key),
            "2dc9b839f6b5bf5d7928794708f6122be563ca409e80b15888111b8e4597d717");
  EXPECT_EQ(core::hex_lower(keys.host_to_viewer.key),
            "80fa560a7bf1a51d443d3d542d307f7a3c92b029bb8bc4181dd251142eb01473");
  EXPECT_EQ(keys.viewer_to_host.counter, 0u);

  // Nonce = four zero bytes + little-endian counter: the second record uses counter 1.
  EXPECT_EQ(core::hex_lower(seal_record(keys.viewer_to_host, bytes_of("hello"))),
            "7f1f220e2b609e53ab348e95ec91c7a71dbaded3ac");
  EXPECT_EQ(core::hex_lower(seal_record(keys.viewer_to_host, bytes_of("hello"))),
            "f81362fbb9181a75794b4f6b3e6b9458094a3f873b");
  EXPECT_EQ(keys.viewer_to_host.counter, 2u);
}

TEST(SecureChannel, MovedFromStateIsWiped) {
  CipherState a(derive_direction_key("k", counting_random(0), counting_random(16), kViewerToHostTag));
  CipherState b(std::move(a));
  EXPECT_EQ(a.key, CipherKey{});
  EXPECT_NE(b.key, CipherKey{});
}

TEST(SecureChannel, RecordLengthBounds) {
  struct Case {
    std::uint32_t n;
    bool accepted;
  };
  for (const Case& c : {Case{15, false}, Case{16, true}, Case{kMaxSealedRecord, true},
                        Case{kMaxSealedRecord + 1, false}, Case{0, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.n);
    Bytes wire = framed(Bytes(c.accepted ? c.n : 0, 0xAB));
    wire[0] = static_cast<std::uint8_t>(c.n >> 24);
    wire[1] = static_cast<std::uint8_t>(c.n >> 16);
    wire[2] = static_cast<std::uint8_t>(c.n >> 8);
    wire[3] = static_cast<std::uint8_t>(c.n);
    auto stream = fakes::fake_stream_reading(wire);
    auto sealed = read_sealed_record(*stream);
    if (c.accepted) {
      ASSERT_TRUE(sealed.ok()) << sealed.error().message;
      EXPECT_EQ(sealed->size(), c.n);
    } else {
      ASSERT_FALSE(sealed.ok());
      EXPECT_EQ(sealed.error(), core::invalid_data("bad record length"));
    }
  }
}

TEST(SecureChannel, EmptyPlaintextIsTheSmallestRecord) {
  SessionKeys tx = derive_session_keys("k", counting_random(0), counting_random(16));
  SessionKeys rx = derive_session_keys("k", counting_random(0), counting_random(16));
  auto [a, b] = fakes::fake_stream_pair();
  ASSERT_TRUE(write_record(tx.host_to_viewer, *a, {}).ok());
  EXPECT_EQ(a->written().size(), 4u + 16u);
  EXPECT_EQ(a->write_calls(), 1u);  // length and record in one write
  auto plain = read_record(rx.host_to_viewer, *b);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->empty());
}

// A sender that keeps its record buffer writes a short record after a long one exactly as one
// without a kept buffer.
TEST(SecureChannel, KeptRecordBufferWritesTheSameRecords) {
  SessionKeys kept_keys = derive_session_keys("k", counting_random(0), counting_random(16));
  SessionKeys fresh_keys = derive_session_keys("k", counting_random(0), counting_random(16));
  auto [kept, kept_peer] = fakes::fake_stream_pair();
  auto [fresh, fresh_peer] = fakes::fake_stream_pair();
  std::vector<std::uint8_t> buffer;
  for (const std::size_t size : {3000u, 10u, 0u, 200u}) {
    const std::vector<std::uint8_t> plaintext(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(write_record(kept_keys.host_to_viewer, *kept, plaintext, buffer).ok());
    ASSERT_TRUE(write_record(fresh_keys.host_to_viewer, *fresh, plaintext).ok());
  }
  EXPECT_EQ(kept->written(), fresh->written());
  EXPECT_EQ(kept->write_calls(), 4u);
}

TEST(SecureChannel, AlteredOrMisdirectedRecordsFailWithoutMovingTheCounter) {
  SessionKeys tx = derive_session_keys("k", counting_random(0), counting_random(16));
  SessionKeys rx = derive_session_keys("k", counting_random(0), counting_random(16));
  const Bytes first = seal_record(tx.viewer_to_host, bytes_of("first record"));
  const Bytes second = seal_record(tx.viewer_to_host, bytes_of("second"));
  const core::Error refused = core::invalid_data("record did not open (wrong key or altered)");

  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes altered = first;
    altered[i] ^= 0x01;
    auto r = open_record(rx.viewer_to_host, altered);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(rx.viewer_to_host.counter, 0u);
  }
  // The other direction's key, a truncated record, and the records out of order.
  EXPECT_EQ(open_record(rx.host_to_viewer, first).error(), refused);
  EXPECT_EQ(open_record(rx.viewer_to_host, Bytes(first.begin(), first.begin() + 10)).error(), refused);
  EXPECT_EQ(open_record(rx.viewer_to_host, second).error(), refused);
  EXPECT_EQ(rx.viewer_to_host.counter, 0u);

  EXPECT_EQ(open_record(rx.viewer_to_host, first).value(), bytes_of("first record"));
  EXPECT_EQ(open_record(rx.viewer_to_host, second).value(), bytes_of("second"));
  EXPECT_EQ(rx.viewer_to_host.counter, 2u);
  // A repeated record no longer matches the nonce.
  EXPECT_FALSE(open_record(rx.viewer_to_host, second).ok());
}

// Runs the viewer's side on its own thread: handshake, then its first record.
std::future<core::Result<SessionKeys>> start_viewer(engine::Stream& socket, std::string key,
                                                    Bytes first) {
  return std::async(std::launch::async, [&socket, key, first]() -> core::Result<SessionKeys> {
    auto keys = viewer_handshake(socket, key);
    QM_TRY(keys);
    QM_TRY(write_record(keys->viewer_to_host, socket, first));
    return std::move(keys).value();
  });
}

TEST(SecureChannel, HostFindsTheKeyIndexSkippingEmptyKeys) {
  struct Case {
    std::vector<std::string> host_keys;
    std::string viewer_key;
    std::size_t index;
  };
  for (const Case& c : {Case{{"owner", "guest"}, "owner", 0}, Case{{"", "guest"}, "guest", 1},
                        Case{{"owner", "", "guest"}, "guest", 2}}) {
    SCOPED_TRACE(c.index);
    auto [viewer_end, host_end] = fakes::fake_stream_pair();
    viewer_end->set_max_read(1);  // every boundary of the preface and the record
    host_end->set_max_read(1);
    auto viewer = start_viewer(*viewer_end, c.viewer_key, bytes_of("hello host"));
    auto host = host_handshake(*host_end, c.host_keys);
    ASSERT_TRUE(host.ok()) << host.error().message;
    EXPECT_EQ(host->key_index, c.index);
    EXPECT_EQ(host->first_plaintext, bytes_of("hello host"));
    EXPECT_EQ(host->send.counter, 0u);
    EXPECT_EQ(host->receive.counter, 1u);

    auto keys = viewer.get();
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(write_record(host->send, *host_end, bytes_of("welcome")).ok());
    EXPECT_EQ(read_record(keys->host_to_viewer, *viewer_end).value(), bytes_of("welcome"));
  }
}

TEST(SecureChannel, HostRefusesAViewerWhoseKeyItDoesNotHold) {
  for (const std::vector<std::string>& host_keys :
       {std::vector<std::string>{}, std::vector<std::string>{"", ""},
        std::vector<std::string>{"other"}}) {
    SCOPED_TRACE(host_keys.size());
    auto [viewer_end, host_end] = fakes::fake_stream_pair();
    auto viewer = start_viewer(*viewer_end, "guest", bytes_of("hello"));
    auto host = host_handshake(*host_end, host_keys);
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error(), core::permission_denied("the viewer's key is not this computer's"));
    EXPECT_TRUE(viewer.get().ok());  // the host did send its preface
    EXPECT_EQ(host_end->written().size(), kPrefaceSize);
  }
}

TEST(SecureChannel, HostSendsNothingToAPeerWithTheWrongMagic) {
  Bytes wire = bytes_of("QMK2");
  wire.resize(kPrefaceSize + 40, 0);
  auto [peer, host_end] = fakes::fake_stream_pair();
  ASSERT_TRUE(peer->write_all(wire).ok());
  auto host = host_handshake(*host_end, std::vector<std::string>{"k"});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error(), core::invalid_data("not a Quillmere session"));
  EXPECT_EQ(host_end->write_calls(), 0u);
}

TEST(SecureChannel, ViewerRefusesAHostWithTheWrongMagic) {
  auto [viewer_end, peer] = fakes::fake_stream_pair();
  Bytes wire = bytes_of("HTTP/1.1 200 OK\r\n\r\n");
  wire.resize(kPrefaceSize);
  ASSERT_TRUE(peer->write_all(wire).ok());
  EXPECT_EQ(viewer_handshake(*viewer_end, "k").error(), core::invalid_data("not a Quillmere session"));
}

TEST(SecureChannel, HandshakeErrorsOfTheSocketComeBackUnchanged) {
  {  // the peer closes inside its preface
    Bytes part = bytes_of("QMK1abc");
    auto host_end = fakes::fake_stream_reading(part);
    EXPECT_EQ(host_handshake(*host_end, std::vector<std::string>{"k"}).error().kind,
              core::ErrorKind::UnexpectedEof);
  }
  {  // a reset while reading
    auto [peer, host_end] = fakes::fake_stream_pair();
    host_end->set_next_read_error(core::io_error("connection reset"));
    EXPECT_EQ(host_handshake(*host_end, std::vector<std::string>{"k"}).error(),
              core::io_error("connection reset"));
  }
}

// An unauthenticated peer may not make the host allocate a large first record.
TEST(SecureChannel, HostRefusesALargeFirstRecordBeforeReadingIt) {
  for (const std::uint32_t n : {kMaxFirstRecord, kMaxFirstRecord + 1}) {
    SCOPED_TRACE(n);
    auto [viewer_end, host_end] = fakes::fake_stream_pair();
    auto viewer = std::async(std::launch::async, [&, n] {
      auto keys = viewer_handshake(*viewer_end, "k");
      ASSERT_TRUE(keys.ok());
      ASSERT_TRUE(write_record(keys->viewer_to_host, *viewer_end, Bytes(n - kTagSize, 7)).ok());
    });
    auto host = host_handshake(*host_end, std::vector<std::string>{"k"});
    viewer.get();
    if (n == kMaxFirstRecord) {
      EXPECT_TRUE(host.ok());
    } else {
      EXPECT_EQ(host.error(), core::invalid_data("bad record length"));
    }
  }
}

// Before a key has opened it, a first record costs what came of it, a page at a time, and never more
// than its length, however its bytes are split: trickled in small pieces, the largest one allowed
// costs 64 KiB, not twice that.
TEST(SecureChannel, AFirstRecordCostsNoMoreThanItsLength) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{50}, std::size_t{1000}, std::size_t{16 * 1024}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    HostHandshakeReader reader;
    Bytes preface = {'Q', 'M', 'K', '1'};
    preface.resize(kPrefaceSize, 'a');
    ASSERT_TRUE(reader.take(preface).ok());
    (void)reader.host_preface();
    ASSERT_TRUE(reader.take(Bytes{0x00, 0x01, 0x00, 0x00}).ok());  // kMaxFirstRecord
    std::size_t came = 0;
    const Bytes record(piece, 0x5a);
    while (reader.step() != HostHandshakeReader::Step::Complete) {
      const std::size_t n = std::min(piece, reader.wanted());
      ASSERT_TRUE(reader.take(std::span(record).first(n)).ok());
      came += n;
      if (reader.step() == HostHandshakeReader::Step::Complete) break;
      ASSERT_LE(reader.buffer_capacity(), came + 4096) << came;
    }
    EXPECT_EQ(came, kMaxFirstRecord);
    EXPECT_LE(reader.buffer_capacity(), kMaxFirstRecord);
  }
}

TEST(SecureChannel, RelayGreeting) {
  EXPECT_EQ(relay_greeting("T-123", true), "QMR1 T-123 h\n");
  EXPECT_EQ(relay_greeting("T-123", false), "QMR1 T-123 v\n");
}

// Two SecureStreams joined by a fake socket pair, with the keys both sides would derive.
struct StreamPair {
  fakes::FakeStream* a_socket;
  fakes::FakeStream* b_socket;
  std::unique_ptr<SecureStream> a;
  std::unique_ptr<SecureStream> b;
};

StreamPair secure_stream_pair() {
  auto [x, y] = fakes::fake_stream_pair();
  SessionKeys ka = derive_session_keys("k", counting_random(0), counting_random(16));
  SessionKeys kb = derive_session_keys("k", counting_random(0), counting_random(16));
  StreamPair p{x.get(), y.get(), nullptr, nullptr};
  p.a = std::make_unique<SecureStream>(std::move(x), std::move(ka.host_to_viewer),
                                       std::move(ka.viewer_to_host));
  p.b = std::make_unique<SecureStream>(std::move(y), std::move(kb.viewer_to_host),
                                       std::move(kb.host_to_viewer));
  return p;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return b;
}

Bytes read_all(SecureStream& s, std::size_t chunk) {
  Bytes out, buf(chunk);
  for (;;) {
    auto n = s.read(buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(SecureStream, GathersSmallWritesAndCutsLargeOnes) {
  StreamPair p = secure_stream_pair();
  const Bytes small = pattern(100);
  ASSERT_TRUE(p.a->write(small).ok());
  EXPECT_EQ(p.a_socket->write_calls(), 0u);
  ASSERT_TRUE(p.a->flush().ok());
  EXPECT_EQ(record_lengths(p.a_socket->written()), (std::vector<std::uint32_t>{100 + 16}));
  ASSERT_TRUE(p.a->flush().ok());  // nothing buffered: nothing sent
  EXPECT_EQ(p.a_socket->write_calls(), 1u);

  const Bytes large = pattern(600'000);
  ASSERT_TRUE(p.a->write(large).ok());
  EXPECT_EQ(record_lengths(p.a_socket->written()),
            (std::vector<std::uint32_t>{116, 524'288 + 16, 75'712 + 16}));

  p.a.reset();  // closes the socket
  Bytes expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  EXPECT_EQ(read_all(*p.b, 7000), expected);
}

// Once the socket has made a write wait for room, the records are small: a peer opens one only when
// all of it has come.
TEST(SecureStream, RecordsAreSmallOnceAWriteWaitedForRoom) {
  StreamPair p = secure_stream_pair();
  p.a_socket->writes_wait_after(1);  // the first record waits
  const Bytes large = pattern(700'000);
  ASSERT_TRUE(p.a->write(large).ok());
  ASSERT_TRUE(p.a->write(pattern(100)).ok());
  ASSERT_TRUE(p.a->flush().ok());
  EXPECT_EQ(record_lengths(p.a_socket->written()),
            (std::vector<std::uint32_t>{524'288 + 16, 65'536 + 16, 65'536 + 16, 44'640 + 16, 100 + 16}));
  p.a.reset();
  Bytes expected = large;
  const Bytes tail = pattern(100);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_all(*p.b, 7000), expected);
}

TEST(SecureStream, ReadEndsCleanlyWhenThePeerClosesAnywhere) {
  SessionKeys tx = derive_session_keys("k", counting_random(0), counting_random(16));
  Bytes wire;
  for (const Bytes& plain : {bytes_of("abc"), Bytes{}, bytes_of("defg")}) {
    const Bytes rec = framed(seal_record(tx.host_to_viewer, plain));
    wire.insert(wire.end(), rec.begin(), rec.end());
  }
  const std::size_t whole = wire.size();
  const Bytes tail = framed(seal_record(tx.host_to_viewer, bytes_of("lost")));
  wire.insert(wire.end(), tail.begin(), tail.end());

  // Cut the stream at every byte of the last record, and after it.
  for (std::size_t cut = whole; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    SessionKeys rx = derive_session_keys("k", counting_random(0), counting_random(16));
    auto socket = fakes::fake_stream_reading(std::span(wire).first(cut));
    socket->set_max_read(3);
    SecureStream s(std::move(socket), CipherState{}, std::move(rx.host_to_viewer));
    const Bytes got = read_all(s, 2);
    EXPECT_EQ(got, bytes_of(cut == wire.size() ? "abcdefglost" : "abcdefg"));
  }
}

TEST(SecureStream, ReadPassesOnOtherErrors) {
  StreamPair p = secure_stream_pair();
  p.b_socket->set_next_read_error(core::io_error("connection reset"));
  std::uint8_t buf[8];
  EXPECT_EQ(p.b->read(buf).error(), core::io_error("connection reset"));

  ASSERT_TRUE(p.a_socket->write_all(framed(Bytes(20, 0))).ok());  // does not open
  EXPECT_EQ(p.b->read(buf).error().kind, core::ErrorKind::InvalidData);
}

// After a record failed to go out, sending the buffer again would repeat records the peer already
// has under new counters; the stream stays failed instead.
TEST(SecureStream, FailedWriteLeavesTheStreamFailed) {
  StreamPair p = secure_stream_pair();
  p.a_socket->fail_write_after(1, core::io_error("broken pipe"));
  EXPECT_EQ(p.a->write(pattern(600'000)).error(), core::io_error("broken pipe"));
  EXPECT_EQ(p.a->write(pattern(10)).error(), core::io_error("broken pipe"));
  EXPECT_EQ(p.a->flush().error(), core::io_error("broken pipe"));
  EXPECT_EQ(record_lengths(p.a_socket->written()), (std::vector<std::uint32_t>{524'288 + 16}));

  StreamPair q = secure_stream_pair();
  ASSERT_TRUE(q.a->write(pattern(10)).ok());
  q.a_socket->fail_write_after(0, core::io_error("broken pipe"));
  EXPECT_FALSE(q.a->flush().ok());
  EXPECT_FALSE(q.a->flush().ok());
  EXPECT_EQ(q.a_socket->write_calls(), 0u);
}

TEST(SecureChannel, HandshakeAndRecordsOverLoopbackTcp) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;

  auto viewer = std::async(std::launch::async, [port = listener->port()]() -> core::Status {
    auto socket = tcp_connect("127.0.0.1", port);
    QM_TRY(socket);
    auto keys = viewer_handshake(**socket, "guest key");
    QM_TRY(keys);
    for (int i = 0; i < 3; ++i) {
      QM_TRY(write_record(keys->viewer_to_host, **socket, bytes_of("to host " + std::to_string(i))));
    }
    for (int i = 0; i < 3; ++i) {
      auto got = read_record(keys->host_to_viewer, **socket);
      QM_TRY(got);
      if (*got != pattern(100'000 + i)) return core::invalid_data("wrong record");
    }
    return {};
  });

  auto socket = listener->accept();
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  auto host = host_handshake(**socket, std::vector<std::string>{"owner key", "guest key"});
  ASSERT_TRUE(host.ok()) << host.error().message;
  EXPECT_EQ(host->key_index, 1u);
  EXPECT_EQ(host->first_plaintext, bytes_of("to host 0"));
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(read_record(host->receive, **socket).value(), bytes_of("to host " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_record(host->send, **socket, pattern(100'000 + i)).ok());
  const core::Status v = viewer.get();
  EXPECT_TRUE(v.ok()) << v.error().message;
}

}  // namespace
}  // namespace engine
