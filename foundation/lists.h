// SPDX-License-Identifier: GPL-3.0-or-later
// Doubly linked lists of 64-bit elements: CBaseList, its template CList<T> and the owning
// CStringList. A node's address is the list position handle (__POSITION*); callers walk a list
// by following next from the head (or prev from the tail) and read the element from the node.
#pragma once

#include <cstdint>
#include <type_traits>

#include "foundation/strings.h"
#include "platform/win_types.h"

// Opaque position handle: a pointer to it is the address of a CBaseList::SNode.
struct __POSITION;

// The links of a doubly linked list whose nodes its owner makes: CBaseList allocates one per
// element, the PDF model keeps them inside its entries. Linking is the same for both.
class CNodeChain {
public:
    struct SNode {
        SNode* next;
        SNode* prev;
        // A pointer element holds the pointer's address, a number element the number.
        __int64 element;
    };

    int GetCount() const { return m_nCount; }
    SNode* GetHead() const { return m_pHead; }
    SNode* GetTail() const { return m_pTail; }

    // Links a node at the tail.
    void LinkTail(SNode* node);
    // Unlinks a node of this chain; the node itself stays with its owner.
    void Unlink(SNode* node);
    // Moves every node of another chain to this empty one.
    void TakeOver(CNodeChain& other);

protected:
    int m_nCount = 0;
    SNode* m_pHead = nullptr;
    SNode* m_pTail = nullptr;
};

class CBaseList : public CNodeChain {
public:
    CBaseList() = default;
    CBaseList(const CBaseList&) = delete;
    CBaseList& operator=(const CBaseList&) = delete;
    virtual ~CBaseList();
    // Called with every element that leaves the list; does nothing here.
    virtual void DestroyElement(__int64 element);

    // New node at the tail; NULL (list unchanged) when the node cannot be allocated.
    __POSITION* Append(__int64 element);
    // Unlinks the node, destroys its element, frees it; a NULL position does nothing.
    void Remove(__POSITION* position);
    // Removes every node, tail first.
    void RemoveAll();

    static SNode* NodeAt(__POSITION* position) { return reinterpret_cast<SNode*>(position); }
    static __POSITION* PositionOf(SNode* node) { return reinterpret_cast<__POSITION*>(node); }
    // A list's nodes are its own allocations: they never move to another chain.
    void TakeOver(CNodeChain& other) = delete;
};

// A list of T (a pointer or a 64-bit number). It never frees what its elements point at;
// the owner deletes the objects (DeleteAll) before clearing the list.
template <typename T>
class CList : public CBaseList {
    static_assert(std::is_pointer_v<T> || std::is_same_v<T, __int64>,
                  "CList holds pointers or 64-bit numbers");

public:
    ~CList() override = default;

    __POSITION* Append(T element) { return CBaseList::Append(ToElement(element)); }

    static T ElementOf(const SNode* node) { return FromElement(node->element); }
    static T GetAt(__POSITION* position) { return ElementOf(NodeAt(position)); }

    // Deletes every non-NULL element through its virtual destructor, then empties the list.
    void DeleteAll() requires std::is_pointer_v<T> {
        for (SNode* node = m_pHead; node != nullptr; node = node->next)
            delete ElementOf(node);
        RemoveAll();
    }

private:
    static __int64 ToElement(T value) {
        if constexpr (std::is_pointer_v<T>)
            return static_cast<__int64>(reinterpret_cast<std::intptr_t>(value));
        else
            return value;
    }
    static T FromElement(__int64 element) {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(static_cast<std::intptr_t>(element));
        else
            return element;
    }
};

// A list that owns its CStringW elements: every element that leaves it is deleted.
class CStringList : public CBaseList {
public:
    ~CStringList() override;
    void DestroyElement(__int64 element) override;

    __POSITION* Append(CStringW* text) {
        return CBaseList::Append(static_cast<__int64>(reinterpret_cast<std::intptr_t>(text)));
    }
    static CStringW* ElementOf(const SNode* node) {
        return reinterpret_cast<CStringW*>(static_cast<std::intptr_t>(node->element));
    }
};
