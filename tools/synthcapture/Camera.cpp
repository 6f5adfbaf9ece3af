// The camera head's capture of the synthetic room: tiles shot by an ideal rectilinear camera
// from the head's centre, written as TIFF files with the panorama project (.tpp) that lists
// them, as the camera head's office computer would have written it.
//
// Written from the file formats alone (baseline TIFF, the project's XML), sharing no code with
// the readers, so that a mistake on one side shows up on the other.
#include "SynthCapture/SynthCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace synthcapture {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double Rad = Pi / 180.0;

// Colour tints of the surfaces; a surface's colour is 255 x remission x tint.
constexpr double FloorTint[3] = {1.0, 0.8, 0.55};
constexpr double CeilingTint[3] = {1.0, 1.0, 1.0};
constexpr double WallTint[4][3] = {{1.0, 0.45, 0.4}, {0.45, 0.9, 0.45}, {0.5, 0.6, 1.0}, {1.0, 0.95, 0.35}};
constexpr double BoxTint[3] = {0.9, 0.7, 1.0};
// Grid lines on every surface: 20 mm wide every metre, at 35 % of the surface colour.
constexpr double GridSpacing = 1000.0, GridWidth = 20.0, GridShade = 0.35;

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()))
        return false;
    return std::fclose(f.release()) == 0;
}

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string Number(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9f", v);
    return text;
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The brightness of the cell pattern at the in-surface coordinates (a, b) of a surface: 200 mm
// cells of 0.4 .. 0.9 and 50 mm cells adding 0 .. 0.1, each cell's value a hash of its
// indices and the surface.
double TextureShade(int surface, double a, double b)
{
    const auto cell = [&](double size, uint64_t salt) {
        uint64_t h = uint64_t(int64_t(std::floor(a / size))) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(int64_t(std::floor(b / size))) * 0xC2B2AE3D27D4EB4Full + salt;
        h ^= uint64_t(surface + 1) * 0x165667B19E3779F9ull;
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 29;
        return double(h % 1000) / 1000.0;
    };
    return 0.4 + 0.5 * cell(200.0, 1) + 0.1 * cell(50.0, 2);
}

// The surface seen along the ray from o in the unit direction d: its colour with the grid
// lines of the hit point (and the cell pattern when asked).
void SurfaceColour(const Scene& scene, const double o[3], const double d[3], double rgb[3], bool texture = false)
{
    int surface = 0;  // 0 floor, 1 ceiling, 2..5 walls, 6.. boxes
    double best = 1e300;
    const double* tint = FloorTint;
    double remission = scene.floorRemission;
    int axis = 2;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0)
            continue;
        const double t = ((d[a] > 0 ? scene.room.max[a] : scene.room.min[a]) - o[a]) / d[a];
        if (t < best) {
            best = t;
            axis = a;
            if (a == 2) {
                tint = d[a] > 0 ? CeilingTint : FloorTint;
                remission = d[a] > 0 ? scene.ceilingRemission : scene.floorRemission;
                surface = d[a] > 0 ? 1 : 0;
            } else {
                const int wall = a * 2 + (d[a] > 0 ? 1 : 0);
                tint = WallTint[wall];
                remission = scene.wallRemission[wall];
                surface = 2 + wall;
            }
        }
    }
    for (size_t boxIndex = 0; boxIndex < scene.boxes.size(); ++boxIndex) {
        const Box& box = scene.boxes[boxIndex];
        double tNear;
        int nearAxis;
        if (RayEntersBox(box, o, d, tNear, nearAxis) && tNear < best) {
            best = tNear;
            axis = nearAxis;
            tint = BoxTint;
            remission = box.remission;
            surface = 6 + int(boxIndex) * 3 + nearAxis;
        }
    }
    // A grid line where either in-surface coordinate of the hit point is near a whole metre.
    bool line = false;
    double in[2];
    int k = 0;
    for (int a = 0; a < 3; ++a) {
        if (a == axis)
            continue;
        const double p = o[a] + best * d[a];
        in[k++] = p;
        const double m = std::fabs(p - GridSpacing * std::round(p / GridSpacing));
        line = line || m < GridWidth / 2;
    }
    const double shade = texture ? TextureShade(surface, in[0], in[1]) : 1.0;
    for (int c = 0; c < 3; ++c)
        rgb[c] = 255.0 * remission * tint[c] * shade * (line ? GridShade : 1.0);
}

// The world direction of the point (u, v) of a tile's image plane (u right, v down, both
// -0.5..0.5). The head pans clockwise seen from above: pan p looks along
// (cos p, -sin p, 0) of the room, tilt upwards.
void TileRay(const CameraTile& t, double u, double v, double d[3])
{
    const double P = (t.pan + t.panError) * Rad, T = (t.tilt + t.tiltError) * Rad;
    const double right = u * 2 * std::tan(t.fovX / 2 * Rad), down = v * 2 * std::tan(t.fovY / 2 * Rad);
    // Forward, right and down of the camera in the head's frame (y to the right of pan 0).
    const double f[3] = {std::cos(T) * std::cos(P), std::cos(T) * std::sin(P), std::sin(T)};
    const double r[3] = {-std::sin(P), std::cos(P), 0.0};
    const double dn[3] = {std::sin(T) * std::cos(P), std::sin(T) * std::sin(P), -std::cos(T)};
    double h[3], len = 0;
    for (int a = 0; a < 3; ++a) {
        h[a] = f[a] + right * r[a] + down * dn[a];
        len += h[a] * h[a];
    }
    len = std::sqrt(len);
    d[0] = h[0] / len;
    d[1] = -h[1] / len;  // the head's right is the room's -y
    d[2] = h[2] / len;
}

}  // namespace

