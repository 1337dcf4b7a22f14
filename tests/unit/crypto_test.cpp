#include "platform/crypto.h"
#include "platform/temporary_directory.h"
#include "support/sandbox.h"
#include "update/public_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <unistd.h>
#include <vector>

namespace sv::platform {
namespace {

std::string fromHex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// A PKCS#8 PEM for a raw 32-byte Ed25519 seed, as the openssl command line writes it.
std::string pemFromSeed(std::string_view seedHex)
{
    const std::string der = fromHex("302e020100300506032b657004220420") + fromHex(seedHex);
    return "-----BEGIN PRIVATE KEY-----\n" + base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

TEST(Sha256, KnownDigestsInLowerCase)
{
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Embedded zero bytes are data, not the end of the text.
    EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
}

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    const std::pair<const char*, const char*> vectors[] = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" } };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain) << encoded;
    }
    // Both letters beyond the alphabet's 62 and every byte value survive the round trip.
    EXPECT_EQ(base64Encode("\xfb\xff\xbf"), "+/+/");
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const auto part = all.substr(all.size() - length);
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << length;
    }
}

TEST(Base64, RefusesAnythingButStrictStandardText)
{
    const std::string signature = base64Encode(std::string(64, '\x5a'));
    for (const std::string& bad : std::vector<std::string> {
             "Zm9v\n", "Zm9v\r\n", "Zm9v YmFy", " Zm9vYmFy", "Zm9vYmFy ", "Zm9v\tYmFy", // blanks and line breaks
             signature.substr(0, 40) + "\n" + signature.substr(40), // a wrapped signature
             // Same length as valid text: OpenSSL's own decoder would accept these.
             "\n\n\n\nZm9v", "Zm9v    ", signature + "\r\n  ", "  " + signature + "\r\n",
             "Zm9vYg", "Zm9vYg=", "Zm9vYg===", "Zm9", // length and padding
             "Zm9=YmFy", "Zg==Zg==", "====", "=Zm9", // padding in the wrong place
             "Zm-_", "Zm9v%A==", "Zm\xc3\xa9", std::string("Zm9\0", 4), // outside the alphabet
             "Zh==", "Zm9vYmF=", // unused bits set: only one text per byte string
         })
        EXPECT_EQ(base64Decode(bad), std::nullopt) << '"' << bad << '"';
}

TEST(Ed25519, MatchesTheRfc8032Vectors)
{
    struct Vector {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        { "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b" },
        { "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00" },
    };
    for (const auto& v : vectors) {
        const auto pem = pemFromSeed(v.seed);
        const auto loaded = loadEd25519PrivateKey(pem);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->publicKey, fromHex(v.publicKey));
        // Ed25519 is deterministic, so our signature must be the published one.
        EXPECT_EQ(signEd25519(pem, fromHex(v.message)), fromHex(v.signature));
        EXPECT_TRUE(verifyEd25519(fromHex(v.publicKey), fromHex(v.message), fromHex(v.signature)));
    }
}

TEST(Ed25519, RejectsEveryTampering)
{
    const auto keys = generateEd25519KeyPair();
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->publicKey.size(), ed25519PublicKeySize);
    const std::string message = "PK\x03\x04 an archive, more or less";
    const auto signature = signEd25519(keys->privateKeyPEM, message);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), ed25519SignatureSize);
    ASSERT_TRUE(verifyEd25519(keys->publicKey, message, *signature));

    for (std::size_t i = 0; i < message.size(); ++i) {
        auto changed = message;
        changed[i] ^= 0x01;
        EXPECT_FALSE(verifyEd25519(keys->publicKey, changed, *signature)) << "message byte " << i;
    }
    for (std::size_t i = 0; i < signature->size(); ++i) {
        auto changed = *signature;
        changed[i] ^= 0x80;
        EXPECT_FALSE(verifyEd25519(keys->publicKey, message, changed)) << "signature byte " << i;
    }
    EXPECT_FALSE(verifyEd25519(keys->publicKey, message + "x", *signature));
    EXPECT_FALSE(verifyEd25519(keys->publicKey, message.substr(1), *signature));
    EXPECT_FALSE(verifyEd25519(generateEd25519KeyPair()->publicKey, message, *signature));

    // Wrong sizes and degenerate values are rejections, not crashes.
    EXPECT_FALSE(verifyEd25519(keys->publicKey.substr(1), message, *signature));
    EXPECT_FALSE(verifyEd25519(keys->publicKey + "x", message, *signature));
    EXPECT_FALSE(verifyEd25519(keys->publicKey, message, signature->substr(1)));
    EXPECT_FALSE(verifyEd25519(keys->publicKey, message, *signature + "x"));
    EXPECT_FALSE(verifyEd25519("", message, ""));
    EXPECT_FALSE(verifyEd25519(keys->publicKey, message, std::string(64, '\0')));
}

