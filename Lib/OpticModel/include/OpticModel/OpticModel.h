// Lens models: map normalised image points (x 0..1 left to right, y 0..1 top to bottom) to
// unit directions in the head's frame (x along the view at pan 0 / tilt 0, y to the right,
// z up) and back. Angles at this interface are in degrees.
//
// Ownership: models come from LoadOpticModel or DuplicateTransform (or a kind's constructor)
// and are deleted through the virtual destructor, so the memory returns to this library.
// Models are not copied by value; use operator=(OpticModel*) or DuplicateTransform.
//
// Failure: every operation reports by its result (bool or null); nothing throws.
//
// Threads: the library takes no locks. The four mappings, the mesh steps and the getters
// only read the model, so any number of threads may call them on one model at once.
// Setters, SetMesh, Load, operator= and PrepareProjection need exclusive access.
//
// XML: Save and Load take untyped pointers to libxml2's xmlTextWriter and xmlTextReader.
// The holder opens the element (named "OPTIC_MODEL" everywhere), calls Save, closes it;
// to read, the holder puts the reader on the element's start tag and calls LoadOpticModel.
//
// The order of the virtual operations below is part of the interface: other libraries call
// them through the table of virtual operations.
#pragma once

#include <cstdint>

#include "OpticModel/OpticModelExport.h"

namespace duduvur {
class hyperbinom;
}

class OPTICMODEL_EXPORT OpticModel
{
public:
    // Attribute objects and XML child elements; defined inside the library.
    class NamedValue;
    class NamedText;
    class ValueElement;
    class SizeElement;

    OpticModel();
    OpticModel(const OpticModel&) = delete;
    OpticModel& operator=(const OpticModel&) = delete;

    // Frees the attribute objects and the mesh control points.
    virtual ~OpticModel();

    // Writes "type", the set base attributes and the 25 "mesh_v%d" children into the element
    // the caller opened (writer: xmlTextWriterPtr). False for a null writer or when writing
    // "type" or a base attribute failed; the rest is still attempted.
    virtual bool Save(void* writer);
    // Reads the element under the reader (xmlTextReaderPtr, on the start tag). The base
    // part leaves the reader on the start tag and returns true.
    virtual bool Load(void* reader);

    // Image point -> unit direction under the current orientation. False when the model is
    // not ready or the point cannot be mapped.
    virtual bool ImageToDirection(double x, double y, double& dx, double& dy, double& dz) = 0;
    // Image point -> pan and tilt in degrees.
    virtual bool ImageToAngles(double x, double y, double& pan, double& tilt) = 0;
    // Direction -> image point; false when behind the camera or outside the image.
    virtual bool DirectionToImage(double dx, double dy, double dz, double& x, double& y) = 0;
    // Pan and tilt in degrees -> image point.
    virtual bool AnglesToImage(double pan, double tilt, double& x, double& y) = 0;

    // Copies every attribute of a model of the same kind (unset values become 0, set) and
    // refreshes the derived state. A null source or one of another kind changes nothing.
    // Returns this model.
    virtual OpticModel* operator=(OpticModel* source);

    // Sets pan (wrapped into -180..180), tilt and roll at once.
    virtual void SetCamDirection(double pan, double tilt, double roll);

    virtual void SetPan(double pan);            // wrapped into -180..180
    virtual void SetTilt(double tilt);
    virtual void SetRoll(double roll);
    virtual void SetOffsetX(double offset);     // image widths
    virtual void SetOffsetY(double offset);     // image heights
    virtual void SetShearX(double shear);
    virtual void SetShearY(double shear);
    virtual void SetZoom(double zoom);          // 0 is ignored
    virtual void SetInnerPan(double pan);       // wrapped into -180..180
    virtual void SetInnerTilt(double tilt);

    // The 5 x 5 correction mesh, row by row: x[k] and y[k] of control point k = 5 r + c, in
    // image units centred on the image middle (nominal (c * 0.25 - 0.5, r * 0.25 - 0.5)).
    virtual void SetMesh(const double x[25], const double y[25]);

    // Unset attributes read as 0 (zoom as 1).
    virtual double GetPan();
    virtual double GetTilt();
    virtual double GetRoll();
    virtual double GetOffsetX();
    virtual double GetOffsetY();
    virtual double GetShearX();
    virtual double GetShearY();
    virtual double GetZoom();
    virtual double GetInnerPan();
    virtual double GetInnerTilt();

    // Placed control points, or their nominal positions where not placed.
    virtual void GetMesh(double x[25], double y[25]);

    // "rectilinear", "equidistant" or "calibrated".
    virtual const char* GetTypeName() = 0;

