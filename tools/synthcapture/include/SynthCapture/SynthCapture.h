// Synthetic captures of the rotating laser scanner.
//
// A capture is simulated in a closed room with a few boxes (every surface with its own
// remission). The head turns a little more than one full turn at a known speed; the laser
// scanner measures one vertical profile per mirror turn and answers with get-profile
// telegrams; the gear controller polls the head angle with its own 16-bit millisecond timer.
// The generator writes the laser and gear recordings in the tagged ("VTTS") and the raw
// form, a calibration file with META and LASER_SCANNER sections, and a scene description
// (JSON) with everything needed to check results against the truth. On request it also
// writes the camera head's capture of the same room: tiles of an ideal rectilinear camera at
// the head's centre and the panorama project (.tpp) that lists them.
//
// Everything is deterministic for a given seed. Failures are reported by return value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace synthcapture {

// Presence bits of the telegram's profile format word.
enum FormatBit : uint16_t {
    FmtHeader0 = 1u << 0,
    FmtHeader1 = 1u << 1,
    FmtProfileWord = 1u << 2,
    FmtSectorWord = 1u << 3,
    FmtDirStep = 1u << 4,
    FmtPointCount = 1u << 5,
    FmtStartTime = 1u << 6,
    FmtStartDir = 1u << 7,
    FmtDistance = 1u << 8,
    FmtDirection = 1u << 9,
    FmtEcho = 1u << 10,
    FmtEndTime = 1u << 11,
    FmtSectorTrailer = 1u << 12,
    FmtTelegramTrailer = 1u << 13,
};

// Every field except the per-point directions: the common case of the capture software.
constexpr uint16_t DefaultFormat = 0x3DFF;

// One sector of a telegram as the scanner measured it (raw units of the telegram).
struct SectorData {
    uint16_t dirStep16 = 0;   // direction step, 1/16 degree
    uint16_t startTime = 0;   // 16-bit millisecond timer
    uint16_t startDir16 = 0;  // 1/16 degree
    uint16_t endTime = 0;
    std::vector<uint16_t> distance;   // 1/256 m
    std::vector<uint16_t> direction;  // 1/16 degree (written only with FmtDirection)
    std::vector<uint16_t> echo;
};

struct TelegramData {
    uint16_t format = DefaultFormat;
    // profiles[p][s]
    std::vector<std::vector<SectorData>> profiles;
    uint16_t headerWord0 = 0x0001, headerWord1 = 0x0002;
};

// Encodes one get-profile answer telegram (big-endian 16-bit words). Needs every profile to
// have the same number of sectors, at most 255 profiles and 255 sectors.
bool EncodeTelegram(const TelegramData& telegram, std::vector<uint8_t>& out);

// One position of the gear recording (12 bytes in the file).
struct GearSample {
    uint32_t timer = 0;
    double angle = 0.0;
};

// Entry of a tagged recording, for writing hand-made files in tests.
struct TaggedEntry {
    uint16_t tag = 0;
    bool isData = false;
    std::vector<uint8_t> data;  // data entry
    uint32_t value = 0;         // value entry
    bool breakCrc = false;      // store a wrong CRC
    uint32_t sizeField = 0;     // 0: the natural size (data size, or 1 for a value)
};

// Builds a whole tagged file: magic, entry count, table offset, the data blocks and the table.
// The table lies after the data, or right after the header with tableFirst.
std::vector<uint8_t> BuildTaggedFile(const std::vector<TaggedEntry>& entries, bool tableFirst);

// CRC-32 as the recordings carry it (zlib's crc32).
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

std::vector<uint8_t> EncodeGearRecords(const std::vector<GearSample>& samples);

struct Box {
    double min[3];
    double max[3];
    double remission;
};

// Where the ray from o in the direction d enters the box: true with the distance t (> 0, in
// units of d) and the axis of the face it crosses; false when the ray misses the box or
// starts inside it.
bool RayEntersBox(const Box& box, const double o[3], const double d[3], double& t, int& axis);

