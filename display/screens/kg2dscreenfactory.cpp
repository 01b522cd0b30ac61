/*
 * Keeps one factory slot for each renderer number from 0 to 4. Setting a number outside that range
 * is ignored, and getting one returns null.
 */
#include "display/screens/kg2dscreenfactory.h"

#include "display/screens/kg2dd3d9screenfactories.h"

#include <array>

namespace {

// GUI thread only, as every screen operation.
std::array<std::shared_ptr<Kg2dScreenFactory>, 5>& factories()
{
    // A function-local static, made on first use, so registration does not depend on the order of
    // static initialisation.
    static std::array<std::shared_ptr<Kg2dScreenFactory>, 5> table;
    return table;
}

} // namespace

Kg2dScreenFactory::~Kg2dScreenFactory() = default;

void kg2dSetScreenFactory(int renderer, std::shared_ptr<Kg2dScreenFactory> factory)
{
    if (renderer >= 0 && renderer < int(factories().size()))
        factories()[size_t(renderer)] = std::move(factory);
}

std::shared_ptr<Kg2dScreenFactory> kg2dGetScreenFactory(int renderer)
{
    if (renderer >= 0 && renderer < int(factories().size()))
        return factories()[size_t(renderer)];
    return nullptr;
}

void kg2dRegisterScreens()
{
    kg2dRegisterD3D9Screens();
}
