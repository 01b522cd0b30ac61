#include "app/zelbriskomain.h"

int main(int argc, char** argv)
{
    return zelBriskoMain(argc, argv);
}
