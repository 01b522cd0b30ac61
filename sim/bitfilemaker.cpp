/*
 * Builds a file image from fields: a fixed preamble, four keyed text fields 'a' to 'd', then 'e'
 * with a 4-byte big-endian length and the raw stream. Sizes that do not fit their length fields
 * throw std::invalid_argument.
 */
#include "sim/bitfilemaker.h"

#include <stdexcept>

namespace sim {

namespace {

// Writes the key, a 2-byte big-endian length that counts the trailing NUL, the text, then the NUL.
// For example, "ab" becomes key, 0x00 0x03, 'a', 'b', 0.
void putText(std::vector<uint8_t>& file, char key, const std::string& text)
{
    const size_t length = text.size() + 1;
    if (length > 0xFFFF)
        throw std::invalid_argument("sim::makeBitFile: a text field longer than 65534 bytes");
    file.push_back(uint8_t(key));
    file.push_back(uint8_t(length >> 8));
    file.push_back(uint8_t(length));
    file.insert(file.end(), text.begin(), text.end());
    file.push_back(0);
}

} // namespace

std::vector<uint8_t> makeBitFile(const tBitFileFields& fields)
{
    // Copied as is ahead of the fields.
    std::vector<uint8_t> file = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    putText(file, 'a', fields.designName);
    putText(file, 'b', fields.part);
    putText(file, 'c', fields.date);
    putText(file, 'd', fields.time);
    const uint64_t length = fields.stream.size();
    if (length > 0xFFFFFFFFu)
        throw std::invalid_argument("sim::makeBitFile: a stream of 4 GiB or more");
    file.push_back('e');
    // Most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8)
        file.push_back(uint8_t(length >> shift));
    file.insert(file.end(), fields.stream.begin(), fields.stream.end());
    return file;
}

} // namespace sim
