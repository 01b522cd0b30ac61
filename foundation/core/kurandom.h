#pragma once
// The process-wide random generator (MT19937), ready after static initialisation: default seed
// 5489, then re-seeded with the current time in seconds (32 bits). Not locked: its only user is the
// crash report writer on the faulting thread.

#include <random>

extern std::mt19937 kuRandomGenerator;
