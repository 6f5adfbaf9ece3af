#pragma once
// The module-wide kernel table of ScaleSpaceModule and the radial kernels built from it.
//
// T(x) = J1(2 pi x) / x (T(0) = pi) is tabulated with a step and a range (1e-5 and 10: 1,000,001
// entries) and looked up with linear interpolation. The table is kept in the text file
// "sinc3d.precalc" of the current folder (step, range, then one entry per line, six decimals,
// CR LF): the first use loads it, or computes it and writes the file when there is none or it
// is unusable (too short, a line that is no number, a step or range that is not positive or
// gives more than 2^24 entries). A folder where the file cannot be written still gets the
// table, in memory.
//
// Threads: the first use happens once (std::call_once) whichever node thread comes first;
// afterwards the table is only read. A table replaced by BuildKernelTable stays allocated until
// the process ends, so a reader never sees it freed.

// sin(2 pi b a) / (pi a); 2b for a = 0.
double Sinc(double a, double b);
// 4b * integral_0^1 sqrt(1 - t^2) cos(2 pi b x t) dt, trapezoidal rule with 100,000 steps.
double KernelIntegral(double x, double b);
// Computes the table (T by the Bessel function), prints "Computing Sinc3D LUT", a progress
// line every 100 entries and "done", and writes "sinc3d.precalc" (replacing it). False when the
// step and range give no table or its memory cannot be had.
bool BuildKernelTable(double step, double range);
// True when the table is present afterwards: it was, or "sinc3d.precalc" was read ("Loading
// sinc3D LUT", a dot per 100,000 entries, "done"). False when the file cannot be opened or is
// unusable (nothing is printed then).
bool LoadKernelTable();
// T(|a c|) by linear interpolation in the table, loaded or built on first use; computed
// directly when |a c| lies beyond the range or the table cannot be had.
double KernelTableValue(double a, double c);
// 0 when a < -b / (2c) or a > b / (2c); else Sinc(a / b, c) * KernelTableValue(a, c) * c / 2.
double WindowedKernel(double a, double b, double c);
// The windowed kernel smoothed by a unit Gaussian at distance r from the centre.
double BandpassWeight(double r, double b, double c);

// The quadratic fit of a 7 x 7 patch (see PluginCommon/Fit.h).
bool LeastSquaresSolve(const double patch[49], double& dx, double& dy, double& theta, double& r1, double& r2);
// Climbs the biquadratic surface through a 3 x 3 block (row by row, s4 the centre) to its
// highest point, at most 64 steps. True, with the point, the curvature sqrt(fxx^2 + fyy^2) and
// the widths sqrt(1 - 2f / fxx), sqrt(1 - 2f / fyy), when the gradient there is below 1e-2 and
// every result is finite.
bool RefineExtremum(const double samples[9], double& x, double& y, double& curvature, double& w1, double& w2);
