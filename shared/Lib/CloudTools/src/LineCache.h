// LineCache<T>: a direct-mapped cache of whole rows (row r lives in slot r mod slots), and
// LineCacheResampling<double>, the form of the resampler that adds rows and values into its
// slots. Not thread-safe: one cache per thread, or the owner's lock around it.
//
// The row 0xFFFFFFFF cannot be held (it marks an empty slot). A cache whose storage could
// not be had (or with no slot or no column) is not ready: IsReady is false and every
// operation fails or does nothing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

inline constexpr uint32_t kEmptyRow = 0xFFFFFFFFu;

template <class T>
class LineCache {
public:
    LineCache(uint32_t slots, uint32_t rowLength) : m_RowLength(rowLength), m_Slots(slots)
    {
        const uint64_t elements = uint64_t(slots) * rowLength;
        if (slots == 0 || rowLength == 0 || elements > (uint64_t(1) << 40) / sizeof(T)) {
            m_Slots = m_RowLength = 0;
            return;
        }
        // calloc: large rows come as untouched zero pages, so memory is taken as rows are used.
        m_Tags = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * slots));
        m_Data = static_cast<T*>(std::calloc(elements, sizeof(T)));
        if (!m_Tags || !m_Data) {
            std::free(m_Tags);
            std::free(m_Data);
            m_Tags = nullptr;
            m_Data = nullptr;
            m_Slots = m_RowLength = 0;
            return;
        }
        for (uint32_t i = 0; i < slots; ++i)
            m_Tags[i] = kEmptyRow;
    }
    LineCache(const LineCache&) = delete;
    LineCache& operator=(const LineCache&) = delete;

    virtual ~LineCache()
    {
        std::free(m_Tags);
        std::free(m_Data);
    }
    // Tag of the slot that row r maps to (a slot index gives that slot's tag).
    virtual uint32_t TagOf(uint32_t r) const { return m_Slots ? m_Tags[r % m_Slots] : kEmptyRow; }
    virtual bool Contains(uint32_t r) const { return r != kEmptyRow && TagOf(r) == r; }
    virtual uint32_t GetWidth() const { return m_RowLength; }
    virtual uint32_t GetCount() const { return m_Slots; }
    virtual bool SetValue(uint32_t r, uint32_t c, const T* element)
    {
        if (!element || c >= m_RowLength || !Contains(r))
            return false;
        Slot(r)[c] = *element;
        return true;
    }
    virtual bool GetValue(uint32_t r, uint32_t c, T* out) const
    {
        if (!out || c >= m_RowLength || !Contains(r))
            return false;
        *out = m_Data[size_t(r % m_Slots) * m_RowLength + c];
        return true;
    }
    // The slot row r maps to, without a tag check; null when not ready.
    virtual T* GetRow(uint32_t r, uint32_t* length)
    {
        if (length)
            *length = m_RowLength;
        return m_Slots ? Slot(r) : nullptr;
    }
    // Tags r's slot with r and copies the row in (mode is used by derived caches).
    virtual bool SetRow(uint32_t r, const T* data, uint32_t n, uint8_t mode)
    {
        (void)mode;
        if (!data || n != m_RowLength || !m_Slots || r == kEmptyRow)
            return false;
        m_Tags[r % m_Slots] = r;
        std::memcpy(static_cast<void*>(Slot(r)), data, sizeof(T) * n);
        return true;
    }
    // Tags r's slot with r and fills it with the byte.
    virtual void ClaimRow(uint32_t r, uint8_t fill)
    {
        if (!m_Slots || r == kEmptyRow)
            return;
        m_Tags[r % m_Slots] = r;
        std::memset(static_cast<void*>(Slot(r)), fill, sizeof(T) * m_RowLength);
    }
    virtual void Clear(uint8_t fill)
    {
        for (uint32_t i = 0; i < m_Slots; ++i)
            m_Tags[i] = kEmptyRow;
        if (m_Slots)
            std::memset(static_cast<void*>(m_Data), fill, sizeof(T) * size_t(m_Slots) * m_RowLength);
    }

    bool IsReady() const { return m_Slots != 0; }
    // Empties r's slot when it holds r (its content stays as it is).
    void Forget(uint32_t r)
    {
        if (Contains(r))
            m_Tags[r % m_Slots] = kEmptyRow;
    }

protected:
    T* Slot(uint32_t r) const { return m_Data + size_t(r % m_Slots) * m_RowLength; }

    uint32_t* m_Tags = nullptr;
    T* m_Data = nullptr;
    uint32_t m_RowLength;
    uint32_t m_Slots;
};

template <class T>
class LineCacheResampling;

// The resampler's cache: SetRow in add mode adds the row into the slot, AddValue adds to a
// cell.
template <>
class LineCacheResampling<double> final : public LineCache<double> {
public:
    using LineCache<double>::LineCache;

    bool SetRow(uint32_t r, const double* data, uint32_t n, uint8_t mode) override
    {
        if (!mode)
            return LineCache<double>::SetRow(r, data, n, mode);
        if (!data || n != m_RowLength || !m_Slots || r == kEmptyRow)
            return false;
        m_Tags[r % m_Slots] = r;
        double* row = Slot(r);
        for (uint32_t i = 0; i < n; ++i)
            row[i] += data[i];
        return true;
    }
    virtual bool AddValue(uint32_t r, uint32_t c, const double* value, uint8_t mode)
    {
        if (!value || c >= m_RowLength || !Contains(r))
            return false;
        double& cell = Slot(r)[c];
        cell = mode ? cell + *value : *value;
        return true;
    }
};
