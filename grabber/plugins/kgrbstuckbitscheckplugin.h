#pragma once
// KgrbStuckBitsCheckPlugin: a diagnostic of the image data bits. While switched on it examines
// every pixel of every image of its port and logs one warning per image when a data bit never
// changed (stuck at 0 or 1) or when two or more bits always carried the same value.
//
// KgrbBitStuckChecker does the bookkeeping for one image: the AND and the OR of all samples, and
// the candidate groups of bits that were always equal (every pair of bits 0 to 30 of the mask to
// begin with; a sample that splits a group removes it, the last group taking its place).

#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"

#include <cstdint>
#include <string>
#include <vector>

class KgrbBitStuckChecker
{
public:
    // mask := the bits under test, always one := mask, ever one := 0, groups := every pair of mask
    // bits below bit 31, the lower bit's pairs first.
    void reset(uint32_t mask);
    void sample(uint32_t value)
    {
        const uint32_t v = value & m_mask;
        m_alwaysOne &= v;
        m_everOne |= v;
        for (size_t i = 0; i < m_groups.size();) {
            const uint32_t bits = v & m_groups[i];
            if (bits != 0 && bits != m_groups[i]) {
                m_groups[i] = m_groups.back();
                m_groups.pop_back();
            } else {
                ++i;
            }
        }
    }
    // The state sampling leaves, given directly: the AND and the OR of the samples and the groups
    // that no sample split (for a caller that gathered them another way).
    void setState(uint32_t alwaysOne, uint32_t everOne, std::vector<uint32_t> groups)
    {
        m_alwaysOne = alwaysOne & m_mask;
        m_everOne = everOne & m_mask;
        m_groups = std::move(groups);
    }
    // Merges and filters the groups and logs the warning; true when nothing was found.
    bool report();
    // The warning report() logs (merging and filtering the groups); empty when nothing was found.
    std::string reportText();

    uint32_t getMask() const { return m_mask; }
    uint32_t getAlwaysOne() const { return m_alwaysOne; }
    uint32_t getEverOne() const { return m_everOne; }
    const std::vector<uint32_t>& getGroups() const { return m_groups; }

private:
    uint32_t m_mask = 0;
    uint32_t m_alwaysOne = 0;
    uint32_t m_everOne = 0;
    std::vector<uint32_t> m_groups;
};

class KgrbStuckBitsCheckPlugin : public KgrbPluginBase
{
public:
    KgrbStuckBitsCheckPlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex);
    ~KgrbStuckBitsCheckPlugin() override;

    void processImage(KgrbImage& image) override;

private:
    // One pass over 8-byte words of pixels: the AND and OR of all pixels and, per distance k, the
    // OR of v ^ (v >> k), whose bit i says whether bits i and i + k ever differed. When that leaves
    // at most one group of bits that always moved together (the usual case: none), the outcome no
    // longer depends on the order of the samples and is given to the checker directly; false
    // otherwise.
    template <class Pixel>
    bool summarise(const KgrbImage& image, uint32_t mask);
    // Samples each distinct value once, in the order of first appearance: a value seen before
    // cannot change the checker's state, so this equals sampling every pixel.
    template <class Pixel>
    void sampleDistinct(const KgrbImage& image, uint32_t mask);
    void sampleWide(const KgrbImage& image, uint32_t bytesPerPixel);
    void sampleRunLength(const KgrbImage& image);

    KgrbProperty<PROPID_PLUGIN_STUCK_BITS_CHECK_B> m_enable;
    KgrbBitStuckChecker m_checker;
    // Scratch kept between images: which values were seen, and in which order.
    std::vector<uint8_t> m_seen;
    std::vector<uint32_t> m_order;
};
