// The scale-space node's filters and the two ways of building its band-pass stack.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BandpassFile.h"
#include "KernelTableFile.h"
#include "Platform/Files.h"
#include "Platform/Numbers.h"
#include "PluginCommon/Filters.h"
#include "RasterImage/RasterImage.h"
#include "ScaleSpaceModule/KernelTable.h"
#include "ScaleSpaceModule/PictureProcessScaleSpace.h"

namespace {

// One thread per processor: the node is not run inside a caller's pool.
constexpr unsigned kThreads = 0;

int32_t Width(RasterImage* image) { return int32_t(image->GetWidth()); }
int32_t Height(RasterImage* image) { return int32_t(image->GetHeight()); }

// A new image of the size and model, or null (nothing made) without memory.
RasterImage* NewImage(uint32_t w, uint32_t h, uint8_t model) {
  // The caller owns the new image until Append has put it into a list.
  RasterImage* image = new_RasterImage();
  if (image && image->Create(w, h, model) != 0) {
    delete image;
    return nullptr;
  }
  return image;
}

RasterImage* ImageAt(IFList& list, uint32_t index) {
  if (index >= list.count) return nullptr;
  auto* item = dynamic_cast<IFImage*>(list.items[index]);
  return item ? item->image : nullptr;
}

// Appends an image item referring to the image.
bool Append(IFList& list, RasterImage* image) {
  // After a false return the image still belongs to the caller, which has to delete it.
  IFImage item;
  item.image = image;
  return list.Add(&item);
}

// Deletes every image the list refers to and empties it (item kind image).
void DeleteImages(IFList& list) {
  // Emptying a list with New alone leaves its images allocated, so they are deleted first. Use
  // this only on a list whose images nobody else refers to.
  for (uint32_t i = 0; i < list.count; ++i)
    if (auto* item = dynamic_cast<IFImage*>(list.items[i])) {
      delete item->image;
      item->image = nullptr;
    }
  list.New(DataType::Image, 0);
}

// The band-pass kernel of a pair of cut-offs (before its gain), from the cache file or
// computed and saved there.
igplugin::SquareKernel BandpassKernel(double lower, double upper, int32_t R) {
  igplugin::SquareKernel kernel;
  kernel.radius = R;
  const int32_t n = kernel.Side();
  const size_t taps = static_cast<size_t>(n) * static_cast<size_t>(n);
  // The twenty decimals keep nearby cut-offs in separate files. The radius is not part of the
  // name; a file made for another radius is noticed by its tap count.
  const std::string name = platform::Format("Lanczos2_Bandpass_%.20Lf_%.20Lf.txt", static_cast<long double>(lower),
                                            static_cast<long double>(upper));
  std::printf("Trying to open %s...", name.c_str());
  std::vector<double> read;
  const scalespace::BandpassFile found = scalespace::ReadBandpassFile(name.c_str(), taps, read);
  if (found == scalespace::BandpassFile::Missing) {
    std::printf("failed\n");
  } else {
    std::printf("success\n");
    // The cached taps are those before the gain, so VorlakBandpass applies it in the same way to a
    // read and to a computed kernel.
    if (found == scalespace::BandpassFile::Read) {
      kernel.taps = std::move(read);
      return kernel;
    }
    if (found == scalespace::BandpassFile::SizeDiffers) std::printf("Matrix size differs !\n");
    // Another size, an early end or a line that is no number: the kernel is computed anew.
  }
  std::vector<double> high(taps), low(taps);
  for (int32_t dy = 0; dy <= R; ++dy) {
    std::vector<double> h(static_cast<size_t>(R) + 1), l(static_cast<size_t>(R) + 1);
    // Each k is one weight: dx = k / 2, even k for the upper cut-off and odd k for the lower, so k
    // = 7 computes l[3]. As each k writes its own element, the threads need no lock.
    igplugin::ParallelBands(2 * (int64_t{R} + 1), kThreads, [&](int64_t first, int64_t last) {
      for (int64_t k = first; k < last; ++k) {
        const int32_t dx = int32_t(k / 2);
        const double r = std::sqrt(double(dx) * dx + double(dy) * dy);
        if (k % 2 == 0) h[static_cast<size_t>(dx)] = BandpassWeight(r, 2, upper);
        else l[static_cast<size_t>(dx)] = BandpassWeight(r, 2, lower);
      }
    }, 1);
    // The weight depends on the distance alone, so one quadrant is computed and mirrored into the
    // other three. On the axes, where dx or dy is 0, the same tap is written again with the same
    // value.
    for (int32_t dx = 0; dx <= R; ++dx)
      for (int32_t sy : {-1, 1})
        for (int32_t sx : {-1, 1}) {
          const size_t at = static_cast<size_t>(sy * dy + R) * n + static_cast<size_t>(sx * dx + R);
          high[at] = h[static_cast<size_t>(dx)];
          low[at] = l[static_cast<size_t>(dx)];
        }
    std::printf(".");
  }
  double tH = 0, tL = 0;
  for (size_t i = 0; i < taps; ++i) {
    tH += high[i];
    tL += low[i];
  }
  std::printf("\n");
  std::printf("tH: %.20Lf, tL: %.20Lf\n", static_cast<long double>(tH), static_cast<long double>(tL));
  kernel.taps.resize(taps);
  double t = 0;
  for (size_t i = 0; i < taps; ++i) {
    // Each low-pass is scaled to a sum of 1 before the subtraction, so the taps add up to 0 apart
    // from rounding. A flat area then gives no response, whatever its grey level.
    kernel.taps[i] = high[i] / tH - low[i] / tL;
    t += std::fabs(kernel.taps[i]);
  }
  std::printf("t: %.20Lf\n", static_cast<long double>(t));
  std::printf("Saving matrix...");
  // The count written first is what ReadBandpassFile compares: radius 8 gives 17 x 17 = 289.
  std::string text = platform::Format("%d\r\n", n * n);
  for (double v : kernel.taps) text += platform::Format("%.20Lf\r\n", static_cast<long double>(v));
  // A failed write costs just the cache: the kernel is returned all the same and computed anew at
  // the next call.
  std::printf(platform::ReplaceFile(std::string_view(name), text.data(), text.size()) ? "done\n" : "failed\n");
  return kernel;
}

}  // namespace

