/*
 * Checks the encryption-type layer against published known-answer vectors and against the inputs
 * it must refuse. Each test feeds fixed hex or text through one entry point, compares the result
 * as hex, and where possible runs the inverse operation to get back the input. The vector tests
 * cover n-fold, DK derivation, string-to-key, AES-CTS, the RFC 8009 KDF, encryption with fixed
 * confounders, and checksums. The table-driven tests walk supportedEncTypes(), so a new row is
 * covered by the round-trip and random-failure checks without edits. The name tests hold the
 * krb5.conf spelling rules in place.
 */
#include "krb5/etypes.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/failing_random.h"
#include "krb5/test_bytes.h"

namespace vexa::krb5 {
namespace {

using testing::hex;
using testing::text;
using testing::toHex;

// Packs an iteration count as the four big-endian octets that s2kparams carries; for example, 1200
// (0x4b0) becomes 00 00 04 b0.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// RFC 3961 appendix A.1.
TEST(NFold, Rfc3961Vectors) {
  // One n-fold vector: the input text, the output width in bits, and the expected output as hex.
  struct Case {
    std::string_view in;
    std::size_t bits;
    std::string_view out;
  };
  static constexpr Case kCases[] = {
      {"012345", 64, "be072631276b1955"},
      {"password", 56, "78a07b6caf85fa"},
      {"Rough Consensus, and Running Code", 64, "bb6ed30870b7f0e0"},
      {"password", 168, "59429585e66c284b061919421d2cd1ba90a53a4477"},
      {"MASSACHVSETTS INSTITVTE OF TECHNOLOGY", 192,
       "db3b0d8f0b061e603282b308a50841229ad798fab9540c1b"},
      {"Q", 168, "518a54a215a8452a518a54a215a8452a518a54a215"},
      {"ba", 168, "fb25d531ae8974499f52fd92ea9857c4ba24cf297e"},
      {"kerberos", 64, "6b65726265726f73"},
      {"kerberos", 128, "6b65726265726f737b9b5b2b93132b93"},
      {"kerberos", 168, "8372c236344e5f1550cd0747e15d62ca7a5a3bcea4"},
      {"kerberos", 256, "6b65726265726f737b9b5b2b93132b935c9bdcdad95c9899c4cae4dee6d6cae4"},
  };
  // The width is given in bits, as in the RFC tables, while nfold takes octets, so 168 bits asks
  // for 21 octets; every width listed is a multiple of 8.
  for (const Case& c : kCases)
    EXPECT_EQ(toHex(nfold(text(c.in), c.bits / 8)), c.out) << c.in << " " << c.bits;
}

// RFC 3961 appendix A.3: DES3 DK.
TEST(Des3, DeriveKeyRfc3961Vectors) {
  // A 24-octet des3 key, the DK constant, and the derived key, all as hex.
  struct Case {
    std::string_view key, constant, dk;
  };
  static constexpr Case kCases[] = {
      {"dce06b1f64c857a11c3db57c51899b2cc1791008ce973b92", "0000000155",
       "925179d04591a79b5d3192c4a7e9c289b049c71f6ee604cd"},
      {"5e13d31c70ef765746578531cb51c15bf11ca82c97cee9f2", "00000001aa",
       "9e58e5a146d9942a101c469845d67a20e3c4259ed913f207"},
      {"98e6fd8a04a4b6859b75a176540b9752bad3ecd610a252bc", "0000000155",
       "13fef80d763e94ec6d13fd2ca1d085070249dad39808eabf"},
      {"622aec25a2fe2cad7094680b7c64940280084c1a7cec92b5", "00000001aa",
       "f8dfbf04b097e6d9dc0702686bcb3489d91fd9a4516b703e"},
      {"d3f8298ccb166438dcb9b93ee5a7629286a491f838f802fb", "6b65726265726f73",
       "2370da575d2a3da864cebfdc5204d56df779a7df43d9da43"},
      {"c1081649ada74362e6a1459d01dfd30d67c2234c940704da", "0000000155",
       "348057ec98fdc48016161c2a4c7a943e92ae492c989175f7"},
      {"5d154af238f46713155719d55e2f1f790dd661f279a7917c", "00000001aa",
       "a8808ac267dada3dcbe9a7c84626fbc761c294b01315e5c1"},
      {"798562e049852f57dc8c343ba17f2ca1d97394efc8adc443", "0000000155",
       "c813f88a3be3b334f75425ce9175fbe3c8493b89c8703b49"},
      {"26dce334b545292f2feab9a8701a89a4b99eb9942cecd016", "00000001aa",
       "f48ffd6e83f83e7354e694fd252cf83bfe58f7d5ba37ec5d"},
  };
  for (const Case& c : kCases) {
    // No outBytes is passed, so the default 0 asks for a derived key of the key's own size, 24
    // octets for type 16.
    auto dk = deriveKey(EncryptionKey{kEtypeDes3CbcSha1Kd, hex(c.key)}, hex(c.constant));
    ASSERT_TRUE(dk.ok()) << dk.error().message();
    EXPECT_EQ(toHex(dk->toBytes()), c.dk) << c.key;
  }
}

// One string-to-key vector, shared by the RFC tables below.
struct S2kCase {
  std::int32_t etype;
  std::string password;
  std::string salt;
  // A nonzero count is sent as be32(iterations); types 16 and 23 take no parameters and use 0.
  std::uint32_t iterations;  // 0: no parameters
  std::string_view key;
};

TEST(StringToKey, RfcVectors) {
  const std::string gClef = "\xf0\x9d\x84\x9e";
  // The length argument makes the string take exactly these 16 raw octets whatever their values;
  // the readable realm and name are then appended.
  const std::string sha2Salt =
      std::string("\x10\xdf\x9d\xd7\x83\xe5\xbc\x8a\xce\xa1\x73\x0e\x74\x35\x5f\x61", 16) +
      "ATHENA.MIT.EDUraeburn";
  const S2kCase kCases[] = {
      // RFC 3961 appendix A.4.
      {16, "password", "ATHENA.MIT.EDUraeburn", 0,
       "850bb51358548cd05e86768c313e3bfef7511937dcf72c3e"},
      {16, "potatoe", "WHITEHOUSE.GOVdanny", 0, "dfcd233dd0a43204ea6dc437fb15e061b02979c1f74f377a"},
      {16, "penny", "EXAMPLE.COMbuckaroo", 0, "6d2fcdf2d6fbbc3ddcadb5da5710a23489b0d3b69d5d9d4a"},
      {16, "\xc3\x9f", "ATHENA.MIT.EDUJuri\xc5\xa1i\xc4\x87", 0,
       "16d5a40e1ce3bacb61b9dce00470324c831973a7b952feb0"},
      {16, gClef, "EXAMPLE.COMpianist", 0, "85763726585dbc1cce6ec43e1f751f07f1c4cbb098f40b19"},
      // RFC 3962 appendix B.
      {17, "password", "ATHENA.MIT.EDUraeburn", 1, "42a27ca8d938251dad4fdbbc35be9349"},
      {18, "password", "ATHENA.MIT.EDUraeburn", 1,
       "fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161"},
      {17, "password", "ATHENA.MIT.EDUraeburn", 2, "c66f5d74c3168a9a204f8f1db06ac141"},
      {18, "password", "ATHENA.MIT.EDUraeburn", 2,
       "a2e16d16b36069c135d5e9d2e25f896102685618b95914b467c67622225824ff"},
      {17, "password", "ATHENA.MIT.EDUraeburn", 1200, "4c50e3b4b406215ed4df2506a9640387"},
      {18, "password", "ATHENA.MIT.EDUraeburn", 1200,
       "55a6ac740ad17b4846941051e1e8b0a7548d93b0ab30a8bc3ff16280382b8c2a"},
      {18, "password", std::string("\x12\x34\x56\x78\x78\x56\x34\x12", 8), 5,
       "97a4e786be20d81a382d5ebc96d5909cabcdadc87ca48f574504159f16c36e31"},
      {18, std::string(64, 'X'), "pass phrase equals block size", 1200,
       "89adee3608db8bc71f1bfbfe459486b05618b70cbae22092534e56c553ba4b34"},
      {18, std::string(65, 'X'), "pass phrase exceeds block size", 1200,
       "d78c5c9cb872a8c9dad4697f0bb5b2d21496c82beb2caeda2112fceea057401b"},
      {18, gClef, "EXAMPLE.COMpianist", 50,
       "4b6d9839f84406df1f09cc166db4b83c571848b784a3d6bdc346589a3e393f9e"},
      // RFC 8009 appendix A.
      {19, "password", sha2Salt, 32768, "08044c054b7e7ae1ec7a0982797d8d4d"},
      {20, "password", sha2Salt, 32768,
       "45bd806dbf6a833a9cffc1c94589a222367a79bc21c413718906e9f578a78467"},
      // RFC 4757: the NT hash; "foo" as in MIT's known-answer tests.
      {23, "password", "", 0, "88323d4fbf6258dd0f1e22eb939a2da0"},
      {23, "foo", "ignored", 0, "ac8e657f83df82beea5d43bdaf7800cc"},
  };
  for (const S2kCase& c : kCases) {
    // Empty params select the type's default iteration count, which is the path the 0-count rows
    // of types 16 and 23 need.
    const Bytes params = c.iterations != 0 ? be32(c.iterations) : Bytes{};
    auto k = stringToKey(c.etype, c.password, c.salt, params);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(k->type, c.etype);
    // The type is checked as well as the octets, so a key tagged with the wrong etype fails even
    // if its bytes match.
    EXPECT_EQ(toHex(k->value), c.key) << c.etype << " " << c.salt;
  }
  // The default iteration counts: 4096 (RFC 3962) and 32768 (RFC 8009).
  auto a = stringToKey(17, "password", "ATHENA.MIT.EDUraeburn");
  // An explicit count of 4096 must yield the same key as no parameters, which pins the RFC 3962
  // default.
  auto b = stringToKey(17, "password", "ATHENA.MIT.EDUraeburn", be32(4096));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->value.toBytes(), b->value.toBytes());
  // No parameters for type 19 must reproduce the 32768-iteration RFC 8009 vector above, which pins
  // that default.
  auto c = stringToKey(19, "password", sha2Salt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(toHex(c->value), "08044c054b7e7ae1ec7a0982797d8d4d");
}

TEST(StringToKey, RefusesBadParameters) {
  // Three parameter sets that must be refused: a count of zero, a count with its high octet set
  // (16777216), and three octets instead of the required four.
  for (const Bytes& p : {Bytes{0, 0, 0, 0}, Bytes{1, 0, 0, 0}, Bytes{0, 0x10, 0}}) {
    auto k = stringToKey(18, "password", "salt", p);
    EXPECT_FALSE(k.ok());
  }
  // Type 7 has a name but no table row, so string-to-key for it is an error.
  EXPECT_FALSE(stringToKey(7, "password", "salt").ok());
}

// RFC 3962 appendix B: AES-128 CBC-CTS with the key "chicken teriyaki" and a zero IV.
TEST(AesCts, Rfc3962Vectors) {
  // The 16 ASCII octets of the text are the AES-128 key.
  const Bytes key = text("chicken teriyaki");
  const Bytes plain = text("I would like the General Gau's Chicken, please, and wonton soup.");
  struct Case {
    std::size_t len;
    std::string_view out;
  };
  // The lengths fall on both sides of the block edges: 17, 31 and 47 end in a partial block, and
  // 32, 48 and 64 are whole blocks. The 32, 48 and 64 outputs end or begin with blocks that appear
  // in a different order in the other rows, which comes from CS3 swapping the last two blocks.
  static constexpr Case kCases[] = {
      {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
      {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
      {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
      {47,
       "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98e"
       "bf5"},
      {48,
       "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98e"
       "bf5a8"},
      {64,
       "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7"
       "bc8409dad8bbb96c4cdc03bc103e1a194bbd8"},
  };
  for (const Case& c : kCases) {
    // Each case encrypts the first len octets of the same plaintext.
    const Bytes in(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.len));
    auto enc = aesCts(key, in, true);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(toHex(*enc), c.out) << c.len;
    // Decrypting the output must restore the exact prefix, so the length handling of ciphertext
    // stealing is checked in both directions.
    auto dec = aesCts(key, *enc, false);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, in);
  }
}

// RFC 8009 appendix A: Kc, Ke, Ki for key usage 2.
TEST(Rfc8009, KeyDerivationVectors) {
  struct Case {
    std::int32_t etype;
    std::string_view base;
    std::uint8_t which;
    std::size_t bytes;
    std::string_view out;
  };
  // Base keys shared by the derivation and encryption vectors of types 19 and 20.
  static constexpr std::string_view k128 = "3705d96080c17728a0e800eab6e0d23c";
  static constexpr std::string_view k256 =
      "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52";
  static constexpr Case kCases[] = {
      {19, k128, 0x99, 16, "b31a018a48f54776f403e9a396325dc3"},
      {19, k128, 0xaa, 16, "9b197dd1e8c5609d6e67c3e37c62c72e"},
      {19, k128, 0x55, 16, "9fda0e56ab2d85e1569a688696c26a6c"},
      {20, k256, 0x99, 24, "ef5718be86cc84963d8bbb5031e9f5c4ba41f28faf69e73d"},
      {20, k256, 0xaa, 32, "56ab22bee63d82d7bc5227f6773f8ea7a5eb1c825160c38312980c442e5c7e49"},
      {20, k256, 0x55, 24, "69b16514e3cd8e56b82010d5c73012b622c4d00ffc23ed1f"},
  };
  for (const Case& c : kCases) {
    // The derivation constant is the usage (2) as four big-endian octets followed by the selector
    // octet: 0x99 gives Kc, 0xaa gives Ke and 0x55 gives Ki.
    const Bytes constant{0, 0, 0, 2, c.which};
    auto k = deriveKey(EncryptionKey{c.etype, hex(c.base)}, constant, c.bytes);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(toHex(k->toBytes()), c.out);
  }
}

// One encryption vector: type, key, usage, confounder, plaintext and expected ciphertext.
struct KnownCipher {
  std::int32_t etype;
  std::string_view key;
  std::int32_t usage;
  std::string_view confounder;
  Bytes plain;
  std::string_view cipher;
};

// Encryption with a given confounder, and decryption back.
TEST(Encrypt, KnownAnswers) {
  static constexpr std::string_view k128 = "3705d96080c17728a0e800eab6e0d23c";
  static constexpr std::string_view k256 =
      "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52";
  const Bytes p6 = hex("000102030405"), p16 = hex("000102030405060708090a0b0c0d0e0f"),
              p21 = hex("000102030405060708090a0b0c0d0e0f1011121314");
  // The output is confounder plus plaintext plus tag. For example, empty plaintext under type 19
  // gives 16 + 0 + 16 = 32 octets, and under type 20 it gives 16 + 0 + 24 = 40.
  const KnownCipher kCases[] = {
      // RFC 8009 appendix A, key usage 2.
      {19,
       k128,
       2,
       "7e5895eaf2672435bad817f545a37148",
       {},
       "ef85fb890bb8472f4dab20394dca781dad877eda39d50c870c0d5a0a8e48c718"},
      {19, k128, 2, "7bca285e2fd4130fb55b1a5c83bc5b24", p6,
       "84d7f30754ed987bab0bf3506beb09cfb55402cef7e6877ce99e247e52d16ed4421dfdf8976c"},
      {19, k128, 2, "56ab21713ff62c0a1457200f6fa9948f", p16,
       "3517d640f50ddc8ad3628722b3569d2ae07493fa8263254080ea65c1008e8fc295fb4852e7d83e1e7c48c37eebe"
       "6b0d3"},
      {19, k128, 2, "a7a4e29a4728ce10664fb64e49ad3fac", p21,
       "720f73b18d9859cd6ccb4346115cd336c70f58edc0c4437c5573544c31c813bce1e6d072c186b39a413c2f92ca9"
       "b8334a287ffcbfc"},
      {20,
       k256,
       2,
       "f764e9fa15c276478b2c7d0c4e5f58e4",
       {},
       "41f53fa5bfe7026d91faf9be959195a058707273a96a40f0a01960621ac612748b9bbfbe7eb4ce3c"},
      {20, k256, 2, "b80d3251c1f6471494256ffe712d0b9a", p6,
       "4ed7b37c2bcac8f74f23c1cf07e62bc7b75fb3f637b9f559c7f664f69eab7b6092237526ea0d1f61cb20d69d10f"
       "2"},
      {20, k256, 2, "53bf8a0d105265d4e276428624ce5e63", p16,
       "bc47ffec7998eb91e8115cf8d19dac4bbbe2e163e87dd37f49beca92027764f68cf51f14d798c2273f35df574d1"
       "f932e40c4ff255b36a266"},
      {20, k256, 2, "763e65367e864f02f55153c7e3b58af1", p21,
       "40013e2df58e8751957d2878bcd2d6fe101ccfd556cb1eae79db3c3ee86429f2b2a602ac86fef6ecb647d6295fa"
       "e077a1feb517508d2c16b4192e01f62"},
      // MIT's known-answer tests for the other types.
      {17, "9062430c8cda3388922e6d6a509f5b7a", 2, "94b491f481485b9a0678cd3c4ea386ad",
       text("9 bytesss"),
       "68fb9679601f45c78857b2bf820fd6e53eca8d42fd4b1d7024a09205abb7cd2ec26c355d2f"},
      {18, "f1c795e9248a09338d82c3f8d5b567040b0110736845041347235b1404231398", 4,
       "e45ca518b42e266ad98e165e706ffb60", text("30 bytes bytes bytes bytes byt"),
       "d1137a4d634cfece924dbc3bf6790648bd5cff7de0e7b99460211d0daef3d79a295c688858f3b34b9cbd6eebae8"
       "1daf6b734d4d498b6714f1c1d"},
      {16, "0dd52094e0f41ceccb5be510a764b35176e3981332f1e598", 3, "94690a17b2da3c9b",
       text("13 bytes byte"),
       "839a17081ecbafbcdc91b88c6955dd3c4514023cf177b77bf0d0177a16f705e849cb7781d76a316b193f8d30"},
      {23, "68f263db3fce15d031c9eab02d67107a", 4, "37245e73a45fbf72",
       text("30 bytes bytes bytes bytes byt"),
       "95f9047c3ad75891c2e9b04b16566dc8b6eb9ce4231afb2542ef87a7b5a0f260a99f0460508de0cecc632d07c35"
       "4124e46c5d2234eb8"},
  };
  for (const KnownCipher& c : kCases) {
    const EncryptionKey key{c.etype, hex(c.key)};
    auto enc = encryptWithConfounder(key, c.usage, c.plain, hex(c.confounder));
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(toHex(*enc), c.cipher) << c.etype;
    // The expected ciphertext is decrypted, not the freshly made one, so decryption is checked
    // even if encryption drifted.
    auto dec = decrypt(key, c.usage, hex(c.cipher));
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    Bytes want = c.plain;
    if (c.etype == kEtypeDes3CbcSha1Kd)
      want.resize((want.size() + 8 + 7) / 8 * 8 - 8, 0);  // des3 keeps its padding
    EXPECT_EQ(*dec, want) << c.etype;
  }
}

// Checks checksum creation against vectors, then that verification takes the good sum and rejects
// a changed sum, usage or type.
TEST(Checksum, KnownAnswers) {
  struct Case {
    std::int32_t etype;
    std::string_view key;
    std::int32_t usage;
    Bytes data;
    std::string_view sum;
  };
  const Case kCases[] = {
      // RFC 8009 appendix A.
      {19, "3705d96080c17728a0e800eab6e0d23c", 2, hex("000102030405060708090a0b0c0d0e0f1011121314"),
       "d78367186643d67b411cba9139fc1dee"},
      {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52", 2,
       hex("000102030405060708090a0b0c0d0e0f1011121314"),
       "45ee791567eefca37f4ac1e0222de80d43c3bfa06699672a"},
      // MIT's known-answer tests.
      {17, "9062430c8cda3388922e6d6a509f5b7a", 3, text("eight nine ten eleven twelve thirteen"),
       "01a4b088d45628f6946614e3"},
      {18, "b1ae4cd8462aff1677053cc9279aac30b796fb81ce21474dd3ddbcfea4ec76d7", 4, text("fourteen"),
       "e08739e3279e2903ec8e3836"},
      {16, "7a25df8992296dceda0e135bc4046e2375b3c14c98fbc162", 2, text("six seven"),
       "0eefc9c3e049aabc1ba5c401677d9ab699082bb4"},
      {23, "f7d3a155af5e238a0b7a871a96ba2ab2", 6, text("seventeen eighteen nineteen twenty"),
       "eb38cc97e2230f59da4117dc5859d7ec"},
  };
  for (const Case& c : kCases) {
    const EncryptionKey key{c.etype, hex(c.key)};
    auto sum = makeChecksum(key, c.usage, c.data);
    ASSERT_TRUE(sum.ok()) << sum.error().message();
    EXPECT_EQ(toHex(*sum), c.sum) << c.etype;
    // The checksum type comes from the table row, as a caller that reads it from a message would
    // supply it.
    const std::int32_t type = findEncType(c.etype)->checksumType;
    EXPECT_TRUE(verifyChecksum(key, c.usage, type, c.data, *sum).ok());
    Bytes bad = *sum;
    // Flipping the lowest bit of the last octet must fail the compare.
    bad.back() ^= 0x01;
    EXPECT_FALSE(verifyChecksum(key, c.usage, type, c.data, bad).ok());
    EXPECT_FALSE(verifyChecksum(key, c.usage + 1, type, c.data, *sum).ok());
    // The wrong type is 15 when the right one is 12 (des3), and 12 otherwise, so it always differs
    // from the key type's checksum type.
    EXPECT_FALSE(verifyChecksum(key, c.usage, type == 12 ? 15 : 12, c.data, *sum).ok());
  }
}

// Every type: random keys round-trip, and damaged or short ciphertexts are refused.
TEST(Encrypt, RoundTripAndRefusals) {
  // Runs for each supported row, so every etype gets the same round-trip and refusal checks.
  for (const EncType& t : supportedEncTypes()) {
    SCOPED_TRACE(std::string(t.name));
    auto key = randomKey(t.number);
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_EQ(key->value.size(), t.keyBytes);
    // Lengths around the 16-octet block: empty, one, one short of a block, exactly one block, one
    // over, and a multi-block length.
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
      Bytes plain(len);
      for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
      auto enc = encrypt(*key, kUsageAsRepEncPart, plain);
      ASSERT_TRUE(enc.ok()) << enc.error().message();
      auto dec = decrypt(*key, kUsageAsRepEncPart, *enc);
      ASSERT_TRUE(dec.ok()) << dec.error().message();
      // At least len and not equal, because des3 returns its zero padding; only the prefix is
      // compared.
      ASSERT_GE(dec->size(), len);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dec->begin()));
      // A flipped bit anywhere (checksum included) is caught; so is another usage.
      for (std::size_t at : {std::size_t{0}, enc->size() / 2, enc->size() - 1}) {
        Bytes bad = *enc;
        bad[at] ^= 0x01;
        auto r = decrypt(*key, kUsageAsRepEncPart, bad);
        ASSERT_FALSE(r.ok()) << at;
      }
      // kUsageTgsRepEncPart + 2 is usage 10, which differs from the usage 3 used to encrypt, so
      // the integrity check must fail.
      EXPECT_FALSE(decrypt(*key, kUsageTgsRepEncPart + 2, *enc).ok());
    }
    // Shorter than confounder and checksum: refused before any decryption.
    const std::size_t minimum = t.confounderBytes + t.integrityBytes;
    // One octet under confounder plus tag; the error text must be the length error, which shows
    // the check runs before any decryption.
    auto shortCt = decrypt(*key, 3, Bytes(minimum - 1, 0xAB));
    ASSERT_FALSE(shortCt.ok());
    EXPECT_NE(shortCt.error().message().find("shorter than its confounder and checksum"),
              std::string::npos)
        << shortCt.error().message();
    EXPECT_FALSE(decrypt(*key, 3, Bytes{}).ok());
    // A key of the wrong length.
    EncryptionKey wrong{t.number, Bytes(t.keyBytes + 1, 1)};
    EXPECT_FALSE(encrypt(wrong, 3, Bytes{1, 2, 3}).ok());
    EXPECT_FALSE(decrypt(wrong, 3, Bytes(64, 0)).ok());
    // A confounder of the wrong length.
    EXPECT_FALSE(encryptWithConfounder(*key, 3, Bytes{1}, Bytes(t.confounderBytes + 1, 0)).ok());
  }
  // A correctly sized 24-octet key still fails for type 7, because it has no table row.
  EXPECT_FALSE(encrypt(EncryptionKey{kEtypeDes3CbcSha1, Bytes(24, 1)}, 3, Bytes{1}).ok());
}

