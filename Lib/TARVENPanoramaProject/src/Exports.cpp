// Project files for outside stitching programs (ptGui, hugin, Autopano) and the shooting
// description of the papywizard head control program.
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ImageInternal.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Files.h"
#include "Platform/Locks.h"
#include "Platform/Numbers.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "XmlSupport.h"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr uint32_t kThumbSide = 1024;

// One image of the export: its values read under its lock, and the thumbnail written for it.
//
// The stitchers read the file itself and turn it by the roll, so a camera image is written
// with the file's own width and height. The library turns a picture of orientation 1 or 3 a
// quarter only when the file is at least as wide as high (a portrait file stands upright
// already); such a file gets the roll, an upright one none. Its stored size is the size
// after the library's turn.
struct ExportedImage {
  std::string name;  // UTF-8, as stored
  uint32_t width = 0;  // stored: after the library's turn
  uint32_t height = 0;
  uint8_t orientation = 0;
  bool turned = false;  // orientation 1 or 3, which the library turns a quarter
  double yaw = 0.0;     // -180..180
  double pitch = 0.0;
  bool thumb = false;  // a thumbnail was written and stands in for the image
  std::string thumbName;
  uint32_t thumbWidth = 0;
  uint32_t thumbHeight = 0;

  bool Quarter() const { return orientation == 1 || orientation == 3; }
  // The name, size and roll the project file gives.
  const std::string& Name() const { return thumb ? thumbName : name; }
  uint32_t Width() const { return thumb ? thumbWidth : turned ? height : width; }
  uint32_t Height() const { return thumb ? thumbHeight : turned ? width : height; }
  double Roll() const {
    if (thumb) return 0.0;
    switch (orientation) {
      case 1: return turned ? -90.0 : 0.0;
      case 2: return 180.0;
      case 3: return turned ? 90.0 : 0.0;
      default: return 0.0;
    }
  }
  // The sensor side across the written picture: the short side (dimension_y) for the upright
  // picture of a camera turned a quarter (a thumbnail, or a file the library does not turn),
  // the long side (dimension_x) otherwise.
  double SensorSide(double dx, double dy) const { return Quarter() && (thumb || !turned) ? dy : dx; }
};

// Whether the library turns the image's file a quarter: from the file's own size, or, when
// the file cannot be read now, from the stored size (a turned picture is at most as wide as
// high).
bool TurnedAQuarter(const std::wstring& name, uint8_t orientation, uint32_t width, uint32_t height) {
  if (orientation != 1 && orientation != 3) return false;
  uint32_t w = 0, h = 0;
  if (tarven_panorama::NativeFileSize(name.c_str(), w, h) || tarven_panorama::CodecFileSize(name.c_str(), w, h))
    return tarven_panorama::EffectiveOrientation(orientation, w, h) & 1;
  return width <= height;
}

struct ExportedImages {
  std::vector<ExportedImage> images;
  uint32_t named = 0;    // images with a file name, sized or not
  bool refused = false;  // a name would break the lines of the file
};

// The pan brought into -180..180.
double Yaw(double pan) {
  if (pan > 180.0) pan -= 360.0 * std::ceil((pan - 180.0) / 360.0);
  if (pan < -180.0) pan += 360.0 * std::ceil((-180.0 - pan) / 360.0);
  return pan;
}

// A double quote or a line break in a name would end the quoted name or the line early and
// let the rest of the name read as lines of the project file.
bool BreaksLines(const std::wstring& name) { return name.find_first_of(L"\"\r\n") != std::wstring::npos; }