    // The description, kept as UTF-8 and as wide text; null clears it. Invalid UTF-8 is
    // kept with each bad sequence replaced by U+FFFD in the wide copy.
    virtual void SetDescription(const wchar_t* text);
    virtual void SetDescription(const char* text);
    // Owned by the model; null when unset. Valid until the description changes.
    virtual const char* GetDescriptionA();
    virtual const wchar_t* GetDescriptionW();

    // Sensor data: a value of 0 or less clears the attribute; unset reads as 0.
    virtual double GetSensorWidth();
    virtual double GetSensorHeight();
    virtual void SetSensorWidth(double width);
    virtual void SetSensorHeight(double height);
    virtual double GetSensorUsableWidth();
    virtual double GetSensorUsableHeight();
    virtual void SetSensorUsableWidth(double width);
    virtual void SetSensorUsableHeight(double height);
    virtual double GetSensorXRes();
    virtual double GetSensorYRes();
    virtual void SetSensorXRes(double res);
    virtual void SetSensorYRes(double res);
    virtual double GetFocalLength();
    virtual void SetFocalLength(double focalLength);

    // Recomputes the kind's projection from its attributes; true when the model is ready.
    virtual bool PrepareProjection() = 0;

protected:
    // The correction mesh as a displacement field, applied to an image point in place.
    virtual void MeshTransform(double& x, double& y);
    virtual void MeshInvTransform(double& x, double& y);
    virtual void PrepareMesh();
    virtual void PrepareTransMatrix();

    // Correction steps applied to an image point before a kind's projection, and undone
    // after its inverse projection.
    void ApplyCorrections(double& x, double& y);
    // False when the inverse shear is singular (the point is then left as it was).
    bool UndoCorrections(double& x, double& y);
    // Recomputes cosines, sines, the steps, the rotation and the mesh from the attributes.
    void RefreshDerivedState();
    // Parts of Save: "type" and the set base attributes (false when one failed), and the 25
    // mesh children. A kind writes its own attributes between the two.
    bool SaveAttributes(void* writer);
    void SaveMesh(void* writer);
    // Direction in the head's frame -> camera frame.
    void InverseRotate(double dx, double dy, double dz, double e[3]) const;
    // Camera frame -> head's frame.
    void Rotate(const double v[3], double d[3]) const;

    struct Step
    {
        bool active;
        double x;
        double y;
    };

    // Orientation and correction attributes.
    NamedValue* m_pPan;
    NamedValue* m_pTilt;
    NamedValue* m_pRoll;
    NamedValue* m_pOffsetX;
    NamedValue* m_pOffsetY;
    NamedValue* m_pShearX;
    NamedValue* m_pShearY;
    NamedValue* m_pZoom;
    NamedValue* m_pInnerPan;
    NamedValue* m_pInnerTilt;
    ValueElement* m_pMesh[25];

    // Derived state.
    double m_TiltCos, m_TiltSin;
    double m_PanCos, m_PanSin;
    double m_RollCos, m_RollSin;
    Step m_Offset;
    Step m_Shear;
    Step m_Zoom; // x: zoom, y: inverse zoom
    bool m_MeshActive;
    double m_MeshPlacedX[25];
    double m_MeshPlacedY[25];
    double m_InnerTiltCos, m_InnerTiltSin;
    double m_InnerPanCos, m_InnerPanSin;
    double m_MeshNominalX[25];
    double m_MeshNominalY[25];
    double m_Rotation[3][3];        // camera frame -> head frame
    double m_InverseRotation[3][3]; // head frame -> camera frame

    // Description and sensor data.
    NamedText* m_pDescription;
    NamedValue* m_pFocalLength;
    NamedValue* m_pSensorWidth;
    NamedValue* m_pSensorHeight;
    NamedValue* m_pSensorUsableWidth;
    NamedValue* m_pSensorUsableHeight;
    NamedValue* m_pSensorXRes;
    NamedValue* m_pSensorYRes;
};

// Pinhole model: an image point's offset from the centre is proportional to the tangent of
// its angle from the optical axis. Ready once focal length and sensor size, or the field of
// view, are set and PrepareProjection ran.
class OPTICMODEL_EXPORT Rectilinear : public OpticModel
{
public:
    Rectilinear();
    ~Rectilinear() override;

    bool Save(void* writer) override;
    // Returns the result of PrepareProjection (false also when the base part fails).
    bool Load(void* reader) override;
    bool ImageToDirection(double x, double y, double& dx, double& dy, double& dz) override;
    // Does not apply the corrections; fills the angles even when the point lies outside
    // 0..1 (then returns false).
    bool ImageToAngles(double x, double y, double& pan, double& tilt) override;
    bool DirectionToImage(double dx, double dy, double dz, double& x, double& y) override;
    bool AnglesToImage(double pan, double tilt, double& x, double& y) override;
    OpticModel* operator=(OpticModel* source) override;
    const char* GetTypeName() override;
    // Sets both "focal_length" and "FLENGTH" (or clears both), then PrepareProjection.
    void SetFocalLength(double focalLength) override;
    bool PrepareProjection() override;

