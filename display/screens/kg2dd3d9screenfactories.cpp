/*
 * Both renderers come from one factory template: each reports Direct3D 9 availability and its
 * adapter scan, and the two differ only in the screen type they create.
 */
#include "display/screens/kg2dd3d9screenfactories.h"

#include "display/screens/kg2dbunny.h"
#include "display/screens/kg2dscreenfactory.h"

namespace {

template <class Screen>
class D3D9Factory : public Kg2dScreenFactory
{
public:
    bool isAvailable() override { return Kg2dScreenD3D9::isAvailable(); }
    const std::vector<Kg2dScreenInfo>* scan() override { return &Kg2dScreenD3D9::scan(); }
    // The adapter of the viewer's monitor, or adapter 0 when none matched.
    std::unique_ptr<Kg2dScreen> create(QWidget* window, int display) override
    {
        return std::make_unique<Screen>(window, uint32_t(display < 0 ? 0 : display));
    }
    void setDrawImage(Kg2dScreen* screen, bool drawImage) override
    {
        // Only a Kg2dBunny takes the flag; for the plain Direct3D 9 screen the call does nothing.
        if (auto* bunny = dynamic_cast<Kg2dBunny*>(screen))
            bunny->setDrawImage(drawImage);
    }
};

} // namespace

void kg2dRegisterD3D9Screens()
{
    kg2dSetScreenFactory(0, std::make_shared<D3D9Factory<Kg2dScreenD3D9>>());
    kg2dSetScreenFactory(4, std::make_shared<D3D9Factory<Kg2dBunny>>());
}
