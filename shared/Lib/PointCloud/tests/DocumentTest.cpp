// The document base: counts, template, validity, deletes, bounding box, meta items, open
// modes and the throttled progress messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "CloudFormat.h"
#include "CloudTestUtil.h"
#include "BlockStoreMT/MemBlockDesc.h"
#include "PointCloud/PointCloudInterface.h"
#include "PointPosition.h"
#include "TestFaults/TestFaults.h"

namespace {

std::unique_ptr<File> NewDocument(platform::WindowHandle window = 0, const wchar_t* name = L"x")
{
    return std::unique_ptr<File>(ThisCloudFormat().create(name, window));
}

_PointCloud_Point InvalidPoint()
{
    _PointCloud_Point p = CartesianPoint(1, 2, 3);
    p.component[CompZ].present = 0;
    return p;
}

TEST(Document, AppendRefusesDeletedRecord)
{
    auto doc = NewDocument();
    _PointCloud_Point p = CartesianPoint(1, 2, 3);
    p.deleted = 1;
    EXPECT_EQ(doc->SetPoint(-1, p), -1);
    uint32_t points = 9, triangles = 9;
    doc->GetCounts(points, triangles);
    EXPECT_EQ(points, 0u);
    EXPECT_FALSE(doc->IsModified());
}

TEST(Document, FirstValidRecordBecomesTemplate)
{
    auto doc = NewDocument();
    CloudPointTemplate t;
    EXPECT_EQ(doc->SetPoint(-1, InvalidPoint()), 0);
    doc->GetTemplatePoint(t);
    EXPECT_EQ(t.valid, 0);
    const _PointCloud_Point valid = CartesianPointWithIntensity(4, 5, 6, 0.5f);
    EXPECT_EQ(doc->SetPoint(-1, valid), 1);
    doc->GetTemplatePoint(t);
    EXPECT_EQ(t.valid, 1);
    EXPECT_EQ(std::memcmp(&t.point, &valid, sizeof valid), 0);
    EXPECT_EQ(doc->InvalidPointCount(), 1);
    EXPECT_TRUE(doc->IsModified());
}

TEST(Document, ReplacingTracksInvalidCount)
{
    auto doc = NewDocument();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(float(i), 0, 0)), i);
    EXPECT_EQ(doc->SetPoint(5, InvalidPoint()), 5);
    EXPECT_EQ(doc->InvalidPointCount(), 1);
    EXPECT_EQ(doc->SetPoint(5, CartesianPoint(5, 0, 0)), 5);
    EXPECT_EQ(doc->InvalidPointCount(), 0);
    EXPECT_EQ(doc->SetPoint(10, CartesianPoint(5, 0, 0)), -1);
    ASSERT_TRUE(doc->DeletePoint(3));
    EXPECT_EQ(doc->SetPoint(3, CartesianPoint(5, 0, 0)), -1);
}

TEST(Document, DeleteTwice)
{
    auto doc = NewDocument();
    ASSERT_EQ(doc->SetPoint(-1, InvalidPoint()), 0);
    EXPECT_TRUE(doc->DeletePoint(0));
    EXPECT_EQ(doc->InvalidPointCount(), 0);
    EXPECT_FALSE(doc->DeletePoint(0));
    EXPECT_EQ(doc->DeletedPointCount(), 1);
    EXPECT_FALSE(doc->DeletePoint(1));
    _PointCloud_Point back;
    ASSERT_TRUE(doc->GetPoint(0, back));
    EXPECT_EQ(back.deleted, 1);
}

