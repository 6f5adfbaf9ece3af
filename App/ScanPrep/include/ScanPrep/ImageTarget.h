// The image files the run writes (the panorama and the remission image): the format their
// extension names, and the check of a target before the work.
#pragma once

#include <string>

// The image writer's format key ("tif", "jpg" or "exr") of a file's extension, taken from the
// file name only and without regard to case ("TIF", "tiff" and "jpeg" too); empty when the name
// has no extension or one that no image writer has.
std::wstring ImageFormatKey(const std::wstring& file);

// Why an image file cannot be written by its extension, as its error line (without
// "ERROR: "): "File extension not recognized: <file> has no extension (formats: ...)." or
// "... <file> ends in ".foo" (formats: ...)."; empty when it can.
std::wstring ImageTargetProblem(const std::wstring& file);