struct Options {
    uint64_t seed = 1;
    uint32_t profiles = 120;
    uint16_t dirStep16 = 32;         // 2 degrees: 181 points over 0..360
    uint32_t sectors = 1;            // sectors per profile
    double scannerHz = 10.0;         // mirror turns per second
    double turns = 1.05;             // head turns during the scan
    double startAngle = 0.0;         // head angle at the first profile, degrees
    double speedErrorPpm = 150.0;    // gear polls this much slower than the laser profiles
    double gearClockPpm = 40.0;      // gear timer runs this much fast against the laser timer
    double gearNoiseDeg = 0.002;
    double rangeNoiseMm = 2.0;
    double dropoutFraction = 0.002;  // points without echo
    // Fraction of the measured ranges that come back doubled or halved (one of the two at
    // random), as edge pixels and reflections give them. Drawn from a generator of their
    // own, so a capture without them is the same with any value of 0.
    double rangeOutlierFraction = 0.0;
    uint32_t laserTimerStart = 60000;
    uint16_t format = DefaultFormat;
    uint32_t recordPadding = 0;      // zero bytes after the telegram in every record
    bool tableFirst = false;         // tagged files: entry table before the data
    bool unknownEntry = true;        // tagged files: add an entry of an unknown tag
    bool gearGlitches = true;        // a step back, a repeat, an impossible timer, a lost poll
    uint32_t gearOutliers = 2;       // gear angles 15..30 degrees off
    std::vector<uint32_t> dropProfiles;       // profile indices not recorded
    std::vector<uint32_t> duplicateProfiles;  // profile indices recorded twice
    std::vector<uint32_t> corruptProfiles;    // profiles with impossible point timing
    // --- Profiles lost at random ---------------------------------------------------------
    // Fraction of the profiles not recorded (each one drawn on its own, from a generator of
    // its own, so every recorded profile is the same as without losses), as a scanner link
    // that drops telegrams gives them. They join dropProfiles in the scene description.
    double profileDropFraction = 0.0;
    bool boxes = true;               // the boxes of the room (without them no depth steps)
    bool writeTagged = true, writeRaw = true, writeCalibration = true, writeScene = true;
    // Scanner geometry in the head (mm and unit vectors).
    double position[3] = {12.5, -48.0, 215.0};
    double zeroView[3] = {1.0, 0.0015, -0.002};
    double zeroUp[3] = {0.001, 0.0, 1.0};
    // The camera head's capture: 22 tiles of cameraWidth x 3/4 of that pixels and the project.
    bool camera = false;
    uint32_t cameraWidth = 640;
    // Instead of the 22 tiles: one tile per pan of cameraPans (degrees) at cameraTilt, each
    // cameraFov degrees across.
    std::vector<double> cameraPans;
    double cameraTilt = 0.0;
    double cameraFov = 90.0;
    // Tile errorTile (-1: none) is shot errorPan and errorTilt degrees off the direction the
    // project records for it, as a head that missed its position would.
    int32_t errorTile = -1;
    double errorPan = 0.0, errorTilt = 0.0;
    // Every tile of the project carries a rectilinear lens model of its field of view.
    bool cameraLens = false;
    // The surfaces carry a pattern of square cells of changing brightness (200 mm, and 50 mm
    // cells of lesser contrast), so that tiles show corners to detect and match.
    bool texture = false;

    // --- Timer and timestamp glitches beyond the single ones above ----------------------
    // gearStepBackCount adjacent gear timers, from the middle of the recording on, stepped
    // back by gearStepBackMs (0: none). Two of them step back further than the single step
    // back that gearGlitches makes; many read as a gear timer that jumped back for good.
    uint32_t gearStepBackCount = 0;
    uint32_t gearStepBackMs = 300;
    // Every gear packet recorded twice, after all other gear glitches.
    bool gearDoubled = false;
    // Gear sample gearAngleIndex (counted in the written recording, before the doubling; -1:
    // none) carries the angle gearAngleValue, which may be anything a double holds (1e300,
    // NaN, infinity).
    int64_t gearAngleIndex = -1;
    double gearAngleValue = 0.0;
    // Every laser profile k = N, 2N, 3N, ... carries the sector times of the profile before it
    // (0: none). 2 makes every other profile repeat its predecessor's times; 1 gives every
    // profile the times of the first. The points are measured at their true times.
    uint32_t repeatTimesEvery = 0;
};

