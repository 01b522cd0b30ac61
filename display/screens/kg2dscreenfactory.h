#pragma once
// How the viewer reaches the screen back ends that bind platform libraries: Direct3D 9 (renderer
// 0) and its test screen (4), DirectDraw 7 (1) and SDL (3). Each such back end registers one factory
// under its renderer number through one explicit call that its users make; a renderer without a
// factory is unavailable, and the viewer falls back to the Qt image screen, which needs none.

#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreeninfo.h"

#include <memory>
#include <vector>

class QWidget;

class Kg2dScreenFactory
{
public:
    virtual ~Kg2dScreenFactory();

    // The back end's availability probe.
    virtual bool isAvailable() = 0;
    // The display devices the back end opens screens on (an index of this list goes to create), or
    // null when the back end does not choose a display.
    virtual const std::vector<Kg2dScreenInfo>* scan() { return nullptr; }
    // A new screen for the viewer window on display `display` (-1: no entry of scan() matched the
    // viewer's monitor). Throws KxG2dScreen when the back end cannot be created.
    virtual std::unique_ptr<Kg2dScreen> create(QWidget* window, int display) = 0;
    // The test screen's switch between its model and the image (keys B); others ignore it.
    virtual void setDrawImage(Kg2dScreen* /*screen*/, bool /*drawImage*/) {}
};

// Replaces the factory of a renderer (0 to 4); null removes it.
void kg2dSetScreenFactory(int renderer, std::shared_ptr<Kg2dScreenFactory> factory);
// The factory of a renderer, or null.
std::shared_ptr<Kg2dScreenFactory> kg2dGetScreenFactory(int renderer);

// Registers the factories of every back end that binds a platform library. Tests and main call it
// once, before the renderer preference is read.
void kg2dRegisterScreens();