    // Both greater than 0: sets the sensor size and "WIDTH"/"HEIGHT"; otherwise clears the
    // sensor size only. Then PrepareProjection; returns its result.
    virtual bool SetSensorSize(double width, double height);
    // Both greater than 0: sets the image centre; otherwise clears it. Then
    // PrepareProjection; returns its result.
    virtual bool SetCenter(double x, double y);

protected:
    NamedValue* m_pOwnFocalLength;
    SizeElement* m_pSensorSize;
    SizeElement* m_pFov;
    ValueElement* m_pCenter;
    double m_Base[3];  // image point (0, 0) before scaling by x and y
    double m_XVec[3];
    double m_YVec[3];
    double m_ScaleX;
    double m_ScaleY;
    double m_CenterX; // the centre used
    double m_CenterY;
    bool m_Ready;
};

// Fisheye model: an image point's distance from the centre is proportional to its angle from
// the optical axis.
class OPTICMODEL_EXPORT Equidistant : public OpticModel
{
public:
    Equidistant();
    ~Equidistant() override;

    bool Save(void* writer) override;
    bool Load(void* reader) override;
    bool ImageToDirection(double x, double y, double& dx, double& dy, double& dz) override;
    bool ImageToAngles(double x, double y, double& pan, double& tilt) override;
    // No range check.
    bool DirectionToImage(double dx, double dy, double dz, double& x, double& y) override;
    bool AnglesToImage(double pan, double tilt, double& x, double& y) override;
    OpticModel* operator=(OpticModel* source) override;
    const char* GetTypeName() override;
    bool PrepareProjection() override;

protected:
    NamedValue* m_pOwnFocalLength;
    SizeElement* m_pSensorSize;
    SizeElement* m_pFov;
    ValueElement* m_pCenter; // displacement of the centre from the image middle
    double m_Base[3];
    double m_XVec[3];
    double m_YVec[3];
    double m_ScaleX;
    double m_ScaleY;
    double m_CenterX;
    double m_CenterY;
    bool m_Ready;
};

// Model fitted to measured calibration points: four two-variable polynomials map image
// points to azimuth and elevation and back.
class OPTICMODEL_EXPORT Calibrated : public OpticModel
{
public:
    Calibrated();
    ~Calibrated() override;

    // Writes the calibration points as "lut" children and, while ready, the coefficient
    // tables "hb_x", "hb_y", "hb_phi", "hb_theta".
    bool Save(void* writer) override;
    bool Load(void* reader) override;
    bool ImageToDirection(double x, double y, double& dx, double& dy, double& dz) override;
    bool ImageToAngles(double x, double y, double& pan, double& tilt) override;
    // False outside the usable area and where the polynomials disagree by more than 5 degrees.
    bool DirectionToImage(double dx, double dy, double dz, double& x, double& y) override;
    bool AnglesToImage(double pan, double tilt, double& x, double& y) override;
    OpticModel* operator=(OpticModel* source) override;
    const char* GetTypeName() override;
    // Fits the four polynomials to the calibration points. False without calibration points;
    // with 10 distinct angle pairs or fewer the model stays not ready (and true is returned),
    // and so it does when the points leave a coefficient of a fit free (fewer than 21
    // distinct pairs, or points on a line, on a conic, or on fewer than six grid columns).
    bool PrepareProjection() override;

protected:
    void ClearPoints();
    void SetUsableArea();
    bool ReadTable(void* reader, duduvur::hyperbinom* polynomial);

    duduvur::hyperbinom* m_pPhi;   // (image x, image y) -> azimuth, degrees
    duduvur::hyperbinom* m_pTheta; // (image x, image y) -> elevation, degrees
    duduvur::hyperbinom* m_pX;     // (azimuth, elevation) -> image x
    duduvur::hyperbinom* m_pY;     // (azimuth, elevation) -> image y
    ValueElement** m_ppPoints;     // "lut": v0 azimuth, v1 elevation, v2 x, v3 y
    uint32_t m_PointCount;
    double m_UsableX0, m_UsableX1, m_UsableY0, m_UsableY1;
    bool m_Ready;
};

// Reads the element under the reader (xmlTextReaderPtr on its start tag) and returns a new
// model of the kind its "type" attribute names (exact match), loaded from it, whatever Load
// reported. Null for a null reader, a missing "type" or an unknown kind (the reader has then
// not moved). The caller owns the model.
OPTICMODEL_EXPORT OpticModel* LoadOpticModel(void* reader);

// A new model of the same kind filled through the kind's operator=; null for a null model or
// an unknown kind. The caller owns the model.
OPTICMODEL_EXPORT OpticModel* DuplicateTransform(OpticModel* model);
