// SPDX-License-Identifier: GPL-3.0-or-later
// CHashMap: a chained hash map with a fixed bucket count (17) and entries allocated ten at a
// time and recycled through a free list. The map owns its keys and values as values; a pointer
// value is not deleted by the map.
//
// Keys are described by CHashKey<TKey>: the argument type of lookups (a NUL-terminated text for
// the string keys), the hash, the comparison and how an argument is stored. The string keys are
// defined here; other key types specialise CHashKey next to their map.
#pragma once

#include <cstddef>
#include <new>

#include "foundation/strings.h"
#include "platform/win_types.h"

// FNV-1 over a sample of the characters: keys of up to 9 characters whole, longer keys by
// about every tenth character, each mixed in as unit(character).
template <class Char, class Unit>
inline UINT SampledFnv1(const Char* key, Unit unit) {
    UINT n = 0;
    while (key[n] != 0)
        ++n;
    const UINT step = n / 10 + 1;
    UINT h = 0x811C9DC5u;
    for (UINT i = 0; i < n; i += step) {
        h *= 0x01000193u;
        h ^= unit(key[i]);
    }
    return h;
}

inline UINT HashStringW(const wchar_t* key) {
    return SampledFnv1(key, [](wchar_t c) { return static_cast<UINT>(c) & 0xFFFFu; });
}

inline UINT HashStringA(const char* key) {
    // The byte is taken signed: 0xE9 is mixed in as 0xFFFFFFE9.
    return SampledFnv1(key, [](char c) {
        return static_cast<UINT>(static_cast<int>(static_cast<signed char>(c)));
    });
}

template <typename TKey>
struct CHashKey;

template <>
struct CHashKey<CStringW> {
    using Arg = const wchar_t*;
    static UINT Hash(Arg key) { return HashStringW(key != nullptr ? key : L""); }
    static bool Equal(const CStringW& stored, Arg key) {
        const wchar_t* s = stored.GetString();
        if (key == nullptr)
            key = L"";
        int i = 0;
        for (; i < stored.GetLength(); ++i) {
            if (s[i] != key[i])
                return false;
        }
        return key[i] == 0;
    }
    static void Store(CStringW& stored, Arg key) { stored.AssignText(key, -1); }
};

template <>
struct CHashKey<CStringA> {
    using Arg = const char*;
    static UINT Hash(Arg key) { return HashStringA(key != nullptr ? key : ""); }
    static bool Equal(const CStringA& stored, Arg key) {
        const char* s = stored.GetString();
        if (key == nullptr)
            key = "";
        int i = 0;
        for (; i < stored.GetLength(); ++i) {
            if (s[i] != key[i])
                return false;
        }
        return key[i] == 0;
    }
    static void Store(CStringA& stored, Arg key) { stored.Assign(key, -1); }
};

template <typename TKey, typename TValue, typename TKeyTraits = CHashKey<TKey>>
class CHashMap {
public:
    using KeyArg = typename TKeyTraits::Arg;

    struct SEntry {
        TKey key;
        TValue value;
        SEntry* next;  // following entry of the same bucket, or of the free list
        UINT hash;
    };

    explicit CHashMap(UINT bucketCount = 17, int entriesPerBlock = 10)
        : m_pBuckets(nullptr),
          m_nBucketCount(bucketCount > 0 ? bucketCount : 17),
          m_nCount(0),
          m_pFreeList(nullptr),
          m_pBlocks(nullptr),
          m_nBlockSize(entriesPerBlock > 0 ? entriesPerBlock : 10) {}
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;
    ~CHashMap() { Clear(); }

    // Replaces the bucket array by n empty slots and records n as the bucket count.
    void AllocBuckets(UINT n) {
        delete[] m_pBuckets;
        m_nBucketCount = n > 0 ? n : 1;
        m_pBuckets = new SEntry*[m_nBucketCount]();
    }

    // Takes an entry from the free list (allocating a block when it is empty), clears it and
    // stores the key; the caller links it into its bucket.
    SEntry* NewEntry(KeyArg key) {
        if (m_pFreeList == nullptr)
            AllocBlock();
        SEntry* entry = m_pFreeList;
        m_pFreeList = entry->next;
        entry->next = nullptr;
        entry->key = TKey();
        entry->value = TValue();
        entry->hash = 0;
        ++m_nCount;
        TKeyTraits::Store(entry->key, key);
        return entry;
    }

    // The entry with this key or NULL; also the bucket index and hash for a following insertion.
    SEntry* FindEntry(KeyArg key, UINT* bucket, UINT* hash) const {
        const UINT h = TKeyTraits::Hash(key);
        const UINT b = h % m_nBucketCount;
        if (bucket != nullptr)
            *bucket = b;
        if (hash != nullptr)
            *hash = h;
        if (m_pBuckets == nullptr)
            return nullptr;
        for (SEntry* e = m_pBuckets[b]; e != nullptr; e = e->next) {
            if (e->hash == h && TKeyTraits::Equal(e->key, key))
                return e;
        }
        return nullptr;
    }