bool SameRecord(const _PointCloud_Point& a, const _PointCloud_Point& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Records appended one by one wait in batches before they go into the store (or, all of one
// layout, into packed form): every reader finds them where they wait, replacing, deleting and
// taking appends back work on them, and the store holds the same records once they went
// out. Random steps against a plain copy; with records of one layout (oneLayout) they stay
// packed until the first replace or delete.
void AppendedRecordsAreFoundWhereverTheyWait(bool oneLayout)
{
    auto doc = NewDocument();
    std::vector<_PointCloud_Point> model;
    std::mt19937 rng(5);
    auto make = [&](uint32_t i) {
        _PointCloud_Point p = CartesianPointWithIntensity(float(i), float(rng() % 1000), 2.0f, 0.25f);
        if (!oneLayout && i % 97 == 0)
            p.component[CompZ].present = 0;
        return p;
    };
    auto expectRange = [&](uint32_t first, uint32_t n) {
        std::vector<_PointCloud_Point> got(n);
        ASSERT_EQ(doc->ReadPointRecords(first, n, got.data()), CloudOk) << first << " " << n;
        for (uint32_t k = 0; k < n; ++k)
            ASSERT_TRUE(SameRecord(got[k], model[first + k])) << first + k;
    };
    for (uint32_t i = 0; model.size() < 3 * 4096 + 1000; ++i) {
        const _PointCloud_Point p = make(i);
        ASSERT_EQ(doc->SetPoint(-1, p), int32_t(model.size()));
        model.push_back(p);
        const uint32_t count = uint32_t(model.size());
        const uint32_t k = count - 1 - rng() % std::min<uint32_t>(count, 6000);
        switch (rng() % 48) {
        case 0: {  // replace a recent record
            const _PointCloud_Point q = make(i + 100000);
            ASSERT_EQ(doc->SetPoint(int32_t(k), q), model[k].deleted ? -1 : int32_t(k));
            if (!model[k].deleted)
                model[k] = q;
            break;
        }
        case 1:  // delete one (a valid one: the invalid count is then simply counted below)
            if (!model[k].deleted && !IsInvalidPointRecord(model[k])) {
                ASSERT_TRUE(doc->DeletePoint(int32_t(k)));
                model[k].deleted = 1;
            }
            break;
        case 2:  // a range reaching into the waiting records, and one beyond the count
            expectRange(k, count - k);
            {
                std::vector<_PointCloud_Point> beyond(count - k + 1);
                EXPECT_NE(doc->ReadPointRecords(k, count - k + 1, beyond.data()), CloudOk);
            }
            break;
        case 3: {  // appends taken back
            const File::PointState state = doc->SavePointState();
            const uint32_t more = rng() % 5000;
            for (uint32_t m = 0; m < more; ++m)
                ASSERT_GE(doc->SetPoint(-1, make(m)), 0);
            doc->RestorePointState(state);
            break;
        }
        default:
            break;
        }
        _PointCloud_Point back;
        ASSERT_TRUE(doc->GetPoint(int32_t(k), back));
        ASSERT_TRUE(SameRecord(back, model[k])) << k;
        ASSERT_FALSE(doc->GetPoint(int32_t(count), back));
    }
    const uint32_t count = uint32_t(model.size());
    uint32_t points = 0, triangles = 0;
    doc->GetCounts(points, triangles);
    EXPECT_EQ(points, count);
    int32_t invalid = 0;
    for (const _PointCloud_Point& p : model)
        invalid += !p.deleted && IsInvalidPointRecord(p);
    EXPECT_EQ(doc->InvalidPointCount(), invalid);
    expectRange(0, count);
    // The store holds the waiting records only once they went out.
    EXPECT_FALSE(doc->VisitPointRecords(0, count, [](const _PointCloud_Point*, uint32_t) {}));
    ASSERT_TRUE(doc->FlushPoints());
    uint32_t visited = 0;
    EXPECT_TRUE(doc->VisitPointRecords(0, count, [&](const _PointCloud_Point* records, uint32_t n) {
        visited = n;
        for (uint32_t k = 0; k < n; ++k)
            ASSERT_TRUE(SameRecord(records[k], model[k])) << k;
    }));
    EXPECT_EQ(visited, count);
}

TEST(Document, AppendedRecordsAreFoundWhereverTheyWait)
{
    AppendedRecordsAreFoundWhereverTheyWait(false);
    AppendedRecordsAreFoundWhereverTheyWait(true);
}

// Records of one layout are held as their values alone until a record of another layout, a
// replace or a delete comes; every read gives the records byte for byte as they were
// appended, in stretches (visits) and across the waiting batch.
TEST(Document, RecordsOfOneLayoutArePackedUntilAChange)
{
    auto make = [](uint32_t i) {
        _PointCloud_Point p = CartesianPointWithIntensity(float(i), -float(i) / 3, 0.5f * i, float(i % 7) / 7);
        SetPointComponentRatio(p.component[CompRed], int32_t(i % 256), 255);
        p.component[CompGreen].value.numerator = 77;  // an absent component's bytes are kept too
        return p;
    };
    struct Change {
        const char* name;
        std::function<bool(File&, std::vector<_PointCloud_Point>&)> apply;
    } changes[] = {
        {"another layout", [](File& d, std::vector<_PointCloud_Point>& m) {
             m.push_back(InvalidPoint());
             return d.SetPoint(-1, m.back()) == int32_t(m.size() - 1);
         }},
        {"an absent component's other bytes", [&](File& d, std::vector<_PointCloud_Point>& m) {
             m.push_back(make(5));
             m.back().component[CompGreen].value.numerator = 78;
             return d.SetPoint(-1, m.back()) == int32_t(m.size() - 1);
         }},
        {"a replace", [&](File& d, std::vector<_PointCloud_Point>& m) {
             m[10] = make(1000000);
             return d.SetPoint(10, m[10]) == 10;
         }},
        {"a delete", [](File& d, std::vector<_PointCloud_Point>& m) {
             m[11].deleted = 1;
             return d.DeletePoint(11);
         }},
        {"appends taken back", [&](File& d, std::vector<_PointCloud_Point>&) {
             // (they reach into the packed records, which then go into the store)
             const File::PointState state = d.SavePointState();
             for (int k = 0; k < 5000; ++k)
                 if (d.SetPoint(-1, make(k)) < 0)
                     return false;
             d.RestorePointState(state);
             return true;
         }},
    };
    for (const Change& change : changes) {
        auto doc = NewDocument();
        std::vector<_PointCloud_Point> model;
        for (uint32_t i = 0; i < 70000; ++i) {
            model.push_back(make(i));
            ASSERT_EQ(doc->SetPoint(-1, model.back()), int32_t(i));
        }
        EXPECT_TRUE(doc->HasPackedRecords());
        auto expectAll = [&] {
            const uint32_t count = uint32_t(model.size());
            uint32_t points = 0, triangles = 0;
            doc->GetCounts(points, triangles);
            ASSERT_EQ(points, count);
            for (uint32_t k = 0; k < count; k += 1 + k % 5) {
                _PointCloud_Point back;
                ASSERT_TRUE(doc->GetPoint(int32_t(k), back));
                ASSERT_TRUE(SameRecord(back, model[k])) << change.name << " " << k;
            }
            std::vector<_PointCloud_Point> got(count);
            ASSERT_EQ(doc->ReadPointRecords(0, count, got.data()), CloudOk);
            for (uint32_t k = 0; k < count; ++k)
                ASSERT_TRUE(SameRecord(got[k], model[k])) << change.name << " " << k;
            ASSERT_TRUE(doc->FlushPoints());
            uint32_t next = 0;
            EXPECT_TRUE(doc->VisitPointRecords(0, count, [&](const _PointCloud_Point* records, uint32_t n) {
                for (uint32_t k = 0; k < n; ++k)
                    ASSERT_TRUE(SameRecord(records[k], model[next + k])) << change.name << " " << next + k;
                next += n;
            }));
            EXPECT_EQ(next, count);
        };
        expectAll();
        ASSERT_TRUE(change.apply(*doc, model)) << change.name;
        EXPECT_FALSE(doc->HasPackedRecords()) << change.name;
        expectAll();
        // Appends go on after the change.
        for (uint32_t i = 0; i < 5000; ++i) {
            model.push_back(make(i + 70000));
            ASSERT_EQ(doc->SetPoint(-1, model.back()), int32_t(model.size() - 1));
        }
        expectAll();
    }
}

// A thread that read packed records in order holds a stretch of them; records appended after
// that stretch was read are found as they were appended, not as the room they went into.
TEST(Document, PackedRecordsReadInOrderWhileAppendsGoOn)
{
    auto doc = NewDocument();
    std::vector<_PointCloud_Point> model;
    auto append = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            model.push_back(CartesianPoint(float(model.size()), 1, 2));
            ASSERT_EQ(doc->SetPoint(-1, model.back()), int32_t(model.size() - 1));
        }
    };
    auto readInOrder = [&](uint32_t first, uint32_t end) {
        for (uint32_t k = first; k < end; ++k) {
            _PointCloud_Point back;
            ASSERT_TRUE(doc->GetPoint(int32_t(k), back));
            ASSERT_TRUE(SameRecord(back, model[k])) << k;
        }
    };
    append(4096 + 1);  // one batch packed, the next begun (its room taken)
    ASSERT_TRUE(doc->HasPackedRecords());
    readInOrder(2000, 4096);
    append(5000);
    readInOrder(4096, uint32_t(model.size()));
    ASSERT_TRUE(doc->FlushPoints());
    readInOrder(0, uint32_t(model.size()));
}

