/*
 * Registers, under renderer number 3, a factory whose availability follows whether SDL binds. It
 * builds an SDL screen for a window and ignores the display argument; a second screen throws from
 * the constructor while the first lives.
 */
#include "display/screens/kg2dscreensdlfactory.h"

#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kg2dscreensdl.h"

namespace {

class SdlFactory : public Kg2dScreenFactory
{
public:
    bool isAvailable() override { return Kg2dScreenSdl::isAvailable(); }
    std::unique_ptr<Kg2dScreen> create(QWidget* window, int /*display*/) override
    {
        return std::make_unique<Kg2dScreenSdl>(window);
    }
};

} // namespace

void kg2dRegisterSdlScreen()
{
    kg2dSetScreenFactory(3, std::make_shared<SdlFactory>());
}
