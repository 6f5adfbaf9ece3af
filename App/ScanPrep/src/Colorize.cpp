#include "ScanPrep/Colorize.h"

#include "ScanPrep/CloudToolsBinder.h"
#include "ScanPrep/Panorama.h"
#include "ScanPrep/Progress.h"
#include "ScanPrep/WorkerPool.h"

#include "BlockStoreMT/MemoryBlock.h"
#include "Duduvur/Vector.h"
#include "Platform/Event.h"
#include "PointCloudBinder/PointCloud.h"
#include "RasterImage/RasterImage.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Stitcher.h"
#include "TARVENPanoramaProject/Tiles.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kWindow = 10;  // the detail filter's window reaches 10 pixels each way
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kProgressPoints = 100000;
constexpr uint32_t kSamples = 100;
constexpr int32_t kFirstRise = -100, kRises = 200;

bool IsGreyDoubles(RasterImage& image)
{
    return image.GetColormodel() == 0x38 && image.GetWidth() != 0 && image.GetHeight() != 0;
}

// Index i mirrored into 0 .. n - 1 about the edge pixels, as often as needed (period 2n - 2).
int32_t Mirror(int64_t i, int32_t n)
{
    if (n == 1)
        return 0;
    const int64_t period = 2 * int64_t(n) - 2;
    i %= period;
    if (i < 0)
        i += period;
    return int32_t(i < n ? i : period - i);
}

// The one-dimensional weights 0.5^((0.3 u)^2), u = -10 .. 10: the window's weight is their
// product in u and v.
std::vector<double> Weights()
{
    std::vector<double> w(2 * kWindow + 1);
    for (int u = -kWindow; u <= kWindow; ++u)
        w[u + kWindow] = std::pow(0.5, (0.3 * u) * (0.3 * u));
    return w;
}

// The filter's copies of the image and the mask, and the rows it writes.
struct Detail {
    RasterImage* image;
    uint32_t width, height;
    std::unique_ptr<double[]> values;   // the image before the filter, row by row
    std::unique_ptr<uint8_t[]> usable;  // the mask above 0 (all 1 without a mask)
    bool masked;
    std::vector<double> weights;
    std::vector<int32_t> columnAt;  // mirrored column of x + u, for x = -10 .. width + 9

    // Horizontal sums of row r: t = sum w m I, s = sum w m, each pixel's terms added in the
    // window's order. Away from the edges the window's columns lie side by side and the
    // pixels are summed together, term after term; a term whose mask is 0 adds 0.0 there,
    // which leaves the sum as it is (a sum that starts at +0 is never -0).
    void Across(uint32_t r, double* t, double* s) const
    {
        const double* v = values.get() + size_t(r) * width;
        const uint8_t* m = usable.get() + size_t(r) * width;
        auto edge = [&](uint32_t x) {
            double st = 0.0, ss = 0.0;
            const int32_t* at = columnAt.data() + x;  // at[u + 10] is column x + u mirrored
            for (int k = 0; k <= 2 * kWindow; ++k) {
                const int32_t c = at[k];
                if (m[c]) {
                    st += weights[k] * v[c];
                    ss += weights[k];
                }
            }
            t[x] = st;
            s[x] = ss;
        };
        const uint32_t inner = width > 2 * kWindow ? kWindow : width;  // first pixel not near the left edge
        const uint32_t innerEnd = width > 2 * kWindow ? width - kWindow : width;
        for (uint32_t x = 0; x < inner; ++x)
            edge(x);
        if (inner < innerEnd) {
            std::fill(t + inner, t + innerEnd, 0.0);
            std::fill(s + inner, s + innerEnd, 0.0);
            for (int k = 0; k <= 2 * kWindow; ++k) {
                const double w = weights[k];
                const double* vk = v + k - kWindow;
                const uint8_t* mk = m + k - kWindow;
                for (uint32_t x = inner; x < innerEnd; ++x) {
                    const bool on = mk[x] != 0;
                    t[x] += on ? w * vk[x] : 0.0;
                    s[x] += on ? w : 0.0;
                }
            }
        }
        for (uint32_t x = std::max(inner, innerEnd); x < width; ++x)
            edge(x);
    }

