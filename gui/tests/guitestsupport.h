#pragma once
// The one application object of the GUI test program (QT_QPA_PLATFORM=offscreen).

#include "gui/kqtuapplication.h"

namespace guitest {

inline KqtuApplication& app()
{
    static int argc = 1;
    static char name[] = "zel_gui_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own statics may go first at exit.
    static KqtuApplication* application = new KqtuApplication(argc, argv);
    return *application;
}

} // namespace guitest
