// http_up_progress.h - the upload and upgrade worker: the progress table per upload session, the
// one background writer of uploaded files (maintenance packages unpacked and run, PNG logos
// converted), and the RAR signature swap of encrypted firmware packages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa_buffer.h"

// 0 for an id never seen; 1..50 receiving, 50..99 writing, 100 done, -1 failed.
int get_upload_progress(const std::string &id);
void set_upload_progress(const std::string &id, int progress);

// Writes data to path on the worker thread. One upload at a time: while the previous one is still
// being written (10 ms grace) the new one fails at once with progress -1. 0 when started.
int start_upload_worker(const std::string &id, const std::string &path, const vexa::shared_buffer &data,
                        bool firmware, bool encrypted);
// Waits up to ms for the worker to end; true when it is idle.
bool upload_worker_wait(int ms);

// Where uploads go ("/box/", "/tmp/"); tests point them elsewhere.
void upload_set_dirs(const std::string &box, const std::string &tmp);
const std::string &upload_box_dir();
const std::string &upload_tmp_dir();

// The firmware package: a RAR archive whose "Rar!" may be stored as "R1r!".
bool file_has_magic(const std::string &path, const char *magic);
bool file_swap_magic(const std::string &path, const char *expected, const char *replacement);
bool buffer_swap_magic(uint8_t *bytes, size_t length, const char *expected, const char *replacement);
bool upgrade_file_encrypted(const std::string &path);
bool upgrade_buffer_encrypted(const uint8_t *bytes, size_t length);
bool upgrade_decrypt_file(const std::string &path);
bool upgrade_encrypt_buffer(uint8_t *bytes, size_t length);

// (done x 100 / total) / 2 + offset without overflow for any size; 0 for an empty total.
int upload_percent_half(uint64_t done, uint64_t total, int offset);
