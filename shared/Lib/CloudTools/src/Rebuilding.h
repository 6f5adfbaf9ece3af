// CRebuilding: a point cloud rebuilt directly from raw scanner recordings (files of a u32
// record size followed by records) or from the same records in memory blocks, without the
// analysis of the scan pre-processor. The laser profiles are parsed by ProfileAnalyzer, timed
// against the gear recording (or, without gear data, spaced evenly over the head turn) and
// appended to the target cloud as polar (radians) points with intensity, one grid column per
// profile (padded to the longest profile with absent records). Runs on a thread of its own and
// reports WM_REBUILDING_DONE (success flag; on failure the RebuildingFailure in lParam) and
// progress to the notify window. Driven by one owner thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudTools/CloudToolsInterface.h"
#include "Duduvur/Polynomial.h"
#include "Duduvur/Vector.h"
#include "GearMotion/GearMotion.h"
#include "Platform/Event.h"

class PointCloud;

class CRebuilding {
public:
    explicit CRebuilding(platform::WindowHandle window);
    CRebuilding(const CRebuilding&) = delete;
    CRebuilding& operator=(const CRebuilding&) = delete;

    // Aborts a running thread, closes a target it opened and frees all copies.
    virtual ~CRebuilding();
    // Opens (file target) or binds (handle target) the target and starts the thread. False
    // without parameters, while running, for a file name that is not "asc", "ply" or "tpc"
    // (exact), a module or file that cannot be had, or a thread that cannot be made.
    virtual bool Start();
    // The last rebuild's grid (CloudGrid, then zero bytes to 16) and area (CloudArea).
    virtual void Result(void* grid16, void* area33);
    // Copies a request. False while running and for incomplete requests (no target, open mode
    // 0, unknown kinds, missing source lists, gear data without entries, or no profiles per
    // turn without gear data), and for scanner vectors that cannot place a scanner (the
    // calibration library's check: not finite, beyond reason, no direction).
    virtual bool TakeParameters(const RebuildingParameters& parameters);
    // Stops a running thread and waits for it; nothing when idle.
    virtual void Abort();
    virtual void PostProgress(uint32_t message, uint64_t wParam, int64_t lParam);
    virtual void ReplaceString(std::wstring& stored, const wchar_t* text);

    bool IsIdle() const { return m_Idle.load() != 0; }
    // Why the last run failed (RebuildingSucceeded after a run that did not); read once idle.
    RebuildingFailure LastFailure() const { return m_Failure; }
    uint16_t EchoLow() const { return m_EchoLow; }
    uint16_t EchoHigh() const { return m_EchoHigh; }
    double AngleLimit() const { return m_AngleLimit; }

    // Intensity of an echo within [low, high]; false outside it (when low = high only the echo
    // high is valid, with intensity 1).
    static bool Intensity(uint16_t echo, uint16_t low, uint16_t high, double& intensity);
    // The head motion (degrees from gear time in ms, 2 coefficients) through unwrapped gear
    // positions: a first fit, the positions more than 10 degrees off it left out, a second
    // fit through the rest. False when fewer than 2 positions, or fewer than half of them,
    // remain.
    static bool FitHeadMotion(const std::vector<GearPair>& pairs, duduvur::binom& motion);
    // Head angle without gear data, degrees: -(360 / profiles per turn) x (profile + f).
    static double HeadAngleWithoutGear(uint16_t profilesPerTurn, uint32_t profile, double f);

private:
    struct Source;
    struct Pass;
    void Run();
    RebuildingFailure RebuildSource(uint32_t pair, Pass& pass);
    void CloseOwnedTarget();

    platform::WindowHandle m_Window;
    CloudHandle* m_Target = nullptr;
    std::unique_ptr<PointCloud> m_Binder;
    uint8_t m_OwnsTarget = 0;
    std::thread m_Thread;
    platform::Event m_Stop{true, false};
    std::atomic<uint8_t> m_Idle{1};
    uint8_t m_ParametersSet = 0;
    uint8_t m_TargetKind = 0;
    std::wstring m_TargetName;
    CloudHandle* m_TargetHandle = nullptr;
    uint8_t m_OpenMode = 0;
    uint8_t m_SourceKind = 0;
    std::vector<std::wstring> m_LaserNames;
    std::vector<std::wstring> m_GearNames;
    std::vector<MemBlockDesc*> m_LaserBlocks;
    std::vector<MemBlockDesc*> m_GearBlocks;
    uint32_t m_SourceCount = 0;
    uint32_t m_LaserRecordSize = 0;
    uint32_t m_GearRecordSize = 0;
    uint16_t m_EchoLow = 70;
    uint16_t m_EchoHigh = 700;
    duduvur::vector3d m_Position;
    duduvur::vector3d m_ZeroView;
    duduvur::vector3d m_ZeroUp;
    CloudGrid m_Grid{};
    CloudArea m_Area{};
    uint8_t m_NoGear = 0;
    uint16_t m_ProfilesPerTurn = 0;
    double m_AngleLimit = 0.0;
    std::atomic<bool> m_Stopping{false};  // mirrors the stop event for the per-profile test
    RebuildingFailure m_Failure = RebuildingSucceeded;
};
