// SPDX-License-Identifier: GPL-3.0-or-later
#include <openssl/evp.h>

#include "cryptolib/test_support.h"

using namespace kvtest;

namespace {

// Pairs a HashEx id with the openssl dgst name of the same digest.
struct HashCase {
    DWORD algId;
    const char* opensslDigest;
};
// Three ids map to GOST R 34.11-94, matching DigestById's cases.
constexpr HashCase kHashCases[] = {
    {0, "md_gost94"},
    {1, "md_gost94"},
    {KV_CALG_GR3411, "md_gost94"},
    {KV_CALG_GR3411_2012_256, "md_gost12_256"},
    {KV_CALG_GR3411_2012_512, "md_gost12_512"},
};

// The hash openssl dgst gives for the file, as bytes.
Bytes OpensslDigest(const std::string& file, const char* md) {
    // Runs openssl dgst to write the raw digest into a .h file beside the data file, then reads
    // that file back. A failing command is reported with its output.
    std::string out;
    EXPECT_EQ(
        Pki().Openssl(std::string("dgst -") + md + " -binary -out '" + file + ".h' '" + file + "'",
                      &out),
        0)
        << out;
    return ReadBytes(file + ".h");
}

}  // namespace

TEST(Hash, MatchesOpensslForEveryAlgorithm) {
    std::string dir = CaseDir();
    // Tests the empty input, a short one, and one long enough to span many digest blocks.
    for (const std::string& data : {std::string(), std::string("abc"), std::string(100000, 'x')}) {
        std::string file = dir + "/data";
        WriteBytes(file, Text(data));
        for (const HashCase& c : kHashCases) {
            HGLOBAL h = nullptr;
            ASSERT_EQ(HashEx(reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()), c.algId, &h),
                      0u)
                << c.algId;
            EXPECT_EQ(Take(h), OpensslDigest(file, c.opensslDigest))
                << c.algId << " size " << data.size();
        }
        // Hash must agree with the GOST R 34.11-94 result from openssl.
        HGLOBAL h = nullptr;
        ASSERT_EQ(
            Hash(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), &h),
            0u);
        EXPECT_EQ(Take(h), OpensslDigest(file, "md_gost94"));
    }
}

TEST(Hash, UnknownAlgorithmAndMissingOutput) {
    const BYTE data[] = {1, 2, 3};
    HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
    // The code 0x80090008 is kNteBadAlgId, and SHA-1 is not among HashEx's ids.
    EXPECT_EQ(HashEx(data, 3, CALG_SHA1, &h), 0x80090008u);
    // The handle was preset to a non-null value, and it is cleared even though the hash fails.
    EXPECT_EQ(h, nullptr);
    // Id 2 has no case in DigestById.
    EXPECT_EQ(HashEx(data, 3, 2, &h), 0x80090008u);
    EXPECT_EQ(Hash(data, 3, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Null data with a non-zero size is refused before anything is hashed.
    EXPECT_EQ(Hash(nullptr, 3, &h), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(HashBegUpdEnd, PiecesGiveTheWholeHash) {
    Bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The bytes wrap modulo 256: for i = 37 the product is 259, which is stored as 3.
        data[i] = static_cast<BYTE>(i * 7);
    }
    HGLOBAL whole = nullptr;
    ASSERT_EQ(Hash(data.data(), static_cast<DWORD>(data.size()), &whole), 0u);
    Bytes expected = Take(whole);

    // The signing core's PDF hook: begin empty, two ranges, end empty.
    ULONG_PTR ctx = 0;
    HGLOBAL h = nullptr;
    ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_BEGIN, &ctx, nullptr), 0u);
    EXPECT_NE(ctx, 0u);
    // The two updates of 30000 and 40000 bytes together cover all 70000.
    ASSERT_EQ(HashBegUpdEnd(data.data(), 30000, KV_HASH_UPDATE, &ctx, nullptr), 0u);
    ASSERT_EQ(HashBegUpdEnd(data.data() + 30000, 40000, KV_HASH_UPDATE, &ctx, nullptr), 0u);
    ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_END, &ctx, &h), 0u);
    // The end stage zeroes the caller's handle.
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(Take(h), expected);
}

