#include "ScanPrep/Colorize.h"

#include "ScanPrep/WorkerPool.h"

#include "RasterImage/RasterImage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

constexpr int kWindow = 10;  // the detail filter's window reaches 10 pixels each way
constexpr uint32_t kSamples = 100;
constexpr int32_t kFirstRise = -100, kRises = 200;

// Runs f(index) for 0 .. count - 1 on the scan worker pool.
template <class F>
void ForEach(uint32_t count, F&& f)
{
    ScanPool().ParallelFor([](void* object, uint32_t index, uint32_t) { (*static_cast<F*>(object))(index); }, &f,
                           count);
}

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
    std::vector<double> values;   // the image before the filter, row by row
    std::vector<uint8_t> usable;  // the mask above 0 (all 1 without a mask)
    bool masked;
    std::vector<double> weights;
    std::vector<int32_t> columnAt;  // mirrored column of x + u, for x = -10 .. width + 9

    // Horizontal sums of row r: t = sum w m I, s = sum w m.
    void Across(uint32_t r, double* t, double* s) const
    {
        const double* v = values.data() + size_t(r) * width;
        const uint8_t* m = usable.data() + size_t(r) * width;
        for (uint32_t x = 0; x < width; ++x) {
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
        }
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
            const double* v = values.data() + size_t(y) * width;
            const uint8_t* m = usable.data() + size_t(y) * width;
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
        d.values.resize(size_t(width) * height);
        d.usable.assign(size_t(width) * height, 1);
        std::vector<double> row(width);
        for (uint32_t y = 0; y < height; ++y) {
            image.GetHLine(d.values.data() + size_t(y) * width, 0, int32_t(width - 1), int32_t(y));
            if (mask) {
                mask->GetHLine(row.data(), 0, int32_t(width - 1), int32_t(y));
                for (uint32_t x = 0; x < width; ++x)
                    d.usable[size_t(y) * width + x] = row[x] > 0.0 ? 1 : 0;
            }
        }
        d.columnAt.resize(size_t(width) + 2 * kWindow);
        for (int64_t x = -kWindow; x < int64_t(width) + kWindow; ++x)
            d.columnAt[size_t(x + kWindow)] = Mirror(x, int32_t(width));
    } catch (const std::bad_alloc&) {
        return false;
    }
    constexpr uint32_t kBand = 64;
    const uint32_t bands = (height + kBand - 1) / kBand;
    ForEach(bands, [&](uint32_t b) { d.Band(b * kBand, std::min(kBand, height - b * kBand)); });
    return true;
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
    // The sums of a over the covered samples do not depend on the shift.
    double m = 0, sa = 0, saa = 0;
    for (size_t i = 0; i < cov.size(); ++i) {
        if (cov[i] != 0.0) {
            m += 1;
            sa += info[i];
            saa += info[i] * info[i];
        }
    }
    std::vector<double> across(width, 0.0);
    ForEach((width + 63) / 64, [&](uint32_t chunk) {
        for (uint32_t shift = chunk * 64; shift < std::min(width, chunk * 64 + 64); ++shift) {
            double sb = 0, sbb = 0, sab = 0;
            for (uint32_t k = 0; k < rows; ++k) {
                const double* c = cov.data() + size_t(k) * width;
                const double* a = info.data() + size_t(k) * width;
                const double* b = pano.data() + size_t(k) * width;
                for (uint32_t x = 0, bx = shift; x < width; ++x, bx = bx + 1 == width ? 0 : bx + 1) {
                    if (c[x] != 0.0) {
                        sb += b[bx];
                        sbb += b[bx] * b[bx];
                        sab += a[x] * b[bx];
                    }
                }
            }
            across[shift] = Correlation(m, sa, sb, saa, sbb, sab);
        }
    });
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
    std::vector<double> up(kRises, 0.0);
    ForEach(kRises, [&](uint32_t i) {
        const int32_t rise = kFirstRise + int32_t(i);
        double n = 0, a1 = 0, aa = 0, b1 = 0, bb = 0, ab = 0;
        for (uint32_t k = 0; k < columns; ++k) {
            const double* c = vcov.data() + size_t(k) * height;
            const double* a = vinfo.data() + size_t(k) * height;
            const double* b = vpano.data() + size_t(k) * height;
            const int32_t from = std::max(0, -rise), to = std::min(int32_t(height), int32_t(height) - rise);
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
        up[i] = Correlation(n, a1, b1, aa, bb, ab);
    });
    dy = FirstBest(up, kFirstRise);
    return true;
}
