#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

// An item with a value, a dump of it, and a count of destroyed items.
class Item : public CMemoryItem {
 public:
  explicit Item(int value = 0, int* destroyed = nullptr) : m_Value(value), m_pDestroyed(destroyed) {}
  ~Item() override {
    if (m_pDestroyed) ++*m_pDestroyed;
  }
  bool CreateDump(MemBlockDesc* block) override { return block->Add(int32_t{m_Value}); }
  bool ReadDump(MemBlockDesc* block) override {
    int64_t pos = 0;
    m_Value = block->Read(pos, int32_t{-999});
    return pos == 4;
  }
  int m_Value;
  int* m_pDestroyed;
};

class ItemList : public CMemoryBlock {
 public:
  CMemoryItem* CreateItem() override { return new Item; }
};

int ValueAt(CMemoryBlock& block, uint32_t index) {
  auto* item = static_cast<Item*>(block.GetItem(index));
  return item ? item->m_Value : -1;
}

std::vector<int> Values(CMemoryBlock& block) {
  std::vector<int> out;
  block.GoChanging();
  for (CMemoryItem* i = block.GoForward(nullptr); i; i = block.GoForward(i))
    out.push_back(static_cast<Item*>(i)->m_Value);
  block.LeaveChanging();
  return out;
}

// Runs `work` on a thread and reports whether it finished within a short wait (it should not
// while the tested lock holds it), then lets the caller release and joins.
class Blocked {
 public:
  template <typename F>
  explicit Blocked(F work) : m_Thread([this, work] {
    work();
    m_Done = true;
  }) {}
  bool FinishedSoon() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return m_Done;
  }
  bool Join() {
    m_Thread.join();
    return m_Done;
  }
  ~Blocked() {
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  std::atomic<bool> m_Done{false};
  std::thread m_Thread;
};

TEST(MemoryBlock, KeepsItemsInOrder) {
  ItemList list;
  ASSERT_TRUE(list.AddItem(new Item(2), 0));
  ASSERT_TRUE(list.AddItem(new Item(4), list.GetItemCnt()));  // count appends
  ASSERT_TRUE(list.AddItem(new Item(1), 0));
  ASSERT_TRUE(list.AddItem(new Item(3), 2));
  ASSERT_TRUE(list.AddItem(new Item(5), CMemoryBlock::kNoItem));
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(list.GetItemCnt(), 5u);
  EXPECT_EQ(ValueAt(list, 3), 4);
  EXPECT_EQ(list.GetItem(5), nullptr);

  CMemoryItem* third = list.GetItem(2);
  EXPECT_EQ(list.GetItemNr(third), 2u);
  EXPECT_EQ(static_cast<Item*>(third->GetNextItem())->m_Value, 4);
  EXPECT_EQ(static_cast<Item*>(third->GetPrevItem())->m_Value, 2);
  EXPECT_EQ(static_cast<Item*>(list.GoBackward(nullptr))->m_Value, 5);
  EXPECT_EQ(static_cast<Item*>(list.GoBackward(third))->m_Value, 2);
  EXPECT_EQ(list.GoForward(list.GoBackward(nullptr)), nullptr);

  Item stranger(9);
  EXPECT_EQ(list.GetItemNr(&stranger), CMemoryBlock::kNoItem);
  EXPECT_EQ(list.GoForward(&stranger), nullptr);
  EXPECT_FALSE(list.AddItem(third, 0));  // already in a block
  EXPECT_FALSE(list.AddItem(nullptr, 0));
}

