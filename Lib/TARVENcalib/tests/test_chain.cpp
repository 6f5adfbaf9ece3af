// List nodes: linking, deleting, counting, the value nodes and the sample arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "TARVENcalib/ChainDll.h"

namespace {

using Sample = CChainHDRSamplesDll::SAMPLE;

// Checked while compiling. A plain copy would share m_pNext with its source, and both would then
// lead to the same followers to delete.
static_assert(!std::is_copy_constructible_v<CChainLUTDll>);
static_assert(!std::is_copy_assignable_v<CChainControlPointsDll>);
static_assert(!std::is_copy_constructible_v<CChainHDRSamplesDll>);

// Deletes a whole list the way every owner does.
void DeleteList(CChainDll* first)
{
    // The followers go first, since they can only be reached through this node. It must be the
    // head and come from new, or a node in front of it would keep a dangling link.
    first->DeleteAllNext();
    delete first;
}

TEST(ChainDll, CountsFromTheNodeToTheEnd)
{
    CChainLUTDll* first = new CChainLUTDll();
    EXPECT_EQ(first->Count(), 1u);
    CChainDll* second = first->AddLast();
    first->AddLast();
    EXPECT_EQ(first->Count(), 3u);
    // Counting starts at the node asked, so the second of three nodes gives 2.
    EXPECT_EQ(second->Count(), 2u);
    DeleteList(first);
}

TEST(ChainDll, AddLastAppendsANodeWithItsFollowers)
{
    CChainLUTDll* a = new CChainLUTDll();
    CChainLUTDll* b = new CChainLUTDll();
    b->AddLast();
    b->AddLast();
    a->AddLast(b);
    // One node plus b with its two followers makes 4: the chain is linked as it stands, not
    // copied. From here on a owns b, so only a's list is deleted.
    EXPECT_EQ(a->Count(), 4u);
    EXPECT_EQ(a->m_pNext, b);
    a->AddLast(nullptr);
    EXPECT_EQ(a->Count(), 4u);
    DeleteList(a);
}

TEST(ChainDll, LinkingANodeOfTheSameListIsRefused)
{
    CChainLUTDll* first = new CChainLUTDll();
    CChainDll* second = first->AddLast();
    CChainDll* third = first->AddLast();
    // The three calls offer the node itself, one of its followers and one that leads to it. A
    // cycle would keep Count and DeleteAllNext from ever reaching an end.
    first->AddLast(first);  // would close a cycle
    first->AddLast(second);
    third->AddLast(first);
    EXPECT_EQ(first->Count(), 3u);
    EXPECT_EQ(third->m_pNext, nullptr);
    second->AddFirst(first);  // first already leads to second
    third->AddFirst(third);
    EXPECT_EQ(third->m_pNext, nullptr);
    EXPECT_EQ(first->Count(), 3u);
    DeleteList(first);
}

TEST(ChainDll, AddFirstInsertAndDelete)
{
    CChainLUTDll* first = new CChainLUTDll();
    // The new node stands in front of first, so the caller must hold on to it: it is now the head
    // from which the list is deleted.
    CChainDll* head = first->AddFirst();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->m_pNext, first);
    EXPECT_EQ(head->Count(), 2u);

    CChainLUTDll* other = new CChainLUTDll();
    // Only other's own link is set. head still points at first, so the test joins head to other by
    // hand.
    first->AddFirst(other);
    EXPECT_EQ(other->m_pNext, first);
    head->m_pNext = other;  // head -> other -> first
    CChainDll* inserted = other->Insert();
    EXPECT_EQ(other->m_pNext, inserted);
    EXPECT_EQ(inserted->m_pNext, first);
    EXPECT_EQ(head->Count(), 4u);

    // Removes the inserted node and closes the gap, taking the count from 4 to 3. The last node
    // has nothing behind it and reports false.
    EXPECT_TRUE(other->DeleteNext());
    EXPECT_EQ(other->m_pNext, first);
    EXPECT_FALSE(first->DeleteNext());
    first->AddFirst(nullptr);
    EXPECT_EQ(head->Count(), 3u);
    DeleteList(head);
}

TEST(ChainDll, DeleteAllNextOnASingleNodeKeepsIt)
{
    // This node lives on the stack, so DeleteAllNext must not delete the node it is called on.
    CChainLUTDll node;
    node.DeleteAllNext();
    EXPECT_EQ(node.Count(), 1u);
}

TEST(ChainDll, NewNodesAreOfTheSameKindAndEmpty)
{
    CChainControlPointsDll point;
    point.SetName(L"P1");
    point.m_Point = duduvur::vector3d(1, 2, 3);
    // pNew makes an empty node of the object's own class, not a copy, and the caller deletes it.
    CChainDll* made = point.pNew();
    auto* fresh = dynamic_cast<CChainControlPointsDll*>(made);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetName(), nullptr);
    EXPECT_EQ(fresh->m_Point, duduvur::vector3d());
    delete made;

    CChainHDRSamplesDll samples;
    made = samples.pNew();
    ASSERT_NE(dynamic_cast<CChainHDRSamplesDll*>(made), nullptr);
    delete made;
}

