#pragma once
// The program zelbrisko as its main runs it (the usage on -h or --help; else the system side, the
// simulated USB cameras ZELBART_SIM_USB asks for and the application), with the exit code. Every
// thread it started has ended and been joined when it returns, on every way out: what remains
// runs in libraries (Qt's, the graphics driver's). An exception ends it with exit code 1, after
// the system side has gone, and says so on stderr. SIGTERM and SIGINT are handled from its first
// step to its return (app/zelbriskoquitrequest.h): a quit, or exit code 128 + the signal for a
// second one while it ends; after the return they change nothing.

int zelBriskoProgram(int argc, char** argv);