// The images of every tile's chosen bracket, with thumbnails written when asked.
ExportedImages Collect(TARVENPanoramaProject& project, bool thumbnails) {
  ExportedImages out;
  for (uint32_t i = 0; i < project.GetItemCnt(); ++i) {
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(project.GetItem(i, true));
    if (!tile) continue;
    CMemoryItem_Unlock tileLock(tile);
    auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(tile->variant, true));
    if (!bracket) continue;
    CMemoryItem_Unlock bracketLock(bracket);
    for (uint32_t k = 0; k < bracket->image_count && bracket->images; ++k) {
      TARVENPanoramaImage* image = bracket->images[k];
      if (!image) continue;
      std::wstring name;
      ExportedImage e;
      {
        FuncAccess read(&image->lock, true);
        if (read.Holds()) {
          if (const wchar_t* n = image->GetFilename()) name = n;
          e.width = image->GetWidth();
          e.height = image->GetHeight();
          e.orientation = image->orientation;
        }
      }
      if (name.empty()) continue;
      ++out.named;
      if (e.width == 0 || e.height == 0) continue;
      if (BreaksLines(name)) out.refused = true;
      e.name = platform::WideToUtf8(name);
      e.turned = TurnedAQuarter(name, e.orientation, e.width, e.height);
      e.yaw = Yaw(tile->pos_x);
      e.pitch = tile->pos_y;
      if (thumbnails && !out.refused) {
        const uint64_t w = e.width, h = e.height;
        const uint32_t tw = w > h ? kThumbSide : uint32_t(w * kThumbSide / h);
        const uint32_t th = w > h ? uint32_t(h * kThumbSide / w) : kThumbSide;
        const std::wstring thumbName = platform::ReplaceExtension(name, L"_prev.jpg");
        if (image->SaveThumbAs(thumbName.c_str(), tw, th)) {
          e.thumb = true;
          e.thumbName = platform::WideToUtf8(thumbName);
          e.thumbWidth = tw;
          e.thumbHeight = th;
        }
      }
      out.images.push_back(std::move(e));
    }
  }
  return out;
}

// The horizontal field of view in degrees of the stitchers' images; 0 without focal length.
double HorizontalFov(TARVENPanoramaProject& project, bool thumbnails) {
  const double f = project.lens.focal_length;
  if (f == 0.0) return 0.0;
  const double d = thumbnails && project.camera.orientation != 1 ? project.sensor.dimension_y
                                                                  : project.sensor.dimension_x;
  return 2 * std::atan(d / (2 * f)) / kDegToRad;
}

// The field of view across one written picture; 0 without focal length.
double PictureFov(TARVENPanoramaProject& project, const ExportedImage& e) {
  const double f = project.lens.focal_length;
  if (f == 0.0) return 0.0;
  return 2 * std::atan(e.SensorSide(project.sensor.dimension_x, project.sensor.dimension_y) / (2 * f)) / kDegToRad;
}

// A field of view as a stitcher's link to the shared one ("v=0") when it is the same,
// else its own value.
std::string FovOrLink(double fov, double shared) {
  return std::fabs(fov - shared) <= 1e-9 ? std::string("v=0") : platform::Format("v%lf", fov);
}

// Writes an export: the file is made first, so that nothing else (no thumbnail) is written
// when it cannot be; names are checked before anything is written.
template <class Compose>
bool WriteExport(TARVENPanoramaProject& project, const wchar_t* path, bool thumbnails, bool byteOrderMark,
                 Compose compose) {
  if (!path || Collect(project, false).refused) return false;
  platform::AtomicFileWriter writer;
  FILE* file = writer.Open(std::wstring_view(path));
  if (!file) return false;
  const ExportedImages images = Collect(project, thumbnails);
  if (images.refused) return false;
  const std::string text = compose(images);
  // Text mode of the platform the files are made for: lines end with CR LF.
  std::string bytes = byteOrderMark ? "\xEF\xBB\xBF" : "";
  bytes.reserve(bytes.size() + text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return false;
  return writer.Commit();
}

using platform::Format;

}  // namespace

