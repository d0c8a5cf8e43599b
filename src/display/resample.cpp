/*
 * Resamples one 16-bit channel by linear interpolation: the first and last source entries land
 * exactly on the first and last destination entries, and each blend is rounded to nearest.
 */
#include "resample.h"

#include <algorithm>

void ResampleChannel(const std::uint16_t* src, std::size_t srcSize, std::uint16_t* dst, std::size_t dstSize)
{
    if (srcSize == 0 || dstSize == 0)
        return;
    if (dstSize == 1 || srcSize == 1) {
        std::fill(dst, dst + dstSize, src[0]);
        return;
    }
    const std::uint64_t steps = dstSize - 1;
    for (std::size_t i = 0; i < dstSize; ++i) {
        const std::uint64_t position = std::uint64_t(i) * (srcSize - 1);
        // With 256 entries resampled to 1024, steps is 1023, and i=1 gives k 0 and fraction 255.
        const std::size_t k = position / steps;
        const std::uint64_t fraction = position % steps;
        if (fraction == 0 || k + 1 >= srcSize) {
            dst[i] = src[k];
        } else {
            dst[i]
                = static_cast<std::uint16_t>((src[k] * (steps - fraction) + src[k + 1] * fraction + steps / 2) / steps);
        }
    }
}
