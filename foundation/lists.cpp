// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/lists.h"

#include <new>

// A node's old links are overwritten, so it needs no clearing first; on an empty chain (no tail)
// it becomes the head as well.
void CNodeChain::LinkTail(SNode* node) {
    node->next = nullptr;
    node->prev = m_pTail;
    if (m_pTail != nullptr)
        m_pTail->next = node;
    else
        m_pHead = node;
    m_pTail = node;
    ++m_nCount;
}

// The node must be in this chain; a first or last node moves the head or tail on, and its own next
// and prev keep their old values.
void CNodeChain::Unlink(SNode* node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        m_pHead = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        m_pTail = node->prev;
    --m_nCount;
}

void CNodeChain::TakeOver(CNodeChain& other) {
    *this = other;
    other = CNodeChain();
}

CBaseList::~CBaseList() {
    // Runs with the base class's own (empty) DestroyElement; owning lists empty themselves first.
    RemoveAll();
}

void CBaseList::DestroyElement(__int64) {}

__POSITION* CBaseList::Append(__int64 element) {
    SNode* node = new (std::nothrow) SNode;
    if (node == nullptr)
        return nullptr;
    node->element = element;
    LinkTail(node);
    return PositionOf(node);
}

// The node is unlinked and freed before DestroyElement runs, so an override sees a consistent list
// and gets only the element value.
void CBaseList::Remove(__POSITION* position) {
    SNode* node = NodeAt(position);
    if (node == nullptr)
        return;
    Unlink(node);
    __int64 element = node->element;
    delete node;
    DestroyElement(element);
}

void CBaseList::RemoveAll() {
    while (m_pTail != nullptr)
        Remove(PositionOf(m_pTail));
}

// Needed here: inside ~CBaseList the object is already a CBaseList, so its RemoveAll would reach
// only the empty DestroyElement.
CStringList::~CStringList() {
    RemoveAll();
}

void CStringList::DestroyElement(__int64 element) {
    delete reinterpret_cast<CStringW*>(static_cast<std::intptr_t>(element));
}