TEST(MemoryBlock, DeleteDestroysExcludeHandsBack) {
  int destroyed = 0;
  {
    ItemList list;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(list.AddItem(new Item(i, &destroyed), 0xFFFFFFFFu));
    ASSERT_TRUE(list.DeleteItem(1u));
    EXPECT_EQ(destroyed, 1);
    ASSERT_TRUE(list.DeleteItem(list.GetItem(0)));
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(list.DeleteItem(10u));

    CMemoryItem* out = list.ExcludeItem(1u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<Item*>(out)->m_Value, 3);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(out->GetNextItem(), nullptr);
    EXPECT_EQ(list.GetItemNr(out), CMemoryBlock::kNoItem);
    EXPECT_FALSE(list.ExcludeItem(out));
    Item* second = static_cast<Item*>(list.GetItem(1));
    ASSERT_TRUE(list.ExcludeItem(second));
    EXPECT_EQ(Values(list), (std::vector<int>{2, 5}));

    // An excluded item can go into another block; one destroyed while in a block leaves it.
    ItemList other;
    ASSERT_TRUE(other.AddItem(out, 0));
    delete second;
    EXPECT_EQ(destroyed, 3);
    delete list.GetItem(0);
    EXPECT_EQ(Values(list), (std::vector<int>{5}));
    EXPECT_EQ(destroyed, 4);

    list.DeleteAllItems();
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(list.GetItemCnt(), 0u);
    ASSERT_TRUE(list.AddItem(new Item(7, &destroyed), 0));
  }
  EXPECT_EQ(destroyed, 7);  // both blocks destroyed their items
}

TEST(MemoryBlock, DumpRoundTrip) {
  ItemList list;
  for (int v : {10, -20, 30}) ASSERT_TRUE(list.AddItem(new Item(v), 0xFFFFFFFFu));
  MemBlockDesc dump;
  ASSERT_TRUE(dump.Add(uint8_t{0xAA}));  // the dump is appended
  ASSERT_TRUE(list.CreateDump(&dump));
  EXPECT_EQ(dump.m_Size, 1 + 4 + 3 * (4 + 4));

  MemBlockDesc tail;
  ASSERT_TRUE(dump.Read(tail, 1, static_cast<uint32_t>(dump.m_Size - 1)));
  ItemList copy;
  ASSERT_TRUE(copy.AddItem(new Item(99), 0));  // replaced by the dump
  ASSERT_TRUE(copy.ReadDump(&tail));
  EXPECT_EQ(Values(copy), (std::vector<int>{10, -20, 30}));
  EXPECT_FALSE(copy.ReadDump(nullptr));
}

TEST(MemoryBlock, HostileDumpsFailCleanly) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"empty", {}},
      {"count without items", {3}},
      {"item size beyond the block", {1, 0x7FFFFFFF, 5}},
      {"huge count, one item", {0xFFFFFFFF, 4, 1}},
      {"item too short for its dump", {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemBlockDesc dump;
    for (uint32_t w : c.words) ASSERT_TRUE(dump.Add(w));
    ItemList list;
    EXPECT_FALSE(list.ReadDump(&dump));
    EXPECT_LE(list.GetItemCnt(), 1u);
  }
}

TEST(MemoryBlock, ItemLockExcludesOtherThreadsAndNests) {
  ItemList list;
  ASSERT_TRUE(list.AddItem(new Item(1), 0));
  CMemoryItem* item = list.GetItem(0, true);
  ASSERT_EQ(list.GetItem(0, true), item);  // re-entrant for the holder
  item->Unlock();

  std::atomic<CMemoryItem*> got{nullptr};
  Blocked other([&] {
    CMemoryItem* mine = list.GetItem(0, true);
    got = mine;
    item->Unlock();  // not this thread's lock level: ignored
    mine->Unlock();
  });
  EXPECT_FALSE(other.FinishedSoon());
  EXPECT_EQ(list.GetItem(0, false), item);  // unlocked access is not held up
  {
    CMemoryItem_Unlock guard(item);  // releases the last level
  }
  EXPECT_TRUE(other.Join());
  EXPECT_EQ(got.load(), item);
  // Free again: another thread gets it at once.
  Blocked again([&] { list.GetItem(0, true)->Unlock(); });
  EXPECT_TRUE(again.Join());
}

TEST(MemoryBlock, LockFlagWaitsBeforeRemoving) {
  int destroyed = 0;
  ItemList list;
  ASSERT_TRUE(list.AddItem(new Item(1, &destroyed), 0));
  CMemoryItem* item = list.GetItem(0, true);
  Blocked deleter([&] { EXPECT_TRUE(list.DeleteItem(0u, true)); });
  EXPECT_FALSE(deleter.FinishedSoon());
  EXPECT_EQ(destroyed, 0);
  item->Unlock();
  EXPECT_TRUE(deleter.Join());
  EXPECT_EQ(destroyed, 1);

  // An item added with the flag comes back locked; an excluded one keeps its lock.
  auto* added = new Item(2, &destroyed);
  ASSERT_TRUE(list.AddItem(added, 0, true));
  Blocked reader([&] { list.GetItem(0, true)->Unlock(); });
  EXPECT_FALSE(reader.FinishedSoon());
  added->Unlock();
  EXPECT_TRUE(reader.Join());
}