// Records of another layout that find no room in the store when they would end the packed
// form are refused; the packed records stay as they were.
TEST(Document, PackedRecordsStayWhenTheStoreHasNoRoom)
{
    auto doc = NewDocument();
    std::vector<_PointCloud_Point> model;
    for (uint32_t i = 0; i < 3 * 4096; ++i) {
        model.push_back(CartesianPoint(float(i), 1, 2));
        ASSERT_EQ(doc->SetPoint(-1, model.back()), int32_t(i));
    }
    ASSERT_TRUE(doc->FlushPoints());
    {
        testfaults::DriveFull full;
        EXPECT_EQ(doc->SetPoint(-1, InvalidPoint()), -1);
        EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::TempFolderFull);
        EXPECT_EQ(doc->SetPoint(3, CartesianPoint(9, 9, 9)), -1);
        EXPECT_FALSE(doc->DeletePoint(3));
    }
    MemBlockClearFailure();
    EXPECT_TRUE(doc->HasPackedRecords());
    uint32_t points = 0, triangles = 0;
    doc->GetCounts(points, triangles);
    ASSERT_EQ(points, model.size());
    EXPECT_EQ(doc->InvalidPointCount(), 0);
    for (uint32_t k = 0; k < points; ++k) {
        _PointCloud_Point back;
        ASSERT_TRUE(doc->GetPoint(int32_t(k), back));
        ASSERT_TRUE(SameRecord(back, model[k])) << k;
    }
    // With room again the other layout goes in.
    ASSERT_EQ(doc->SetPoint(-1, InvalidPoint()), int32_t(points));
    EXPECT_FALSE(doc->HasPackedRecords());
}