TEST(Ed25519, PrivateKeysMustBeEd25519Pem)
{
    const auto keys = generateEd25519KeyPair();
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->privateKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    const auto reloaded = loadEd25519PrivateKey(keys->privateKeyPEM);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->publicKey, keys->publicKey);
    EXPECT_NE(generateEd25519KeyPair()->publicKey, keys->publicKey);

    const std::string p256 = "-----BEGIN PRIVATE KEY-----\n"
                             "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgfi+zjPqT4g3de/0M\n"
                             "dK+lmZEFTGTpzYB63vryXJwUV2ShRANCAARvZgBYCFeYDY+dLo+TDFDq7WbF2Z8e\n"
                             "sXtnMTkueLvHbN66jB42UqNSCxwvbj0bOO5jV9Nv7eDlDM6c9Ji1QWRi\n"
                             "-----END PRIVATE KEY-----\n";
    for (const std::string& bad : { p256, std::string(), std::string("not a key"),
             keys->privateKeyPEM.substr(0, keys->privateKeyPEM.size() / 2) }) {
        EXPECT_FALSE(loadEd25519PrivateKey(bad));
        EXPECT_FALSE(signEd25519(bad, "message"));
    }
}

TEST(UpdatePublicKey, TheTestKeysAreTheFixturesAndNeverTheBuildsOwn)
{
    // The update tests sign with the fixtures; the two must not drift apart.
    std::vector<std::string> fixtures;
    for (const char* name : { "test_update_key.pem", "test_update_key_2.pem" }) {
        const auto keys = loadEd25519PrivateKey(test::readFile(std::string(SV_SOURCE_DIR "/tests/fixtures/keys/") + name));
        ASSERT_TRUE(keys) << name;
        fixtures.push_back(base64Encode(keys->publicKey));
    }
    EXPECT_EQ(testUpdatePublicKeys(), fixtures);
    // The build's own keys (none unless it was given some) are real keys, and
    // never one whose private half is in the repository.
    for (const auto& key : updatePublicKeys()) {
        const auto baked = base64Decode(key);
        ASSERT_TRUE(baked) << key;
        EXPECT_EQ(baked->size(), ed25519PublicKeySize);
        EXPECT_EQ(std::count(fixtures.begin(), fixtures.end(), key), 0) << key;
    }
}

TEST(RandomUUID, UpperCaseVersion4AndFresh)
{
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto uuid = randomUUIDString();
        EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(TemporaryDirectory, FollowsTMPDIR)
{
    const char* tmpdir = std::getenv("TMPDIR");
    EXPECT_EQ(temporaryDirectory(), std::filesystem::path(tmpdir && *tmpdir ? tmpdir : "/tmp"));
}

TEST(TemporaryDirectory, RuntimeDirectoryOnlyWhenItIsTheUsersAlone)
{
    namespace fs = std::filesystem;
    test::Sandbox sandbox;
    const auto folder = [&](const std::string& name, fs::perms mode) {
        fs::create_directory(sandbox / name);
        fs::permissions(sandbox / name, mode);
        return sandbox / name;
    };
    const auto owner = fs::perms::owner_all;
    EXPECT_TRUE(isPrivateDirectory(folder("private", owner)));
    fs::create_directory_symlink(sandbox / "private", sandbox / "link");
    EXPECT_TRUE(isPrivateDirectory(sandbox / "link"));
    EXPECT_FALSE(isPrivateDirectory(folder("shared", fs::perms::all | fs::perms::sticky_bit)));
    EXPECT_FALSE(isPrivateDirectory(folder("group may enter", owner | fs::perms::group_exec)));
    test::writeFile(sandbox / "file", "");
    fs::permissions(sandbox / "file", owner);
    EXPECT_FALSE(isPrivateDirectory(sandbox / "file"));
    EXPECT_FALSE(isPrivateDirectory(sandbox / "missing"));
    if (::geteuid() == 0) {
        const auto foreign = folder("another account's", owner);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(isPrivateDirectory(foreign));
    }
}

} // namespace
} // namespace sv::platform
