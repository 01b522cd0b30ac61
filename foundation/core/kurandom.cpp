/*
 * Builds the process-wide generator once during static initialisation, seeded from the current
 * time in seconds.
 */
#include "foundation/core/kurandom.h"

#include <cstdint>
#include <ctime>

namespace {

std::mt19937 makeGenerator()
{
    std::mt19937 generator(5489u);
    generator.seed(static_cast<uint32_t>(std::time(nullptr)));
    return generator;
}

} // namespace

std::mt19937 kuRandomGenerator = makeGenerator();