    // Rows first .. first + count - 1 of the result, from a ring of 21 rows of horizontal sums.
    void Band(uint32_t first, uint32_t count) const
    {
        const size_t slots = 2 * kWindow + 1;
        std::vector<double> t(slots * width), s(slots * width), out(width);
        std::vector<int64_t> held(slots, -1);
        auto row = [&](int32_t r, const double*& rt, const double*& rs) {
            const size_t slot = size_t(r) % slots;
            if (held[slot] != r) {
                Across(uint32_t(r), t.data() + slot * width, s.data() + slot * width);
                held[slot] = r;
            }
            rt = t.data() + slot * width;
            rs = s.data() + slot * width;
        };
        for (uint32_t y = first; y < first + count; ++y) {
            std::fill(out.begin(), out.end(), 0.0);
            std::vector<double> sum(width, 0.0);
            for (int v = -kWindow; v <= kWindow; ++v) {
                const double* rt;
                const double* rs;
                row(Mirror(int64_t(y) + v, int32_t(height)), rt, rs);
                const double w = weights[v + kWindow];
                for (uint32_t x = 0; x < width; ++x) {
                    out[x] += w * rt[x];
                    sum[x] += w * rs[x];
                }
            }
            const double* v = values.get() + size_t(y) * width;
            const uint8_t* m = usable.get() + size_t(y) * width;
            for (uint32_t x = 0; x < width; ++x) {
                if (masked && !m[x])
                    out[x] = 0.0;
                else if (sum[x] > 0.0)
                    out[x] = std::fabs(v[x] - out[x] / sum[x]);
            }
            image->SetHLine(out.data(), 0, int32_t(width - 1), int32_t(y));
        }
    }
};

// Pearson correlation from the sums over m samples; 0 without samples or spread.
double Correlation(double m, double sa, double sb, double saa, double sbb, double sab)
{
    if (m == 0.0)
        return 0.0;
    const double cov = sab - sa * sb / m;
    const double va = saa - sa * sa / m, vb = sbb - sb * sb / m;
    const double d = std::sqrt(va * vb);
    return d > 0.0 ? cov / d : 0.0;
}

// The first shift with the largest correlation above 0 (0 when none is).
int32_t FirstBest(const std::vector<double>& c, int32_t first)
{
    double best = 0.0;
    int32_t shift = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] > best) {
            best = c[i];
            shift = first + int32_t(i);
        }
    }
    return shift;
}

}  // namespace

bool ColourImageSize(double spacing, uint32_t& width, uint32_t& height, bool& unusual)
{
    unusual = false;
    if (!std::isfinite(spacing))
        return false;
    if (spacing < 0.001) {
        unusual = true;
        spacing = 0.1;
    } else {
        spacing = std::max(spacing, 0.05);
    }
    if (spacing > 180.0)
        return false;
    width = uint32_t(360.0 / spacing);
    height = uint32_t(180.0 / spacing);
    return width != 0 && height != 0;
}

bool DetailFilter(RasterImage* mask, RasterImage& image)
{
    if (!IsGreyDoubles(image))
        return false;
    const uint32_t width = image.GetWidth(), height = image.GetHeight();
    if (mask && (mask->GetWidth() != width || mask->GetHeight() != height || !IsGreyDoubles(*mask)))
        return false;
    Detail d;
    d.image = &image;
    d.width = width;
    d.height = height;
    d.masked = mask != nullptr;
    d.weights = Weights();
    try {
        // Copied in by the workers, a band of rows each (the copies' pages are first touched
        // there, not all on this thread).
        d.values.reset(new double[size_t(width) * height]);
        d.usable.reset(new uint8_t[size_t(width) * height]);
        constexpr uint32_t kRows = 32;
        ScanForEach((height + kRows - 1) / kRows, [&](uint32_t b) {
            std::vector<double> row(mask ? width : 0);
            for (uint32_t y = b * kRows; y < std::min(height, b * kRows + kRows); ++y) {
                image.GetHLine(d.values.get() + size_t(y) * width, 0, int32_t(width - 1), int32_t(y));
                uint8_t* m = d.usable.get() + size_t(y) * width;
                if (!mask) {
                    std::fill(m, m + width, uint8_t(1));
                    continue;
                }
                mask->GetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
                for (uint32_t x = 0; x < width; ++x)
                    m[x] = row[x] > 0.0 ? 1 : 0;
            }
        });
        d.columnAt.resize(size_t(width) + 2 * kWindow);
        for (int64_t x = -kWindow; x < int64_t(width) + kWindow; ++x)
            d.columnAt[size_t(x + kWindow)] = Mirror(x, int32_t(width));
    } catch (const std::bad_alloc&) {
        return false;
    }
    constexpr uint32_t kBand = 64;
    const uint32_t bands = (height + kBand - 1) / kBand;
    ScanForEach(bands, [&](uint32_t b) { d.Band(b * kBand, std::min(kBand, height - b * kBand)); });
    return true;
}

