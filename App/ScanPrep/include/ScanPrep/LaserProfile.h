// Laser profiles: the points of one answer telegram of the laser scanner, and the parser of
// the LD-OEM1000 get-profile telegram.
//
// A profile object is reused for many telegrams: each parse moves the previous points to a
// spare list and takes its nodes from there, so a pass over a recording allocates only for
// its largest telegram. Not thread-safe; one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MemBlockDesc;

struct LaserPoint {
    double time = 0.0;       // ms on the unwrapped laser timer
    double direction = 0.0;  // degrees
    double distance = 0.0;   // mm; 0 marks an invalid point
    double remission = 0.0;  // raw echo value
    LaserPoint* next = nullptr;
};

class LaserProfile {
public:
    LaserProfile() = default;
    LaserProfile(const LaserProfile&) = delete;
    LaserProfile& operator=(const LaserProfile&) = delete;
    virtual ~LaserProfile();

    // Reads the record [offset, offset + length) of the block and replaces the points with
    // those of its telegram. runningTime is the end time of the previous telegram (0 before
    // the first) and is advanced to this telegram's last end time. False when the record
    // cannot be read or is no valid telegram, and for a telegram whose times step back
    // behind the running time (the running time then stays as it was).
    virtual bool Parse(MemBlockDesc* block, uint64_t offset, uint64_t length, double& runningTime) = 0;

    virtual double GetMeanTimeStep() const;       // 0 for fewer than two points
    virtual double GetMeanDirectionStep() const;  // 0 for fewer than two points
    virtual uint32_t GetValidPointCount() const;  // distance > 0
    virtual uint32_t GetPointCount() const;
    virtual double GetMinDistance() const;   // smallest distance > 0; 10,000,000 when none
    virtual double GetMaxDistance() const;   // 0 for no points
    virtual double GetMinRemission() const;  // 0 for no points
    virtual double GetMaxRemission() const;  // 0 for no points
    // Sets the distance of isolated range spikes to 0.
    virtual void RemoveSpikes();
    // One line "direction\tdistance\tremission" per point on standard output.
    virtual void Print() const;
    virtual double GetDuration() const { return m_Duration; }
    virtual double GetStartTime() const { return m_StartTime; }
    virtual double GetEndTime() const { return m_EndTime; }

    const LaserPoint* GetFirstPoint() const { return m_pPoints; }

protected:
    // Moves every point to the spare list and resets the statistics.
    void RecyclePoints();
    // A node from the spare list (or a new one), appended to the point list.
    LaserPoint* AppendPoint();

    LaserPoint* m_pPoints = nullptr;
    LaserPoint* m_pSpare = nullptr;
    double m_Duration = 0.0;
    double m_StartTime = -1.0;
    double m_EndTime = -1.0;

private:
    static void FreeList(LaserPoint* list);
    LaserPoint* m_pLast = nullptr;
    uint32_t m_Count = 0;
};

class LaserProfileLDOEM1000 : public LaserProfile {
public:
    // The parse buffer holds 65,536 words: a longer record is parsed from its first 131,072
    // bytes (its telegram must end within them).
    static constexpr size_t BufferBytes = 131072;

    LaserProfileLDOEM1000();
    ~LaserProfileLDOEM1000() override;

    bool Parse(MemBlockDesc* block, uint64_t offset, uint64_t length, double& runningTime) override;

    // The parser itself, on a record in memory. Every word index is checked against the
    // record length: a telegram that runs past its record is refused, as are counts that
    // it cannot hold.
    bool ParseRecord(const uint8_t* record, uint64_t length, double& runningTime);

    // True when the last parse refused its telegram because a sector starts before the
    // running time by more than the tolerance without the timer having come round: its
    // times step back behind the telegram before (a profile stamped with its predecessor's
    // times). Read as a wrap they would move every later profile 65.5 s on.
    bool TimesStepBack() const { return m_TimesStepBack; }

private:
    std::vector<uint8_t> m_Buffer;
    bool m_TimesStepBack = false;
};
