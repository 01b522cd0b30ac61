#pragma once
// The program zelbrisko as its main runs it (the usage on -h or --help; else the system side, the
// simulated USB cameras ZELBART_SIM_USB asks for and the application), with the exit code. Every
// thread it started has ended and been joined when it returns, on every way out: what remains
// runs in libraries (Qt's, the graphics driver's).
int zelBriskoProgram(int argc, char** argv);
