#pragma once
// The start-up of zelbrisko and its main loop; the program's main calls it.

inline constexpr const char* kZelBriskoBanner = "Zelbart Brisko v2.7.2.7";

// Always 0: a normal end and an error that ended the program alike.
int zelBriskoMain(int argc, char** argv);