scalespace::BandpassFile scalespace::ReadBandpassFile(const char* path, size_t expected, std::vector<double>& taps) {
  FILE* file = platform::OpenFile(std::string_view(path), "r");
  // A file that did not open is passed on as null and comes back as Missing.
  const BandpassFile result = ReadBandpassFile(file, expected, taps);
  if (file) std::fclose(file);
  return result;
}

scalespace::BandpassFile scalespace::ReadBandpassFile(FILE* file, size_t expected, std::vector<double>& taps) {
  taps.clear();
  if (!file) return BandpassFile::Missing;
  // The count first (as "%d" reads it), then the taps.
  double count = 0;
  if (!ReadFiniteNumber(file, count)) return BandpassFile::Unusable;
  // Memory for the taps is taken only after the count matches the expected one, so a wrong count
  // in the file cannot ask for a huge buffer.
  if (count != double(expected)) return BandpassFile::SizeDiffers;
  taps.resize(expected);
  for (size_t i = 0; i < expected; ++i)
    if (!ReadFiniteNumber(file, taps[i])) {
      // Part of a kernel is not handed out: apart from Read, each result leaves the vector empty.
      taps.clear();
      return BandpassFile::Unusable;
    }
  return BandpassFile::Read;
}

void PictureProcessScaleSpace::Gauss(RasterImage* dst, RasterImage* src, double sigma) {
  if (!dst || !src) return;
  const int32_t W = std::min(Width(src), Width(dst)), H = std::min(Height(src), Height(dst));
  if (W <= 0 || H <= 0) return;
  // The negated tests also send a NaN sigma, and one above the kernel limit, to the plain copy.
  if (!(sigma > 0) || !(sigma <= igplugin::kMaxKernelRadius)) {
    // No spread: the image as it is.
    std::vector<double> row(static_cast<size_t>(W));
    for (int32_t y = 0; y < H; ++y) {
      src->GetHLine(row.data(), 0, W - 1, y);
      dst->SetHLine(row.data(), 0, W - 1, y);
    }
    return;
  }
  // Sigma 1.6 gives a = 2, a reach of 6 pixels to each side and 13 taps.
  const int32_t a = int32_t(std::ceil(sigma)), reach = 3 * a, n = 2 * reach + 1;
  std::vector<double> weight(static_cast<size_t>(n));
  double sum = 0;
  for (int32_t i = -reach; i <= reach; ++i) {
    weight[static_cast<size_t>(i + reach)] = std::exp(-double(i) * i / (2 * sigma * sigma)) / (sigma * std::sqrt(2 * igplugin::kPi));
    sum += weight[static_cast<size_t>(i + reach)];
  }
  // The cut-off tails and the sampling make the raw sum differ from 1; dividing by it keeps the
  // mean brightness.
  for (double& w : weight) w /= sum;
  const size_t extent = static_cast<size_t>(W) + 2 * static_cast<size_t>(reach);
  // Each band has its own buffers and writes its own rows of dst. The other bands still read src
  // meanwhile, so dst must be a different image.
  igplugin::ParallelBands(H, kThreads, [&](int64_t first, int64_t last) {
    // A ring of horizontally filtered rows.
    std::vector<double> ring(static_cast<size_t>(n) * W), line(extent), out(static_cast<size_t>(W));
    auto slot = [&](int64_t y) { return ring.data() + igplugin::RingSlot(y, n) * W; };
    // The first row of a band fills the whole ring, n rows; each later row adds one, which takes
    // the slot of the row no longer needed. Bands therefore filter the rows near their borders
    // twice rather than share them.
    int64_t next = first - reach;
    for (int64_t y = first; y < last; ++y) {
      for (; next <= y + reach; ++next) {
        src->GetHLine(line.data(), -reach, W + reach - 1, int32_t(next));
        double* h = slot(next);
        for (int32_t x = 0; x < W; ++x) {
          double s = 0;
          // The line starts at column -reach, so index x + i is column x + i - reach and the
          // kernel is centred on x.
          for (int32_t i = 0; i < n; ++i) s += weight[static_cast<size_t>(i)] * line[static_cast<size_t>(x + i)];
          h[x] = s;
        }
      }
      std::fill(out.begin(), out.end(), 0.0);
      for (int32_t i = -reach; i <= reach; ++i) {
        const double w = weight[static_cast<size_t>(i + reach)];
        const double* h = slot(y + i);
        for (int32_t x = 0; x < W; ++x) out[static_cast<size_t>(x)] += w * h[x];
      }
      dst->SetHLine(out.data(), 0, W - 1, int32_t(y));
    }
  });
}