TEST(MemoryBlock, ChangingStateHoldsOffOtherThreadsChanges) {
  ItemList list;
  ASSERT_TRUE(list.AddItem(new Item(1), 0));
  list.GoChanging();
  list.GoChanging();  // nests
  ASSERT_TRUE(list.AddItem(new Item(2), 1));  // the holder may change the list
  Blocked adder([&] { EXPECT_TRUE(list.AddItem(new Item(3), 0xFFFFFFFFu)); });
  Blocked waiter([&] { list.WaitChanging(); });
  EXPECT_FALSE(adder.FinishedSoon());
  EXPECT_EQ(list.GetItemCnt(), 2u);
  list.LeaveChanging();
  EXPECT_FALSE(adder.FinishedSoon());
  list.LeaveChanging();
  EXPECT_TRUE(adder.Join());
  EXPECT_TRUE(waiter.Join());
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
  list.LeaveChanging();  // unbalanced leave changes nothing
}

TEST(MemoryBlock, BlockLockHoldsItemsAndStructure) {
  int destroyed = 0;
  ItemList list;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(list.AddItem(new Item(i, &destroyed), 0xFFFFFFFFu));
  auto* lock = new CMemoryBlock_Lock(&list);
  for (uint32_t i = 0; i < list.GetItemCnt(); ++i) ASSERT_NE(lock->GetItem(i), nullptr);
  EXPECT_EQ(lock->GetItem(3), nullptr);
  // The lock's own thread may still change the list.
  ASSERT_TRUE(list.AddItem(new Item(3, &destroyed), 0xFFFFFFFFu));
  ASSERT_NE(lock->GetItem(3), nullptr);
  ASSERT_TRUE(list.DeleteItem(3u));  // locked by the lock itself: it forgets the item

  Blocked remover([&] { EXPECT_TRUE(list.DeleteItem(0u)); });
  Blocked locker([&] { list.GetItem(1, true)->Unlock(); });
  std::atomic<bool> ownLockDone{false};
  Blocked secondLock([&] {
    CMemoryBlock_Lock mine(&list);  // two whole-block locks may coexist...
    ownLockDone = true;
    mine.GetItem(2);  // ...but wait for each other's items
  });
  EXPECT_FALSE(remover.FinishedSoon());
  EXPECT_FALSE(locker.FinishedSoon());
  EXPECT_FALSE(secondLock.FinishedSoon());
  EXPECT_TRUE(ownLockDone.load());
  EXPECT_EQ(destroyed, 1);
  delete lock;
  EXPECT_TRUE(locker.Join());
  EXPECT_TRUE(secondLock.Join());
  EXPECT_TRUE(remover.Join());
  EXPECT_EQ(destroyed, 2);
}

// The panorama project's tile list works this way: duplicates are merged inside the changing
// state with both items locked, leaving the state around each exclusion; all tiles are held at
// once by a whole-block lock built under the list's critical section.
TEST(MemoryBlock, MergeAndHoldAllLikeTheTileList) {
  int destroyed = 0;
  ItemList list;
  for (int v : {1, 2, 1, 3, 2, 1}) ASSERT_TRUE(list.AddItem(new Item(v, &destroyed), list.GetItemCnt()));
  list.GoChanging();
  for (uint32_t i = 0; i < list.GetItemCnt(); ++i) {
    auto* a = static_cast<Item*>(list.GetItem(i, true));
    ASSERT_NE(a, nullptr);
    for (uint32_t j = i + 1; j < list.GetItemCnt();) {
      auto* b = static_cast<Item*>(list.GetItem(j, true));
      ASSERT_NE(b, nullptr);
      if (b->m_Value != a->m_Value) {
        b->Unlock();
        ++j;
        continue;
      }
      list.LeaveChanging();
      ASSERT_TRUE(list.ExcludeItem(b, false));  // locked by this thread: taken out at once
      list.GoChanging();
      b->Unlock();
      delete b;
    }
    a->Unlock();
  }
  list.LeaveChanging();
  EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(destroyed, 3);

  CMemoryBlock_Lock* all = nullptr;
  list.m_Lock.Enter();
  all = new CMemoryBlock_Lock(&list);
  for (uint32_t i = 0; i < list.GetItemCnt(); ++i) ASSERT_NE(all->GetItem(i), nullptr);
  list.m_Lock.Leave();
  Blocked reader([&] { list.GetItem(2, true)->Unlock(); });
  EXPECT_FALSE(reader.FinishedSoon());
  delete all;
  EXPECT_TRUE(reader.Join());
}

