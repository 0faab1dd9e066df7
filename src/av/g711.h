// g711.h - ITU-T G.711 A-law and mu-law code tables, shared by the private-stream audio decoder
// and the software audio encoder.
#pragma once
#include <cstdint>

// Linear value of one code (13-bit A-law and 14-bit mu-law ranges scaled to 16 bits).
int alaw_to_linear(uint8_t code);
int ulaw_to_linear(uint8_t code);

// Builds the tables once; safe to call from any thread, any number of times. The conversions
// below build them on first use too.
void g711_init();

// byte_count / 2 samples in, one code byte each out.
void pcm16_to_alaw(const int16_t *samples, int byte_count, uint8_t *out);
void pcm16_to_ulaw(const int16_t *samples, int byte_count, uint8_t *out);
// count codes in, count samples out.
void alaw_to_pcm16(const uint8_t *codes, int count, int16_t *out);
