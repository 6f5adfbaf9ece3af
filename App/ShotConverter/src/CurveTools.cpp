#include "ShotConverter/CurveTools.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "Platform/Files.h"
#include "ShotConverter/Console.h"
#include "ShotConverter/Loaders.h"
#include "TARVENcalib/TarvenCalib.h"
#include "ZEDA/ZEDA.h"

namespace {

// Bottom-up merge sort by key. Each merge takes the left element while its key is not
// greater than the right one's, so equal keys keep their order, and so does anything that
// does not compare (a NaN key): the result is the one of merging in place by moving the rest
// of the left run up, in O(n log n).
void MergeSortBy(const double* keys, unsigned count, std::vector<unsigned>& order) {
  order.resize(count);
  for (unsigned i = 0; i < count; ++i) order[i] = i;
  std::vector<unsigned> merged(count);
  for (unsigned width = 1; width < count; width *= 2) {
    for (unsigned start = 0; start < count; start += 2 * width) {
      const unsigned mid = std::min(start + width, count), end = std::min(start + 2 * width, count);
      unsigned a = start, b = mid, out = start;
      while (a < mid && b < end) merged[out++] = keys[order[a]] <= keys[order[b]] ? order[a++] : order[b++];
      while (a < mid) merged[out++] = order[a++];
      while (b < end) merged[out++] = order[b++];
    }
    order.swap(merged);
    if (width > count / 2) break;  // the next width would cover everything (and may overflow)
  }
}

void Permute(double* values, const std::vector<unsigned>& order) {
  std::vector<double> copy(values, values + order.size());
  for (size_t i = 0; i < order.size(); ++i) values[i] = copy[order[i]];
}

}  // namespace

void SortLutPoints(double* ins, double* outs, unsigned count) {
  if (!ins || !outs || count < 2) return;
  std::vector<unsigned> order;
  MergeSortBy(ins, count, order);
  Permute(ins, order);
  Permute(outs, order);
}

void MergeSortDoubles(double* values, unsigned count) {
  if (!values || count < 2) return;
  std::vector<unsigned> order;
  MergeSortBy(values, count, order);
  Permute(values, order);
}

void ReadCurvePoints(CSectionCameraResponseCurve& section, uint8_t channel,
                     std::vector<double>& ins, std::vector<double>& outs) {
  ins.clear();
  outs.clear();
  for (CChainDll* node = section.GetLUTPoint(channel, 0); node; node = node->m_pNext) {
    const CChainLUTDll* point = static_cast<CChainLUTDll*>(node);
    ins.push_back(point->m_In);
    outs.push_back(point->m_Out);
  }
}

uint32_t CurveTable(CSectionCameraResponseCurve& section, uint8_t channel, double table[256]) {
  std::vector<double> ins, outs;
  ReadCurvePoints(section, channel, ins, outs);
  const unsigned count = unsigned(ins.size());
  if (count > 1) SortLutPoints(ins.data(), outs.data(), count);
  // The merge reads its photos at 8 bits, whatever their depth: a curve of a deeper series
  // (levels up to 2^b - 1, as "-createcrc" writes 0..65535 for 16-bit photos) is read at the
  // level of the same brightness, v (2^b - 1) / 255.
  const uint32_t top = LevelsOfCurve(ins);
  const double scale = double(top) / 255.0;
  for (int v = 0; v < 256; ++v) table[v] = InterpolateTable(ins.data(), outs.data(), count, v * scale);
  return top;
}

uint32_t LevelsOfCurve(const std::vector<double>& ins) {
  double highest = 0;
  for (double in : ins)
    if (in > highest) highest = in;  // NaN levels count for nothing
  uint32_t top = 255;
  while (top < 0xFFFFFFFFu && highest > top) top = top * 2 + 1;
  return top;
}

bool MedianCurve(const std::vector<CTarvenCalib*>& documents, uint8_t channel,
                 std::vector<double>& merged) {
  merged.clear();
  // table[v] holds every source curve's value at level v.
  std::vector<std::vector<double>> table(256);
  for (CTarvenCalib* document : documents) {
    for (uint32_t n = 1; n <= 0xFFFF; ++n) {
      CSection* found = document->GetSectionByName(CSectionCameraResponseCurve::GetStaticNameW(), uint16_t(n));
      if (!found) break;
      auto* section = dynamic_cast<CSectionCameraResponseCurve*>(found);
      if (!section || section->CountLUTPoints(channel) == 0) continue;
      double values[256];
      CurveTable(*section, channel, values);
      for (int v = 0; v < 256; ++v) table[v].push_back(values[v]);
    }
  }
  const unsigned curves = unsigned(table[0].size());
  if (curves == 0) return false;
  merged.resize(256);
  for (int v = 0; v < 256; ++v) {
    MergeSortDoubles(table[v].data(), curves);
    merged[v] = table[v][curves / 2];
  }
  return true;
}