TEST(MemoryBlock, ItemCopiesAreFree) {
  ItemList list;
  auto* item = new Item(4);
  ASSERT_TRUE(list.AddItem(item, 0));
  ASSERT_TRUE(list.AddItem(new Item(5), 1));
  list.GetItem(0, true);
  Item copy(*item);
  EXPECT_EQ(copy.GetNextItem(), nullptr);
  EXPECT_EQ(list.GetItemNr(&copy), CMemoryBlock::kNoItem);
  Blocked other([&] {
    // The copy is not locked even though the original is.
    ItemList second;
    auto* fresh = new Item(copy);
    second.AddItem(fresh, 0);
    second.GetItem(0, true)->Unlock();
  });
  EXPECT_TRUE(other.Join());
  *item = copy;  // keeps its links
  EXPECT_EQ(list.GetItemNr(item), 0u);
  item->Unlock();
}

}  // namespace

// Items found by index after every kind of change, against a plain vector: the list
// remembers where it found the last item, which insertions and removals before, at and
// after that place must keep right.
TEST(MemoryBlock, IndexAccessFollowsEveryChange) {
  ItemList list;
  std::vector<Item*> model;
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t size = uint32_t(model.size());
    const uint32_t at = size ? uint32_t(random() % (size + 1)) : 0;
    switch (random() % 6) {
      case 0:
      case 1: {  // insert at a position (at the end when beyond)
        auto* item = new Item(next++);
        ASSERT_TRUE(list.AddItem(item, at));
        model.insert(model.begin() + std::min(at, size), item);
        break;
      }
      case 2:  // remove by index
        if (at < size) {
          ASSERT_TRUE(list.DeleteItem(at));
          model.erase(model.begin() + at);
        }
        break;
      case 3:  // take out the item found last, the one before or after it, or one further on
        if (at < size) {
          const uint32_t near = std::min(size - 1, at + uint32_t(random() % 4) - std::min(at, 1u));
          list.GetItem(at);
          ASSERT_TRUE(list.ExcludeItem(model[near]));
          delete model[near];
          model.erase(model.begin() + near);
        }
        break;
      default:  // find
        if (at < size) {
          ASSERT_EQ(list.GetItem(at), model[at]) << "step " << step;
        }
        break;
    }
    ASSERT_EQ(list.GetItemCnt(), model.size());
  }
  for (uint32_t i = 0; i < model.size(); ++i) ASSERT_EQ(list.GetItem(i), model[i]);
  for (uint32_t i = uint32_t(model.size()); i-- > 0;) ASSERT_EQ(list.GetItem(i), model[i]);
}

// Walking a long list by index, forwards, backwards and removing as it goes, costs a step
// per item: 300,000 items took minutes when every access walked from an end.
TEST(MemoryBlock, WalkByIndexIsLinear) {
  constexpr uint32_t kItems = 300000;
  ItemList list;
  for (uint32_t i = 0; i < kItems; ++i) list.AddItem(new Item(int(i)), kItems);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kItems; ++i) ASSERT_EQ(ValueAt(list, i), int(i));
  for (uint32_t i = kItems; i-- > 0;) ASSERT_EQ(ValueAt(list, i), int(i));
  // Every other item removed right after it was found, as a merge of tiles does.
  for (uint32_t i = 1; i < list.GetItemCnt(); ++i) ASSERT_TRUE(list.DeleteItem(list.GetItem(i)));
  EXPECT_EQ(list.GetItemCnt(), kItems / 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
