// Fuzz target: a lens model element read by LoadOpticModel, then used and saved again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libxml/xmlreader.h>

#include "OpticModel/OpticModel.h"
#include "Platform/XmlReader.h"
#include "OpticTestUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The shift binds tighter than the comparison, so inputs above 65536 bytes are skipped.
    if (size > 1 << 16)
        return 0;
    // The reader every holder of lens models makes (documents that declare entities refused).
    auto* reader = static_cast<xmlTextReaderPtr>(platform::NewXmlMemoryReader(data, size));
    if (!reader)
        return 0;
    // The first element is taken as the lens element, as a holder would position the reader.
    while (xmlTextReaderRead(reader) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
            continue;
        std::unique_ptr<OpticModel> model(LoadOpticModel(reader));
        // Text that yields no model is a normal outcome; the input then just ends without further
        // calls.
        if (model) {
            // The mapped values and return codes are ignored: the run only exercises the calls,
            // including on models whose projection is not ready.
            double a, b, c;
            // Covers both image edges and points between. x = 0.25 maps the image point (0.25,
            // 0.75), and the angles pan -90 and tilt -45; x = 0 and 1 reach the ends of the angle
            // ranges.
            for (double x : {0.0, 0.25, 0.5, 0.9, 1.0}) {
                model->ImageToDirection(x, 1.0 - x, a, b, c);
                model->ImageToAngles(x, x, a, b);
                model->DirectionToImage(1.0, x - 0.5, 0.3, a, b);
                model->AnglesToImage(x * 360.0 - 180.0, x * 180.0 - 90.0, a, b);
            }
            // The copy is saved as well, so values that went through duplication are also written.
            std::unique_ptr<OpticModel> copy(DuplicateTransform(model.get()));
            if (copy)
                optictest::SaveToText(*copy);
            optictest::SaveToText(*model);
        }
        // Only the first element is tried, since loading may have moved the reader on.
        break;
    }
    xmlFreeTextReader(reader);
    return 0;
}

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds)
{
    // Seeds are stored as plain bytes without a closing null, just as the fuzz target receives its
    // data.
    auto add = [&](const std::string& text) { seeds.emplace_back(text.begin(), text.end()); };
    Rectilinear rect;
    rect.SetFocalLength(8);
    rect.SetSensorSize(6.4, 4.8);
    rect.SetPan(10);
    // The & makes the saved seed contain an escaped character.
    rect.SetDescription("a & b");
    add(optictest::SaveToText(rect));
    add("<OPTIC_MODEL type=\"equidistant\" TILT=\"5\"><fov width=\"180\" height=\"180\"/>"
        "<center v0=\"0.01\" v1=\"0\"/><mesh_v12 v0=\"0.01\" v1=\"0\"/></OPTIC_MODEL>");
    std::string cal = "<OPTIC_MODEL type=\"calibrated\" WIDTH=\"10\" HEIGHT=\"8\" "
                      "USE_WIDTH=\"8\" USE_HEIGHT=\"6\">";
    // Builds a 4 by 4 grid of lut entries: v0 runs -15, -5, 5, 15 and v1 runs -12, -4, 4, 12,
    // while v2 and v3 go from 0.2 to 0.8 in steps of 0.2.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            cal += "<lut v0=\"" + std::to_string(i * 10 - 15) + "\" v1=\"" +
                   std::to_string(j * 8 - 12) + "\" v2=\"" + std::to_string(0.2 + i * 0.2) +
                   "\" v3=\"" + std::to_string(0.2 + j * 0.2) + "\"/>";
    // The end tag is added only to the seed, so cal stays open and can take the hb elements for a
    // second seed with the same grid.
    add(cal + "</OPTIC_MODEL>");
    cal += "<hb_x v0=\"0.5\" v1=\"0.02\" v2=\"0\" v3=\"0\"/><hb_y v0=\"0.5\" v1=\"0\" v2=\"-0.02\" "
           "v3=\"0\"/><hb_phi v0=\"-25\" v1=\"50\" v2=\"0\" v3=\"0\"/><hb_theta v0=\"25\" "
           "v1=\"0\" v2=\"-50\" v3=\"0\"/>";
    add(cal + "</OPTIC_MODEL>");
}
