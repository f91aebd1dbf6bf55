// Cryptographically strong random numbers from the operating system (OpenSSL's generator).
// Every draw from a range is uniform over the whole range (rejection sampling, no modulo bias).
// Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core {

// Fills `out` with random bytes. Aborts the process if the generator fails: nothing that needs
// keys or identifiers can go on without it.
void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();
// Uniform in [0, bound); bound must be > 0.
std::uint64_t random_below(std::uint64_t bound);
// Uniform in [lo, hi], both ends included; lo <= hi.
std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi);

}  // namespace core
