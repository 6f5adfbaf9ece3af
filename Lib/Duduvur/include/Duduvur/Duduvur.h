// The mathematics library: vectors, planes, matrices and polynomial fits, all in namespace
// duduvur (its vector must not meet std::vector). See the single headers for contracts.
#pragma once

#include "Duduvur/Matrix.h"
#include "Duduvur/Plane.h"
#include "Duduvur/Polynomial.h"
#include "Duduvur/Vector.h"
