// zelbrisko (app/program/zelbriskoprogram.h).
#include "app/program/zelbriskoprogram.h"

int main(int argc, char** argv)
{
    // The program's exit status is returned from main unchanged.
    return zelBriskoProgram(argc, argv);
}
