#pragma once
// Test doubles for programming an FPGA camera: a link with a real design register image, a status
// block and register 4 the test sets, FPGA RAM that records its writes, and a configuration store;
// a rig of the grabber over the fake grab interface with sensors of the test's choice.

#include "foundation/records/kuserializer.h"
#include "grabber/tests/usbgrabfixture.h"
#include "hardware/khwbasememory.h"
#include "hardware/khwfpgadesigns.h"
#include "sim/fpgacontrolmemory.h"
#include "sim/simiomanager.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grbtest {

// Memory that keeps every write (address and bytes) and completes at once.
class RecordingMemory : public KhwBaseMemory
{
public:
    struct Write
    {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    using KhwBaseMemory::write;
    KhwTransfer write(const KuMemChunk& chunk) override
    {
        const unsigned char* p = chunk.getConstPtr();
        writes.push_back({chunk.getAddress(), p ? std::vector<uint8_t>(p, p + chunk.getLength()) : std::vector<uint8_t>()});
        return KhwTransfer();
    }
    KhwTransfer read(KuMemChunk&) override { return KhwTransfer(); }
    uint32_t getSize() const override { return 0xFFFFFFFFu; }
    std::vector<Write> writes;
};

class FakeFpgaControl : public FakeFpgaLink, public KgrbFpgaControlLink
{
public:
    KhwBaseGrabbingFpgaDesign* getDesign() override { return design.get(); }
    KhwTransfer writeDesignRegisters() override
    {
        ++registerWrites;
        return KhwTransfer();
    }
    std::vector<uint8_t> readStatusBlock() override { return status; }
    uint16_t readFpgaRegister16(uint32_t index) override
    {
        registerReads.push_back(index);
        return index == 4 ? register4 : 0;
    }
    KhwBaseMemory* getFpgaRamInterface() override { return &ram; }
    float getFpgaClockMHz() const override { return clockMHz; }
    KuSerializer* getConfigStore() override { return &store; }

    // Register k of the design's image.
    uint16_t reg(uint32_t k) { return design->controlRegisters()[k]; }
    void setAeStatus(int16_t frame, uint32_t sum)
    {
        status[12] = uint8_t(frame);
        status[13] = uint8_t(uint16_t(frame) >> 8);
        for (int b = 0; b < 4; ++b)
            status[16 + b] = uint8_t(sum >> (8 * b));
    }

    sim::SimIoManager io{"fpga"};
    sim::FpgaControlMemory controlMemory{io, 244};
    std::unique_ptr<KhwBaseGrabbingFpgaDesign> design;
    uint32_t registerWrites = 0;
    std::vector<uint32_t> registerReads;
    std::vector<uint8_t> status = std::vector<uint8_t>(92, 0);
    uint16_t register4 = 0;
    RecordingMemory ram;
    float clockMHz = 24.0f;
    KuSerializer store;
};

// A sensor that also has the readout skip of the binning formats.
class FpgaSensor : public FakeSensor
{
public:
    FpgaSensor(uint32_t sensorClass, int width, int height, bool monochrome, int bits)
        : FakeSensor(sensorClass, width, height, monochrome, bits)
    {
        addProperty(&readoutSkip);
        addProperty(&deviceType);
        addProperty(&exposure);
        addProperty(&overclocking);
    }
    KuProperty<PROPID_CAM_READOUT_SKIP_I> readoutSkip{0, 0, 0, 3, 1, true};
    // Not the third device type: colour sensors offer the high-quality Bayer conversion.
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> deviceType{0x10450001ul};
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure{10.0f};
    KuProperty<PROPID_CAM_ALLOW_OVERCLOCKING_B> overclocking{false};
};

// The grabber of a kind-10 camera on the single-sensor design (port control at register 9,
// input format at 19, output format at 22, frame buffer at 25, pipe control at 37) or, with
// several pipelines, the multi-sensor design.
struct ProgramRig
{
    FakeGrabInterface camera;
    FakeCameraProperties properties;
    std::vector<std::shared_ptr<FpgaSensor>> sensors;
    FakeFpgaControl link;
    std::unique_ptr<KgrbFpgaCameraFX2> grabber;

    struct tOptions
    {
        std::vector<uint32_t> ports{1};
        std::map<uint32_t, uint32_t> pipelineOfPortId{};
        uint32_t pipelines = 1;
        uint16_t product = 0xFB04;
        uint32_t kind = 10;
        bool monochrome = true;
        int width = 752;
        int height = 480;
        bool multiSensorDesign = false;
        // Designs of camera kind 9 instead: 1 fixed marker tracking, 2 blob marker tracking.
        int trackingDesign = 0;
        // The sensors' current region when it is a window of the width x height pixel array
        // (none: the whole array).
        std::optional<KuRect<int>> window;
    };

    explicit ProgramRig(const tOptions& o) : camera(o.ports, o.pipelineOfPortId, o.pipelines)
    {
        camera.setProductId(o.product);
        for (uint32_t i = 0; i < o.ports.size(); ++i) {
            sensors.push_back(std::make_shared<FpgaSensor>(0x600, o.width, o.height, o.monochrome, 10));
            if (o.window)
                sensors.back()->roi.KuPropertyData<KuRect<int>>::setValue(*o.window);
            camera.setSensor(i, sensors.back(), 0x600);
        }
        link.kind = o.kind;
        link.downsampling = true;
        link.binningFormats = true;
        link.maxTransfer = 0x10000;
        if (o.trackingDesign == 1) {
            link.design = std::make_unique<KhwWqzFmtFpgaDesign>(link.controlMemory);
            properties.setDesign(PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING);
        } else if (o.trackingDesign == 2) {
            link.design = std::make_unique<KhwWqzBmtFpgaDesign>(link.controlMemory);
            properties.setDesign(PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING);
        } else if (o.multiSensorDesign)
            link.design = std::make_unique<KhwYdkFpgaDesign>(link.controlMemory, camera.getPorts());
        else
            link.design = std::make_unique<KhwGqxFpgaDesign>(link.controlMemory);
        grabber = std::make_unique<KgrbFpgaCameraFX2>("", &camera, &properties, &link);
        grabber->exposeSensorProperties();
    }
    ProgramRig() : ProgramRig(tOptions{}) {}
    ~ProgramRig() { grabber.reset(); }

    // The index of the entry with this description in the pipeline's list; -1 when missing.
    int32_t indexOf(const std::string& description, uint32_t pipeline = 0) const
    {
        const auto& list = grabber->getcrFormatList(int32_t(pipeline));
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].getDescription() == description)
                return int32_t(i);
        return -1;
    }
};

} // namespace grbtest