std::vector<double> ShiftCorrelations(const double* cov, const double* info, const double* pano, uint32_t rows,
                                      uint32_t width)
{
    // The sums of a over the covered samples do not depend on the shift.
    double m = 0, sa = 0, saa = 0;
    for (size_t i = 0; i < size_t(rows) * width; ++i) {
        if (cov[i] != 0.0) {
            m += 1;
            sa += info[i];
            saa += info[i] * info[i];
        }
    }
    // Per shift the sums over the covered samples, row after row and column after column.
    // Which samples count does not depend on the shift, so a group of neighbouring shifts is
    // summed together, each shift's sums taking the same terms in the same order as alone:
    // the covered columns of each sample row are listed once, and the panorama's row is held
    // twice over (and a group further), so that column + shift needs no wrap.
    constexpr uint32_t kGroup = 8;
    const size_t span = 2 * size_t(width) + kGroup;
    std::vector<double> twice(size_t(rows) * span, 0.0);
    std::vector<uint32_t> coveredX;
    std::vector<double> coveredA;
    std::vector<size_t> rowStart(rows + 1, 0);
    for (uint32_t k = 0; k < rows; ++k) {
        const double* c = cov + size_t(k) * width;
        const double* a = info + size_t(k) * width;
        const double* b = pano + size_t(k) * width;
        double* t = twice.data() + size_t(k) * span;
        for (uint32_t x = 0; x < width; ++x) {
            t[x] = t[x + width] = b[x];
            if (c[x] != 0.0) {
                coveredX.push_back(x);
                coveredA.push_back(a[x]);
            }
        }
        rowStart[k + 1] = coveredX.size();
    }
    std::vector<double> across(width, 0.0);
    ScanForEach((width + 63) / 64, [&](uint32_t chunk) {
        for (uint32_t shift = chunk * 64; shift < std::min(width, chunk * 64 + 64); shift += kGroup) {
            double sb[kGroup] = {}, sbb[kGroup] = {}, sab[kGroup] = {};
            for (uint32_t k = 0; k < rows; ++k) {
                const double* b = twice.data() + size_t(k) * span + shift;
                for (size_t i = rowStart[k]; i < rowStart[k + 1]; ++i) {
                    const double* bx = b + coveredX[i];
                    const double a = coveredA[i];
                    for (uint32_t j = 0; j < kGroup; ++j) {
                        const double v = bx[j];
                        sb[j] += v;
                        sbb[j] += v * v;
                        sab[j] += a * v;
                    }
                }
            }
            for (uint32_t j = 0; j < kGroup && shift + j < std::min(width, chunk * 64 + 64); ++j)
                across[shift + j] = Correlation(m, sa, sb[j], saa, sbb[j], sab[j]);
        }
    });
    return across;
}

