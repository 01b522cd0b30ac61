#pragma once
// The start-up of zelbrisko and its main loop; the program's main calls it.

inline constexpr const char* kZelBriskoBanner = "Zelbart Brisko v2.7.2.7";

#include <string>
#include <vector>

// Always 0: a normal end and an error that ended the program alike. startNotes: warnings said
// before the log began (the simulated cameras' set-up), written to the log after its banner.
int zelBriskoMain(int argc, char** argv, const std::vector<std::string>& startNotes = {});