bool TARVENPanoramaProject::ExportPTgui(const wchar_t* fileName, bool thumbnails) {
  const double hfov = HorizontalFov(*this, thumbnails);
  return WriteExport(*this, fileName, thumbnails, true, [&](const ExportedImages& list) {
    const uint32_t n = list.named;
    std::string t =
        "# ptGui project file\n\n#-encoding utf8\n#-pathseperator \\\n#-fileversion 31\n#-vfov 180\n"
        "#-hfov 360\n#-outputfile\n#-hasbeenoptimized 0\n#-psdparameters 16bit packbits layered\n"
        "#-honorexiforientation 0\n#-outputcrop 0 1 0 1\n";
    if (!thumbnails) t += "#-optviewpoint " + std::string(n, '1') + "\n";
    t += "#-hdrenabled\n";
    if (!thumbnails) t += "#-hdroutputhdrblended\n";
    t += "#-hdroutputtonemapped\n";
    t += thumbnails ? "#-hdrfileformat tif\n"
                    : "#-hdroutputlayers\n#-hdroutputblendplanes\n#-hdrfileformat psd\n#-hdrmethod truehdr\n";
    t += "#-hdrpsdparameters float none flat\n#-hdrsettings_defaultlinkmode link\n#-hdrsettings_donotask 1\n"
         "#-linkroll\n#-cpinactive\n#-imginactive\n#-alignsettings_generatecp 1\n#-alignsettings_optimize 1\n"
         "#-alignsettings_optimizeprealign 0\n#-alignsettings_straighten 1\n#-alignsettings_fit 0\n"
         "#-alignsettings_chooseprojection 0\n#-alignsettings_setoptimumsize 0\n#-alignsettings_limitsize 20\n";
    t += thumbnails ? "#-alignsettings_optimizeexposure 0\n" : "#-alignsettings_optimizeexposure 1\n";
    t += "#-batchsettings_align 1\n#-batchsettings_stitch 1\n#-batchsettings_stitchonlyifcontrolpoints 0\n"
         "#-defaultprojectfilenamemode firstsourceimage\n#-defaultprojectfilename_custom \" Panorama\"\n"
         "#-defaultprojectfoldermode sourcefolder\n#-defaultprojectfolder_custom \"\"\n"
         "#-defaultpanoramafilenamemode asproject\n#-defaultpanoramafilename_custom \"\"\n"
         "#-defaultpanoramafoldermode projectfolder\n#-defaultpanoramafolder_custom \"\"\n";
    t += "# Panorama settings:\n";
    t += thumbnails ? "p w4000 h2000 f2 v360 n\"TIFF\"\n" : "p w25000 h12500 f2 v360 n\"PSD_mask\"\n";
    t += "m g1 i0 f0\n\n# input images:\n#-dummyimage\n";
    t += hfov != 0.0 ? Format("o w1 h1 y0 r0 p0 a0 b0 c0 f0 d0 e0 g0 t0 v%lf\n", hfov)
                     : "o w1 h1 y0 r0 p0 a0 b0 c0 f0 d0 e0 g0 t0\n";
    for (const ExportedImage& e : list.images) {
      t += Format("#-imgfile %lu %lu \"%s\"\n", (unsigned long)e.Width(), (unsigned long)e.Height(),
                  e.Name().c_str());
      // The dummy image's field of view is shared; a picture whose own differs (the upright
      // picture of a turned camera among turned files) carries its own.
      t += Format("o f0 y%lf r%lf p%lf %s b=0 c=0 d=0 e=0 g=0 t=0\n", e.yaw, e.Roll(), e.pitch,
                  FovOrLink(PictureFov(*this, e), hfov).c_str());
    }
    t += "\n# optimizer:\nv v a b c d e";
    for (uint32_t r = 1; r <= n; ++r) t += Format(" r%d", int(r));
    t += "\n";
    return t;
  });
}

bool TARVENPanoramaProject::ExportHugin(const wchar_t* fileName, bool thumbnails) {
  const double hfov = HorizontalFov(*this, thumbnails);
  return WriteExport(*this, fileName, thumbnails, true, [&](const ExportedImages& list) {
    std::string t =
        "# hugin project file\n#hugin_ptoversion 2\np f2 w32000 h16000 v360 n\"TIFF_m c:LZW r:CROP\"\n"
        "m g1 i0 m2 p0\n\n# image lines\n";
    bool first = true;
    double shared = hfov;
    for (const ExportedImage& e : list.images) {
      t += "#-hugin  cropFactor=1\n";
      // The first image carries the field of view across its picture; the others share it
      // (hugin's link to image 0) unless theirs differs, and carry their own roll.
      const double own = PictureFov(*this, e);
      if (first) shared = own;
      const std::string v = first ? Format("v%lf", own) : FovOrLink(own, shared);
      t += Format("i w%lu h%lu f0 %s r%lf p%lf y%lf Vm5 n\"%s\"\n", (unsigned long)e.Width(),
                  (unsigned long)e.Height(), v.c_str(), e.Roll(), e.pitch, e.yaw, e.Name().c_str());
      first = false;
    }
    t += "\n\n# specify variables that should be optimized\n\nv v0\nv Ra0\nv Rb0\nv Rc0\nv Rd0\nv Re0\n"
         "v a0\nv b0\nv c0\nv d0\nv e0\nv g0\nv t0\nv Vb0\nv Vc0\nv Vd0\nv Vx0\nv Vy0\nv r0\n";
    for (uint32_t i = 0; i < list.named; ++i) t += Format("v Eev%d\n", int(i));
    t += "\n\n# control points\n\n#hugin_optimizeReferenceImage 0\n#hugin_blender internal\n"
         "#hugin_remapper nona\n#hugin_enblendOptions \n#hugin_enfuseOptions \n"
         "#hugin_hdrmergeOptions -m avg -c\n#hugin_outputLDRBlended false\n#hugin_outputLDRLayers false\n"
         "#hugin_outputLDRExposureRemapped false\n#hugin_outputLDRExposureLayers false\n"
         "#hugin_outputLDRExposureBlended true\n#hugin_outputLDRStacks false\n"
         "#hugin_outputLDRExposureLayersFused false\n#hugin_outputHDRBlended true\n"
         "#hugin_outputHDRLayers false\n#hugin_outputHDRStacks false\n#hugin_outputLayersCompression LZW\n"
         "#hugin_outputImageType jpg\n#hugin_outputImageTypeCompression LZW\n#hugin_outputJPEGQuality 90\n"
         "#hugin_outputImageTypeHDR exr\n#hugin_outputImageTypeHDRCompression LZW\n"
         "#hugin_outputStacksMinOverlap 0.7\n#hugin_outputLayersExposureDiff 0.5\n"
         "#hugin_optimizerMasterSwitch 16\n#hugin_optimizerPhotoMasterSwitch 21\n";
    return t;
  });
}

