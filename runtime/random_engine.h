#pragma once

#include <random>

// A source of fresh random bytes with the shape of OpenSSL's RAND_bytes:
// fills the buffer and returns 1 on success.
using RandomBytesSource = int (*)(unsigned char* buffer, int size);

// OpenSSL's RAND_bytes; the default source of the seeding functions.
int openssl_random_bytes(unsigned char* buffer, int size);

// Seed a Mersenne twister from fresh random words through the standard seed
// sequence. When the source fails, the system's random device takes its place;
// a random device that cannot be used throws its error.
void seed_mt19937_from_os(std::mt19937& engine, RandomBytesSource source = openssl_random_bytes);
void seed_mt19937_64_from_os(std::mt19937_64& engine, RandomBytesSource source = openssl_random_bytes);

// The calling thread's own 64-bit engine, seeded at its first use in the thread.
std::mt19937_64& thread_random_engine();
