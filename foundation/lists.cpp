#include "foundation/lists.h"

#include <new>

CBaseList::CBaseList() : m_nCount(0), m_pHead(nullptr), m_pTail(nullptr) {}

CBaseList::~CBaseList() {
    // Runs with the base class's own (empty) DestroyElement; owning lists empty themselves first.
    RemoveAll();
}

void CBaseList::DestroyElement(__int64) {}

__POSITION* CBaseList::Append(__int64 element) {
    SNode* node = new (std::nothrow) SNode;
    if (node == nullptr)
        return nullptr;
    node->next = nullptr;
    node->prev = m_pTail;
    node->element = element;
    if (m_pTail != nullptr)
        m_pTail->next = node;
    else
        m_pHead = node;
    m_pTail = node;
    ++m_nCount;
    return PositionOf(node);
}

void CBaseList::Remove(__POSITION* position) {
    SNode* node = NodeAt(position);
    if (node == nullptr)
        return;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        m_pHead = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        m_pTail = node->prev;
    --m_nCount;
    __int64 element = node->element;
    delete node;
    DestroyElement(element);
}

void CBaseList::RemoveAll() {
    while (m_pTail != nullptr)
        Remove(PositionOf(m_pTail));
}

CStringList::~CStringList() {
    RemoveAll();
}

void CStringList::DestroyElement(__int64 element) {
    delete reinterpret_cast<CStringW*>(static_cast<std::intptr_t>(element));
}