std::vector<CameraTile> CameraTiles(uint32_t width)
{
    std::vector<CameraTile> tiles;
    if (width < 4)
        return tiles;
    const uint32_t height = width * 3 / 4;
    const double fovX = 90.0;
    // Square pixels: the vertical field of view follows from the pixel counts.
    const double fovY = 2 * std::atan((height - 1.0) / (width - 1.0) * std::tan(fovX / 2 * Rad)) / Rad;
    const struct {
        double tilt;
        int count;
    } rows[] = {{0, 8}, {50, 6}, {-50, 6}, {90, 1}, {-90, 1}};
    for (const auto& row : rows)
        for (int k = 0; k < row.count; ++k)
            tiles.push_back(CameraTile{360.0 * k / row.count, row.tilt, fovX, fovY, width, height, {}});
    return tiles;
}

std::vector<CameraTile> CameraTiles(const Options& o)
{
    if (o.cameraPans.empty())
        return CameraTiles(o.cameraWidth);
    std::vector<CameraTile> tiles;
    if (o.cameraWidth < 4 || !(o.cameraFov >= 1.0 && o.cameraFov <= 170.0))
        return tiles;
    const uint32_t height = o.cameraWidth * 3 / 4;
    const double fovY =
        2 * std::atan((height - 1.0) / (o.cameraWidth - 1.0) * std::tan(o.cameraFov / 2 * Rad)) / Rad;
    for (double pan : o.cameraPans)
        tiles.push_back(CameraTile{pan, o.cameraTilt, o.cameraFov, fovY, o.cameraWidth, height, {}});
    if (o.errorTile >= 0 && size_t(o.errorTile) < tiles.size()) {
        tiles[size_t(o.errorTile)].panError = o.errorPan;
        tiles[size_t(o.errorTile)].tiltError = o.errorTilt;
    }
    return tiles;
}

std::vector<uint8_t> EncodeTiffRgb(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
{
    // Header, pixels (one strip), then the directory of ten entries and the bits per sample.
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    const uint32_t pixelBytes = width * height * 3;
    const uint32_t ifd = 8 + pixelBytes + (pixelBytes & 1);
    Put32(out, ifd);
    out.insert(out.end(), rgb.begin(), rgb.begin() + pixelBytes);
    if (pixelBytes & 1)
        out.push_back(0);
    const uint32_t bitsAt = ifd + 2 + 10 * 12 + 4;
    Put16(out, 10);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        Put16(out, tag);
        Put16(out, type);
        Put32(out, count);
        if (type == 3 && count == 1) {
            Put16(out, uint16_t(value));
            Put16(out, 0);
        } else {
            Put32(out, value);
        }
    };
    entry(256, 4, 1, width);        // ImageWidth
    entry(257, 4, 1, height);       // ImageLength
    entry(258, 3, 3, bitsAt);       // BitsPerSample 8, 8, 8
    entry(259, 3, 1, 1);            // no compression
    entry(262, 3, 1, 2);            // RGB
    entry(273, 4, 1, 8);            // StripOffsets
    entry(277, 3, 1, 3);            // SamplesPerPixel
    entry(278, 4, 1, height);       // RowsPerStrip
    entry(279, 4, 1, pixelBytes);   // StripByteCounts
    entry(284, 3, 1, 1);            // contiguous samples
    Put32(out, 0);
    Put16(out, 8);
    Put16(out, 8);
    Put16(out, 8);
    return out;
}

std::vector<uint8_t> RenderCameraTile(const Scene& scene, const CameraTile& tile, bool texture)
{
    std::vector<uint8_t> rgb(size_t(tile.width) * tile.height * 3);
    const double origin[3] = {0.0, 0.0, 0.0};
    for (uint32_t y = 0; y < tile.height; ++y)
        for (uint32_t x = 0; x < tile.width; ++x) {
            // The mean of 2 x 2 rays over the pixel's area.
            double sum[3] = {0, 0, 0};
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    const double u = (x + (i - 0.5) / 2) / (tile.width - 1.0) - 0.5;
                    const double v = (y + (j - 0.5) / 2) / (tile.height - 1.0) - 0.5;
                    double d[3], c[3];
                    TileRay(tile, u, v, d);
                    SurfaceColour(scene, origin, d, c, texture);
                    for (int k = 0; k < 3; ++k)
                        sum[k] += c[k] / 4;
                }
            uint8_t* p = &rgb[(size_t(y) * tile.width + x) * 3];
            for (int k = 0; k < 3; ++k)
                p[k] = uint8_t(std::clamp(std::floor(sum[k] + 0.5), 0.0, 255.0));
        }
    return rgb;
}