bool FindImageShift(RasterImage& coverage, RasterImage& information, RasterImage& panorama, int32_t& dx, int32_t& dy)
{
    dx = dy = 0;
    if (!IsGreyDoubles(coverage) || !IsGreyDoubles(information) || !IsGreyDoubles(panorama))
        return false;
    const uint32_t width = information.GetWidth(), height = information.GetHeight();
    if (coverage.GetWidth() != width || coverage.GetHeight() != height || panorama.GetWidth() != width ||
        panorama.GetHeight() != height)
        return false;

    // Horizontal: sample rows k H / n + (H / 2) / n, every shift of the panorama's row.
    const uint32_t rows = std::min(height, kSamples);
    std::vector<double> cov(size_t(rows) * width), info(size_t(rows) * width), pano(size_t(rows) * width);
    for (uint32_t k = 0; k < rows; ++k) {
        const int32_t y = int32_t(uint64_t(k) * height / rows + (height / 2) / rows);
        coverage.GetHLine(cov.data() + size_t(k) * width, 0, int32_t(width - 1), y);
        information.GetHLine(info.data() + size_t(k) * width, 0, int32_t(width - 1), y);
        panorama.GetHLine(pano.data() + size_t(k) * width, 0, int32_t(width - 1), y);
    }
    const std::vector<double> across = ShiftCorrelations(cov.data(), info.data(), pano.data(), rows, width);
    dx = FirstBest(across, 0);

    // Vertical: sample columns k W / n + (W / 2) / n, the panorama's at that column + dx.
    const uint32_t columns = std::min(width, kSamples);
    std::vector<double> vcov(size_t(columns) * height), vinfo(size_t(columns) * height),
        vpano(size_t(columns) * height);
    for (uint32_t k = 0; k < columns; ++k) {
        const uint32_t x = uint32_t((uint64_t(k) * width / columns + (width / 2) / columns) % width);
        coverage.GetVLine(vcov.data() + size_t(k) * height, 0, int32_t(height - 1), int32_t(x));
        information.GetVLine(vinfo.data() + size_t(k) * height, 0, int32_t(height - 1), int32_t(x));
        panorama.GetVLine(vpano.data() + size_t(k) * height, 0, int32_t(height - 1), int32_t((x + dx) % width));
    }
    // Shifts that leave at least one row overlapping, within -100 .. 99. A shift scores only
    // when its overlap holds at least half of the covered samples: near the image's height a
    // few rows correlate by chance, and on a small image that chance beat the true shift.
    // The panorama's first row takes no part: it is the zenith, one direction repeated across
    // the row, and counted as a row of samples it decided the search on small images.
    const int32_t firstRise = std::max(kFirstRise, 1 - int32_t(height));
    const int32_t lastRise = std::min(kFirstRise + kRises - 1, int32_t(height) - 1);
    double covered = 0;
    for (double c : vcov)
        covered += c != 0.0;
    std::vector<double> up(size_t(lastRise - firstRise + 1), 0.0);
    ScanForEach(uint32_t(up.size()), [&](uint32_t i) {
        const int32_t rise = firstRise + int32_t(i);
        double n = 0, a1 = 0, aa = 0, b1 = 0, bb = 0, ab = 0;
        for (uint32_t k = 0; k < columns; ++k) {
            const double* c = vcov.data() + size_t(k) * height;
            const double* a = vinfo.data() + size_t(k) * height;
            const double* b = vpano.data() + size_t(k) * height;
            const int32_t from = std::max(0, 1 - rise), to = std::min(int32_t(height), int32_t(height) - rise);
            for (int32_t h = from; h < to; ++h) {
                if (c[h] != 0.0) {
                    const double av = a[h], bv = b[h + rise];
                    n += 1;
                    a1 += av;
                    aa += av * av;
                    b1 += bv;
                    bb += bv * bv;
                    ab += av * bv;
                }
            }
        }
        up[i] = 2 * n >= covered ? Correlation(n, a1, b1, aa, bb, ab) : 0.0;
    });
    dy = FirstBest(up, firstRise);
    return true;
}

namespace {

// A coordinate as the colouring reads it: present, a float or a ratio, finite.
bool Coordinate(const PointComponent& c, double& v)
{
    if (!c.present)
        return false;
    if (c.kind == ComponentFloat)
        v = c.value.f;
    else if (c.kind == ComponentRatio)
        v = double(c.value.numerator) / double(c.denominator);
    else
        return false;
    return std::isfinite(v);
}

// Every image of the project unloaded and its thumbnails deleted, so that the layers and the
// rendering find memory.
void FreeProjectImages(TARVENPanoramaProject& project)
{
    ForEachPanoramaImage(project, [](TARVENPanoramaImage* image, uint32_t) {
        image->UnloadImage();
        image->DeleteAllThumbs();
    });
}

// The tiles that are not fixed and the field of view moved by the offset (degrees).
void MoveProject(TARVENPanoramaProject& project, double azimuthOffset, double elevationOffset)
{
    const uint32_t tiles = project.GetItemCnt();
    for (uint32_t i = 0; i < tiles; ++i) {
        auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i, true));
        if (!tile)
            continue;
        CMemoryItem_Unlock unlock(tile);
        if (tile->fixed)
            continue;
        tile->pos_x = MovedPan(tile->pos_x, azimuthOffset);
        tile->pos_y += elevationOffset;
        tile->footprint.DeleteMap();
    }
    FreeProjectImages(project);
    project.fov.begin_theta += azimuthOffset;
    project.fov.end_theta += azimuthOffset;
    while (project.fov.end_theta > 360.0) {
        project.fov.begin_theta -= 360.0;
        project.fov.end_theta -= 360.0;
    }
    if (project.fov.begin_theta < 0.0) {
        project.fov.begin_theta = 0.0;
        project.fov.end_theta = 360.0;
    }
}

