// Runs a short numpy script through /usr/bin/python3 and reads back the numbers it prints.
#pragma once

#include <string>
#include <vector>

namespace duduvur_test {

// True when /usr/bin/python3 with numpy is available (checked once).
bool NumpyAvailable();

// Runs script (after "import numpy as np" and a helper out(*arrays) that prints every
// element with full precision) and parses every whitespace-separated number of
// its standard output into values. false when the interpreter fails or prints no number.
bool RunNumpy(const std::string& script, std::vector<double>& values);

// A numpy array literal of the values, printed with full precision.
std::string NumpyArray(const std::vector<double>& values);
// A numpy 2-D array literal of rows x cols values given row after row.
std::string NumpyMatrix(const std::vector<double>& values, size_t rows, size_t cols);

}  // namespace duduvur_test