bool WriteCameraCapture(const Options& o, const std::string& folder, const std::string& prefix, Result& result,
                        std::string& error)
{
    const Scene scene = SceneOf(o);
    std::vector<CameraTile> tiles = CameraTiles(o);
    if (tiles.empty()) {
        error = "the camera tiles must be at least 4 pixels wide (and 1 to 170 degrees across)";
        return false;
    }
    // The project as the camera head's office computer wrote it: its folder and the image
    // names are that computer's; a reader finds the images beside the project file.
    const std::string office = "C:\\Captures\\" + prefix;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVEN_PANORAMA_PROJECT rev=\"1\">";
    xml += "<META description=\"Synthetic capture of the scanner room\" project_path=\"" + office +
           "\" tuned=\"0\"><capture_time year=\"2010\" month=\"03\" day=\"05\" hour=\"14\" minute=\"30\" "
           "second=\"00\"/><fov begin_theta=\"0.000000\" end_theta=\"360.000000\" begin_phi=\"-90.000000\" "
           "end_phi=\"90.000000\"/><hdri enabled=\"0\" count=\"1\" step=\"3\" order=\"1\" shutter=\"1\"/></META>";
    std::string json = "{\n  \"camera_position\": [0, 0, 0],\n  \"pan\": \"clockwise seen from above; pan 0 "
                       "looks along +x, pan 90 along -y\",\n";
    auto colour = [](const double tint[3], double remission) {
        std::string text = "[";
        for (int c = 0; c < 3; ++c)
            text += (c ? ", " : "") + Number(255 * remission * tint[c]);
        return text + "]";
    };
    json += "  \"colours\": {\"floor\": " + colour(FloorTint, scene.floorRemission) +
            ", \"ceiling\": " + colour(CeilingTint, scene.ceilingRemission) + ", \"walls\": [";
    for (int w = 0; w < 4; ++w)
        json += (w ? ", " : "") + colour(WallTint[w], scene.wallRemission[w]);
    json += "], \"boxes\": [";
    for (size_t b = 0; b < scene.boxes.size(); ++b)
        json += (b ? ", " : "") + colour(BoxTint, scene.boxes[b].remission);
    json += "]},\n  \"grid\": {\"spacing_mm\": " + Number(GridSpacing) + ", \"width_mm\": " + Number(GridWidth) +
            ", \"shade\": " + Number(GridShade) + "},\n  \"tiles\": [";

    for (size_t i = 0; i < tiles.size(); ++i) {
        CameraTile& t = tiles[i];
        char name[64];
        std::snprintf(name, sizeof name, "_cam%02u.tif", unsigned(i));
        t.file = JoinPath(folder, prefix + name);
        if (!WriteFile(t.file, EncodeTiffRgb(t.width, t.height, RenderCameraTile(scene, t, o.texture)))) {
            error = "writing " + t.file + " failed";
            return false;
        }
        result.cameraTiles.push_back(t.file);
        xml += "<TILE pos_x=\"" + Number(t.pan) + "\" pos_y=\"" + Number(t.tilt) + "\" fov_x=\"" + Number(t.fovX) +
               "\" fov_y=\"" + Number(t.fovY) + "\" fixed=\"0\">" +
               (o.cameraLens ? "<OPTIC_MODEL type=\"rectilinear\"><fov width=\"" + Number(t.fovX) + "\" height=\"" +
                                   Number(t.fovY) + "\"/></OPTIC_MODEL>"
                             : std::string()) +
               "<BRACKETING images=\"1\"><IMAGE filename=\"" +
               office + "\\" + prefix + name + "\" width=\"" + std::to_string(t.width) + "\" height=\"" +
               std::to_string(t.height) + "\" ev=\"0\" orientation=\"0\"/></BRACKETING></TILE>";
        json += std::string(i ? ", " : "") + "{\"file\": \"" + prefix + name + "\", \"pan\": " + Number(t.pan) +
                ", \"tilt\": " + Number(t.tilt) + ", \"fov_x\": " + Number(t.fovX) + ", \"fov_y\": " +
                Number(t.fovY) + ", \"width\": " + std::to_string(t.width) + ", \"height\": " +
                std::to_string(t.height) + ", \"shot_pan\": " + Number(t.pan + t.panError) +
                ", \"shot_tilt\": " + Number(t.tilt + t.tiltError) + "}";
    }
    xml += "</TARVEN_PANORAMA_PROJECT>\n";
    json += "]\n}\n";

    result.project = JoinPath(folder, prefix + ".tpp");
    result.camera = JoinPath(folder, prefix + "_camera.json");
    if (!WriteFile(result.project, std::vector<uint8_t>(xml.begin(), xml.end())) ||
        !WriteFile(result.camera, std::vector<uint8_t>(json.begin(), json.end()))) {
        error = "writing " + result.project + " failed";
        return false;
    }
    return true;
}

}  // namespace synthcapture