// Near the end of the drive an append reports failure only when the record is not stored;
// every record reported stored is there after the drive filled up, and appends go on once
// there is room again.
TEST(Document, AppendsOnAFullDriveReportOnlyWhatIsStored)
{
    auto doc = NewDocument();
    std::vector<_PointCloud_Point> model;
    for (uint32_t i = 0; i < 4096 + 10; ++i) {
        model.push_back(CartesianPoint(float(i), 1, 2));
        ASSERT_EQ(doc->SetPoint(-1, model.back()), int32_t(i));
    }
    // The part of a batch that went out leaves room in the store's file for fewer records than
    // a batch: they go in one by one.
    ASSERT_TRUE(doc->FlushPoints());
    const size_t before = model.size();
    {
        testfaults::DriveFull full;
        for (uint32_t i = 0; i < (1u << 22); ++i) {
            const _PointCloud_Point p = CartesianPoint(float(i), 3, 4);
            const int32_t added = doc->SetPoint(-1, p);
            if (added < 0)
                break;
            ASSERT_EQ(added, int32_t(model.size()));
            ASSERT_EQ(MemBlockLastFailure(), MemBlockFailure::None);  // a stored record is no failure
            model.push_back(p);
        }
        EXPECT_EQ(MemBlockLastFailure(), MemBlockFailure::TempFolderFull);
        EXPECT_GT(model.size(), before);
        uint32_t points = 0, triangles = 0;
        doc->GetCounts(points, triangles);
        ASSERT_EQ(points, model.size());
        ASSERT_TRUE(doc->FlushPoints());
    }
    MemBlockClearFailure();
    model.push_back(CartesianPoint(5, 6, 7));
    ASSERT_EQ(doc->SetPoint(-1, model.back()), int32_t(model.size() - 1));
    ASSERT_TRUE(doc->FlushPoints());
    EXPECT_TRUE(doc->VisitPointRecords(0, uint32_t(model.size()),
                                       [&](const _PointCloud_Point* records, uint32_t n) {
                                           for (uint32_t k = 0; k < n; ++k)
                                               ASSERT_TRUE(SameRecord(records[k], model[k])) << k;
                                       }));
}