TEST(HashBegUpdEnd, RefusesContextsItDidNotHandOut) {
    BYTE data[4] = {};
    ULONG_PTR bogus = 0x1234;
    HGLOBAL h = nullptr;
    // A value that was never handed out is refused without being dereferenced.
    EXPECT_EQ(HashBegUpdEnd(data, 4, KV_HASH_UPDATE, &bogus, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_END, &bogus, &h),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ULONG_PTR zero = 0;
    EXPECT_EQ(HashBegUpdEnd(data, 4, KV_HASH_UPDATE, &zero, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A finished context cannot be used again.
    ULONG_PTR ctx = 0;
    ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_BEGIN, &ctx, nullptr), 0u);
    // Keeps the handle before the end stage zeroes ctx, so it can be tried again afterwards.
    ULONG_PTR copy = ctx;
    ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_END, &ctx, &h), 0u);
    Take(h);
    // The end stage removed the context from the live set, so its old value is refused.
    EXPECT_EQ(HashBegUpdEnd(data, 4, KV_HASH_UPDATE, &copy, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Stage 3 is refused with kNteBadFlags.
    EXPECT_EQ(HashBegUpdEnd(nullptr, 0, 3, &ctx, nullptr), 0x80090009u);
}

// Every HashEx id in pieces gives HashEx's own hash; a copy goes on from where it was made
// without moving the original.
TEST(HashExBegUpdEnd, PiecesAndCopiesGiveHashExOwnHash) {
    // Uses 70001 bytes so the end stage's single byte at offset 70000 completes the data.
    Bytes data(70001);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 13 + 5);
    }
    const DWORD ids[] = {
        0,      1,      KV_CALG_GR3411, KV_CALG_GR3411_2012_256, KV_CALG_GR3411_2012_512,
        0x800c, 0x800d, 0x800e};
    for (DWORD id : ids) {
        HGLOBAL h = nullptr;
        ASSERT_EQ(HashEx(data.data(), 30000, id, &h), 0u);
        const Bytes front = Take(h);
        ASSERT_EQ(HashEx(data.data(), static_cast<DWORD>(data.size()), id, &h), 0u);
        const Bytes whole = Take(h);

        ULONG_PTR ctx = 0;
        // Begin carries bytes 0 to 9999 and the first update carries 10000 to 29999, so the copy
        // taken next holds exactly the first 30000 bytes.
        ASSERT_EQ(HashExBegUpdEnd(data.data(), 10000, id, KV_HASH_BEGIN, &ctx, nullptr), 0u) << id;
        ASSERT_EQ(HashExBegUpdEnd(data.data() + 10000, 20000, id, KV_HASH_UPDATE, &ctx, nullptr),
                  0u);
        ULONG_PTR copy = 0;
        ASSERT_EQ(HashExCopy(ctx, &copy), 0u);
        ASSERT_NE(copy, 0u);
        ASSERT_EQ(HashExBegUpdEnd(data.data() + 30000, 40000, id, KV_HASH_UPDATE, &ctx, nullptr),
                  0u);
        // After bytes 30000 to 69999, the end stage adds the last byte, giving HashEx's hash of
        // all 70001.
        ASSERT_EQ(HashExBegUpdEnd(data.data() + 70000, 1, id, KV_HASH_END, &ctx, &h), 0u);
        EXPECT_EQ(ctx, 0u);
        EXPECT_EQ(Take(h), whole) << id;
        // The copy is ended with no further data and gives the hash of the first 30000 bytes,
        // because the original's later updates never reached it.
        ASSERT_EQ(HashExBegUpdEnd(nullptr, 0, id, KV_HASH_END, &copy, &h), 0u);
        EXPECT_EQ(Take(h), front) << id;
    }
}

TEST(HashExBegUpdEnd, RefusesUnknownIdsAndForeignContexts) {
    BYTE data[4] = {};
    ULONG_PTR ctx = 0;
    HGLOBAL h = nullptr;
    EXPECT_EQ(HashExBegUpdEnd(data, 4, CALG_SHA1, KV_HASH_BEGIN, &ctx, nullptr), 0x80090008u);
    // A refused begin leaves the handle at zero.
    EXPECT_EQ(ctx, 0u);
    ULONG_PTR bogus = 0x1234;
    EXPECT_EQ(HashExBegUpdEnd(data, 4, 1, KV_HASH_UPDATE, &bogus, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ULONG_PTR copy = 0;
    EXPECT_EQ(HashExCopy(bogus, &copy), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The contexts of the two stepwise exports are not each other's.
    ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_BEGIN, &ctx, nullptr), 0u);
    ULONG_PTR staged = ctx;
    // A HashBegUpdEnd handle is live only in that export's registry.
    EXPECT_EQ(HashExBegUpdEnd(data, 4, 1, KV_HASH_UPDATE, &staged, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_END, &ctx, &h), 0u);
    Take(h);
    // A context ended without a hash is gone.
    ASSERT_EQ(HashExBegUpdEnd(nullptr, 0, 1, KV_HASH_BEGIN, &ctx, nullptr), 0u);
    ULONG_PTR same = ctx;
    // Free ends the context without producing a hash and zeroes the handle.
    EXPECT_EQ(HashExBegUpdEnd(nullptr, 0, 1, KV_HASH_FREE, &ctx, nullptr), 0u);
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(HashExBegUpdEnd(nullptr, 0, 1, KV_HASH_END, &same, &h),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Stage 7 is refused with kNteBadFlags.
    EXPECT_EQ(HashExBegUpdEnd(nullptr, 0, 1, 7, &ctx, nullptr), 0x80090009u);
}
