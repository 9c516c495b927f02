// SPDX-License-Identifier: GPL-3.0-or-later
// The object model of a load: the object table, the objects and their entries in the load's
// arena, entry lookup, object bodies, and the bounds a load counts against.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"

UINT SPdfObjectKey::Hash(__int64 key) {
    // One Park-Miller step (Schrage's method) of a mix of number and generation, so that the
    // many objects of one generation spread over the buckets instead of sharing one chain.
    const auto number = static_cast<DWORD>(static_cast<ULONGLONG>(key) >> 32);
    const auto generation = static_cast<DWORD>(key);
    const LONG x = static_cast<LONG>((number ^ (generation * 0x9E3779B1u)) & 0x7FFFFFFFu);
    const LONG q = x / 127773;
    const LONG r = x % 127773;
    LONG h = 16807 * r - 2836 * q;
    if (h < 0)
        h += 2147483647;
    return static_cast<UINT>(h);
}

namespace {

CPDF::SParam* ParamOf(const CBaseList::SNode* node) {
    return reinterpret_cast<CPDF::SParam*>(node->element);
}

}  // namespace

// The entries and the name index belong to the arena.
CPDF::CObject::~CObject() = default;

namespace {

// FNV-1a of the name up to its first NUL, as the lookups compare names.
UINT NameHash(const char* name) {
    UINT h = 0x811C9DC5u;
    for (; *name != 0; ++name)
        h = (h ^ static_cast<BYTE>(*name)) * 0x01000193u;
    return h;
}

}  // namespace

void CPDF::CObject::IndexEntry(SParam* param) const {
    const UINT mask = static_cast<UINT>(m_nIndexSlots - 1);
    for (UINT slot = NameHash(param->key) & mask;; slot = (slot + 1) & mask) {
        SParam*& held = m_pIndex[slot];
        // A later entry with the same name takes over its slot.
        if (held == nullptr || std::strcmp(held->key, param->key) == 0) {
            held = param;
            return;
        }
    }
}

void CPDF::CObject::BuildIndex() const {
    // At most half the slots in use, so a probe for a missing name ends soon.
    int slots = 32;
    while (slots < 2 * entries.GetCount())
        slots *= 2;
    void* memory = arena->allocate(sizeof(SParam*) * static_cast<size_t>(slots), alignof(SParam*));
    m_pIndex = static_cast<SParam**>(std::memset(memory, 0, sizeof(SParam*) * slots));
    m_nIndexSlots = slots;
    for (auto* node = entries.GetHead(); node != nullptr; node = node->next)
        IndexEntry(ParamOf(node));
}

CPDF::SParam* CPDF::CObject::FindEntry(const char* name) const {
    // Small dictionaries (nearly all) are searched from the last entry: the same answer as the
    // index, without its slots in every object.
    if (entries.GetCount() <= kIndexedEntries || arena == nullptr) {
        for (auto* node = entries.GetTail(); node != nullptr; node = node->prev) {
            if (std::strcmp(ParamOf(node)->key, name) == 0)
                return ParamOf(node);
        }
        return nullptr;
    }
    if (m_pIndex == nullptr)
        BuildIndex();
    const UINT mask = static_cast<UINT>(m_nIndexSlots - 1);
    for (UINT slot = NameHash(name) & mask;; slot = (slot + 1) & mask) {
        SParam* held = m_pIndex[slot];
        if (held == nullptr || std::strcmp(held->key, name) == 0)
            return held;
    }
}

CPDF::SParam* CPDF::CObject::EntryAfter(const SParam* param) const {
    if (param == nullptr || param->link.next == nullptr)
        return nullptr;
    return ParamOf(param->link.next);
}

bool CPDF::CObject::AddEntry(SParam* param) {
    param->link.element = static_cast<__int64>(reinterpret_cast<std::intptr_t>(param));
    entries.LinkTail(&param->link);
    if (m_pIndex != nullptr) {
        if (2 * entries.GetCount() > m_nIndexSlots)
            BuildIndex();
        else
            IndexEntry(param);
    }
    return true;
}

