#pragma once
// A 'RIFF' list: one part of the file ('AVI ' for the first, 'AVIX' for the later ones).

#include "avi/kmmavifilechunk.h"

class KmmAviFileRiffChunk : public KmmAviFileChunk
{
public:
    // The part's header goes to filePos (even: parts follow whole chunks).
    KmmAviFileRiffChunk(uint32_t listType, uint64_t filePos);

    // Lays the part out at its position, writes it there and pushes it to the storage device, so
    // that a part is on the disk once its rewrite returns (frames are written buffered).
    void write(KuFile& file) override;
    // Seeks to the part's position first when the file stands elsewhere.
    void writeAll(KuFile& file) override;
};
