#pragma once
// The program zelbrisko as its main runs it (the usage on -h or --help; else the system side, the
// simulated USB cameras ZELBART_SIM_USB asks for and the application), with the exit code. Every
// thread it started has ended and been joined when it returns, on every way out: what remains
// runs in libraries (Qt's, the graphics driver's). An exception ends it with exit code 1, after
// the system side has gone, and says so on stderr.

#include <string>
#include <vector>

int zelBriskoProgram(int argc, char** argv);

// The application the program runs once the system side is up (zelBriskoMain): the arguments and
// what the simulated cameras said before the log began.
using ZelBriskoApplication = int (*)(int argc, char** argv, const std::vector<std::string>& startNotes);
// The program with another application in its place (tests: one that fails on the way).
int zelBriskoProgram(int argc, char** argv, ZelBriskoApplication application);