// Sets the options of the full-size capture (about 2,000 profiles of 2,881 points).
void SetFullSize(Options& options);

// The room and its boxes (millimetres, head rotation axis = z through the origin).
struct Scene {
    Box room;  // the remission of the room is that of the floor; walls below
    double floorRemission, ceilingRemission, wallRemission[4];  // x-, x+, y-, y+
    std::vector<Box> boxes;
};
Scene DefaultScene();
// The scene of a capture: the default scene, without its boxes when the options say so.
Scene SceneOf(const Options& options);

struct Result {
    std::string laserTagged, gearTagged, laserRaw, gearRaw, calibration, scene;
    std::string project, camera;          // the .tpp and the camera description (JSON)
    std::vector<std::string> cameraTiles;  // the tile images
    uint32_t laserRecords = 0;   // records written
    uint32_t recordSize = 0;
    uint32_t gearSamples = 0;
    uint64_t points = 0, validPoints = 0;
    uint64_t rangeOutliers = 0;  // valid points whose range was doubled or halved
    uint32_t profilesDropped = 0;  // profiles not recorded (dropProfiles and the random ones)
};

// Writes the capture into folder/<prefix>Laser.tts, <prefix>Gear.tts, <prefix>Laser.bin,
// <prefix>Gear.bin, <prefix>.tmc and <prefix>_scene.json, and with options.camera the camera
// capture (WriteCameraCapture). On failure error says why.
bool WriteCapture(const Options& options, const std::string& folder, const std::string& prefix,
                  Result& result, std::string& error);

// --- The camera head's capture ----------------------------------------------------------
// The head pans clockwise seen from above: pan p, tilt t looks along
// (cos t cos p, -cos t sin p, sin t) of the room, from the room's origin. A tile's pixel
// (x, y) of a w x h picture sees the point u = x / (w - 1) - 0.5, v = y / (h - 1) - 0.5 of its
// image plane (u right, v down), which spans 2 tan(fovX / 2) by 2 tan(fovY / 2) at distance 1.
// A surface's colour is 255 x remission x its tint, darkened to 35 % on grid lines 20 mm wide
// every metre; every pixel is the mean of 2 x 2 rays.
struct CameraTile {
    double pan, tilt, fovX, fovY;  // degrees, as the project records them
    uint32_t width, height;
    std::string file;
    double panError = 0.0, tiltError = 0.0;  // the tile is shot at pan + panError, tilt + tiltError
};
// The 22 tiles that cover the sphere: 8 at tilt 0, 6 at +50 and at -50, one at each pole;
// fields of view 90 degrees across, square pixels, height 3/4 of the width.
std::vector<CameraTile> CameraTiles(uint32_t width);
// The tiles a capture's options ask for: CameraTiles(width), or one per pan of cameraPans,
// with the error of errorTile. Empty for a width below 4 or a field of view outside 1..170.
std::vector<CameraTile> CameraTiles(const Options& options);
// The RGB picture (rows of r, g, b) of one tile; texture: the cell pattern on the surfaces.
std::vector<uint8_t> RenderCameraTile(const Scene& scene, const CameraTile& tile, bool texture = false);
// A baseline little-endian TIFF of 8-bit RGB rows, uncompressed, in one strip.
std::vector<uint8_t> EncodeTiffRgb(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);
// Writes folder/<prefix>_camNN.tif, <prefix>.tpp and <prefix>_camera.json (tiles, surface
// colours, grid). The project names the images as the camera head's office computer did
// ("C:\Captures\<prefix>\<prefix>_camNN.tif", project path "C:\Captures\<prefix>"), so a
// reader relocates them to the folder of the project file.
bool WriteCameraCapture(const Options& options, const std::string& folder, const std::string& prefix,
                        Result& result, std::string& error);

}  // namespace synthcapture