bool WriteCurve(CSectionCameraResponseCurve& section, uint8_t channel, const double* values,
                uint32_t count) {
  if (count == 0) return true;
  CChainLUTDll* last = section.CreateLUTChain(channel);
  if (!last) return false;
  last->m_In = 0;
  last->m_Out = values[0];
  for (uint32_t v = 1; v < count; ++v) {
    // Appending behind the last point keeps a curve of 65,536 points linear.
    CChainLUTDll* point = static_cast<CChainLUTDll*>(last->AddLast());
    if (!point) return false;
    point->m_In = v;
    point->m_Out = values[v];
    last = point;
  }
  return true;
}

std::string WhyCalibrationDidNotLoad(const wchar_t* path) {
  std::string reason;
  if (!InputReadable(path, &reason)) return reason;
  if (!std::wcsstr(path, L".tmc"))
    return "the calibration library reads only files whose name contains \".tmc\" (in lower case)";
  return "it is not a calibration file that loads (damaged XML or a section that does not read)";
}

bool CalibrationDestinationUsable(const wchar_t* path) {
  if (!platform::PathExists(std::wstring_view(path))) return true;
  CTarvenCalib document;
  if (document.Load(path)) return true;
  // Saving would put a document holding only the new section in the file's place: whatever
  // the file held (a lens model, other curves) would be lost.
  ReportError("Could not read %s: %s. It is not replaced.", Utf8(path).c_str(), WhyCalibrationDidNotLoad(path).c_str());
  return false;
}

CSectionCameraResponseCurve* OpenCurveSection(CTarvenCalib& document, const wchar_t* path) {
  if (document.Load(path)) {
    Say("Appending to %s.\n", Utf8(path).c_str());
  } else if (platform::PathExists(std::wstring_view(path))) {
    document.Clear();
    ReportError("Could not read %s: %s. It is not replaced.", Utf8(path).c_str(), WhyCalibrationDidNotLoad(path).c_str());
    return nullptr;
  } else {
    // A new file: the document starts empty.
    document.Clear();
    Say("Creating %s.\n", Utf8(path).c_str());
  }
  auto* section = dynamic_cast<CSectionCameraResponseCurve*>(
      document.AddSection(CSectionCameraResponseCurve::GetStaticNameW()));
  if (!section) {
    Say("Fatal Error. Aborting.\n");
    ReportError("Could not add a response-curve section to %s (its edition allows none).", Utf8(path).c_str());
  }
  return section;
}

namespace {

// How many sections of each element name the document holds.
std::map<std::string, size_t> SectionNames(CTarvenCalib& document) {
  std::map<std::string, size_t> names;
  for (CChainDll* node = document.GetSectionByIndex(0); node; node = node->m_pNext) {
    const char* name = static_cast<CSection*>(node)->GetNameA();
    ++names[name ? name : ""];
  }
  return names;
}

}  // namespace

std::string WhatSavingWouldLose(CTarvenCalib& document, const wchar_t* path) {
  if (!platform::PathExists(std::wstring_view(path))) return {};
  CTarvenCalib held;
  if (!held.Load(path)) return "the file does not load any more (" + WhyCalibrationDidNotLoad(path) + ")";
  const std::map<std::string, size_t> kept = SectionNames(document);
  for (const auto& [name, count] : SectionNames(held)) {
    const auto found = kept.find(name);
    if (found == kept.end() || found->second < count) return "saving would lose its section " + name;
  }
  const wchar_t* curve = CSectionCameraResponseCurve::GetStaticNameW();
  for (uint16_t n = 1; n != 0; ++n) {
    auto* before = dynamic_cast<CSectionCameraResponseCurve*>(held.GetSectionByName(curve, n));
    if (!before) break;
    auto* after = dynamic_cast<CSectionCameraResponseCurve*>(document.GetSectionByName(curve, n));
    for (int c = 0; c < 3; ++c) {
      const uint8_t code = kChannelCodes[c];
      const bool curveLost = before->CountLUTPoints(code) > 0 && (!after || after->CountLUTPoints(code) == 0);
      const bool setsLost = before->CountSAMPLEPoints(code) > (after ? after->CountSAMPLEPoints(code) : 0);
      if (curveLost || setsLost)
        return std::string("saving would lose the ") + kChannelNames[c] + (curveLost ? " curve" : " sample sets") +
               " of its response curve";
    }
  }
  return {};
}

bool SaveCalibration(CTarvenCalib& document, const wchar_t* path) {
  // The document came from this file: whatever the file holds now must still be in it, or
  // the save would drop it (a file that changed since it was read, a fault of a reader).
  const std::string lost = WhatSavingWouldLose(document, path);
  if (!lost.empty()) {
    Say("Fatal Error. Aborting.\n");
    ReportError("Could not save %s: %s. It is not replaced.", Utf8(path).c_str(), lost.c_str());
    return false;
  }
  if (document.Save(path, true) != CTarvenCalib::ErrorNone) {
    ReportWriteFailure(path);
    return false;
  }
  Say("Done.\n");
  return true;
}