bool TARVENPanoramaProject::ExportAutopano(const wchar_t* fileName, bool thumbnails) {
  const double f = lens.focal_length;
  const double dx = sensor.dimension_x, dy = sensor.dimension_y;
  const double beginTheta = fov.begin_theta, endTheta = fov.end_theta;
  const double beginPhi = fov.begin_phi, endPhi = fov.end_phi;
  return WriteExport(*this, fileName, thumbnails, false, [&](const ExportedImages& list) {
    std::string t =
        "<Version>\n\t<FileModel> 1.11 </FileModel>\n\t<APPVersion> V2.0.5  </APPVersion>\n"
        "\t<PanoID> 1 </PanoID>\n\t</Version>\n\n"
        "<EditorOptions>\n\t<EditorInitialAnchors> 4 </EditorInitialAnchors>\n"
        "\t<EditorAutoCCUpdate> 1 </EditorAutoCCUpdate>\n\t<EditorAutoCCAutoLevel> 1 </EditorAutoCCAutoLevel>\n"
        "\t<EditorCrossStayActivated> 1 </EditorCrossStayActivated>\n"
        "\t<ProjectUseRelativePath> 0 </ProjectUseRelativePath>\n</EditorOptions>\n\n"
        "<BlendedLayers>\n\t<Name> Layer 0 </Name>\n";
    for (uint32_t i = 0; i < list.named; ++i) t += Format("\t<LImage> %lu 1 1 </LImage>\n", (unsigned long)i);
    t += "</BlendedLayers>\n\n"
         "<ColorHisto>\n\t<HMin> 0 </HMin>\n\t<HMax> 1 </HMax>\n\t<HUserMin> 0 </HUserMin>\n"
         "\t<HUserMax> 1 </HUserMax>\n\t<RUserMin> 0 </RUserMin>\n\t<RUserMax> 1 </RUserMax>\n"
         "\t<GUserMin> 0 </GUserMin>\n\t<GUserMax> 1 </GUserMax>\n\t<BUserMin> 0 </BUserMin>\n"
         "\t<BUserMax> 1 </BUserMax>\n\t<HGamma> 1 </HGamma>\n\t<RGamma> 1 </RGamma>\n"
         "\t<GGamma> 1 </GGamma>\n\t<BGamma> 1 </BGamma>\n</ColorHisto>\n\n"
         "<Optim>\n\t<totalRMS> 0 </totalRMS>\n"
         "\t<Options> AAAACwAAAAEBAQABAQAAAAAAAQEAAAAAQIAAAAAAADJCIAAAAQEAAAAB </Options>\n</Optim>\n\n"
         "<Projection>\n\t<Type> 0 </Type>\n";
    t += Format("\t<ThetaMin> %lf </ThetaMin>\n", (beginTheta - 180) * kDegToRad);
    t += Format("\t<ThetaMax> %lf </ThetaMax>\n", (endTheta - 180) * kDegToRad);
    t += Format("\t<PhiMin> %lf </PhiMin>\n", beginPhi * kDegToRad);
    t += Format("\t<PhiMax> %lf </PhiMax>\n", endPhi * kDegToRad);
    t += "\t<FitMode> 0 </FitMode>\n</Projection>\n\n";
    for (const ExportedImage& e : list.images) {
      std::string name = e.Name();
      std::replace(name.begin(), name.end(), '\\', '/');
      t += "<Image>\n\t<FullFilename> " + name + " </FullFilename>\n\t<LensModel> Standard </LensModel>\n</Image>\n\n";
      // The focal length in pixels across the written picture.
      const double focal = e.Width() / (2 * std::atan(e.SensorSide(dx, dy) / (2 * f)));
      t += "<Camera>\n\t<Model> 0 </Model>\n";
      t += Format("\t<Yaw> %lf </Yaw>\n", (e.yaw - 180) * kDegToRad);
      t += Format("\t<Pitch> %lf </Pitch>\n", e.pitch * kDegToRad);
      t += Format("\t<Roll> %lf </Roll>\n", e.Roll() * kDegToRad);
      t += Format("\t<F> %.02lf </F>\n", focal);
      t += "\t<K1> 0 </K1>\n\t<K2> 0 </K2>\n\t<K3> 0 </K3>\n</Camera>\n\n";
      t += "<Color>\n\t<Model> 0 </Model>\n\t<Type> 5 </Type>\n\t<RedCoef> 1 0 </RedCoef>\n"
           "\t<GreenCoef> 1 0 </GreenCoef>\n\t<BlueCoef> 1 0 </BlueCoef>\n</Color>\n\n";
    }
    return t;
  });
}