void PictureProcessScaleSpace::VorlakLowpass(RasterImage* dst, RasterImage* src, double scale) {
  if (!dst || !src) return;
  // The result can be ignored: when nothing could be loaded, KernelTableValue builds the table or
  // computes the value itself.
  LoadKernelTable();
  igplugin::ConvolveImage(dst, src, igplugin::LowpassKernel(scale, KernelTableValue), 1, 0, kThreads);
}

void PictureProcessScaleSpace::VorlakBandpass(RasterImage* dst, RasterImage* src, double scaleA, double scaleB) {
  if (!dst || !src) return;
  if (!(scaleA > 0) || !(scaleB > 0) || !std::isfinite(scaleA) || !std::isfinite(scaleB)) return;
  // The radius follows scaleA alone, while the cut-offs below are sorted. Callers pass the larger
  // scale first, as GenerateVorlak does; for scales 1.26 and 1 the radius is ceil(7.26) = 8.
  const double reach = std::ceil(scaleA + 6);
  if (!(reach <= igplugin::kMaxKernelRadius)) return;
  LoadKernelTable();
  const double lower = std::min(0.5 / scaleA, 0.5 / scaleB), upper = std::max(0.5 / scaleA, 0.5 / scaleB);
  igplugin::SquareKernel kernel = BandpassKernel(lower, upper, int32_t(reach));
  // The gain evens out the bands' responses; a band without width has none.
  const double fm = (upper + lower) / 2;
  // The cubic in the middle frequency is divided by the band's width, so of two bands with the
  // same middle the narrower one is amplified more. Scales 2 and 1 give cut-offs 0.25 and 0.5, fm
  // = 0.375 and a gain of about 0.4507 / 0.25 = 1.80.
  const double gain = upper > lower ? (13665.6 * fm * fm * fm - 3169.5 * fm * fm + 547.4787 * fm - 29.58912) / 1000 /
                                          (upper - lower)
                                    : 0;
  for (double& t : kernel.taps) t *= gain;
  // Half the response is stored around grey 0.5, so both signs fit into a grey image;
  // SearchCandidates undoes this with 2 * (c - 0.5).
  igplugin::ConvolveImage(dst, src, kernel, 0.5, 0.5, kThreads);
}

