// Intrusive singly linked list nodes of the calibration library.
//
// A list has no head object: it is its first node, and the owner keeps a pointer to that
// node (null for an empty list). Every node kind answers pNew with a fresh node of its own
// kind, so the generic operations grow a list without knowing what it holds.
//
// Ownership: a node owns its own payload (name, sample array) and never its followers.
// Whoever holds the first node deletes a list with DeleteAllNext on the first node, then
// deletes the first node through its virtual destructor. Nodes own heap data, so they are
// not copyable.
//
// Threads: no locks; a list is used by one thread at a time.
//
// The order of the virtual operations and of the data members is part of the interface.
#pragma once

#include <cstdint>

#include "Duduvur/Vector.h"
#include "TARVENcalib/TARVENcalibExport.h"

class TARVENCALIB_EXPORT CChainDll
{
public:
    CChainDll();
    CChainDll(const CChainDll&) = delete;
    CChainDll& operator=(const CChainDll&) = delete;

    // Destroys this node only; its followers are not touched.
    virtual ~CChainDll();

    // A new, empty, unlinked node of this node's kind; null when none could be made.
    virtual CChainDll* pNew() = 0;

    // Links node (with whatever follows it) behind the last node of this list. A null node,
    // or a node chain that shares a node with this list, is refused and changes nothing.
    virtual void AddLast(CChainDll* node);
    // Appends a node made by pNew and returns it; null (list unchanged) when none was made.
    virtual CChainDll* AddLast();
    // Makes this node the follower of node (node becomes the new first node); the caller
    // replaces its first-node pointer. A null node, or one that belongs to this list, is
    // refused.
    virtual void AddFirst(CChainDll* node);
    // A new node from pNew whose follower is this node; null when none was made.
    virtual CChainDll* AddFirst();
    // A new node from pNew linked directly behind this node; null when none was made.
    virtual CChainDll* Insert();
    // Deletes the follower and closes the gap; false when there is none.
    virtual bool DeleteNext();
    // Deletes every node behind this one.
    virtual void DeleteAllNext();
    // Nodes from this one to the end, this one included.
    virtual uint32_t Count();

    CChainDll* m_pNext;
};

// A named 3-D point (a control point of a laser scanner).
class TARVENCALIB_EXPORT CChainControlPointsDll : public CChainDll
{
public:
    CChainControlPointsDll();
    ~CChainControlPointsDll() override;

    CChainDll* pNew() override;

    // Default point, no name.
    virtual void Clear();
    // The node's own name (not a copy); null when unset.
    virtual wchar_t* GetName();
    // Replaces the name by a copy; null clears it.
    virtual void SetName(const wchar_t* name);

    duduvur::vector3d m_Point;
    wchar_t* m_pName;
};

// One point of a response curve: input level to output value.
class TARVENCALIB_EXPORT CChainLUTDll : public CChainDll
{
public:
    CChainLUTDll();
    ~CChainLUTDll() override;

    CChainDll* pNew() override;
    // Does nothing: the values stay.
    virtual void Clear();

    double m_In;
    double m_Out;
};

// One set of exposure samples, kept in the order they were added.
class TARVENCALIB_EXPORT CChainHDRSamplesDll : public CChainDll
{
public:
    struct SAMPLE
    {
        double exposure;
        double value;
    };

    CChainHDRSamplesDll();
    ~CChainHDRSamplesDll() override;

    CChainDll* pNew() override;
    // Frees the samples; m_Count becomes 0.
    virtual void Clear();

    // Appends a copy of sample (equal exposures may repeat). On allocation failure, or when
    // the count would overflow, the set stays as it was.
    void AddEntry(const SAMPLE& sample);
    // Removes every sample whose exposure compares equal to sample.exposure (NaN matches
    // nothing); the others keep their order.
    void DelEntry(const SAMPLE& sample);

    uint32_t m_Count;
    SAMPLE* m_pSamples;
};
