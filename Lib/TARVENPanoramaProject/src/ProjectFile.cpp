// The panorama project file (.tpp): a UTF-8 XML document written with libxml2's text writer
// into memory and read with its streaming reader. Each object writes its own attributes and
// children into the element its owner opened, and reads them with the reader on its element.
#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "ImageInternal.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Bitmap.h"
#include "Platform/ImageCodec.h"
#include "Platform/Text.h"
#include "Platform/XmlReader.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Tiles.h"
#include "XmlSupport.h"

namespace {

using namespace tarven_panorama;

constexpr size_t kPngLimit = 0x8000;  // larger PNG pictures are stored as JPEG
constexpr uint32_t kMaxStoredThumb = 256;
// A bracket read from a file holds at most this many image slots; a larger count is refused
// like a count of 0, so that a few bytes cannot claim gigabytes of slots.
constexpr int32_t kMaxBracketImages = 1024;

// PNG, or JPEG when the PNG takes more than 32768 bytes.
bool EncodePicture(const platform::Bitmap& picture, std::vector<uint8_t>& out) {
  if (!platform::EncodeImage(picture, "image/png", out)) return false;
  if (out.size() <= kPngLimit) return true;
  std::vector<uint8_t> jpeg;
  if (!platform::EncodeImage(picture, "image/jpeg", jpeg)) return false;
  out.swap(jpeg);
  return true;
}

bool SavePicture(void* writer, const char* name, const platform::Bitmap& picture) {
  std::vector<uint8_t> bytes;
  if (!EncodePicture(picture, bytes)) return true;  // nothing to store: the attribute is left out
  return xml::WriteBase64Attribute(writer, name, bytes.data(), bytes.size());
}

// The picture stored in a Base64 attribute; null when absent or not decodable.
platform::Bitmap* LoadPicture(void* reader, const char* name) {
  std::optional<std::string> text = xml::Attribute(reader, name);
  if (!text) return nullptr;
  uint32_t length = 0;
  auto* bytes = static_cast<uint8_t*>(TARVENPanoramaProject::DecodeBase64(text->data(), length));
  if (!bytes) return nullptr;
  platform::Bitmap picture;
  const bool ok = platform::DecodeImage(bytes, length, picture, platform::ImagePart::Frame, nullptr,
                                        kMaxStoredPicturePixels);
  delete[] bytes;
  return ok ? new (std::nothrow) platform::Bitmap(std::move(picture)) : nullptr;
}

// Opens `name`, lets `content` write into it and closes it. The content's own result is
// not checked (a failing writer fails the closing call).
template <class Content>
bool WriteElement(void* writer, const char* name, Content&& content) {
  if (!xml::StartElement(writer, name)) return false;
  content();
  return xml::EndElement(writer);
}

bool SaveUnsigned(void* writer, const char* name, uint32_t value) {
  return xml::WriteAttributeF(writer, name, "%lu", static_cast<unsigned long>(value));
}

// Items of a list by index, held under their item lock while used.
template <class Item, class Visit>
void ForEachLocked(CMemoryBlock& list, Visit&& visit) {
  for (uint32_t i = 0; i < list.GetItemCnt(); ++i) {
    CMemoryItem* item = list.GetItem(i, true);
    if (!item) continue;
    CMemoryItem_Unlock unlock(item);
    if (auto* typed = dynamic_cast<Item*>(item)) visit(*typed);
  }
}

}  // namespace

// --- Project -------------------------------------------------------------------------------