void PictureProcessScaleSpace::HalfRes(RasterImage* dst, RasterImage* src) {
  if (!dst || !src || Height(src) < 2) return;
  // An odd last column or row is dropped: a width of 7 gives 3 pixels, taken from columns 0, 2 and
  // 4.
  const int32_t W = std::min(Width(src) / 2, Width(dst)), H = std::min(Height(src) / 2, Height(dst));
  if (W <= 0) return;
  std::vector<double> row(static_cast<size_t>(Width(src))), out(static_cast<size_t>(W));
  for (int32_t y = 0; y < H; ++y) {
    // Nothing is smoothed here, so src has to be blurred already. GenerateLowe passes an image
    // blurred by a further factor of 2.
    src->GetHLine(row.data(), 0, Width(src) - 1, 2 * y);
    for (int32_t x = 0; x < W; ++x) out[static_cast<size_t>(x)] = row[static_cast<size_t>(2 * x)];
    dst->SetHLine(out.data(), 0, W - 1, y);
  }
}

void PictureProcessScaleSpace::HalfResInterpol(RasterImage* dst, RasterImage* src) {
  if (!dst || !src) return;
  LoadKernelTable();
  igplugin::HalveImage(dst, src, igplugin::HalfResKernel(KernelTableValue), kThreads);
}