TEST(ChainControlPoints, NameAndClear)
{
    CChainControlPointsDll point;
    wchar_t name[] = L"Prism A";
    point.SetName(name);
    name[0] = L'X';  // the node keeps its own copy
    EXPECT_STREQ(point.GetName(), L"Prism A");
    point.SetName(nullptr);
    EXPECT_EQ(point.GetName(), nullptr);
    point.SetName(L"B");
    point.m_Point = duduvur::vector3d(4, 5, 6);
    point.Clear();
    EXPECT_EQ(point.GetName(), nullptr);
    EXPECT_EQ(point.m_Point, duduvur::vector3d());
}

TEST(ChainLUT, ClearKeepsTheValues)
{
    // Unlike a control point, a curve point keeps both numbers through Clear.
    CChainLUTDll point;
    EXPECT_EQ(point.m_In, 0.0);
    point.m_In = 3.5;
    point.m_Out = 7.25;
    point.Clear();
    EXPECT_EQ(point.m_In, 3.5);
    EXPECT_EQ(point.m_Out, 7.25);
}

std::vector<double> Exposures(const CChainHDRSamplesDll& set)
{
    std::vector<double> values;
    for (uint32_t i = 0; i < set.m_Count; ++i)
        values.push_back(set.m_pSamples[i].exposure);
    return values;
}

TEST(ChainHDRSamples, AddEntryKeepsCallOrderAndRepeats)
{
    CChainHDRSamplesDll set;
    EXPECT_EQ(set.m_pSamples, nullptr);
    // The first number is the exposure, the second the value.
    set.AddEntry(Sample{2.0, 0.5});
    EXPECT_EQ(set.m_Count, 1u);
    set.AddEntry(Sample{2.0, 0.6});
    set.AddEntry(Sample{2.0, 0.7});
    ASSERT_EQ(set.m_Count, 3u);
    EXPECT_EQ(set.m_pSamples[0].value, 0.5);
    EXPECT_EQ(set.m_pSamples[2].value, 0.7);
}

TEST(ChainHDRSamples, DelEntryRemovesEveryMatch)
{
    struct Case
    {
        std::vector<double> exposures;
        double removed;
        std::vector<double> left;
    };
    // Matching is by exposure alone and keeps the order of the rest: {1, 2, 3, 2, 4} without 2
    // leaves {1, 3, 4}. NaN equals nothing, itself included, so removing NaN changes nothing.
    const Case cases[] = {
        {{2, 2, 5}, 2, {5}},
        {{1, 2, 3, 2, 4}, 2, {1, 3, 4}},
        {{2, 5, 2}, 7, {2, 5, 2}},
        {{5}, 5, {}},
        {{}, 5, {}},
        {{1, NAN, 3}, NAN, {1, NAN, 3}},
    };
    for (const Case& c : cases) {
        CChainHDRSamplesDll set;
        for (double e : c.exposures)
            set.AddEntry(Sample{e, 1.0});
        // The value 99.0 differs from the stored 1.0 to show that it plays no part in the match.
        set.DelEntry(Sample{c.removed, 99.0});
        const std::vector<double> left = Exposures(set);
        ASSERT_EQ(left.size(), c.left.size());
        for (size_t i = 0; i < left.size(); ++i)
            EXPECT_TRUE(left[i] == c.left[i] || (std::isnan(left[i]) && std::isnan(c.left[i])));
        if (c.left.empty()) {
            EXPECT_EQ(set.m_Count, 0u);
            // Removing the last record also gives up the array, leaving the same state as a new
            // node.
            EXPECT_EQ(set.m_pSamples, nullptr);
        }
    }
}

TEST(ChainHDRSamples, DelEntryWithOneOfItsOwnRecords)
{
    CChainHDRSamplesDll set;
    set.AddEntry(Sample{1, 0});
    set.AddEntry(Sample{2, 0});
    set.AddEntry(Sample{1, 0});
    // The argument is a record of the very array being shortened. Both records with exposure 1
    // must go, even though the first of them supplies the exposure to compare with.
    set.DelEntry(set.m_pSamples[0]);
    EXPECT_EQ(Exposures(set), std::vector<double>{2});
}

TEST(ChainHDRSamples, ClearFreesTheSamples)
{
    CChainHDRSamplesDll set;
    set.AddEntry(Sample{1, 1});
    set.Clear();
    EXPECT_EQ(set.m_Count, 0u);
    EXPECT_EQ(set.m_pSamples, nullptr);
}

} // namespace