bool TARVENPanoramaProject::Save(MemBlockDesc* block) {
  if (!block) return false;
  modification_time.SetCurrentTime();
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return false;
  xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
  if (!writer) {
    xmlBufferFree(buffer);
    return false;
  }
  bool ok = xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr) >= 0 &&
            Save(static_cast<void*>(writer)) && xmlTextWriterEndDocument(writer) >= 0;
  xmlFreeTextWriter(writer);  // flushes into the buffer
  if (ok) ok = block->Add(xmlBufferContent(buffer), uint32_t(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return ok;
}

bool TARVENPanoramaProject::Save(void* writer) {
  if (!xml::StartElement(writer, "TARVEN_PANORAMA_PROJECT") || !xml::WriteAttribute(writer, "rev", "1"))
    return false;
  bool ok = SaveMetaInformation(writer);
  if (ok && lens_model) ok = WriteElement(writer, "OPTIC_MODEL", [&] { lens_model->Save(writer); });
  ForEachLocked<TARVENPanoramaTile>(*this, [&](TARVENPanoramaTile& tile) {
    if (ok) ok = WriteElement(writer, "TILE", [&] { tile.Save(writer); });
  });
  if (ok) ok = WriteElement(writer, "PATH", [&] { path.Save(writer); });
  return ok && xml::EndElement(writer);
}

bool TARVENPanoramaProject::SaveMetaInformation(void* writer) {
  if (!xml::StartElement(writer, "META")) return false;
  bool ok = description.Save(writer, "description") && project_path.Save(writer, "project_path") &&
            SaveUnsigned(writer, "tuned", tuned ? 1 : 0);
  const auto child = [&](const char* name, auto& record) {
    ok = ok && xml::StartElement(writer, name) && record.Save(writer) && xml::EndElement(writer);
  };
  child("capture_time", capture_time);
  child("modification_time", modification_time);
  child("lens", lens);
  child("camera", camera);
  child("sensor", sensor);
  child("fov", fov);
  child("hdri", hdri);
  child("options", options);
  return ok && xml::EndElement(writer);
}

bool TARVENPanoramaProject::Load(MemBlockDesc* block) { return Load(block, nullptr); }

bool TARVENPanoramaProject::Load(MemBlockDesc* block, LoadReport* report) {
  LoadReport ignored;
  if (!report) report = &ignored;
  *report = LoadReport{};
  if (!block || block->m_Size > INT_MAX) return false;
  if (block->m_Size <= 0) {
    report->no_root = true;
    return false;
  }
  if (!block->EnterAccess()) return false;
  // No network, no entity substitution, no DTD loading, and a document that declares
  // entities is refused: a project file is plain data.
  const char* data = reinterpret_cast<const char*>(block->m_pData);
  const size_t size = size_t(block->m_Size);
  // Reads the first `length` bytes into the project; false when no reader could be made.
  // `first` gets the first error that ends the parse; what was read before it stays.
  const auto read = [&](size_t length, xml::ParseError& first, bool& found, bool& complete) {
    auto* reader = static_cast<xmlTextReaderPtr>(platform::NewXmlMemoryReader(data, length, &report->entities));
    if (!reader) return false;
    xml::KeepFirstError(reader, first);
    found = false;
    complete = true;
    while (!found && xmlTextReaderRead(reader) == 1)
      found = xml::OnElement(reader) && xml::NameIs(reader, "TARVEN_PANORAMA_PROJECT");
    if (found) {
      complete = xml::WalkChildren(reader, [&](const char*) {
        if (xml::NameIs(reader, "META")) {
          LoadMetaInformation(reader);
        } else if (xml::NameIs(reader, "PATH")) {
          path.Load(reader);
        } else if (xml::NameIs(reader, "TILE")) {
          auto* tile = new (std::nothrow) TARVENPanoramaTile();
          if (!tile) return;
          tile->Load(reader);
          if (!AddItem(tile, GetItemCnt(), false)) delete tile;
        } else if (xml::NameIs(reader, "OPTIC_MODEL")) {
          OpticModel* model = LoadOpticModel(reader);
          delete lens_model;
          lens_model = model;
        }
      });
    }
    xmlFreeTextReader(reader);
    return true;
  };
  const uint32_t tilesBefore = GetItemCnt();
  xml::ParseError first;
  bool found = false, complete = true;
  if (!read(size, first, found, complete)) {
    block->LeaveAccess();
    return false;
  }
  // The reader parses ahead of the nodes it hands out, and at an error it hands out none of
  // those it had parsed in the same stretch: the tiles just before a fault (the last tiles of
  // a whole document followed by stray bytes) were lost. The bytes before the markup the
  // fault lies in are read again on their own: data that end early hand out every node they
  // complete.
  size_t cut = std::min(first.offset, size);
  while (cut > 0 && data[cut - 1] != '<') --cut;
  if (found && !first.text.empty() && cut > 0) {
    while (GetItemCnt() > tilesBefore) DeleteItem(GetItemCnt() - 1);
    xml::ParseError again;
    bool foundAgain = false, completeAgain = true;
    read(cut - 1, again, foundAgain, completeAgain);
  }
  if (!first.text.empty() || !found || !complete) {
    report->line = first.line;
    report->error = first.text;
    report->no_root = !found && first.text.empty();
    // A document cut short is a well-formed beginning: nothing is wrong until its end.
    report->truncated = (!first.text.empty() || !complete) && xml::IsWellFormedBeginning(data, size);
  }
  block->LeaveAccess();
  return found;
}

bool TARVENPanoramaProject::LoadMetaInformation(void* reader) {
  if (!xml::OnElement(reader) || !xml::NameIs(reader, "META")) return false;
  description.Load(reader, "description");
  project_path.Load(reader, "project_path");
  int32_t flag;
  if (xml::AttributeLong(reader, "tuned", flag)) tuned = flag == 1;
  xml::WalkChildren(reader, [&](const char*) {
    if (xml::NameIs(reader, "capture_time")) capture_time.Load(reader);
    else if (xml::NameIs(reader, "modification_time")) modification_time.Load(reader);
    else if (xml::NameIs(reader, "lens")) lens.Load(reader);
    else if (xml::NameIs(reader, "camera")) camera.Load(reader);
    else if (xml::NameIs(reader, "sensor")) sensor.Load(reader);
    else if (xml::NameIs(reader, "fov")) fov.Load(reader);
    else if (xml::NameIs(reader, "hdri")) hdri.Load(reader);
    else if (xml::NameIs(reader, "options")) options.Load(reader);
  });
  return true;
}

// --- Tile ----------------------------------------------------------------------------------

bool TARVENPanoramaTile::Save(void* writer) {
  if (!writer) return false;
  bool ok = xml::WriteAttributeF(writer, "pos_x", "%.9lf", pos_x) &&
            xml::WriteAttributeF(writer, "pos_y", "%.9lf", pos_y) &&
            xml::WriteAttributeF(writer, "fov_x", "%.9lf", fov_x) &&
            xml::WriteAttributeF(writer, "fov_y", "%.9lf", fov_y) &&
            xml::WriteAttributeF(writer, "fixed", "%d", fixed ? 1 : 0);
  if (ok && brackets.GetItemCnt() >= 2) ok = SaveUnsigned(writer, "variant", variant);
  ForEachLocked<TARVENPanoramaBracketing>(brackets, [&](TARVENPanoramaBracketing& bracket) {
    if (ok) ok = WriteElement(writer, "BRACKETING", [&] { bracket.Save(writer); });
  });
  if (ok && lens_model) ok = WriteElement(writer, "OPTIC_MODEL", [&] { lens_model->Save(writer); });
  return ok;
}

bool TARVENPanoramaTile::Load(void* reader) {
  if (!reader) return false;
  xml::AttributeDouble(reader, "pos_x", pos_x);
  xml::AttributeDouble(reader, "pos_y", pos_y);
  xml::AttributeDouble(reader, "fov_x", fov_x);
  xml::AttributeDouble(reader, "fov_y", fov_y);
  int32_t value;
  if (xml::AttributeLong(reader, "fixed", value)) fixed = value != 0;
  variant = xml::AttributeLong(reader, "variant", value) ? uint32_t(value) : 0;
  xml::WalkChildren(reader, [&](const char*) {
    if (xml::NameIs(reader, "BRACKETING")) {
      auto* bracket = new (std::nothrow) TARVENPanoramaBracketing();
      if (!bracket) return;
      bracket->Load(reader);  // a refused bracket stays, empty
      if (!brackets.AddItem(bracket, brackets.GetItemCnt(), false)) delete bracket;
    } else if (xml::NameIs(reader, "OPTIC_MODEL")) {
      OpticModel* model = LoadOpticModel(reader);
      delete lens_model;
      lens_model = model;
      if (model) {
        // The model looks where the tile looks; forward mappings need the direction prepared.
        model->SetPan(pos_x);
        model->SetTilt(pos_y);
        model->PrepareProjection();
      }
    }
  });
  const uint32_t count = brackets.GetItemCnt();
  if (variant >= count) variant = count ? count - 1 : 0;
  return true;
}

// --- Bracket -------------------------------------------------------------------------------

bool TARVENPanoramaBracketing::Save(void* writer) {
  if (!writer) return false;
  if (!images) return true;
  bool ok = SaveUnsigned(writer, "images", image_count);
  for (uint32_t i = 0; i < image_count && ok; ++i)
    ok = WriteElement(writer, "IMAGE", [&] {
      if (images[i]) images[i]->Save(writer);
    });
  return ok;
}

bool TARVENPanoramaBracketing::Load(void* reader) {
  if (!reader) return false;
  int32_t count;
  if (!xml::AttributeLong(reader, "images", count) || count <= 0 || count > kMaxBracketImages) return false;
  SetImageCnt(uint32_t(count));
  if (image_count != uint32_t(count)) return false;
  uint32_t taken = 0;
  xml::WalkChildren(reader, [&](const char*) {
    if (taken >= image_count || !xml::NameIs(reader, "IMAGE")) return;
    auto* image = new (std::nothrow) TARVENPanoramaImage();
    if (!image) return;
    image->Load(reader);
    delete images[taken];
    images[taken++] = image;
  });
  return true;
}

// --- Image ---------------------------------------------------------------------------------

bool TARVENPanoramaImage::Save(void* writer) {
  if (!writer) return false;
  FuncAccess read(&lock, true);
  if (!read.Holds()) return false;
  bool ok = true;
  if (m_Filename) ok = xml::WriteAttribute(writer, "filename", xml::TextForXml(m_Filename));
  ok = ok && SaveUnsigned(writer, "width", m_Width) && SaveUnsigned(writer, "height", m_Height) &&
       xml::WriteAttributeF(writer, "ev", "%ld", static_cast<long>(ev)) &&
       SaveUnsigned(writer, "orientation", orientation);
  const THUMB thumb = GetThumb(64, 64);
  if (ok && thumb.bitmap && thumb.width <= kMaxStoredThumb && thumb.height <= kMaxStoredThumb)
    ok = SavePicture(writer, "THUMB", *thumb.bitmap);
  return ok;
}

bool TARVENPanoramaImage::Load(void* reader) {
  if (!xml::OnElement(reader) || !xml::NameIs(reader, "IMAGE")) return false;
  FuncAccess write(&lock, false);
  if (!write.Holds()) return false;
  int32_t value;
  if (xml::AttributeLong(reader, "orientation", value)) orientation = uint32_t(value) > 3 ? 0 : uint8_t(value);
  if (const std::optional<std::string> name = xml::Attribute(reader, "filename"))
    SetFilename(platform::Utf8ToWide(*name).c_str());
  if (m_Width == 0 && m_Height == 0) {
    if (xml::AttributeLong(reader, "width", value)) m_Width = uint32_t(value);
    if (xml::AttributeLong(reader, "height", value)) m_Height = uint32_t(value);
  }
  if (xml::AttributeLong(reader, "ev", value)) ev = value;
  if (platform::Bitmap* thumb = LoadPicture(reader, "THUMB")) AddThumb(thumb);
  xml::WalkChildren(reader, [&](const char*) {
    if (xml::NameIs(reader, "WARPED_IMAGE")) warped_image.Load(reader);
  });
  return true;
}

// --- Warped image --------------------------------------------------------------------------

bool TARVENPanoramaWarpedImage::Save(void* writer) {
  if (!writer) return false;
  FuncAccess read(&access, true);
  if (!read.Holds()) return false;
  bool ok = fov.Save(writer);
  if (ok && picture) ok = SavePicture(writer, "IMAGE", *picture);
  return ok;
}

bool TARVENPanoramaWarpedImage::Load(void* reader) {
  if (!xml::OnElement(reader) || !xml::NameIs(reader, "WARPED_IMAGE")) return false;
  FuncAccess write(&access, false);
  if (!write.Holds()) return false;
  fov.Load(reader);
  delete picture;
  picture = LoadPicture(reader, "IMAGE");
  return true;
}

// --- Path ----------------------------------------------------------------------------------

bool TARVENPanoramaPath::Save(void* writer) {
  if (!writer) return false;
  bool ok = true;
  ForEachLocked<TARVENPanoramaPathNode>(*this, [&](TARVENPanoramaPathNode& node) {
    if (ok) ok = WriteElement(writer, "PATH_NODE", [&] { node.Save(writer); });
  });
  return ok;
}

bool TARVENPanoramaPath::Load(void* reader) {
  if (!reader) return false;
  xml::WalkChildren(reader, [&](const char*) {
    if (!xml::NameIs(reader, "PATH_NODE")) return;
    auto* node = new (std::nothrow) TARVENPanoramaPathNode();
    if (!node) return;
    node->Load(reader);
    if (!AddItem(node, GetItemCnt(), false)) delete node;
  });
  return true;
}

bool TARVENPanoramaPathNode::Save(void* writer) {
  return writer && SaveUnsigned(writer, "tile_nr", tile_nr);
}

bool TARVENPanoramaPathNode::Load(void* reader) {
  if (!reader) return false;
  int32_t value;
  tile_nr = xml::AttributeLong(reader, "tile_nr", value) ? uint32_t(value) : 0;
  return true;
}
