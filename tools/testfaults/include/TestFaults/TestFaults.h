// Faults that a test injects into the system calls of every library of its process. The
// test program itself defines the call (linking this library), and a program's definitions
// come before those of the C library for every shared library it loads.
#pragma once

namespace testfaults {

// While set, fallocate fails with ENOSPC, as on a full drive (swap files cannot grow).
void SetDriveFull(bool full);

// Sets it for the life of the object.
class DriveFull {
public:
    DriveFull() { SetDriveFull(true); }
    ~DriveFull() { SetDriveFull(false); }
    DriveFull(const DriveFull&) = delete;
    DriveFull& operator=(const DriveFull&) = delete;
};

}  // namespace testfaults
