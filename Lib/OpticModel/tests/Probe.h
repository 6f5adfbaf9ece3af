// Test subclasses that expose the protected state of the lens models.
#pragma once

#include <cstring>

#include "OpticModel/OpticModel.h"

namespace optictest {

// Derives from the model kind, so a probe is a full model that tests can load, set and map with,
// while the using declarations make the inherited methods public. Members are reached through
// this-> because names in a dependent base class are not found otherwise.
template <typename Kind>
class Probe : public Kind
{
public:
    using OpticModel::ApplyCorrections;
    using OpticModel::MeshInvTransform;
    using OpticModel::MeshTransform;
    using OpticModel::UndoCorrections;

    // The size comes from the member, since the array parameter m is really a pointer.
    void Rotation(double m[3][3]) const { std::memcpy(m, this->m_Rotation, sizeof(this->m_Rotation)); }
    void InverseRotation(double m[3][3]) const
    {
        std::memcpy(m, this->m_InverseRotation, sizeof(this->m_InverseRotation));
    }
    bool OffsetActive() const { return this->m_Offset.active; }
    bool ShearActive() const { return this->m_Shear.active; }
    bool ZoomActive() const { return this->m_Zoom.active; }
    double InverseZoom() const { return this->m_Zoom.y; }
    bool MeshActive() const { return this->m_MeshActive; }
};

using RectProbe = Probe<Rectilinear>;
using EquiProbe = Probe<Equidistant>;
using CalProbe = Probe<Calibrated>;

} // namespace optictest
