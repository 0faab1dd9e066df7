// tiny_mb.h - a fixed heap block shared by reference count: decoded audio chunks and received
// private-stream frames.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

class tiny_mb {
public:
    tiny_mb() {}
    ~tiny_mb() { free(data_); }
    tiny_mb(const tiny_mb &) = delete;
    tiny_mb &operator=(const tiny_mb &) = delete;

    // 0 on success; -1 leaves the block empty (size 0), so a failed allocation never claims bytes.
    int alloc(uint32_t n)
    {
        free(data_);
        data_ = nullptr;
        size_ = 0;
        data_ = (uint8_t *)malloc(n ? n : 1);
        if (!data_)
            return -1;
        size_ = n;
        return 0;
    }

    uint8_t *data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
};

typedef std::shared_ptr<tiny_mb> tiny_mb_ptr;