// The panorama of the whole sphere at width x height, rendered with the project's field of
// view set to it for the call; null when the renderer gives none.
RasterImage* RenderSphere(TARVENPanoramaProject& project, uint32_t width, uint32_t height, uint32_t imageIndex)
{
    TARVENPanoramaStitcher stitcher;
    stitcher.project = &project;
    project.fov.DeleteMap();
    const double saved[4] = {project.fov.begin_theta, project.fov.end_theta, project.fov.begin_phi,
                             project.fov.end_phi};
    project.fov.begin_theta = 0.0;
    project.fov.end_theta = 360.0;
    project.fov.begin_phi = -90.0;
    project.fov.end_phi = 90.0;
    auto* image = static_cast<RasterImage*>(stitcher.RenderImage(width, height, TARVENPanoramaStitcher::kAreaSampling,
                                                                 imageIndex, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                                                 0x51));
    project.fov.DeleteMap();
    project.fov.begin_theta = saved[0];
    project.fov.end_theta = saved[1];
    project.fov.begin_phi = saved[2];
    project.fov.end_phi = saved[3];
    return image;
}

struct ImageDeleter {
    void operator()(RasterImage* image) const { delete_RasterImage(image); }
};

// The source pixels that cover each target pixel of an axis and their shares: target pixel X
// spans source coordinates (X - 1/2) r .. (X + 1/2) r, r = source / target pixels, source pixel
// i spans i - 1/2 .. i + 1/2. Wrapping (the pan) takes the span around the seam; otherwise it
// is cut at the first and last pixel's outer edge.
struct Shares {
    std::vector<uint32_t> first;  // per target pixel, its first entry (and the next one's end)
    std::vector<uint32_t> pixel;
    std::vector<double> share;

    Shares(uint32_t source, uint32_t target, bool wrap)
    {
        const double r = double(source) / target;
        for (uint32_t t = 0; t < target; ++t) {
            first.push_back(uint32_t(pixel.size()));
            double a = (t - 0.5) * r, b = (t + 0.5) * r;
            if (!wrap) {
                a = std::max(a, -0.5);
                b = std::min(b, source - 0.5);
            }
            const size_t begin = pixel.size();
            double total = 0.0;
            for (int64_t i = int64_t(std::floor(a + 0.5)); double(i) - 0.5 < b; ++i) {
                const double w = std::min(b, i + 0.5) - std::max(a, i - 0.5);
                if (w <= 0.0)
                    continue;
                int64_t at = i % int64_t(source);
                if (at < 0)
                    at += source;
                pixel.push_back(uint32_t(at));
                share.push_back(w);
                total += w;
            }
            for (size_t k = begin; k < share.size(); ++k)
                share[k] /= total;
        }
        first.push_back(uint32_t(pixel.size()));
    }
};

}  // namespace

RasterImage* ReducedPanorama(RasterImage& large, uint32_t width, uint32_t height)
{
    const uint32_t sw = large.GetWidth(), sh = large.GetHeight();
    if (width == 0 || height == 0 || sw < width || sh < height)
        return nullptr;
    std::unique_ptr<RasterImage, ImageDeleter> image(new_RasterImage());
    if (!image || image->Create(width, height, 0x51) != 0)
        return nullptr;
    const Shares across(sw, width, true), down(sh, height, false);
    std::vector<pixel_argb8> source(sw), out(width);
    std::vector<double> sums(size_t(width) * 4);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (uint32_t k = down.first[y]; k < down.first[y + 1]; ++k) {
            large.GetHLine(source.data(), 0, int32_t(sw - 1), int32_t(down.pixel[k]));
            const double wy = down.share[k];
            for (uint32_t x = 0; x < width; ++x) {
                double b = 0, g = 0, r = 0, a = 0;
                for (uint32_t j = across.first[x]; j < across.first[x + 1]; ++j) {
                    const pixel_argb8& p = source[across.pixel[j]];
                    const double w = across.share[j];
                    b += w * p.b;
                    g += w * p.g;
                    r += w * p.r;
                    a += w * p.a;
                }
                double* s = sums.data() + size_t(x) * 4;
                s[0] += wy * b;
                s[1] += wy * g;
                s[2] += wy * r;
                s[3] += wy * a;
            }
        }
        for (uint32_t x = 0; x < width; ++x) {
            const double* s = sums.data() + size_t(x) * 4;
            auto channel = [](double v) { return uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
            out[x] = pixel_argb8{channel(s[0]), channel(s[1]), channel(s[2]), channel(s[3])};
        }
        image->SetHLine(out.data(), 0, int32_t(width - 1), int32_t(y));
    }
    return image.release();
}

double MovedPan(double pan, double azimuthOffset)
{
    pan += azimuthOffset;
    if (!std::isfinite(pan))
        return pan;
    while (pan > 360.0)
        pan -= 360.0;
    while (pan < 0.0)
        pan += 360.0;
    return pan;
}