CPDF::CObjectStream::~CObjectStream() {
    delete[] decodedData;
    containedObjects.RemoveAll();
}

namespace {

// The arena's blocks are mappings of their own, given back to the kernel when the model goes:
// not malloc's heap, which would keep them resident while the answer is made, nor operator new,
// which in the host hands out the large blocks kept for the request's next large buffer.
class CMappedResource : public std::pmr::memory_resource {
    void* do_allocate(size_t bytes, size_t alignment) override {
        if (alignment > 4096)
            throw std::bad_alloc();
        void* block =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        return block;
    }
    void do_deallocate(void* block, size_t bytes, size_t) override { munmap(block, bytes); }
    bool do_is_equal(const memory_resource& other) const noexcept override {
        return this == &other;
    }
};

CMappedResource g_mappedResource;

}  // namespace

std::pmr::memory_resource& CPDF::Arena() {
    if (!m_pArena) {
        // The first block is sized from the document (a model takes a fraction of it), so a
        // large load takes a few blocks; untouched pages of a block cost nothing.
        size_t first = static_cast<size_t>(m_nLength) / 4;
        if (first < (64u << 10))
            first = 64u << 10;
        if (first > (64u << 20))
            first = 64u << 20;
        m_pArena = std::make_unique<std::pmr::monotonic_buffer_resource>(first, &g_mappedResource);
    }
    return *m_pArena;
}

CPDF::CObject* CPDF::NewObject() {
    auto* object = new (Arena().allocate(sizeof(CObject), alignof(CObject))) CObject;
    object->arena = m_pArena.get();
    return object;
}

CPDF::CObjectStream* CPDF::NewObjectStream() {
    auto* stream =
        new (Arena().allocate(sizeof(CObjectStream), alignof(CObjectStream))) CObjectStream;
    stream->arena = m_pArena.get();
    m_objectStreams.push_back(stream);
    return stream;
}

void CPDF::Discard(CObject* object) {
    if (object != nullptr)
        object->~CObject();
}

namespace {

// The text with a NUL after it at `at`, which moves past them; an empty text is the literal.
CPdfText CopyText(char*& at, const BYTE* text, int length) {
    if (length <= 0)
        return CPdfText();
    char* copy = at;
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    at += length + 1;
    return CPdfText(copy, length);
}

size_t TextRoom(int length) {
    return length > 0 ? static_cast<size_t>(length) + 1 : 0;
}

}  // namespace

CPDF::SParam* CPDF::NewEntry(const BYTE* key, int keyLength, const BYTE* value, int valueLength) {
    // One block of the arena: the entry, then its key and its value.
    const size_t size = sizeof(SParam) + TextRoom(keyLength) + TextRoom(valueLength);
    auto* block = static_cast<char*>(Arena().allocate(size, alignof(SParam)));
    auto* param = new (block) SParam;
    char* at = block + sizeof(SParam);
    param->key = CopyText(at, key, keyLength);
    param->value = CopyText(at, value, valueLength);
    return param;
}

void CPDF::DeleteAllObjects() {
    // The other objects own nothing beyond the arena.
    for (CObjectStream* stream : m_objectStreams)
        Discard(stream);
    m_objectStreams.clear();
    m_objects.Clear();
    m_nHighestNumber = INT_MIN;
}

void CPDF::ReleaseModel() {
    Discard(m_pTrailer);
    m_pTrailer = nullptr;
    DeleteAllObjects();
    m_pArena.reset();
}

__int64 CPDF::MakeKey(int number, int generation) {
    return static_cast<__int64>((static_cast<ULONGLONG>(static_cast<DWORD>(number)) << 32) |
                                static_cast<DWORD>(generation));
}

CPDF::CObject* CPDF::FindObject(__int64 key) const {
    auto* entry = m_objects.FindEntry(key, nullptr, nullptr);
    return entry ? entry->value : nullptr;
}

