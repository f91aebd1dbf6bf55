#include "update/release_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.h"
#include "fakes/release/publish.h"
#include "platform/file_util.h"
#include "update/release_fetch.h"

namespace update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kData = QM_TEST_DATA;
const std::string kHash = core::sha256_hex("");

Channel good_channel() {
  Channel c;
  c.format = 2;
  c.product = "quillmere";
  c.os = "windows";
  c.channel = "stable";
  c.seq = 5;
  c.version = "1.2.3";
  c.commit = std::string(40, 'a');
  c.manifest_path = "manifests/m.json";
  c.manifest_sha256 = kHash;
  c.package_sha256 = kHash;
  c.bootstrap_path = "b.txt";
  c.bootstrap_sha256 = kHash;
  c.created = 100;
  c.expires = 2000;
  return c;
}

SignedChannel signed_with(const Channel& c, const std::filesystem::path& key = fakes::test_release_key()) {
  auto sig = fakes::sign_channel(c, key);
  EXPECT_TRUE(sig.ok());
  return SignedChannel{c, {*sig}};
}

TEST(SigningText, MatchesTheVectorFile) {
  auto doc = platform::read_file(kData + "/release/signing-text-channel.json");
  auto expected = platform::read_file(kData + "/release/signing-text-expected.txt");
  ASSERT_TRUE(doc.ok() && expected.ok());
  auto channel = core::json::parse<Channel>(*doc);
  ASSERT_TRUE(channel.ok()) << channel.error().message;
  EXPECT_EQ(channel->seq, UINT64_MAX);
  EXPECT_EQ(channel_signing_text(*channel), *expected);
}

TEST(ReleaseDocuments, ReadingRules) {
  const std::string sig = R"({"keyid":"k","sig":"s"})";
  const std::string ch = core::json::to_json(good_channel());
  const std::string ch_array = R"([2,"quillmere","windows","stable",5,"1.2.3",")" + std::string(40, 'a') +
                               R"(","m",")" + kHash + R"(",0,")" + kHash + R"(","b",")" + kHash + R"(",0,100,2000])";
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"signed":)" + ch + R"(,"signatures":[)" + sig + "]}", nullptr},
      {"[" + ch_array + R"(,[["k","s"],["k2","s2"]]])", nullptr},
      {R"({"signatures":[],"signed":)" + ch + R"(,"x":{"y":[1]}})" + " \t\r\n", nullptr},
      {R"({"signed":)" + ch + R"(,"signatures":[]} x)", "trailing characters"},
      {"[" + ch_array + ",[],1]", "trailing characters"},
      {"[" + ch_array + "]", "invalid length 1, expected struct SignedChannel with 2 elements"},
      {R"({"signed":[2,"quillmere"],"signatures":[]})", "invalid length 2, expected struct Channel with 16 elements"},
      {R"({"signed":)" + ch + R"(,"signatures":[["k"]]})", "invalid length 1, expected struct Signature with 2 elements"},
      {R"({"signed":)" + ch + R"(,"signatures":[["k","s",1]]})", "trailing characters"},
      {R"({"signed":)" + ch + R"(,"signatures":["k"]})", "invalid type: string \"k\", expected struct Signature"},
      {R"({"signed":7,"signatures":[]})", "invalid type: integer `7`, expected struct Channel"},
      {"null", "invalid type: null, expected struct SignedChannel"},
      {R"({"signed":)" + ch + "}", "missing field `signatures`"},
      {R"({"signed":)" + ch + R"(,"signatures":[],"signed":1})", "duplicate field `signed`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_signed_channel(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, StartsWith(c.error));
    EXPECT_THAT(r.error().message, HasSubstr(" at line "));
  }
  // The array form reads like the object form.
  auto a = parse_signed_channel("[" + ch_array + R"(,[["k","s"]]])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->signatures, (std::vector<Signature>{{"k", "s"}}));
  EXPECT_EQ(a->signed_.commit, std::string(40, 'a'));
}

