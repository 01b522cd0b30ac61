/*
 * Shared part of every screen back end: the window, the primary surface and a lazily built
 * offscreen format list.
 */
#include "display/screens/kg2dscreen.h"

Kg2dScreen::Kg2dScreen(QWidget* window) : m_window(window) {}

Kg2dScreen::~Kg2dScreen() = default;

bool Kg2dScreen::processEvents(bool& /*repaint*/)
{
    return false;
}

const Kg2dScreen::tFormatList& Kg2dScreen::getcrOffscreenSurfaceFormatList()
{
    // An update that leaves the list empty is retried on each later call.
    if (m_offscreen_surface_format_list.empty())
        updateOffscreenSurfaceFormatList();
    return m_offscreen_surface_format_list;
}

void Kg2dScreen::clearOffscreenSurfaceFormatList()
{
    m_offscreen_surface_format_list.clear();
}
