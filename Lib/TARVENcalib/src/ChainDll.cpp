/*
 * Singly linked lists without a container object: a node stands for the list from itself onward,
 * and whoever keeps the first node keeps the list. The base class does the linking, while each
 * derived type adds a payload and a pNew that makes an empty node of its own kind. Destroying a
 * node leaves its followers alone, so a whole list is freed by DeleteAllNext on the first node and
 * then deleting that node. When memory runs out, the list or sample array stays as it was.
 */
#include "TARVENcalib/ChainDll.h"

#include <new>

#include "CalibSupport.h"

namespace {

// True when any node of the chain starting at chain is also a node of the list starting at
// list. Lists are short, so the quadratic walk is fine.
bool SharesNode(CChainDll* list, CChainDll* chain)
{
    for (CChainDll* c = chain; c; c = c->m_pNext)
        for (CChainDll* l = list; l; l = l->m_pNext)
            if (c == l)
                return true;
    return false;
}

} // namespace

CChainDll::CChainDll() : m_pNext(nullptr) {}

CChainDll::~CChainDll() = default;

void CChainDll::AddLast(CChainDll* node)
{
    // Linking a node that is already part of this list would close a cycle.
    if (!node || SharesNode(this, node))
        return;
    // The node keeps its own followers, so a whole chain can be appended in one call.
    CChainDll* last = this;
    while (last->m_pNext)
        last = last->m_pNext;
    last->m_pNext = node;
}

CChainDll* CChainDll::AddLast()
{
    CChainDll* node = pNew();
    if (node)
        AddLast(node);
    return node;
}

void CChainDll::AddFirst(CChainDll* node)
{
    if (!node || SharesNode(this, node))
        return;
    // This node becomes the second one; the caller must keep node as the new start of the list.
    // The former link of node is overwritten.
    node->m_pNext = this;
}

CChainDll* CChainDll::AddFirst()
{
    CChainDll* node = pNew();
    if (node)
        node->m_pNext = this;
    return node;
}

CChainDll* CChainDll::Insert()
{
    CChainDll* node = pNew();
    if (node) {
        node->m_pNext = m_pNext;
        m_pNext = node;
    }
    return node;
}

bool CChainDll::DeleteNext()
{
    if (!m_pNext)
        return false;
    // The follower is fetched before the delete, because the link is gone with the node.
    CChainDll* follower = m_pNext->m_pNext;
    delete m_pNext;
    m_pNext = follower;
    return true;
}

void CChainDll::DeleteAllNext()
{
    while (DeleteNext()) {
    }
}

uint32_t CChainDll::Count()
{
    uint32_t count = 0;
    // Counts from this node on, itself included, so the result is at least 1.
    for (CChainDll* node = this; node; node = node->m_pNext)
        ++count;
    return count;
}

// ---------------------------------------------------------------------------------------

CChainControlPointsDll::CChainControlPointsDll() : m_Point(), m_pName(nullptr) {}

CChainControlPointsDll::~CChainControlPointsDll()
{
    tarvencalib::AssignWideString(nullptr, &m_pName);
}

CChainDll* CChainControlPointsDll::pNew()
{
    return new (std::nothrow) CChainControlPointsDll();
}

void CChainControlPointsDll::Clear()
{
    m_Point = duduvur::vector3d();
    tarvencalib::AssignWideString(nullptr, &m_pName);
}

wchar_t* CChainControlPointsDll::GetName()
{
    return m_pName;
}

void CChainControlPointsDll::SetName(const wchar_t* name)
{
    // The old name is freed before the new one is copied, so name must not point into the current
    // name.
    tarvencalib::AssignWideString(name, &m_pName);
}

// ---------------------------------------------------------------------------------------

CChainLUTDll::CChainLUTDll() : m_In(0.0), m_Out(0.0) {}

CChainLUTDll::~CChainLUTDll() = default;

CChainDll* CChainLUTDll::pNew()
{
    return new (std::nothrow) CChainLUTDll();
}

void CChainLUTDll::Clear() {}

// ---------------------------------------------------------------------------------------

CChainHDRSamplesDll::CChainHDRSamplesDll() : m_Count(0), m_pSamples(nullptr) {}

CChainHDRSamplesDll::~CChainHDRSamplesDll()
{
    delete[] m_pSamples;
}

CChainDll* CChainHDRSamplesDll::pNew()
{
    return new (std::nothrow) CChainHDRSamplesDll();
}

void CChainHDRSamplesDll::Clear()
{
    delete[] m_pSamples;
    m_pSamples = nullptr;
    m_Count = 0;
}

void CChainHDRSamplesDll::AddEntry(const SAMPLE& sample)
{
    if (!m_pSamples)
        m_Count = 0;
    if (m_Count == UINT32_MAX)
        return;
    SAMPLE* grown = new (std::nothrow) SAMPLE[size_t(m_Count) + 1];
    if (!grown)
        return;
    for (uint32_t i = 0; i < m_Count; ++i)
        grown[i] = m_pSamples[i];
    // The record is copied before the old array is freed, so sample may refer to one of the list's
    // own records.
    grown[m_Count] = sample;
    delete[] m_pSamples;
    m_pSamples = grown;
    ++m_Count;
}

void CChainHDRSamplesDll::DelEntry(const SAMPLE& sample)
{
    // Copy the key first: sample may be one of our own records.
    const double exposure = sample.exposure;
    for (uint32_t i = 0; m_pSamples && i < m_Count;) {
        // Removes every record with this exposure: for 1, 2, 2 and key 2, slot 1 is removed twice
        // and 1 remains.
        if (!(m_pSamples[i].exposure == exposure)) {
            ++i;
            continue;
        }
        // The last record goes through Clear, which leaves a null array and count 0.
        if (m_Count == 1) {
            Clear();
            return;
        }
        SAMPLE* shrunk = new (std::nothrow) SAMPLE[m_Count - 1];
        if (!shrunk)
            return;
        for (uint32_t k = 0, j = 0; k < m_Count; ++k)
            if (k != i)
                shrunk[j++] = m_pSamples[k];
        delete[] m_pSamples;
        m_pSamples = shrunk;
        --m_Count;
        // The records before i did not match; go on with the one that moved into slot i.
    }
}