TEST(ReleaseDocuments, ChannelFieldRules) {
  std::string ch = core::json::to_json(good_channel());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = ch;
    t.replace(t.find(from), from.size(), to);
    return core::json::parse<Channel>(t);
  };
  EXPECT_THAT(with(R"("seq":5)", R"("seq":5,"seq":6)").error().message, StartsWith("duplicate field `seq`"));
  EXPECT_THAT(with(R"("created":100,)", "").error().message, StartsWith("missing field `created`"));
  EXPECT_THAT(with(R"("format":2)", R"("format":4294967296)").error().message,
              StartsWith("invalid value: integer `4294967296`, expected u32"));
  EXPECT_THAT(with(R"("seq":5)", R"("seq":5.0)").error().message, StartsWith("invalid type: floating point"));
  EXPECT_THAT(with(R"("seq":5)", R"("seq":-5)").error().message, StartsWith("invalid value: integer `-5`"));
  EXPECT_THAT(with(R"("seq":5)", R"("seq":18446744073709551616)").error().message, StartsWith("invalid value"));
  EXPECT_EQ(with(R"("manifest_size":0)", R"("manifest_size":18446744073709551615)")->manifest_size, UINT64_MAX);
}

TEST(ReleaseDocuments, VerificationOrderAndSignatures) {
  const std::vector<std::string> trusted = trusted_release_keys();
  auto refusal = [&](const SignedChannel& d, std::uint64_t now = 1000) -> std::string {
    auto r = verify_signed_channel(d, trusted, now);
    return r ? "" : r.error().message;
  };
  auto changed = [](auto edit) {
    Channel c = good_channel();
    edit(c);
    return c;
  };
  const SignedChannel good = signed_with(good_channel());
  EXPECT_EQ(refusal(good), "");
  EXPECT_EQ(refusal(good, 0), "");
  EXPECT_EQ(refusal(good, 1999), "");
  EXPECT_EQ(refusal(good, 2000), kExpiredText);
  // Checks stop at the first failure, so a valid signature does not save another product.
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.format = 1; }))), kOtherChannelText);
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.product = "Quillmere"; }))), kOtherChannelText);
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.channel = "beta"; }))), kOtherChannelText);
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.commit = std::string(40, 'A'); }))), "");
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.commit = std::string(39, 'a'); }))), kBadCommitText);
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.commit = std::string(41, 'a'); }))), kBadCommitText);
  EXPECT_EQ(refusal(signed_with(changed([](Channel& c) { c.commit = std::string(39, 'a') + "g"; }))), kBadCommitText);
  // An expired document is refused before any signature is looked at.
  EXPECT_EQ(refusal(SignedChannel{changed([](Channel& c) { c.expires = 10; }), {}}), kExpiredText);

  // Any change to a signed field breaks the signature.
  SignedChannel tampered = good;
  tampered.signed_.version = "1.2.4";
  EXPECT_EQ(refusal(tampered), kBadSignatureText);

  const Signature valid = good.signatures[0];
  std::string upper_sig = valid.sig;
  for (char& ch : upper_sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_id = valid.keyid;
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Signature broken = valid;
  broken.sig[0] = broken.sig[0] == '0' ? '1' : '0';
  const Signature untrusted = signed_with(good_channel(), fakes::untrusted_release_key()).signatures[0];
  struct Case {
    const char* name;
    std::vector<Signature> signatures;
    bool accepted;
  };
  const Case cases[] = {
      {"upper-case sig", {{valid.keyid, upper_sig}}, true},
      {"upper-case key id", {{upper_id, valid.sig}}, false},
      {"invalid then valid", {broken, valid}, true},
      {"short sig then valid", {{valid.keyid, valid.sig.substr(2)}, valid}, true},
      {"odd-length sig", {{valid.keyid, valid.sig + "0"}}, false},
      {"untrusted key only", {untrusted}, false},
      {"untrusted signature under the trusted id", {{valid.keyid, untrusted.sig}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(SignedChannel{good_channel(), c.signatures}), c.accepted ? "" : std::string(kBadSignatureText));
  }

  // Trusted key texts that cannot be used are skipped; a usable one later in the list still counts.
  const std::string key = trusted[0];
  for (const std::string& bad : {key.substr(1), std::string(64, 'x'), key + "00", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verify_signed_channel(good, {bad}, 1000).ok());
    EXPECT_TRUE(verify_signed_channel(good, {bad, key}, 1000).ok());
  }
}

// Ed25519's group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

TEST(Ed25519, RefusesNonCanonicalSAndUndecodableKeys) {
  const Channel c = good_channel();
  const std::string text = channel_signing_text(c);
  auto sig = decode_hex(signed_with(c).signatures[0].sig, 64);
  auto key = decode_hex(trusted_release_keys()[0], 32);
  ASSERT_TRUE(sig && key);
  EXPECT_TRUE(ed25519_verify(*key, *sig, text));
  // S + L is the same scalar modulo L, but not its canonical form.
  std::vector<std::uint8_t> shifted = *sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = shifted[32 + i] + kOrder[i] + carry;
    shifted[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_verify(*key, shifted, text));
  // y = 2 is no point of the curve (x^2 would be a non-square).
  std::vector<std::uint8_t> no_point(32, 0);
  no_point[0] = 2;
  EXPECT_FALSE(ed25519_verify(no_point, *sig, text));
  EXPECT_FALSE(verify_signed_channel(SignedChannel{c, {{key_id(std::span<const std::uint8_t, 32>(no_point.data(), 32)),
                                                        signed_with(c).signatures[0].sig}}},
                                     {core::hex_lower(no_point)}, 1000)
                   .ok());
}

TEST(ReleaseDocuments, SelectionBySeq) {
  auto doc = [](std::uint64_t seq, std::uint64_t created = 100, std::string keyid = "k") {
    Channel c = good_channel();
    c.seq = seq;
    c.created = created;
    return SignedChannel{c, {{std::move(keyid), "s"}}};
  };
  auto chosen = [](std::vector<SignedChannel> docs) -> std::string {
    auto r = select_channel(std::move(docs));
    if (!r) return r.error().message;
    if (!*r) return "none";
    return std::to_string((*r)->signed_.seq) + "/" + (*r)->signatures[0].keyid;
  };
  EXPECT_EQ(chosen({}), "none");
  EXPECT_EQ(chosen({doc(5), doc(6)}), "6/k");
  EXPECT_EQ(chosen({doc(6), doc(5)}), "6/k");
  EXPECT_EQ(chosen({doc(5, 100, "a"), doc(5, 100, "b")}), "5/a");
  EXPECT_EQ(chosen({doc(5, 100), doc(5, 101)}), kConflictText);
  // The conflict is only seen against the best document at that moment.
  EXPECT_EQ(chosen({doc(6), doc(5, 100), doc(5, 101)}), "6/k");
  EXPECT_EQ(chosen({doc(5, 100), doc(5, 101), doc(6)}), kConflictText);
}

TEST(ReleaseDocuments, PackageHash) {
  auto entry = [](std::string path, std::uint64_t size = 1, std::string sha = "h") {
    return FileEntry{std::move(path), size, std::move(sha), {}};
  };
  auto lines = [](const std::string& text) { return core::sha256_hex(text); };
  EXPECT_EQ(package_sha256({}), core::sha256_hex(""));
  EXPECT_EQ(package_sha256({entry("b"), entry("a/x")}), lines("a/x\t1\th\nb\t1\th\n"));
  EXPECT_EQ(package_sha256({entry("a"), entry("A")}), lines("A\t1\th\na\t1\th\n"));
  EXPECT_EQ(package_sha256({entry("ab"), entry("a")}), lines("a\t1\th\nab\t1\th\n"));
  // Equal paths keep their manifest order.
  EXPECT_EQ(package_sha256({entry("x", 2), entry("x", 1)}), lines("x\t2\th\nx\t1\th\n"));
  EXPECT_NE(package_sha256({entry("x", 1, "AB")}), package_sha256({entry("x", 1, "ab")}));
}

TEST(ReleaseDocuments, ManifestReading) {
  const std::string chunk = R"({"sha256":"c","size":1,"gz_size":2,"gz_sha256":"g"})";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"format":7,"product":"other","os":"x","version":"v","files":[],"package_sha256":"p"})", nullptr},
      {R"({"format":1,"product":"p","os":"o","version":"v","files":[["a",1,"s",[)" + chunk + R"(]]],"package_sha256":"p"})",
       nullptr},
      {R"({"format":1,"product":"p","os":"o","version":"v","files":[["a",1,"s"]],"package_sha256":"p"})",
       "invalid length 3, expected struct FileEntry with 4 elements"},
      {R"({"format":1,"product":"p","os":"o","version":"v","files":[{"path":"a","size":1,"sha256":"s","chunks":[{"sha256":"c","size":1,"gz_size":2,"x":0}]}],"package_sha256":"p"})",
       "missing field `gz_sha256`"},
      {R"([1,"p","o","v",[],"p",0])", "trailing characters"},
      {R"([1,"p","o","v",[]])", "invalid length 5, expected struct Manifest with 6 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct Manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_manifest(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message, StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace update