namespace {

struct Picture {
  std::u16string name;  // UTF-16 code units, the order the pictures are sorted in
  bool named = false;
  uint32_t bracket = 0;
  double yaw = 0.0;
  double pitch = 0.0;
};

// The pictures of one tile's chosen bracket.
void AddPictures(TARVENPanoramaTile& tile, std::vector<Picture>& out) {
  auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(tile.brackets.GetItem(tile.variant, true));
  if (!bracket) return;
  CMemoryItem_Unlock bracketLock(bracket);
  uint32_t number = 0;
  for (uint32_t k = 0; k < bracket->image_count && bracket->images; ++k) {
    TARVENPanoramaImage* image = bracket->images[k];
    if (!image) continue;
    Picture p;
    {
      FuncAccess read(&image->lock, true);
      const wchar_t* name = read.Holds() ? image->GetFilename() : nullptr;
      if (name && *name) {
        p.name = platform::WideToUtf16(name);
        p.named = true;
      }
    }
    p.bracket = ++number;
    p.yaw = tile.pos_x;
    p.pitch = tile.pos_y;
    out.push_back(std::move(p));
  }
}

class XmlDocument {
 public:
  XmlDocument() : m_Buffer(xmlBufferCreate()), m_Writer(m_Buffer ? xmlNewTextWriterMemory(m_Buffer, 0) : nullptr) {}
  ~XmlDocument() {
    if (m_Writer) xmlFreeTextWriter(m_Writer);
    if (m_Buffer) xmlBufferFree(m_Buffer);
  }
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  bool Start(const char* name) { return m_Ok = m_Ok && m_Writer && xmlTextWriterStartElement(m_Writer, X(name)) >= 0; }
  bool End() { return m_Ok = m_Ok && xmlTextWriterEndElement(m_Writer) >= 0; }
  bool Attribute(const char* name, const std::string& value) {
    return m_Ok = m_Ok && xmlTextWriterWriteAttribute(m_Writer, X(name), X(value.c_str())) >= 0;
  }
  bool Element(const char* name, const std::string& text) {
    return m_Ok = m_Ok && xmlTextWriterWriteElement(m_Writer, X(name), X(text.c_str())) >= 0;
  }
  bool Begin() {
    return m_Ok = m_Ok && m_Writer && xmlTextWriterStartDocument(m_Writer, nullptr, "UTF-8", nullptr) >= 0;
  }
  // Ends the document; false when anything failed. Then Bytes and Size give it.
  bool Finish() {
    m_Ok = m_Ok && xmlTextWriterEndDocument(m_Writer) >= 0;
    if (m_Writer) {
      xmlFreeTextWriter(m_Writer);  // flushes into the buffer
      m_Writer = nullptr;
    }
    return m_Ok;
  }
  const void* Bytes() const { return xmlBufferContent(m_Buffer); }
  size_t Size() const { return size_t(xmlBufferLength(m_Buffer)); }