bool PanoramaPosition(const _PointCloud_Point& p, uint32_t width, uint32_t height, double azimuthOffset,
                      double elevationOffset, double& x, double& y)
{
    double a, e, r;
    if (!Coordinate(p.component[0], a) || !Coordinate(p.component[1], e))
        return false;
    double azimuth, elevation;
    switch (p.system) {
    case CoordCartesian: {
        if (!Coordinate(p.component[2], r))
            return false;
        const duduvur::polarvector3d polar(duduvur::vector3d(a, e, r));
        azimuth = polar.azimuth;
        elevation = polar.elevation;
        break;
    }
    case CoordPolarDegrees:
        azimuth = (360.0 - a) * kPi / 180.0;
        elevation = e * kPi / 180.0;
        break;
    case CoordPolarRadians:
        azimuth = 2.0 * kPi - a;
        elevation = e;
        break;
    default:
        return false;
    }
    // The renderer puts column X at pan 360 X / W and row Y at tilt 90 - 180 Y / H.
    const double w = width;
    x = (azimuth - azimuthOffset) * w / (2.0 * kPi);
    if (!std::isfinite(x))
        return false;
    x -= w * std::floor(x / w);
    if (x >= w)  // a tiny negative x rounds to W itself
        x = 0.0;
    y = (kPi / 2 - elevation + elevationOffset) * height / kPi;
    return std::isfinite(y);
}

PanoramaColours::PanoramaColours(RasterImage& panorama)
    : m_Width(panorama.GetWidth()), m_Height(panorama.GetHeight())
{
    m_Pixels.resize(size_t(m_Width) * m_Height);
    for (uint32_t row = 0; row < m_Height; ++row)
        panorama.GetHLine(m_Pixels.data() + size_t(row) * m_Width, 0, int32_t(m_Width) - 1, int32_t(row));
}

pixel_argb8 PanoramaColours::At(double x, double y) const
{
    if (m_Pixels.empty())
        return pixel_argb8{0, 0, 0, 0};
    // Bilinear as the image's own real-coordinate read weighs it (truncated channels), between
    // the columns on either side of x, across the seam at pan 0, and the rows on either side
    // of y (the first and last row alone beyond them).
    const double fx = std::floor(x), fy = std::floor(y);
    const double wx = 1.0 - (x - fx);
    double wy = 1.0 - (y - fy);
    const int64_t w = m_Width, h = m_Height;
    int64_t x0 = int64_t(fx) % w;
    if (x0 < 0)
        x0 += w;
    const int64_t x1 = x0 + 1 == w ? 0 : x0 + 1;
    int64_t y0 = int64_t(fy), y1 = y0 + 1;
    if (y0 < 0) {
        y0 = y1 = 0;
        wy = 1.0;
    } else if (y1 >= h) {
        y0 = y1 = h - 1;
        wy = 1.0;
    }
    const pixel_argb8& p00 = m_Pixels[size_t(y0 * w + x0)];
    const pixel_argb8& p10 = m_Pixels[size_t(y0 * w + x1)];
    const pixel_argb8& p01 = m_Pixels[size_t(y1 * w + x0)];
    const pixel_argb8& p11 = m_Pixels[size_t(y1 * w + x1)];
    if (!p00.a && !p10.a && !p01.a && !p11.a)
        return pixel_argb8{0, 0, 0, 0};
    auto mix = [&](uint8_t a00, uint8_t a10, uint8_t a01, uint8_t a11) {
        return uint8_t(wy * (wx * a00 + (1.0 - wx) * a10) + (1.0 - wy) * (wx * a01 + (1.0 - wx) * a11));
    };
    return pixel_argb8{mix(p00.b, p10.b, p01.b, p11.b), mix(p00.g, p10.g, p01.g, p11.g),
                       mix(p00.r, p10.r, p01.r, p11.r), mix(p00.a, p10.a, p01.a, p11.a)};
}

ResamplingParameters ColouringRequest(CloudHandle* source, platform::Event* done, uint32_t width, uint32_t height,
                                      uint8_t layerMask)
{
    ResamplingParameters request = WholeSphereRequest(source, done, width, height, layerMask);
    // The toolkit's cells take the points from their lower edge in azimuth and elevation up
    // (column trunc(azimuth / s), row H - trunc((elevation + 90) / s)), so over the whole
    // sphere a cell's centre lies half a cell from the renderer's pixel in both directions.
    // The same span moved by half a cell puts every cell on its pixel: the search then
    // compares like with like and finds no shift between aligned data.
    const double column = 360.0 / width, row = 180.0 / height;
    request.azimuthBegin += column / 2;
    request.azimuthEnd += column / 2;
    request.elevationBegin -= row / 2;
    request.elevationEnd -= row / 2;
    return request;
}