void PictureProcessScaleSpace::Diff(RasterImage* dst, RasterImage* a, RasterImage* b) {
  if (!dst || !a || !b) return;
  const int32_t W = std::min({Width(dst), Width(a), Width(b)}), H = std::min({Height(dst), Height(a), Height(b)});
  double lo = 0, hi = 0, power = 0;
  const bool colouredOut = dst->IsColored();
  const bool colouredIn = a->IsColored() && b->IsColored();
  if (W > 0 && H > 0) {
    std::vector<double> ga(static_cast<size_t>(W)), gb(static_cast<size_t>(W));
    std::vector<pixel_argbfp64> pa(static_cast<size_t>(W)), pb(static_cast<size_t>(W));
    for (int32_t y = 0; y < H; ++y) {
      if (colouredOut && colouredIn) {
        a->GetHLine(pa.data(), 0, W - 1, y);
        b->GetHLine(pb.data(), 0, W - 1, y);
        for (int32_t x = 0; x < W; ++x) {
          pixel_argbfp64& p = pa[static_cast<size_t>(x)];
          const pixel_argbfp64& q = pb[static_cast<size_t>(x)];
          // Half the difference around 0.5 keeps each channel within 0 to 1 when the inputs are.
          p = pixel_argbfp64{0.5 + (p.b - q.b) / 2, 0.5 + (p.g - q.g) / 2, 0.5 + (p.r - q.r) / 2, 0.5 + (p.a - q.a) / 2};
        }
        dst->SetHLine(pa.data(), 0, W - 1, y);
        continue;
      }
      a->GetHLine(ga.data(), 0, W - 1, y);
      b->GetHLine(gb.data(), 0, W - 1, y);
      for (int32_t x = 0; x < W; ++x) {
        const double d = ga[static_cast<size_t>(x)] - gb[static_cast<size_t>(x)];
        // Both limits start at 0, so the minimum is at most 0 and the maximum at least 0. They
        // measure the stored half difference, whereas the power sums the full one.
        lo = std::min(lo, d / 2);
        hi = std::max(hi, d / 2);
        power += std::fabs(d);
        if (colouredOut) {
          const double p = 30 * d;
          // Zero is white; a negative difference fades towards blue and a positive one towards
          // red. For d = -0.01, p is -0.3 and the pixel has blue 1, green and red 0.7. Beyond 1/30
          // the faded channels drop below 0.
          pa[static_cast<size_t>(x)] = p < 0 ? pixel_argbfp64{1, 1 + p, 1 + p, 1} : pixel_argbfp64{1 - p, 1 - p, 1, 1};
        } else {
          ga[static_cast<size_t>(x)] = 0.5 + d / 2;
        }
      }
      if (colouredOut) dst->SetHLine(pa.data(), 0, W - 1, y);
      else dst->SetHLine(ga.data(), 0, W - 1, y);
    }
  }
  const double average = W > 0 && H > 0 ? power / H / W : 0;
  std::printf("Min: %.9Lf, Max: %.9Lf, Avg. Power: %.9Lf\n", static_cast<long double>(lo), static_cast<long double>(hi),
              static_cast<long double>(average));
}

bool PictureProcessScaleSpace::GenerateVorlak(RasterImage* src, int32_t octaves, int32_t divisions) {
  // Band images of an earlier run are the node's own; nothing else refers to them.
  m_ScaleSpace.New(DataType::Image, 0);
  DeleteImages(m_DoG);
  // Tested after the lists are emptied, so a rejected call leaves no images of an earlier run
  // behind.
  if (!src || divisions <= 0) return false;
  std::printf("Generating scalespace by Vorlak-Algorithm...\n");
  bool ok = true;
  RasterImage* base = NewImage(src->GetWidth(), src->GetHeight(), 0x34);
  if (base) VorlakLowpass(base, src, 1);
  if (!base || !Append(m_ScaleSpace, base)) {
    delete base;
    return false;
  }
  std::printf("Added image at octave %d\n", 0);
  // Each octave is made from the one before, so a width of 640 shrinks to 5 by the eighth. The
  // previous image is present because a failed append ends the loop.
  for (int32_t o = 1; o < octaves; ++o) {
    RasterImage* previous = ImageAt(m_ScaleSpace, uint32_t(o - 1));
    RasterImage* next = NewImage(previous->GetWidth() / 2, previous->GetHeight() / 2, 0x34);
    if (next) HalfResInterpol(next, previous);
    if (!next || !Append(m_ScaleSpace, next)) {
      delete next;
      ok = false;
      break;
    }
    std::printf("Added image at octave %d\n", o);
  }
  const double d = divisions;
  for (uint32_t o = 0; ok && o < m_ScaleSpace.count; ++o) {
    RasterImage* octave = ImageAt(m_ScaleSpace, o);
    // The two extra bands give each of the d inner bands a neighbour on both sides. With d = 3, j
    // runs from 0 to 4 and bands 1 to 3 are the inner ones; band j of octave o is item o * (d + 2)
    // + j.
    for (int32_t j = 0; ok && j <= divisions + 1; ++j) {
      RasterImage* band = NewImage(octave->GetWidth(), octave->GetHeight(), octave->GetColormodel());
      // The larger scale comes first because it sets the kernel radius. Neighbouring bands share a
      // cut-off: the larger scale of band j is the smaller one of band j + 1.
      if (band) VorlakBandpass(band, octave, std::pow(2.0, (j + 1) / d), std::pow(2.0, j / d));
      if (!band || !Append(m_DoG, band)) {
        delete band;
        ok = false;
        break;
      }
      std::printf("Generated scale: %Lf - %Lf\n", static_cast<long double>(std::pow(2.0, o + j / d)),
                  static_cast<long double>(std::pow(2.0, o + (j + 1) / d)));
    }
  }
  // The octave images were needed only as sources, and the bands are images of their own. After a
  // failure the bands already made stay in the DoG list until the next run.
  DeleteImages(m_ScaleSpace);
  return ok;
}