 private:
  static const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
  xmlBufferPtr m_Buffer;
  xmlTextWriterPtr m_Writer;
  bool m_Ok = true;
};

}  // namespace

bool TARVENPanoramaProject::ExportPapywizard(const wchar_t* fileName) {
  if (!fileName) return false;

  // The pictures of the path's tiles (of all tiles without a path), sorted by file name.
  std::vector<Picture> pictures;
  const uint32_t nodes = path.GetItemCnt();
  if (nodes > 0) {
    for (uint32_t i = 0; i < nodes; ++i) {
      auto* node = dynamic_cast<TARVENPanoramaPathNode*>(path.GetItem(i, true));
      if (!node) continue;
      CMemoryItem_Unlock nodeLock(node);
      auto* tile = dynamic_cast<TARVENPanoramaTile*>(GetItem(node->tile_nr, true));
      if (!tile) continue;
      CMemoryItem_Unlock tileLock(tile);
      AddPictures(*tile, pictures);
    }
  } else {
    for (uint32_t i = 0; i < GetItemCnt(); ++i) {
      auto* tile = dynamic_cast<TARVENPanoramaTile*>(GetItem(i, true));
      if (!tile) continue;
      CMemoryItem_Unlock tileLock(tile);
      AddPictures(*tile, pictures);
    }
  }
  std::stable_sort(pictures.begin(), pictures.end(), [](const Picture& a, const Picture& b) {
    if (a.named != b.named) return a.named;
    return a.name < b.name;
  });

  double f, w, h;
  if (lens_model) {
    f = lens_model->GetFocalLength();
    w = lens_model->GetSensorWidth();
    h = lens_model->GetSensorHeight();
  } else {
    f = lens.focal_length;
    w = sensor.dimension_x;
    h = sensor.dimension_y;
  }
  const double ratio = w / h;
  const char* ratioName = ratio > 1.5 ? "16:9" : ratio > 1.3333333333333333 ? "3:2" : ratio > 1.25 ? "4:3" : "5:4";
  const bool fisheye = lens_model && std::strcmp(lens_model->GetTypeName(), "equidistant") == 0;
  const char* orientation = camera.orientation == 0 ? "portrait" : camera.orientation == 1 ? "landscape" : "custom";
  const wchar_t* title = description.Get();

  XmlDocument x;
  x.Begin();
  x.Start("papywizard");
  x.Attribute("version", "c");
  x.Start("header");
  x.Start("general");
  x.Element("title", tarven_panorama::xml::TextForXml(title ? title : L""));
  x.Element("comment", "TARVEN panorama");
  x.End();
  x.Start("shooting");
  x.Attribute("mode", "preset");
  x.Element("cameraOrientation", orientation);
  x.End();
  x.Start("camera");
  x.Start("bracketing");
  x.Attribute("nbPicts", Format("%lu", (unsigned long)(hdri.enabled ? hdri.count : 1)));
  x.End();
  x.Start("sensor");
  x.Attribute("coef", Format("%.3f", std::sqrt(1872.0) / std::sqrt(w * w + h * h)));
  x.Attribute("ratio", ratioName);
  x.End();
  x.Start("lens");
  x.Attribute("type", fisheye ? "fisheye" : "rectilinear");
  x.Element("focal", Format("%.3f", f));
  x.End();
  x.End();  // camera
  x.Start("shoot");
  unsigned long id = 0;
  for (const Picture& p : pictures) {
    x.Start("pict");
    x.Attribute("id", Format("%lu", ++id));
    x.Attribute("bracket", Format("%lu", (unsigned long)p.bracket));
    x.Start("position");
    x.Attribute("yaw", Format("%.3f", p.yaw));
    x.Attribute("pitch", Format("%.3f", p.pitch));
    x.End();
    x.End();
  }
  x.End();  // shoot
  x.End();  // header
  x.End();  // papywizard
  if (!x.Finish()) return false;
  return platform::ReplaceFile(std::wstring_view(fileName), x.Bytes(), x.Size());
}
