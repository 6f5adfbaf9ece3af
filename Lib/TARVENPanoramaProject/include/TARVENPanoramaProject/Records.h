#pragma once
// The small records of a panorama project (field of view, bracketing, options, texts, dates,
// lens, camera, sensor) and the free records `_FOV` and `_POLAR_COORDINATES`.
//
// Each record writes only attributes into an XML element that its owner has opened
// (Save(writer)) and reads them from the element the reader stands on (Load(reader)); writer
// and reader are libxml2's xmlTextWriterPtr and xmlTextReaderPtr passed untyped. Save returns
// false for a null writer or a failing write; Load returns false only for a null reader and
// keeps the current value of every absent attribute. Numbers are written and read in the "C"
// numeric rules whatever the locale.
//
// Records that own memory (texts, the coverage map) cannot be copied; `_SENSOR` has the one
// assignment the project needs. Records are not synchronised: change them from one thread.
//
// The project's records are declared here in namespace tarven_panorama and named in the
// project class (TARVENPanoramaProject::_STRING and so on).
#include <cstdint>

#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

namespace tarven_panorama {

// One owned wide text, null when unset.
class TARVENPANORAMAPROJECT_EXPORT _STRING {
 public:
  _STRING();
  _STRING(const _STRING&) = delete;
  _STRING& operator=(const _STRING&) = delete;
  virtual ~_STRING();
  // Writes the text as UTF-8 into the attribute `name`; writes nothing (true) when unset.
  // False for a null writer or name, or when the write fails.
  virtual bool Save(void* writer, const char* name);
  // Sets the text from the UTF-8 attribute `name`; unchanged when it is absent.
  virtual bool Load(void* reader, const char* name);

  // Replaces the text by a copy (null clears it).
  void Set(const wchar_t* value);
  // The stored text, null when unset; valid until the next Set or destruction.
  const wchar_t* Get() const { return text; }

  wchar_t* text;
};

// A local date and time.
class TARVENPANORAMAPROJECT_EXPORT _DATE {
 public:
  _DATE();
  virtual ~_DATE();
  // The current local time; false (record unchanged) when the clock cannot be read.
  virtual bool SetCurrentTime();
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t day;
  uint8_t month;
  uint16_t year;
};

class TARVENPANORAMAPROJECT_EXPORT _LENS {
 public:
  _LENS();
  _LENS(const _LENS&) = delete;
  _LENS& operator=(const _LENS&) = delete;
  virtual ~_LENS();
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  double focal_length;
  _STRING manufacturer;
  _STRING model;
};

class TARVENPANORAMAPROJECT_EXPORT _CAMERA {
 public:
  _CAMERA();
  _CAMERA(const _CAMERA&) = delete;
  _CAMERA& operator=(const _CAMERA&) = delete;
  virtual ~_CAMERA();
  // "orientation" is written only for 0 and 1, and read only when it is 0 or 1.
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  _STRING manufacturer;
  _STRING model;
  uint32_t orientation;  // 0 or 1: how the camera is mounted
};

class TARVENPANORAMAPROJECT_EXPORT _SENSOR {
 public:
  _SENSOR();
  _SENSOR(const _SENSOR&) = delete;
  virtual ~_SENSOR();
  // Copies manufacturer and model (new copies), both dimensions and both resolutions; the
  // type stays as it is.
  virtual _SENSOR& operator=(const _SENSOR& other);
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);
  // True when the type is set and equals "built-in" ignoring case.
  virtual bool IsBuiltIn();

  _STRING manufacturer;
  _STRING model;
  _STRING type;
  double dimension_x;
  double dimension_y;
  int32_t resolution_x;
  int32_t resolution_y;
};

class TARVENPANORAMAPROJECT_EXPORT _HDRI {
 public:
  _HDRI();
  virtual ~_HDRI();
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  bool enabled;    // read as true only from "1"
  uint32_t count;  // images per bracket
  uint32_t step;   // thirds of an f-stop between them
  uint8_t order;
  uint8_t shutter;
};

class TARVENPANORAMAPROJECT_EXPORT _OPTIONS {
 public:
  _OPTIONS();
  virtual ~_OPTIONS();
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  bool multirow_optimization;
  bool legacy_arrangement;
  double overlap;  // fraction of a tile shared with its neighbours
  uint32_t path;   // the kind of shooting path
};

}  // namespace tarven_panorama

// Pan and tilt bounds in degrees (theta = pan 0..360, phi = tilt -90..90) with an optional
// square coverage map, which is not written to files.
class TARVENPANORAMAPROJECT_EXPORT _FOV {
 public:
  _FOV();
  _FOV(const _FOV&) = delete;
  _FOV& operator=(const _FOV&) = delete;
  virtual ~_FOV();
  virtual bool Save(void* writer);
  virtual bool Load(void* reader);

  // The map (null when none) and its side (0 when none).
  uint8_t* GetMap() { return map; }
  uint32_t GetMapSize() const { return map ? map_size : 0; }
  // Copies side x side bytes, reusing the array when the side is unchanged; null bytes or a
  // side of 0 clear the map. False (map cleared) when the array cannot be had.
  bool SetMap(const uint8_t* bytes, uint32_t side);
  void DeleteMap();

  double begin_theta;
  double end_theta;
  double begin_phi;
  double end_phi;
  uint8_t* map;
  uint32_t map_size;
};

// A direction: pan (theta) and tilt (phi) in degrees.
class TARVENPANORAMAPROJECT_EXPORT _POLAR_COORDINATES {
 public:
  _POLAR_COORDINATES();
  virtual ~_POLAR_COORDINATES();
  virtual bool Save(void* writer);  // "theta" and "phi" with "%lf"
  virtual bool Load(void* reader);

  double theta;
  double phi;
};