TEST(Document, Triangles)
{
    auto doc = NewDocument();
    TriangleRecord t{17, {1, 2, 3}, 0};
    EXPECT_EQ(doc->SetTriangle(-1, t), 0);
    EXPECT_EQ(doc->SetTriangle(-1, t), 1);
    t.index[0] = 7;
    EXPECT_EQ(doc->SetTriangle(1, t), 1);
    EXPECT_EQ(doc->SetTriangle(2, t), -1);
    EXPECT_TRUE(doc->DeleteTriangle(0));
    EXPECT_FALSE(doc->DeleteTriangle(0));
    EXPECT_EQ(doc->SetTriangle(0, t), -1);
    TriangleRecord back;
    ASSERT_TRUE(doc->GetTriangle(1, back));
    EXPECT_EQ(back.index[0], 7u);
    EXPECT_FALSE(doc->GetTriangle(2, back));
}

TEST(Document, BoundingBoxSamplesEveryHundredth)
{
    auto doc = NewDocument();
    for (int i = 0; i < 150; ++i) {
        const float v = (i == 0) ? -1.0f : (i == 100 ? 3.0f : 1000.0f);
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(v, v * 2, v * 3)), i);
    }
    float box[6];
    doc->GetBoundingBox(box);
    const float expected[6] = {-2, -4, -6, 6, 12, 18};
    for (int k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(box[k], expected[k]) << k;
    // Cached: later changes do not move it.
    ASSERT_EQ(doc->SetPoint(0, CartesianPoint(-50, 0, 0)), 0);
    doc->GetBoundingBox(box);
    EXPECT_FLOAT_EQ(box[0], -2);
}

