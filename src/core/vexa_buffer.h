// vexa_buffer.h - the heap byte buffer and the shared value in which media packets, network chunks,
// connection events and overlay pictures travel between threads without copying the bytes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vexa {

class buffer {
public:
    buffer() {}
    ~buffer() { free(data_); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;

    // Grows the block to new_capacity bytes, keeping the bytes in use; never shrinks it, so size
    // stays within capacity whatever the caller asks.
    void reserve(uint32_t new_capacity)
    {
        if (new_capacity <= capacity_)
            return;
        uint8_t *block = (uint8_t *)malloc(new_capacity);
        if (!block) {
            fprintf(stderr, "vexa::buffer: out of memory for %u bytes\n", new_capacity);
            abort();
        }
        if (data_) {
            memcpy(block, data_, size_);
            free(data_);
        }
        data_ = block;
        capacity_ = new_capacity;
    }

    void resize(uint32_t new_size)
    {
        if (capacity_ < new_size)
            reserve(new_size);
        size_ = new_size;
    }

    uint8_t *data() const { return data_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }

private:
    uint8_t *data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t size_ = 0;
};

class shared_buffer {
public:
    shared_buffer() : buf(std::make_shared<buffer>()) {}

    uint8_t *data() const { return buf->data(); }
    uint32_t size() const { return buf->size(); }
    void resize(uint32_t new_size) { buf->resize(new_size); }

    // Fills the value with a copy of n bytes.
    void assign(const void *bytes, uint32_t n)
    {
        buf->resize(n);
        if (n)
            memcpy(buf->data(), bytes, n);
    }

    // Word meanings are fixed by each producer and consumer pair.
    int32_t words[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    int64_t word64 = 0;

private:
    std::shared_ptr<buffer> buf;
};

} // namespace vexa
