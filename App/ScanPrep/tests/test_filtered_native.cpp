// A filtered scan exported in the native format stays a grid: the points the salt-and-pepper
// filter deletes keep their places as records without coordinates, so the toolkit meshes the
// file (the program run on a capture with synthcapture's default glitches, the toolkit
// loaded by name as a caller would load it).
#include "SynthCapture/SynthCapture.h"
#include "TestSupport.h"

#include "BlockStoreMT/MemBlockDesc.h"
#include "CloudTools/CloudToolsInterface.h"
#include "Platform/Messages.h"
#include "Platform/Module.h"
#include "Platform/Text.h"
#include "PointCloudBinder/PointCloud.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace sc = synthcapture;

// The value of a header line "points <key> ..." of a native file (first number); -1 when the
// line is missing.
long HeaderValue(const std::string& path, const std::string& key)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line) && line.rfind("end_header", 0) != 0)
        if (line.rfind("points " + key + " ", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 8, nullptr, 10);
    return -1;
}

// Doubles the range of one point in every `every`-th profile of a raw laser recording of
// the generator's default telegram layout (one sector; per point a distance and an echo
// word after the eleven words of the telegram's and the sector's head), so that the
// salt-and-pepper filter has isolated outliers to delete.
bool AddRangeOutliers(const std::string& path, uint32_t every, uint32_t point)
{
    std::vector<uint8_t> bytes = testsupport::ReadBytes(path);
    if (bytes.size() < 4)
        return false;
    const uint32_t size = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24;
    const size_t at = 2 * (11 + 2 * size_t(point));
    if (size < at + 2)
        return false;
    for (size_t record = 4; record + size <= bytes.size(); record += size_t(every) * size) {
        uint8_t* r = bytes.data() + record;
        if (r[0] != 0x83 || r[1] != 0x01 || r[2] != 0x3D || r[3] != 0xFF)
            return false;
        const uint32_t distance = uint32_t(r[at]) << 8 | r[at + 1];
        if (distance == 0 || distance > 32767)
            continue;
        r[at] = uint8_t(distance * 2 >> 8);
        r[at + 1] = uint8_t(distance * 2);
    }
    return testsupport::WriteBytes(path, bytes);
}

TEST(FilteredNativeExport, KeepsItsGridForTheMeshing)
{
    testsupport::TempDir dir;
    sc::Options o;  // glitches, gear outliers and dropouts as the generator makes them
    sc::Result capture;
    std::string error;
    ASSERT_TRUE(sc::WriteCapture(o, dir.Path(), "s", capture, error)) << error;
    ASSERT_TRUE(AddRangeOutliers(capture.laserRaw, 3, 60));
    const std::vector<std::string> inputs = {"laser=" + capture.laserRaw, "gear=" + capture.gearRaw,
                                             "calib=" + capture.calibration};
    const std::string plain = dir.File("plain.tpc"), filtered = dir.File("filtered.tpc");
    auto args = inputs;
    args.push_back("exp=" + plain);
    const testsupport::ProgramRun first = testsupport::RunScanPrep(args);
    ASSERT_EQ(first.exitCode, 0) << first.out;
    args = inputs;
    args.push_back("saltnpepper");
    args.push_back("exp=" + filtered);
    const testsupport::ProgramRun run = testsupport::RunScanPrep(args);
    ASSERT_EQ(run.exitCode, 0) << run.out;

    // The same grid and number of records; the filter's deletions are among the invalid ones.
    const long columns = HeaderValue(filtered, "grid");
    ASSERT_GT(columns, 0) << "the filtered file has no grid";
    EXPECT_EQ(HeaderValue(filtered, "grid"), HeaderValue(plain, "grid"));
    EXPECT_EQ(HeaderValue(filtered, "number"), HeaderValue(plain, "number"));
    EXPECT_GT(HeaderValue(filtered, "invalid"), HeaderValue(plain, "invalid"));

    platform::Module module;
    ASSERT_TRUE(module.Load(L"CloudTools.dll")) << module.LastError();
    const auto init = module.Function<PFN_CloudTools_Init>(kCloudToolsFunctionNames[0]);
    const auto deinit = module.Function<PFN_CloudTools_DeInit>(kCloudToolsFunctionNames[1]);
    const auto meshFile = module.Function<PFN_CloudTools_MeshingFromFile>(kCloudToolsFunctionNames[9]);
    ASSERT_TRUE(init && deinit && meshFile);
    platform::MessageEndpoint window;
    ASSERT_TRUE(window.Create());
    CloudToolsContext* context = init(window.Handle());
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(meshFile(context, platform::Utf8ToWide(filtered).c_str(), 0));
    platform::Message done{};
    for (int waited = 0; waited < 60000 && done.message != WM_MESHING_DONE; waited += 50) {
        platform::Message m;
        if (window.Receive(m, 50))
            done = m;
    }
    ASSERT_EQ(done.message, WM_MESHING_DONE);
    std::unique_ptr<MemBlockDesc> mesh(reinterpret_cast<MemBlockDesc*>(done.lParam));
    ASSERT_NE(mesh, nullptr);
    const uint64_t triangles = done.wParam;
    ASSERT_EQ(uint64_t(mesh->m_Size), triangles * sizeof(MeshTriangle));
    EXPECT_GT(triangles, uint64_t(capture.validPoints));  // nearly two per cell

    // No triangle uses a record without coordinates (a deleted point or one without echo).
    PointCloud tpc(L"CloudFormat_TPC.dll");
    ASSERT_TRUE(tpc.IsBound()) << tpc.Why();
    CloudHandle* cloud = tpc.PointCloud_Init(platform::Utf8ToWide(filtered).c_str(), true, false, 0, 0);
    ASSERT_NE(cloud, nullptr);
    std::vector<MeshTriangle> list(triangles);
    ASSERT_TRUE(triangles == 0 || mesh->Read(list.data(), 0, mesh->m_Size));
    uint64_t without = 0;
    for (const MeshTriangle& t : list) {
        for (uint32_t index : {t.index[0], t.index[1], t.index[2]}) {
            _PointCloud_Point p{};
            double x, y, z;
            if (!tpc.PointCloud_GetPoint(cloud, int32_t(index), &p) || !tpc.PointCloud_GetPointCoords(&p, &x, &y, &z))
                ++without;
        }
    }
    EXPECT_EQ(without, 0u);
    tpc.PointCloud_DeInit(cloud);
    EXPECT_TRUE(deinit(context));
}

}  // namespace
