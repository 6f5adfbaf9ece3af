// The octree's node record (also its on-disk record in the native format), the
// direct-mapped write-back node cache, and the two list kinds its walks use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "Duduvur/Vector.h"

inline constexpr uint64_t kNoNode = ~uint64_t(0);

enum : uint8_t {
    NodeLeaf = 0x80,
    NodeFree = 0x40,
};

inline constexpr int kLeafSlots = 16;

#pragma pack(push, 1)
// 65 bytes: a flag byte and a payload that holds 16 point indices (leaf), 8 child node
// numbers (inner node) or the next free node number followed by 0xFF bytes (free node).
// Child i covers x above the centre when bit 2 of i is set, y above with bit 1, z with bit 0.
struct _Node {
    uint8_t flags;
    union {
        int32_t index[kLeafSlots];
        uint64_t child[8];
        uint64_t nextFree;
        uint8_t bytes[64];
    } payload;
};
#pragma pack(pop)
static_assert(sizeof(_Node) == 65);
static_assert(offsetof(_Node, payload) == 1);

inline void MakeEmptyLeaf(_Node& n)
{
    n.flags = NodeLeaf;
    std::memset(n.payload.bytes, 0xFF, sizeof n.payload.bytes);
}

inline void MakeEmptyInner(_Node& n)
{
    n.flags = 0;
    std::memset(n.payload.bytes, 0xFF, sizeof n.payload.bytes);
}

// Direct-mapped write-back cache of nodes: the slot of key n is n mod the slot count. Each
// slot has a flag byte (bit 7 dirty), a key (all ones = empty) and a node, side by side so
// that a look-up touches one place. Not locked.
//
// Slots are made empty only as far as they are used: the slots from UsedSlots() on have not
// been written since the cache was made or cleared and count as empty without being read. A
// small octree (node numbers 0 .. n-1 use slots 0 .. n-1) thus neither allocates nor clears the
// whole 12 MB of slots when it is made, loaded or written.
template <class T, class K>
class Cache final {
public:
    static constexpr uint64_t kSlots = 161319;
    static constexpr uint8_t kDirty = 0x80;

    // No slot is made before it is used (see above).
    Cache() = default;
    virtual ~Cache() = default;

    // Stores item under key n; dirty sets the slot's dirty mark, a clean put leaves it.
    virtual void Put(K n, const T& item, bool dirty)
    {
        const uint64_t i = Index(n);
        Use(i);
        Slot& s = m_Slots[i];
        s.key = n;
        std::memcpy(&s.item, &item, sizeof(T));
        if (dirty)
            s.flags |= kDirty;
    }
    // True on a hit (the slot holds key n); then the item is copied out.
    virtual bool Get(K n, T& item) const
    {
        const Slot* s = Used(n);
        if (!s || s->key != n)
            return false;
        std::memcpy(&item, &s->item, sizeof(T));
        return true;
    }
    // The dirty mark of n's slot, whatever key it holds.
    virtual bool IsDirty(K n) const
    {
        const Slot* s = Used(n);
        return s && (s->flags & kDirty) != 0;
    }
    virtual bool Contains(K n) const
    {
        const Slot* s = Used(n);
        return s && s->key == n;
    }
    // The key and item resident in n's slot (all ones and zeros for an empty slot).
    virtual void Peek(K n, K& key, T& item) const
    {
        const Slot* s = Used(n);
        if (!s) {
            key = static_cast<K>(~K(0));
            std::memset(static_cast<void*>(&item), 0, sizeof(T));
            return;
        }
        key = s->key;
        std::memcpy(&item, &s->item, sizeof(T));
    }
    // Empties every slot used since the cache was made or last cleared.
    virtual void Clear()
    {
        Empty(0, m_Used);
        m_Used = 0;
    }

