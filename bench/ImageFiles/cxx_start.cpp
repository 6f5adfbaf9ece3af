// The least a program of this build costs to start and end: it loads the C++ runtime
// (libstdc++, libm, libgcc_s) that every program of the tree loads, and does nothing. The
// start-up row of ProgramReadBench.cpp shows it beside imagefiles_copy on a 1 x 1 TIFF.
#include <memory>
#include <string>

int main(int, char** argv) {
  // Through the C++ runtime's operator new, so that the program needs the runtime.
  const auto name = std::make_unique<std::string>(argv[0]);
  return name->empty() ? 1 : 0;
}
