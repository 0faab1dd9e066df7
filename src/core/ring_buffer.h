// ring_buffer.h - locked byte rings: ring_buffer grows by itself up to a cap, byte_fifo has a fixed
// capacity that only write_grow raises; reads take all the asked bytes or none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class ring_buffer {
public:
    // Growth stops at max_capacity: input that is never consumed cannot take all memory.
    static constexpr uint32_t default_max_capacity = 8u << 20;

    explicit ring_buffer(uint32_t max_capacity = default_max_capacity);

    // The length, or -1 for 0 bytes or when the bytes do not fit even at the cap.
    int write(const uint8_t *bytes, uint32_t len);
    // The length, or -1 for 0 bytes or when fewer are held (nothing removed then).
    int read(uint8_t *dest, uint32_t len);
    void reset();
    uint32_t size();
    uint32_t capacity();

private:
    void grow(uint32_t new_capacity);

    std::recursive_mutex mutex;
    std::unique_ptr<uint8_t[]> data;    // everything below is protected by mutex
    uint32_t cap = 512;
    uint32_t max_cap;
    uint32_t read_pos = 0;
    uint32_t write_pos = 0;
    uint32_t count = 0;
};

class byte_fifo {
public:
    static constexpr uint32_t default_capacity = 0x20000;
    // write_grow stops here, well before the 32-bit capacity could wrap.
    static constexpr uint32_t default_max_capacity = 64u << 20;

    byte_fifo();
    // 0 means 128 KiB; max_capacity below the capacity means the capacity itself.
    explicit byte_fifo(uint32_t capacity, uint32_t max_capacity = default_max_capacity);
    ~byte_fifo();
    byte_fifo(const byte_fifo &) = delete;
    byte_fifo &operator=(const byte_fifo &) = delete;

    // 0 when appended; -1 with nothing written unless len < capacity - size.
    int write(const uint8_t *bytes, uint32_t len);
    // Doubles the capacity until the bytes fit; 0, or -1 when they do not fit even at the cap.
    int write_grow(const uint8_t *bytes, uint32_t len);
    // 0 and exactly len bytes; -1 and nothing when fewer are held.
    int read(uint8_t *dest, uint32_t len);
    int peek(uint8_t *dest, uint32_t len);
    int skip(uint32_t len);
    void reset();
    uint32_t size();
    uint32_t capacity();

private:
    int grow();

    std::recursive_mutex mutex;
    uint8_t *data;    // everything below is protected by mutex
    uint32_t cap;
    uint32_t max_cap;
    uint32_t read_pos = 0;
    uint32_t write_pos = 0;
    uint32_t count = 0;
};