TEST(Document, BoundingBoxPassesOverNonFiniteSamples)
{
    auto doc = NewDocument();
    for (int i = 0; i < 301; ++i) {
        _PointCloud_Point p = CartesianPoint(1000, 1000, 1000);
        if (i == 0)
            p = CartesianPoint(NAN, 1, 1);
        else if (i == 100)
            p = CartesianPoint(-1, 2, -3);
        else if (i == 200)
            p = PolarPoint(CoordPolarDegrees, 10, 10, INFINITY);
        else if (i == 300)
            SetPointComponentRatio(p.component[CompY], 5, 0);  // 5 / 0
        ASSERT_EQ(doc->SetPoint(-1, p), i);
    }
    float box[6];
    doc->GetBoundingBox(box);
    const float expected[6] = {-2, 4, -6, -2, 4, -6};
    for (int k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(box[k], expected[k]) << k;
}

TEST(Document, BoundingBoxOfPolarPoint)
{
    auto doc = NewDocument();
    ASSERT_EQ(doc->SetPoint(-1, PolarPoint(CoordPolarDegrees, 10, 10, 5)), 0);
    float box[6];
    doc->GetBoundingBox(box);
    EXPECT_FLOAT_EQ(box[0], -10);
    EXPECT_FLOAT_EQ(box[5], 10);
}

TEST(Document, MetaItems)
{
    auto doc = NewDocument();
    CloudCreator creator;
    doc->GetCreator(creator);
    EXPECT_EQ(std::u16string(creator.text), u"VORLAK");
    EXPECT_EQ(creator.valid, 1);
    EXPECT_EQ(creator.text[255], 0);

    CloudGrid grid{0, 7, 0, 3};
    doc->SetGrid(grid);
    CloudArea area{0, 90, -45, 45, 0};
    doc->SetArea(area);
    double c = 1, r = 1;
    doc->GetResolution(c, r);
    EXPECT_EQ(c, 0.0);
    EXPECT_EQ(r, 0.0);
    grid.columns = 9;
    doc->SetGrid(grid);
    doc->GetResolution(c, r);
    EXPECT_DOUBLE_EQ(c, 10.0);
    EXPECT_DOUBLE_EQ(r, 90.0 / 7);
    CloudGrid back;
    doc->GetGrid(back);
    EXPECT_EQ(back.valid, 1);
    EXPECT_EQ(back.orientation, 3);

    double m[16];
    doc->GetTransform(m);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m[i], (i % 5 == 0) ? 1.0 : 0.0);
    for (int i = 0; i < 16; ++i)
        m[i] = i;
    doc->SetTransform(m);
    double again[16];
    doc->GetTransform(again);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(again[i], i);
}

TEST(Document, OpenModes)
{
    TempFolder dir;
    auto doc = NewDocument(0, dir.WideFile("missing.tst").c_str());
    EXPECT_EQ(doc->Open(7), CloudErrOpen);
    EXPECT_EQ(doc->Close(), CloudOk);
    EXPECT_EQ(doc->Open(OpenReadText), CloudErrOpen);
    EXPECT_EQ(doc->Load(nullptr, 0), CloudErrLoad);
    // Only regular files open for reading: a folder, and a named pipe without a writer (which
    // used to block the reader until someone wrote into it), fail at once.
    ASSERT_EQ(mkfifo(dir.File("pipe.tst").c_str(), 0600), 0);
    for (const char* name : {"pipe.tst", "."}) {
        auto other = NewDocument(0, dir.WideFile(name).c_str());
        EXPECT_EQ(other->Open(OpenReadBinary), CloudErrOpen) << name;
    }
}

TEST(Document, OutputReplacesTargetOnlyWhenClosed)
{
    TempFolder dir;
    const std::string target = dir.File("out.tst");
    ASSERT_TRUE(WriteFileBytes(target, {'o', 'l', 'd'}));
    {
        auto doc = NewDocument(0, dir.WideFile("out.tst").c_str());
        ASSERT_EQ(doc->Save(nullptr, 0), CloudOk);
        doc->DiscardOutput();
    }
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    {
        auto doc = NewDocument(0, dir.WideFile("out.tst").c_str());
        ASSERT_EQ(doc->Save(nullptr, 0), CloudOk);
        EXPECT_EQ(doc->Close(), CloudOk);
    }
    EXPECT_TRUE(ReadFileBytes(target).empty());
}

TEST(Document, ProgressIsThrottledPerModule)
{
    platform::MessageEndpoint window;
    ASSERT_TRUE(window.Create()) << window.LastError();
    auto first = NewDocument(window.Handle());
    auto second = NewDocument(window.Handle());
    // Let any earlier post of this module run out.
    platform::Message m;
    while (window.Receive(m, 0)) {
    }
    first->PostProgress(WM_CLOUD_PROGRESS, 1, 0);
    second->PostProgress(WM_CLOUD_PROGRESS, 2, 0);
    std::vector<platform::Message> got;
    ASSERT_TRUE(window.Receive(m, 2000));
    got.push_back(m);
    window.Drain(got);
    ASSERT_LE(got.size(), 1u);
    EXPECT_EQ(got[0].message, WM_CLOUD_PROGRESS);
}

}  // namespace