    // The resident item of key n in place (valid until the next Put), null on a miss.
    const T* Find(K n) const
    {
        const Slot* s = Used(n);
        return s && s->key == n ? &s->item : nullptr;
    }
    // Direct slot access for the owner's write-back path (no copies); only for a slot that
    // IsDirty reported dirty.
    const T& ResidentItem(K n) const { return m_Slots[Index(n)].item; }
    K ResidentKey(K n) const
    {
        const Slot* s = Used(n);
        return s ? s->key : static_cast<K>(~K(0));
    }
    void ClearDirty(K n)
    {
        if (Index(n) < m_Used)
            m_Slots[Index(n)].flags &= static_cast<uint8_t>(~kDirty);
    }
    // Slots 0 .. UsedSlots() - 1 may hold something; the others are empty.
    uint64_t UsedSlots() const { return m_Used; }

private:
    struct Slot {
        K key;
        uint8_t flags;
        T item;
    };
    static uint64_t Index(K n) { return static_cast<uint64_t>(n) % kSlots; }

    const Slot* Used(K n) const
    {
        const uint64_t i = Index(n);
        return i < m_Used ? &m_Slots[i] : nullptr;
    }
    // Makes slot i usable: the unused slots below it become empty first. The slots are made
    // as far as they are used (doubling, up to kSlots), so a small octree never allocates the
    // whole table.
    void Use(uint64_t i)
    {
        if (i < m_Used)
            return;
        if (i >= m_Slots.size())
            m_Slots.resize(std::min<uint64_t>(kSlots, std::max<uint64_t>(i + 1, 2 * m_Slots.size())));
        Empty(m_Used, i + 1);
        m_Used = i + 1;
    }
    void Empty(uint64_t from, uint64_t to)
    {
        for (uint64_t i = from; i < to; ++i) {
            m_Slots[i].flags = 0;
            m_Slots[i].key = static_cast<K>(~K(0));
            std::memset(static_cast<void*>(&m_Slots[i].item), 0, sizeof(T));
        }
    }

    std::vector<Slot> m_Slots;  // m_Used <= size <= kSlots
    uint64_t m_Used = 0;
};

// Singly linked list whose nodes are list objects themselves.
class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    virtual ~Chain() = default;
    virtual Chain* NewNode() = 0;
    // Links a new node at the end of the list; returns it.
    virtual Chain* Append();
    // Links a new node right after this one; returns it.
    virtual Chain* Insert();
    // Deletes the node after this one; false when there is none.
    virtual bool RemoveNext();
    virtual void RemoveAll();
    // Nodes from this one on, itself included.
    virtual uint64_t Count() const;

    Chain* m_Next = nullptr;
};

// Singly linked stack whose nodes are list objects themselves; the top is the head.
class Stack {
public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    virtual ~Stack() = default;
    virtual Stack* NewNode() = 0;
    // New node whose next is this one; returns the new top.
    virtual Stack* Push();
    // Unlinks this node and hands it out in popped; returns the node below.
    virtual Stack* Pop(Stack*& popped);
    // Deletes every node below this one.
    virtual void DeleteBelow();
    // Deletes this node and every node below it except the last; returns the last.
    virtual Stack* DeleteToBottom();
    virtual uint64_t Count() const;

    Stack* m_Next = nullptr;
};

// Chain of node numbers (leaf numbers collected by a walk).
class ChainNode final : public Chain {
public:
    Chain* NewNode() override { return new ChainNode; }
    uint64_t m_Node = kNoNode;
};

// One step of a path from the root to a leaf.
class StackNode final : public Stack {
public:
    Stack* NewNode() override { return new StackNode; }
    uint64_t m_Node = kNoNode;
    duduvur::vector3d m_Centre;
    double m_Length = 0;
    int32_t m_ChildIndex = -1;  // index within the parent, -1 for the root
};

// Deletes a whole chain starting at head.
inline void DeleteChain(Chain* head)
{
    if (!head)
        return;
    head->RemoveAll();
    delete head;
}

// Deletes a whole stack starting at its top.
inline void DeleteStack(Stack* top)
{
    if (!top)
        return;
    top->DeleteBelow();
    delete top;
}