bool PictureProcessScaleSpace::GenerateLowe(RasterImage* src, int32_t octaves, int32_t divisions) {
  m_ScaleSpace.New(DataType::Image, 0);
  DeleteImages(m_DoG);
  if (!src || divisions <= 0) return false;
  RasterImage* base = NewImage(src->GetWidth(), src->GetHeight(), 0x34);
  if (!base) return false;
  Gauss(base, src, 1.6);
  // An octave adds its base and d + 2 blurred images. With 8 octaves and d = 3 the total is 48, so
  // 12 images show as 250 of 1000.
  const double total = double(octaves) * (divisions + 3);
  auto progress = [&] { m_Progress = total > 0 ? uint32_t(std::min(1000.0, m_ScaleSpace.count * 1000.0 / total)) : 0; };
  for (int32_t o = 0; o < octaves && base; ++o) {
    if (!Append(m_ScaleSpace, base)) {
      delete base;
      base = nullptr;
      break;
    }
    std::printf("Added image at octave %d\n", o);
    progress();
    RasterImage* octave = base;
    // The list holds the image now. Clearing base ends the outer loop unless a base for the next
    // octave is made below, and keeps the final delete away from a listed image.
    base = nullptr;
    for (int32_t i = 1; i <= divisions + 2; ++i) {
      const double factor = std::pow(2.0, double(i) / divisions);
      RasterImage* image = NewImage(octave->GetWidth(), octave->GetHeight(), 0x34);
      if (!image) break;
      // Each level is blurred from the octave's first image, not from the level before, so the
      // factor is the whole sigma of this step.
      Gauss(image, octave, factor);
      // Must be fetched before the append, after which the last item would be the new image
      // itself.
      RasterImage* previous = ImageAt(m_ScaleSpace, m_ScaleSpace.count - 1);
      if (!Append(m_ScaleSpace, image)) {
        delete image;
        break;
      }
      std::printf("Added image at octave %d, factor %Lf\n", o, static_cast<long double>(factor));
      // At i = divisions the factor is exactly 2, so halving this level gives the start of the
      // next octave. The two levels after it still belong to the current one.
      if (i == divisions) {
        base = NewImage(octave->GetWidth() / 2, octave->GetHeight() / 2, 0x34);
        if (base) HalfRes(base, image);
      }
      RasterImage* difference = NewImage(octave->GetWidth(), octave->GetHeight(), 0x51);
      if (difference) Diff(difference, previous, image);
      if (!difference || !Append(m_DoG, difference)) {
        delete difference;
        break;
      }
      progress();
    }
  }
  // A base made for an octave beyond the last one has no list to go to.
  delete base;
  m_ScaleSpace.PrintOut();
  m_DoG.PrintOut();
  // The octave images leave the list; nothing else refers to them.
  DeleteImages(m_ScaleSpace);
  return true;
}