// Without the secure random source there is no confounder and no random key: an error, never a
// guessable value. A given confounder needs no random source.
TEST(Encrypt, RandomSourceFailureIsAnError) {
  // While this object lives, the test expects every call that needs fresh randomness to fail.
  crypto::testing::FailingRandom failing;
  auto fromRandomSource = [](const Error& e) {
    // rfind with position 0 is a prefix test: the message must start with the random-source error.
    return e.message().rfind("crypto: secure random source failed: ", 0) == 0;
  };
  for (const EncType& t : supportedEncTypes()) {
    SCOPED_TRACE(std::string(t.name));
    // A fixed key of the right length, so encrypt can only fail because it needs a confounder.
    const EncryptionKey key{t.number, Bytes(t.keyBytes, 0x5c)};
    auto enc = encrypt(key, kUsageAsRepEncPart, text("plain"));
    ASSERT_FALSE(enc.ok());
    EXPECT_TRUE(fromRandomSource(enc.error())) << enc.error().message();
    auto fresh = randomKey(t.number);
    ASSERT_FALSE(fresh.ok());
    EXPECT_TRUE(fromRandomSource(fresh.error())) << fresh.error().message();
    // With a given confounder no randomness is needed, so this call must succeed under the failing
    // source.
    auto given =
        encryptWithConfounder(key, kUsageAsRepEncPart, text("plain"), Bytes(t.confounderBytes, 1));
    EXPECT_TRUE(given.ok()) << given.error().message();
  }
}

