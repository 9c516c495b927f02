// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/hash_map.h"

namespace {

// Counts its own destructions, so a test sees which list deleted what.
struct Tracked {
    // Holds the counter by pointer, so the count outlives the object and several objects can share
    // one counter.
    explicit Tracked(int* counter) : m_counter(counter) {}
    virtual ~Tracked() { ++*m_counter; }
    int* m_counter;
};

// Builds a key from a prefix and a number, for example Key(L"k", 10) gives "k10", so each loop
// index makes a distinct key.
CStringW Key(const wchar_t* prefix, int i) {
    CStringW key;
    key.Format(L"%s%d", prefix, i);
    return key;
}

template <typename T>
std::vector<T> Walk(const CList<T>& list) {
    std::vector<T> out;
    for (auto* node = list.GetHead(); node != nullptr; node = node->next)
        out.push_back(CList<T>::ElementOf(node));
    return out;
}

TEST(ListTest, AppendRemoveAndWalkBothWays) {
    CList<__int64> list;
    EXPECT_EQ(list.GetHead(), nullptr);
    // Each position is the address of its node, which the later checks read back through NodeAt.
    __POSITION* first = list.Append(1);
    __POSITION* middle = list.Append(-2);
    __POSITION* last = list.Append(0x123456789ALL);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(CList<__int64>::GetAt(middle), -2);
    EXPECT_EQ(Walk(list), (std::vector<__int64>{1, -2, 0x123456789ALL}));
    EXPECT_EQ(list.GetTail()->prev, CBaseList::NodeAt(middle));

    list.Remove(nullptr);
    EXPECT_EQ(list.GetCount(), 3);
    list.Remove(middle);
    EXPECT_EQ(Walk(list), (std::vector<__int64>{1, 0x123456789ALL}));
    EXPECT_EQ(CBaseList::NodeAt(first)->next, CBaseList::NodeAt(last));
    EXPECT_EQ(CBaseList::NodeAt(last)->prev, CBaseList::NodeAt(first));
    // With the head removed, the last node must become the head with a null prev.
    list.Remove(first);
    EXPECT_EQ(list.GetHead(), CBaseList::NodeAt(last));
    EXPECT_EQ(list.GetHead()->prev, nullptr);
    list.Remove(last);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
}

TEST(ListTest, OnlyOwningListsDeleteTheirElements) {
    int deleted = 0;
    {
        CList<Tracked*> plain;
        // Both objects live on the stack: deleting them through the list would be undefined, so
        // the count must stay zero.
        Tracked a(&deleted), b(&deleted);
        plain.Append(&a);
        plain.Append(&b);
        plain.RemoveAll();
        EXPECT_EQ(plain.GetCount(), 0);
        EXPECT_EQ(deleted, 0);  // a CList never frees what its elements point at
    }
    deleted = 0;
    CList<Tracked*> owned;
    owned.Append(new Tracked(&deleted));
    // A null element is kept like any other; DeleteAll's delete on it does nothing, so only two
    // destructions are counted.
    owned.Append(nullptr);
    owned.Append(new Tracked(&deleted));
    owned.DeleteAll();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(owned.GetCount(), 0);

    // CStringList deletes every element on RemoveAll, Remove and destruction (ASan sees leaks).
    CStringList strings;
    strings.Append(new CStringW(L"one"));
    __POSITION* two = strings.Append(new CStringW(L"two"));
    strings.Append(nullptr);
    // Remove hands the element to CStringList::DestroyElement, which deletes "two"; "one" and the
    // null element remain.
    strings.Remove(two);
    EXPECT_EQ(strings.GetCount(), 2);
    EXPECT_EQ(std::wstring(CStringList::ElementOf(strings.GetHead())->GetString()), L"one");
    strings.RemoveAll();
    EXPECT_EQ(strings.GetCount(), 0);
    {
        CStringList scoped;
        scoped.Append(new CStringW(L"freed by the destructor"));
    }
}

TEST(HashTest, SampledFnv1) {
    EXPECT_EQ(HashStringA("abc"), 0x439C2F4Bu);
    EXPECT_EQ(HashStringW(L"abc"), 0x439C2F4Bu);
    // With no characters no step runs, so the result is the start value the reference below also
    // uses.
    EXPECT_EQ(HashStringA(""), 0x811C9DC5u);
    EXPECT_EQ(HashStringW(L""), 0x811C9DC5u);

    // Reference FNV-1 over the chosen indices.
    auto fnv = [](const char* s, std::vector<int> indices) {
        // Each step multiplies first and then mixes in the character, the FNV-1 order.
        UINT h = 0x811C9DC5u;
        for (int i : indices) {
            h *= 0x01000193u;
            h ^= static_cast<UINT>(static_cast<int>(static_cast<signed char>(s[i])));
        }
        return h;
    };
    const char* ten = "0123456789";
    // Ten characters are sampled every second one, 25 every third, and nine all of them, as the
    // index lists show.
    EXPECT_EQ(HashStringA(ten), fnv(ten, {0, 2, 4, 6, 8}));
    const char* twentyFive = "abcdefghijklmnopqrstuvwxy";
    EXPECT_EQ(HashStringA(twentyFive), fnv(twentyFive, {0, 3, 6, 9, 12, 15, 18, 21, 24}));
    const char* nine = "abcdefghi";
    EXPECT_EQ(HashStringA(nine), fnv(nine, {0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Bytes are sign-extended, units zero-extended.
    EXPECT_EQ(HashStringA("\xE9"), (0x811C9DC5u * 0x01000193u) ^ 0xFFFFFFE9u);
    // Wide units are zero-extended: 0xE9 is mixed in as 0xE9, while the byte 0xE9 above became
    // 0xFFFFFFE9.
    const wchar_t e9[] = {0x00E9, 0};
    EXPECT_EQ(HashStringW(e9), (0x811C9DC5u * 0x01000193u) ^ 0xE9u);
    const wchar_t ya[] = {0x044F, 0};
    EXPECT_EQ(HashStringW(ya), (0x811C9DC5u * 0x01000193u) ^ 0x044Fu);
}

TEST(HashMapTest, BucketsAndBlocksAreAllocatedOnDemandAndFreedWithTheLastEntry) {
    CHashMap<CStringW, int> map;
    EXPECT_FALSE(map.HasBuckets());
    EXPECT_EQ(map.GetFirstEntry(), nullptr);
    EXPECT_EQ(map.Remove(L"absent"), 0);
    map.Set(L"k0", 0);
    EXPECT_TRUE(map.HasBuckets());
    // The first Set allocates 17 buckets and one block of entries.
    EXPECT_EQ(map.GetBucketCount(), 17u);
    EXPECT_EQ(map.GetBlockCount(), 1);
    for (int i = 1; i < 10; ++i)
        map.Set(Key(L"k", i), i);
    EXPECT_EQ(map.GetBlockCount(), 1);
    // Ten entries fill the first block, so the eleventh needs a second one.
    map.Set(L"k10", 10);  // the 11th entry
    EXPECT_EQ(map.GetBlockCount(), 2);
    EXPECT_EQ(map.GetCount(), 11);

    // A removed entry is recycled, not freed.
    EXPECT_EQ(map.Remove(L"k3"), 1);
    // Takes the entry freed by removing k3, so no third block is needed.
    map.Set(L"again", 3);
    EXPECT_EQ(map.GetBlockCount(), 2);

    // k3 is already gone, so its Remove finds nothing; only "again" is left after the loop.
    for (int i = 0; i <= 10; ++i)
        map.Remove(Key(L"k", i));
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(map.Remove(L"again"), 1);
    EXPECT_FALSE(map.HasBuckets());
    EXPECT_EQ(map.GetBlockCount(), 0);
    // Buckets and blocks are freed with the last entry, but the bucket count stays 17 for the next
    // allocation.
    EXPECT_EQ(map.GetBucketCount(), 17u);
    map.Set(L"back", 1);
    EXPECT_TRUE(map.HasBuckets());
    EXPECT_EQ(map.GetBlockCount(), 1);
}

TEST(HashMapTest, SetFindAndReplace) {
    CHashMap<CStringW, CStringW> map;
    map.Set(L"alpha", CStringW(L"one"));
    map.Set(L"beta", CStringW(L"two"));
    UINT bucket = 99, hash = 0;
    auto* entry = map.FindEntry(L"alpha", &bucket, &hash);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(hash, HashStringW(L"alpha"));
    EXPECT_EQ(bucket, hash % 17);
    EXPECT_EQ(std::wstring(entry->value.GetString()), L"one");
    // Keys are compared whole and case-sensitively: a different case, a prefix and a longer key
    // all miss.
    EXPECT_EQ(map.FindEntry(L"Alpha", nullptr, nullptr), nullptr);  // case-sensitive
    EXPECT_EQ(map.FindEntry(L"alph", nullptr, nullptr), nullptr);
    EXPECT_EQ(map.FindEntry(L"alphaa", nullptr, nullptr), nullptr);

    auto* again = map.Set(L"alpha", CStringW(L"uno"));
    // Setting an existing key replaces the value in its entry and returns that entry, the count
    // unchanged.
    EXPECT_EQ(again, entry);  // same entry, same place
    EXPECT_EQ(std::wstring(entry->value.GetString()), L"uno");
    EXPECT_EQ(map.GetCount(), 2);

    CHashMap<CStringA, __POSITION*> index;
    CList<__int64> list;
    __POSITION* pos = list.Append(5);
    index.Set("Type", pos);
    EXPECT_EQ(index.FindEntry("Type", nullptr, nullptr)->value, pos);
    EXPECT_EQ(index.FindEntry("type", nullptr, nullptr), nullptr);
}

TEST(HashMapTest, IterationVisitsEveryEntryOnceBucketByBucketNewestFirst) {
    CHashMap<CStringW, int> map;
    std::vector<CStringW> keys;
    for (int i = 0; i < 60; ++i)
        keys.push_back(Key(L"key-", i));
    for (int i = 0; i < 60; ++i)
        map.Set(keys[static_cast<std::size_t>(i)], i);

    std::vector<int> seen(60, 0);
    UINT lastBucket = 0;
    // Above every value 0 to 59, so the first comparison within a bucket cannot fail.
    int lastInBucket = 1000;
    for (auto* e = map.GetFirstEntry(); e != nullptr; e = map.GetNextEntry(e)) {
        ++seen[static_cast<std::size_t>(e->value)];
        UINT bucket = e->hash % 17;
        ASSERT_GE(bucket, lastBucket);
        if (bucket == lastBucket) {
            // Keys were inserted in ascending i, so within one bucket the values must fall as the
            // walk goes on.
            EXPECT_LT(e->value, lastInBucket);  // inserted later = visited earlier
        }
        lastBucket = bucket;
        lastInBucket = e->value;
    }
    EXPECT_EQ(seen, std::vector<int>(60, 1));
    EXPECT_EQ(map.GetNextEntry(nullptr), nullptr);
    map.Clear();
    EXPECT_EQ(map.GetFirstEntry(), nullptr);
    EXPECT_EQ(map.GetCount(), 0);
}

}  // namespace