bool CPDF::InsertObject(CObject* object) {
    const __int64 key = MakeKey(object->number, object->generation);
    if (m_objects.FindEntry(key, nullptr, nullptr) != nullptr)
        return false;  // the first definition wins
    m_objects.Set(key, object);
    if (object->number > m_nHighestNumber)
        m_nHighestNumber = object->number;
    return true;
}

void CPDF::CountWork(__int64 bytes) {
    m_nWork += bytes;
    if (m_nWork > m_nWorkLimit && m_dwLoadError == 0)
        m_dwLoadError = PDF_E_LIMIT;
}

void CPDF::ChargeModel(__int64 bytes) {
    if (m_nModelLimit == 0)
        return;  // parsing outside a load
    m_nModelBytes += bytes;
    if (m_nModelBytes > m_nModelLimit && m_dwLoadError == 0)
        m_dwLoadError = PDF_E_LIMIT;
}

bool CPDF::TestAndMark(BYTE* bits, __int64 offset) {
    const BYTE mask = static_cast<BYTE>(1u << (offset & 7));
    BYTE& cell = bits[offset >> 3];
    if (cell & mask)
        return true;
    cell |= mask;
    return false;
}

void CPDF::CReadOffsets::Begin(int documentLength) {
    End();
    m_nDocument = documentLength;
}

void CPDF::CReadOffsets::End() {
    m_nDocument = 0;
    m_nCount = 0;
    m_nCapacity = 0;
    m_pAscending.reset();
    m_pBits.reset();
}

bool CPDF::CReadOffsets::TestAndMark(int offset) {
    if (m_pBits == nullptr) {
        if (m_nCount == 0 || offset > m_pAscending[m_nCount - 1]) {
            if (m_nCount == m_nCapacity) {
                // From malloc, as the map: a program's own large blocks are left to its
                // request buffers.
                const int capacity = m_nCapacity > 0 ? 2 * m_nCapacity : 1024;
                void* grown =
                    std::realloc(m_pAscending.get(), sizeof(int) * static_cast<size_t>(capacity));
                if (grown == nullptr)
                    throw std::bad_alloc();
                m_pAscending.release();
                m_pAscending.reset(static_cast<int*>(grown));
                m_nCapacity = capacity;
            }
            m_pAscending[m_nCount++] = offset;
            return false;
        }
        m_pBits = NewZeroedBits(m_nDocument);
        for (int i = 0; i < m_nCount; ++i)
            CPDF::TestAndMark(m_pBits.get(), m_pAscending[i]);
        m_pAscending.reset();
        m_nCount = 0;
        m_nCapacity = 0;
    }
    return CPDF::TestAndMark(m_pBits.get(), offset);
}

__int64 CPDF::StreamLength(CObject* object) {
    SParam* length = object->FindEntry("Length");
    if (length == nullptr || length->value.IsEmpty())
        return -1;
    const __int64 key = ParseReference(length->value, length->value.GetLength());
    if (key == -1)
        return atoi(length->value);
    const CObject* target = FindObject(key);
    const BYTE* body = nullptr;
    int bodyLength = 0;
    if (target == nullptr || !GetBody(target, &body, &bodyLength) || bodyLength == 0)
        return -1;
    return pdfutil::Atoi(body, bodyLength, 0);
}

bool CPDF::GetBody(const CObject* object, const BYTE** body, int* length) const {
    *body = nullptr;
    *length = 0;
    const BYTE* base = m_pData;
    __int64 size = m_nLength;
    if (object->container != -1) {
        // Bodies of objects from object streams lie in that stream's decoded data.
        const CObject* owner = FindObject(object->container);
        if (owner == nullptr || !owner->IsObjectStream())
            return false;
        const auto* stream = static_cast<const CObjectStream*>(owner);
        if (stream->decodedData == nullptr)
            return false;
        base = stream->decodedData;
        size = stream->decodedLength;
    }
    if (base == nullptr)
        return false;
    if (static_cast<__int64>(object->bodyStart) + object->bodyLength > size)
        return false;
    *body = base + object->bodyStart;
    *length = static_cast<int>(object->bodyLength);
    return true;
}