TEST(Names, Krb5ConfSpellings) {
  struct Case {
    std::string_view name;
    std::int32_t number;
  };
  // Unsupported types such as 1 and 26 still resolve to their numbers, and case is ignored; an
  // unknown or empty name gives 0.
  static constexpr Case kCases[] = {
      {"des3-cbc-sha1-kd", 16},
      {"des3-hmac-sha1", 16},
      {"des3-cbc-sha1", 7},
      {"aes128-cts-hmac-sha1-96", 17},
      {"aes128-cts", 17},
      {"aes128-sha1", 17},
      {"aes256-cts-hmac-sha1-96", 18},
      {"aes256-cts", 18},
      {"AES256-CTS", 18},
      {"aes256-sha1", 18},
      {"aes128-cts-hmac-sha256-128", 19},
      {"aes128-sha2", 19},
      {"aes256-cts-hmac-sha384-192", 20},
      {"aes256-sha2", 20},
      {"arcfour-hmac", 23},
      {"arcfour-hmac-md5", 23},
      {"rc4-hmac", 23},
      {"des-cbc-crc", 1},
      {"camellia256-cts-cmac", 26},
      {"bogus", 0},
      {"", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(encTypeNumber(c.name), c.number) << c.name;

  // Spaces, a comma, a double space and a tab all separate names. Type 7 and "bogus" are dropped,
  // and the second aes256 name repeats 18, so it is kept once: 18, 23, 16.
  EXPECT_EQ(
      parseEncTypeList(
          "des3-cbc-sha1 aes256-cts,rc4-hmac  bogus\taes256-cts-hmac-sha1-96 des3-cbc-sha1-kd"),
      (std::vector<std::int32_t>{18, 23, 16}));
  EXPECT_TRUE(parseEncTypeList("des-cbc-crc des3-cbc-sha1").empty());
  // The canonical name of 23 is arcfour-hmac, not the rc4-hmac alias.
  EXPECT_EQ(encTypeName(23), "arcfour-hmac");
  EXPECT_EQ(encTypeName(7), "des3-cbc-sha1");
  EXPECT_EQ(encTypeName(99), "");
  EXPECT_FALSE(isSupportedEncType(7));
  EXPECT_EQ(findEncType(18)->checksumType, kCksumHmacSha196Aes256);
  // Type 20 has a 24-octet (192-bit) checksum.
  EXPECT_EQ(findEncType(20)->checksumBytes, 24u);
}

}  // namespace
}  // namespace vexa::krb5