void ColourPoints(CloudHandle* handle, PointCloud& binder, uint32_t count, const ColourPoint& colour)
{
    // Progress as the loop over single points posts it: at every 100,000th point.
    auto progress = [&](uint32_t i) {
        if (i % kProgressPoints == 0)
            PostSubStepProgress(double(i) / count);
    };
    // Point after point, for modules without the block functions and for a block that cannot
    // be read whole: a point that cannot be read or has no direction stays as it is.
    auto single = [&](uint32_t first, uint32_t end) {
        for (uint32_t i = first; i < end; ++i) {
            progress(i);
            _PointCloud_Point p{};
            if (binder.PointCloud_GetPoint(handle, int32_t(i), &p) && colour(p))
                binder.PointCloud_SetPoint(handle, int32_t(i), p);
        }
    };
    if (!binder.PointCloud_GetPoints || !binder.PointCloud_SetPoints) {
        single(0, count);
        return;
    }
    // A block at a time: read, coloured on the scan workers (each point on its own, so the
    // colours do not depend on how the points are shared out), written back. The points that
    // get no colour are written back as they were read, which changes nothing.
    constexpr uint32_t kBlock = 25000;  // divides kProgressPoints
    constexpr uint32_t kPart = 1024;    // points of one worker's turn
    std::vector<_PointCloud_Point> block;
    try {
        block.resize(std::min(count, kBlock));
    } catch (const std::bad_alloc&) {
        single(0, count);
        return;
    }
    for (uint32_t first = 0; first < count; first += kBlock) {
        const uint32_t n = std::min(kBlock, count - first);
        if (!binder.PointCloud_GetPoints(handle, int32_t(first), int32_t(n), block.data())) {
            single(first, first + n);
            continue;
        }
        progress(first);
        ScanForEach((n + kPart - 1) / kPart, [&](uint32_t part) {
            for (uint32_t k = part * kPart; k < std::min(n, part * kPart + kPart); ++k)
                colour(block[k]);
        });
        binder.PointCloud_SetPoints(handle, int32_t(first), block.data(), int32_t(n));
    }
}

