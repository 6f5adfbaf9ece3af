// The two factories: a model from an XML element, and a copy of a model.
#include <cstring>

#include <libxml/xmlreader.h>

#include "OpticModel/OpticModel.h"

namespace {

using MakeModel = OpticModel* (*)();

OpticModel* MakeRectilinear() { return new Rectilinear(); }
OpticModel* MakeEquidistant() { return new Equidistant(); }
OpticModel* MakeCalibrated() { return new Calibrated(); }

// The kinds in the order they are tried.
const MakeModel kKinds[] = {MakeRectilinear, MakeEquidistant, MakeCalibrated};

} // namespace

OpticModel* LoadOpticModel(void* reader)
{
    if (!reader)
        return nullptr;
    xmlChar* type = xmlTextReaderGetAttribute(static_cast<xmlTextReaderPtr>(reader),
                                              BAD_CAST "type");
    if (!type)
        return nullptr;
    OpticModel* model = nullptr;
    for (MakeModel make : kKinds) {
        OpticModel* candidate = make();
        if (std::strcmp(candidate->GetTypeName(), reinterpret_cast<const char*>(type)) == 0) {
            model = candidate;
            break;
        }
        delete candidate;
    }
    xmlFree(type);
    // The model is handed out whatever its Load reports; it maps once it is ready.
    if (model)
        model->Load(reader);
    return model;
}

OpticModel* DuplicateTransform(OpticModel* model)
{
    if (!model)
        return nullptr;
    const char* type = model->GetTypeName();
    if (!type)
        return nullptr;
    for (MakeModel make : kKinds) {
        OpticModel* candidate = make();
        if (std::strcmp(candidate->GetTypeName(), type) == 0) {
            candidate->operator=(model);
            return candidate;
        }
        delete candidate;
    }
    return nullptr;
}
