#pragma once
// The start-up of zelbrisko and its main loop; the program's main calls it.

inline constexpr const char* kZelBriskoBanner = "Zelbart Brisko v2.7.2.7";

#include <string>
#include <vector>

// 0 when the window closed or a signal ended the run before it opened; 1 when an exception ended
// it, said on stderr and, once the log is open, in the log. startNotes: warnings said before the
// log began (the simulated cameras' set-up), written to the log after its banner.
// besideAnotherRun: another run holds cameras of this one, and its window is likely open where
// this one's would be (ZelBrisko::setBesideAnotherRun).
int zelBriskoMain(int argc, char** argv, const std::vector<std::string>& startNotes = {},
                  bool besideAnotherRun = false);