bool ColorizeCloud(CloudHandle* handle, TARVENPanoramaProject& project, PointCloud& binder, ExposureSelection exposure,
                   RasterImage* rendered)
{
    CloudTools toolkit;
    if (!toolkit.IsBound()) {
        PrintError("CloudTools.dll is missing. Please reinstall application.");
        return false;
    }
    CloudToolsContext* context = toolkit.CloudTools_Init(0);
    if (!context) {
        PrintError("Unexpected error. Aborting.");
        return false;
    }
    // The context goes on every path.
    struct Context {
        CloudTools& toolkit;
        CloudToolsContext* context;
        ~Context() { toolkit.CloudTools_DeInit(context); }
    } owner{toolkit, context};

    CloudCounts counts{};
    binder.PointCloud_GetMeta(handle, MetaCounts, sizeof counts, &counts);
    BeginSubSteps(12, 1);

    // The first usable point decides the information layer: intensity when it has one.
    bool usable = false, intensity = false;
    for (uint32_t i = 0; i < counts.points && i <= uint32_t(INT32_MAX); ++i) {
        _PointCloud_Point p{};
        if (!binder.PointCloud_GetPoint(handle, int32_t(i), &p))
            break;
        if (p.component[CompRange].present && (p.component[CompAzimuth].present || p.component[CompElevation].present)) {
            usable = true;
            intensity = p.component[CompIntensity].present != 0;
            break;
        }
    }
    if (!usable) {
        PrintError("No usable points.");
        return false;
    }
    FinishSubStep();
    NextSubStep();

    uint32_t width = 0, height = 0;
    bool unusual = false;
    const bool sized = ColourImageSize(toolkit.CloudTools_Density(context, handle), width, height, unusual);
    if (unusual)
        PrintMessage("This pointcloud seems to be unusual. Some neccessary information could not be claimed and will "
                     "be estimated.");
    if (!sized) {
        PrintError("The point cloud is too sparse to be coloured.");
        return false;
    }
    FinishSubStep();
    NextSubStep();

    FreeProjectImages(project);
    FinishSubStep();
    PrintMessageF("Image Size %dx%d", int(width), int(height));
    NextSubStep();

    PrintMessage("Extracting Pointcloud data...");
    const uint8_t information = intensity ? LayerIntensity : LayerRange;
    {
        platform::Event done(true, false);
        ResamplingParameters request =
            ColouringRequest(handle, &done, width, height, uint8_t(LayerCoverage | information));
        // A request the toolkit refuses never sets its event: nothing to wait for.
        if (!toolkit.CloudTools_Resampling(context, request)) {
            PrintError("The point cloud could not be resampled for the colouring.");
            return false;
        }
        done.Wait();
    }
    FinishSubStep();
    NextSubStep();

    RasterImage coverage, info, grey;
    PrintMessage("Extracting coverage layer");
    toolkit.CloudTools_GetRasterImage(context, LayerCoverage, &coverage);
    PrintMessage("Extracting information layer");
    toolkit.CloudTools_GetRasterImage(context, information, &info);
    if (coverage.GetWidth() == 0 || info.GetWidth() == 0) {
        PrintError("Unexpected error. Aborting.");
        return false;
    }
    FinishSubStep();
    NextSubStep();
    DetailFilter(&coverage, info);
    FinishSubStep();
    NextSubStep();

    PrintMessage("Computing Image Data...");
    const uint32_t imageIndex = SelectExposure(project, exposure);
    // A project without images renders black: that is no panorama to take colours from.
    uint32_t images = 0;
    ForEachPanoramaImage(project, [&images](TARVENPanoramaImage*, uint32_t) { ++images; });
    // A panorama of the whole sphere that the run has rendered already, at least as large,
    // is reduced to this size rather than rendered a second time.
    const bool reduce = rendered && rendered->GetWidth() >= width && rendered->GetHeight() >= height;
    std::unique_ptr<RasterImage, ImageDeleter> panorama(
        !images ? nullptr
        : reduce ? ReducedPanorama(*rendered, width, height)
                 : RenderSphere(project, width, height, imageIndex));
    if (!panorama || panorama->GetWidth() != width || panorama->GetHeight() != height) {
        PrintError("Something went wrong while computing image data. Please contact the support of your scanner.");
        return false;
    }
    FinishSubStep();
    NextSubStep();
    grey.Create(width, height, 0x38);
    panorama->StretchBlt(grey, 0, int32_t(width - 1), 0, int32_t(height - 1), 0, int32_t(width - 1), 0,
                         int32_t(height - 1), 0, 0.0);
    FinishSubStep();
    NextSubStep();
    DetailFilter(nullptr, grey);
    FinishSubStep();
    NextSubStep();

    PrintMessage("Adjusting geometry...");
    int32_t dx = 0, dy = 0;
    FindImageShift(coverage, info, grey, dx, dy);
    coverage.Empty();
    info.Empty();
    grey.Empty();
    // (No shift is +0.00 in the line below, not -0.00.)
    const double azimuthOffset = dx ? -360.0 * dx / width : 0.0;
    const double elevationOffset = dy ? 180.0 * dy / height : 0.0;
    FinishSubStep();
    PrintMessageF("Adjusting by %.02lf\u00b0 x %.02lf\u00b0", azimuthOffset, elevationOffset);
    NextSubStep();

    MoveProject(project, azimuthOffset, elevationOffset);
    FinishSubStep();

    PrintMessage("Colorizing...");
    NextSubStep();
    const double azimuthRadians = azimuthOffset * kPi / 180.0, elevationRadians = elevationOffset * kPi / 180.0;
    const PanoramaColours colours(*panorama);
    const ColourPoint colour = [&](_PointCloud_Point& p) {
        double x, y;
        if (!PanoramaPosition(p, width, height, azimuthRadians, elevationRadians, x, y))
            return false;
        const pixel_argb8 pixel = colours.At(x, y);
        SetPointComponentRatio(p.component[CompRed], pixel.r, 255);
        SetPointComponentRatio(p.component[CompGreen], pixel.g, 255);
        SetPointComponentRatio(p.component[CompBlue], pixel.b, 255);
        return true;
    };
    ColourPoints(handle, binder, std::min<uint32_t>(counts.points, uint32_t(INT32_MAX) + 1u), colour);
    panorama.reset();
    FinishSubStep();

    CloudPointTemplate layout{};
    if (binder.PointCloud_GetMeta(handle, MetaPointTemplate, sizeof layout, &layout) == sizeof layout) {
        for (int c : {CompRed, CompGreen, CompBlue})
            SetPointComponentRatio(layout.point.component[c], 0, 255);
        binder.PointCloud_SetMeta(handle, MetaPointTemplate, &layout, sizeof layout);
    }
    return true;
}
