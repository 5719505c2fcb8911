#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/random.h"
#include "base/uuid.h"

namespace quarn::base {
namespace {

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(hex_decode("000FF0ff").value(), std::string("\x00\x0f\xf0\xff", 4));
  EXPECT_EQ(hex_decode("").value(), "");
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  EXPECT_FALSE(hex_decode("0x00").has_value());
}

TEST(Sha256, Vectors) {
  struct Case {
    std::string in;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(sha256_hex(t.in), t.hex);
    Sha256 h;
    for (std::size_t i = 0; i < t.in.size(); i += 4096) h.update(std::string_view(t.in).substr(i, 4096));
    EXPECT_EQ(hex_encode(h.finish()), t.hex);
    // After finish() the object starts over.
    h.update(t.in);
    EXPECT_EQ(hex_encode(h.finish()), t.hex);
  }
}

// Test vectors 1 and 2 of RFC 8032, section 7.1.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string seed;
    std::string public_key;
    std::string message;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
  };
  for (const Case& t : cases) {
    const auto seed = array_from_bytes<32>(*hex_decode(t.seed));
    ASSERT_TRUE(seed.has_value());
    auto key = Ed25519KeyPair::from_seed(*seed);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(hex_encode(key->public_key()), t.public_key);
    const std::string message = *hex_decode(t.message);
    const Ed25519Signature sig = key->sign(message);
    EXPECT_EQ(hex_encode(sig), t.signature);
    EXPECT_TRUE(ed25519_verify(key->public_key(), message, sig));
  }
}

TEST(Ed25519, RefusesWhatWasNotSigned) {
  const Ed25519KeyPair key = Ed25519KeyPair::generate();
  const Ed25519KeyPair other = Ed25519KeyPair::generate();
  EXPECT_NE(key.public_key(), other.public_key());
  const std::string message = "plugin manifest bytes";
  const Ed25519Signature sig = key.sign(message);
  EXPECT_TRUE(ed25519_verify(key.public_key(), message, sig));
  EXPECT_FALSE(ed25519_verify(other.public_key(), message, sig));
  EXPECT_FALSE(ed25519_verify(key.public_key(), message + "!", sig));
  Ed25519Signature flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key.public_key(), message, flipped));
  Ed25519PublicKey garbage{};
  garbage.fill(0xff);  // not a point on the curve
  EXPECT_FALSE(ed25519_verify(garbage, message, sig));
  // A stored seed gives back the same key.
  auto again = Ed25519KeyPair::from_seed(key.seed());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), key.public_key());
}

TEST(Random, SecureBytesDiffer) {
  EXPECT_EQ(secure_random_bytes(0), "");
  EXPECT_EQ(secure_random_bytes(33).size(), 33u);
  EXPECT_NE(secure_random_bytes(16), secure_random_bytes(16));
  SeededRandomSource a(7), b(7), c(8);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_NE(a.next_u64(), c.next_u64());
}

TEST(Uuid, V4FormAndParse) {
  SeededRandomSource random(1);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = Uuid::new_v4(random).to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[13], '-');
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
    auto back = Uuid::parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->to_string(), text);
    EXPECT_EQ(back->version(), 4);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The same seed gives the same identifiers; the secure source does not repeat.
  SeededRandomSource r1(42), r2(42);
  EXPECT_EQ(new_uuid_v4_text(r1), new_uuid_v4_text(r2));
  EXPECT_NE(new_uuid_v4_text(), new_uuid_v4_text());

  EXPECT_EQ(Uuid::parse("123E4567-E89B-12D3-A456-426614174000")->to_string(), "123e4567-e89b-12d3-a456-426614174000");
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                          "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                          "123e4567-e89b-12d3-a456-42661417400g", "{23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quarn::base
