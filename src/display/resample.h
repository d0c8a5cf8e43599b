#pragma once

#include <cstddef>
#include <cstdint>

// Linear interpolation of one channel from srcSize to dstSize entries. Every
// backend whose gamma tables are not 256 entries long resamples with it.
void ResampleChannel(const std::uint16_t* src, std::size_t srcSize, std::uint16_t* dst, std::size_t dstSize);
