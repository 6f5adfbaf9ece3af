// The camera head's capture checked by outside readers: tiffinfo and ImageMagick for the
// tiles, xmllint for the project, and the room's geometry for what a pixel shows.
#include "SynthCapture/SynthCapture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace {

namespace sc = synthcapture;

bool RunShell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SynthCamera, TilesAndProjectReadByOutsideTools)
{
    char name[] = "/tmp/synthcamera-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string folder = name;
    sc::Options o;
    o.profiles = 10;
    o.camera = true;
    o.cameraWidth = 64;
    sc::Result r;
    std::string error, out;
    ASSERT_TRUE(sc::WriteCapture(o, folder, "cam", r, error)) << error;
    ASSERT_EQ(r.cameraTiles.size(), 22u);

    ASSERT_TRUE(RunShell("/usr/bin/tiffinfo '" + r.cameraTiles[2] + "'", out)) << out;
    EXPECT_NE(out.find("Image Width: 64 Image Length: 48"), std::string::npos) << out;
    EXPECT_NE(out.find("Samples/Pixel: 3"), std::string::npos) << out;

    ASSERT_TRUE(RunShell("/usr/bin/xmllint --noout '" + r.project + "'", out)) << out;
    ASSERT_TRUE(RunShell("/usr/bin/xmllint --xpath 'count(//TILE)' '" + r.project + "'", out)) << out;
    EXPECT_EQ(out, "22\n");
    ASSERT_TRUE(RunShell("/usr/bin/xmllint --xpath 'string(//TILE[3]/@pos_x)' '" + r.project + "'", out)) << out;
    EXPECT_EQ(std::stod(out), 90.0);
    ASSERT_TRUE(RunShell("/usr/bin/xmllint --xpath 'string(//TILE[3]//IMAGE/@filename)' '" + r.project + "'", out));
    EXPECT_EQ(out, "C:\\Captures\\cam\\cam_cam02.tif\n");

    // Tile 2 looks at pan 90, along -y of the room, at the wall y- (colour 255 x 0.7 x
    // (0.5, 0.6, 1.0)). Pixel (40, 14) sees the point 0.27 x 3000 mm right and 0.30 x 3000 mm
    // up of the wall's centre: no grid line near, all four rays on the wall.
    ASSERT_TRUE(RunShell("/usr/bin/convert '" + r.cameraTiles[2] + "' -crop 1x1+40+14 -depth 8 rgb:-", out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(uint8_t(out[0]), 89);
    EXPECT_EQ(uint8_t(out[1]), 107);
    EXPECT_EQ(uint8_t(out[2]), 179);
    // The zenith tile sees the ceiling (255 x 0.8), off its grid lines.
    ASSERT_TRUE(RunShell("/usr/bin/convert '" + r.cameraTiles[20] + "' -crop 1x1+10+10 -depth 8 rgb:-", out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(uint8_t(out[0]), 204);
    std::filesystem::remove_all(folder);
}

TEST(SynthCamera, TilesCoverTheSphere)
{
    const std::vector<sc::CameraTile> tiles = sc::CameraTiles(640);
    ASSERT_EQ(tiles.size(), 22u);
    EXPECT_EQ(tiles[0].height, 480u);
    // Square pixels: the same angle per pixel across and down at the centre.
    EXPECT_NEAR(std::tan(tiles[0].fovX / 2 * M_PI / 180) / 639, std::tan(tiles[0].fovY / 2 * M_PI / 180) / 479, 1e-12);
    // Every direction of a 2-degree grid lies well inside at least one tile.
    for (double tilt = -90; tilt <= 90; tilt += 2)
        for (double pan = 0; pan < 360; pan += 2) {
            const double r = M_PI / 180;
            const double d[3] = {std::cos(tilt * r) * std::cos(pan * r), std::cos(tilt * r) * std::sin(pan * r),
                                 std::sin(tilt * r)};
            bool seen = false;
            for (const sc::CameraTile& t : tiles) {
                const double P = t.pan * r, T = t.tilt * r;
                const double c[3] = {std::cos(T) * std::cos(P), std::cos(T) * std::sin(P), std::sin(T)};
                const double u[3] = {-std::sin(P), std::cos(P), 0};
                const double v[3] = {std::sin(T) * std::cos(P), std::sin(T) * std::sin(P), -std::cos(T)};
                const double dc = d[0] * c[0] + d[1] * c[1] + d[2] * c[2];
                if (dc <= 0)
                    continue;
                const double x = (d[0] * u[0] + d[1] * u[1] + d[2] * u[2]) / dc / (2 * std::tan(t.fovX / 2 * r));
                const double y = (d[0] * v[0] + d[1] * v[1] + d[2] * v[2]) / dc / (2 * std::tan(t.fovY / 2 * r));
                seen = seen || (std::fabs(x) < 0.48 && std::fabs(y) < 0.48);
            }
            ASSERT_TRUE(seen) << pan << "," << tilt;
        }
}

}  // namespace

namespace {

// Tiles at chosen pans: the tile shot off its direction shows what a tile recorded at the
// true direction shows; only its recorded direction differs.
TEST(SynthCamera, ChosenPansAndAShotOffItsDirection)
{
    sc::Options o;
    o.camera = true;
    o.cameraWidth = 96;
    o.cameraPans = {0, 40};
    o.cameraFov = 60;
    o.errorTile = 1;
    o.errorPan = 3;
    o.errorTilt = -2;
    const std::vector<sc::CameraTile> tiles = sc::CameraTiles(o);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[1].pan, 40);
    EXPECT_EQ(tiles[1].tilt, 0);
    EXPECT_EQ(tiles[0].panError, 0);
    sc::CameraTile truth = tiles[1];
    truth.pan = 43;
    truth.tilt = -2;
    truth.panError = truth.tiltError = 0;
    const sc::Scene scene = sc::DefaultScene();
    const std::vector<uint8_t> shot = sc::RenderCameraTile(scene, tiles[1], true);
    EXPECT_EQ(shot, sc::RenderCameraTile(scene, truth, true));
    EXPECT_NE(shot, sc::RenderCameraTile(scene, tiles[1], false));  // the texture shows
    truth.pan = 40;
    truth.tilt = 0;
    EXPECT_NE(shot, sc::RenderCameraTile(scene, truth, true));
    // Impossible requests give no tiles.
    o.cameraFov = 0.5;
    EXPECT_TRUE(sc::CameraTiles(o).empty());
    o.cameraFov = 60;
    o.cameraWidth = 3;
    EXPECT_TRUE(sc::CameraTiles(o).empty());
}

}  // namespace
