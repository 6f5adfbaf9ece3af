/*
 * Grows, shrinks and counts the two linked lists through their bare next pointers. New nodes come
 * from the virtual NewNode, so a list grows with nodes of its starting node's kind. Deletion runs
 * in loops, so a long list needs no deep recursion.
 */
#include "OctreeNode.h"

Chain* Chain::Append()
{
    Chain* last = this;
    while (last->m_Next)
        last = last->m_Next;
    Chain* node = NewNode();
    last->m_Next = node;
    return node;
}

Chain* Chain::Insert()
{
    Chain* node = NewNode();
    node->m_Next = m_Next;
    m_Next = node;
    return node;
}

bool Chain::RemoveNext()
{
    Chain* next = m_Next;
    if (!next)
        return false;
    m_Next = next->m_Next;
    next->m_Next = nullptr;
    delete next;
    return true;
}

void Chain::RemoveAll()
{
    while (RemoveNext()) {
    }
}

uint64_t Chain::Count() const
{
    uint64_t n = 0;
    for (const Chain* c = this; c; c = c->m_Next)
        ++n;
    return n;
}

Stack* Stack::Push()
{
    Stack* node = NewNode();
    node->m_Next = this;
    return node;
}

Stack* Stack::Pop(Stack*& popped)
{
    Stack* below = m_Next;
    m_Next = nullptr;
    popped = this;
    return below;
}

void Stack::DeleteBelow()
{
    Stack* s = m_Next;
    m_Next = nullptr;
    while (s) {
        Stack* next = s->m_Next;
        s->m_Next = nullptr;
        delete s;
        s = next;
    }
}

Stack* Stack::DeleteToBottom()
{
    // The first round may delete this very object, so from here on the code works through s and
    // touches no member of its own.
    Stack* s = this;
    while (s->m_Next) {
        Stack* next = s->m_Next;
        s->m_Next = nullptr;
        delete s;
        s = next;
    }
    return s;
}

uint64_t Stack::Count() const
{
    uint64_t n = 0;
    for (const Stack* s = this; s; s = s->m_Next)
        ++n;
    return n;
}
