// ring_buffer.cpp - the two byte rings; they share the copy rules of a ring of cap bytes.
#include "ring_buffer.h"

#include <cstdlib>
#include <cstring>

// Copies len bytes in at *pos, wrapping at cap.
static void ring_put(uint8_t *data, uint32_t cap, uint32_t *pos, const uint8_t *bytes, uint32_t len)
{
    // With cap 512, *pos 500 and len 20, 12 bytes go to the end and 8 to the start, leaving *pos
    // at 8. The caller has already checked that len fits.
    uint32_t first = cap - *pos < len ? cap - *pos : len;
    memcpy(data + *pos, bytes, first);
    memcpy(data, bytes + first, len - first);
    *pos = (uint32_t)(((uint64_t)*pos + len) % cap);
}

// Copies len bytes out from pos, wrapping at cap; dest may be null to only skip.
static uint32_t ring_get(const uint8_t *data, uint32_t cap, uint32_t pos, uint8_t *dest, uint32_t len)
{
    if (dest) {
        uint32_t first = cap - pos < len ? cap - pos : len;
        memcpy(dest, data + pos, first);
        memcpy(dest + first, data, len - first);
    }
    // Only the new position is returned; the caller decides whether to store it, which is what
    // separates a read from a peek. The 64-bit sum cannot wrap before the modulo.
    return (uint32_t)(((uint64_t)pos + len) % cap);
}

ring_buffer::ring_buffer(uint32_t max_capacity)
    : data(new uint8_t[512]), max_cap(max_capacity < 512 ? 512 : max_capacity)
{
}

// Called with the mutex held and a capacity above count, so write_pos = count stays inside the new
// buffer.
void ring_buffer::grow(uint32_t new_capacity)
{
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[new_capacity]);
    ring_get(data.get(), cap, read_pos, bigger.get(), count);    // held bytes in order at the start
    data = std::move(bigger);
    cap = new_capacity;
    read_pos = 0;
    write_pos = count;
}

int ring_buffer::write(const uint8_t *bytes, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (len == 0)
        return -1;
    // a write needs strictly more free room than it writes, so that full never looks empty
    uint64_t need = cap;
    // With cap 512 and 500 bytes held, writing 12 doubles need to 1024, while writing 11 still
    // fits. need is 64-bit so that doubling cannot wrap.
    while ((uint64_t)len >= need - count)
        need *= 2;
    // Capacity moves only by doubling, so a max_cap of 1000 keeps the ring at 512. Nothing has
    // been changed when this refuses.
    if (need > max_cap)
        return -1;
    if (need != cap)
        grow((uint32_t)need);
    ring_put(data.get(), cap, &write_pos, bytes, len);
    count += len;
    return (int)len;
}

int ring_buffer::read(uint8_t *dest, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (len == 0 || count < len)
        return -1;
    read_pos = ring_get(data.get(), cap, read_pos, dest, len);
    count -= len;
    return (int)len;
}

void ring_buffer::reset()
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    // Only the positions go back to zero; the buffer keeps its grown capacity.
    read_pos = write_pos = count = 0;
}

uint32_t ring_buffer::size()
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    return count;
}

uint32_t ring_buffer::capacity()
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    return cap;
}

byte_fifo::byte_fifo() : byte_fifo(default_capacity)
{
}

byte_fifo::byte_fifo(uint32_t capacity, uint32_t max_capacity)
    : cap(capacity ? capacity : default_capacity)
{
    // Compared with cap rather than the argument, since a capacity of 0 has already been replaced
    // by the default.
    max_cap = max_capacity < cap ? cap : max_capacity;
    data = (uint8_t *)malloc(cap);
    if (!data)
        abort();
}

byte_fifo::~byte_fifo()
{
    free(data);
}

// Doubles once, with the mutex held by write_grow. The new block is obtained before the old one is
// freed, so a failure leaves the held bytes and positions intact. From the default 128 KiB, nine
// doublings reach the default 64 MiB limit and a tenth is refused.
int byte_fifo::grow()
{
    uint64_t want = (uint64_t)cap * 2;
    if (want > max_cap)
        return -1;
    uint8_t *bigger = (uint8_t *)malloc(want);
    if (!bigger)
        return -1;
    ring_get(data, cap, read_pos, bigger, count);
    free(data);
    data = bigger;
    cap = (uint32_t)want;
    read_pos = 0;
    write_pos = count;
    return 0;
}

int byte_fifo::write(const uint8_t *bytes, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    // count stays below cap, so this subtraction is at least 1 and a zero-length write passes on
    // to return 0.
    if (len >= cap - count)
        return -1;
    if (len == 0)
        return 0;
    ring_put(data, cap, &write_pos, bytes, len);
    count += len;
    return 0;
}

int byte_fifo::write_grow(const uint8_t *bytes, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    // Each pass doubles the capacity once. If a later doubling fails, the earlier ones remain
    // although no bytes were written.
    while (len >= cap - count) {
        if (grow() != 0)
            return -1;
    }
    // write() locks the mutex again, which works because it is recursive; holding it throughout
    // keeps another writer from taking the room just made.
    return write(bytes, len);
}

int byte_fifo::read(uint8_t *dest, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (count < len)
        return -1;
    if (len == 0)
        return 0;
    read_pos = ring_get(data, cap, read_pos, dest, len);
    count -= len;
    return 0;
}

// Ignores the position ring_get returns, so the same bytes can be read again.
int byte_fifo::peek(uint8_t *dest, uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (count < len)
        return -1;
    if (len)
        ring_get(data, cap, read_pos, dest, len);
    return 0;
}

int byte_fifo::skip(uint32_t len)
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (count < len)
        return -1;
    if (len == 0)
        return 0;
    // The null destination makes ring_get advance past the bytes without copying them.
    read_pos = ring_get(data, cap, read_pos, nullptr, len);
    count -= len;
    return 0;
}

void byte_fifo::reset()
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    read_pos = write_pos = count = 0;
}

uint32_t byte_fifo::size()
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    return count;
}

uint32_t byte_fifo::capacity()
{
    std::lock_guard<std::recursive_mutex> g(mutex);
    return cap;
}