    SEntry* Set(KeyArg key, const TValue& value) {
        UINT bucket = 0;
        UINT hash = 0;
        SEntry* entry = FindEntry(key, &bucket, &hash);
        if (entry == nullptr) {
            if (m_pBuckets == nullptr)
                AllocBuckets(m_nBucketCount);
            entry = NewEntry(key);
            entry->hash = hash;
            entry->next = m_pBuckets[bucket];
            m_pBuckets[bucket] = entry;
        }
        entry->value = value;
        return entry;
    }

    // 1 when an entry was removed; removing the last entry clears the whole map.
    int Remove(KeyArg key) {
        if (m_pBuckets == nullptr)
            return 0;
        const UINT h = TKeyTraits::Hash(key);
        SEntry** link = &m_pBuckets[h % m_nBucketCount];
        for (SEntry* e = *link; e != nullptr; link = &e->next, e = e->next) {
            if (e->hash == h && TKeyTraits::Equal(e->key, key)) {
                *link = e->next;
                DestroyEntry(e);
                e->next = m_pFreeList;
                m_pFreeList = e;
                if (--m_nCount == 0)
                    Clear();
                return 1;
            }
        }
        return 0;
    }

    // Destroys the entry's value and then its key.
    void DestroyEntry(SEntry* entry) {
        entry->value = TValue();
        entry->key = TKey();
    }

    // Destroys every entry and frees the buckets and blocks; the bucket count stays.
    void Clear() {
        while (m_pBlocks != nullptr) {
            SBlock* block = m_pBlocks;
            m_pBlocks = block->prev;
            SEntry* entries = EntriesOf(block);
            for (int i = 0; i < block->count; ++i) {
                DestroyEntry(&entries[i]);
                entries[i].~SEntry();
            }
            ::operator delete(block);
        }
        delete[] m_pBuckets;
        m_pBuckets = nullptr;
        m_pFreeList = nullptr;
        m_nCount = 0;
    }

    SEntry* GetFirstEntry() const {
        if (m_pBuckets == nullptr || m_nCount == 0)
            return nullptr;
        return FirstFrom(0);
    }

    SEntry* GetNextEntry(const SEntry* entry) const {
        if (entry == nullptr || m_pBuckets == nullptr)
            return nullptr;
        if (entry->next != nullptr)
            return entry->next;
        return FirstFrom(entry->hash % m_nBucketCount + 1);
    }

    int GetCount() const { return m_nCount; }
    UINT GetBucketCount() const { return m_nBucketCount; }
    bool HasBuckets() const { return m_pBuckets != nullptr; }
    int GetBlockCount() const {
        int n = 0;
        for (SBlock* b = m_pBlocks; b != nullptr; b = b->prev)
            ++n;
        return n;
    }

private:
    struct SBlock {
        SBlock* prev;
        int count;
    };
    static constexpr std::size_t kEntriesOffset =
        (sizeof(SBlock) + alignof(SEntry) - 1) / alignof(SEntry) * alignof(SEntry);

    static SEntry* EntriesOf(SBlock* block) {
        return reinterpret_cast<SEntry*>(reinterpret_cast<char*>(block) + kEntriesOffset);
    }

    void AllocBlock() {
        static_assert(alignof(SEntry) <= alignof(std::max_align_t));
        void* memory = ::operator new(kEntriesOffset +
                                      static_cast<std::size_t>(m_nBlockSize) * sizeof(SEntry));
        SBlock* block = static_cast<SBlock*>(memory);
        block->prev = m_pBlocks;
        block->count = 0;
        SEntry* entries = EntriesOf(block);
        for (int i = 0; i < m_nBlockSize; ++i) {
            new (&entries[i]) SEntry{TKey(), TValue(), nullptr, 0};
            block->count = i + 1;
        }
        m_pBlocks = block;
        // Pushed last to first, so the free list hands them out in block order.
        for (int i = m_nBlockSize - 1; i >= 0; --i) {
            entries[i].next = m_pFreeList;
            m_pFreeList = &entries[i];
        }
    }

    SEntry* FirstFrom(UINT bucket) const {
        for (UINT b = bucket; b < m_nBucketCount; ++b) {
            if (m_pBuckets[b] != nullptr)
                return m_pBuckets[b];
        }
        return nullptr;
    }

    SEntry** m_pBuckets;
    UINT m_nBucketCount;
    int m_nCount;
    SEntry* m_pFreeList;
    SBlock* m_pBlocks;
    int m_nBlockSize;
};
