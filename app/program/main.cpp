// The program: the system side first (the kernel's plug-and-play manager with zelusb loaded on it,
// and, when ZELBART_SIM_USB names products such as "0x0B12,0xFC12", a USB bus with those simulated
// cameras), then the application. The application's library links neither the driver nor the
// simulation: only this file does.
#include "app/zelbriskomain.h"
#include "driver/zelusb.h"
#include "platform/kernel/pnpmanager.h"
#include "sim/simusbbus.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
    platform::PnpManager pnp;
    if (zelusb::loadDriver(pnp) != platform::STATUS_SUCCESS)
        std::fputs("zelbrisko: the USB driver did not load\n", stderr);
    std::unique_ptr<sim::SimUsbBus> simulatedUsb;
    if (const char* products = std::getenv("ZELBART_SIM_USB"); products && *products) {
        try {
            simulatedUsb = std::make_unique<sim::SimUsbBus>(pnp);
            // as a user sees them: the scene at the sensor's frame period
            simulatedUsb->plugProducts(products);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelbrisko: ZELBART_SIM_USB: %s\n", e.what());
        }
    }
    // The bus goes (its cameras unplugged) before the manager.
    return zelBriskoMain(argc, argv);
}
