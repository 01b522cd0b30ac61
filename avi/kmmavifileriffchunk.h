#pragma once
// A 'RIFF' list: one part of the file ('AVI ' for the first, 'AVIX' for the later ones).

#include "avi/kmmavifilechunk.h"

class KmmAviFileRiffChunk : public KmmAviFileChunk
{
public:
    // The part's header goes to filePos (even: parts follow whole chunks).
    KmmAviFileRiffChunk(uint32_t listType, uint64_t filePos);

    // Lays the part out at its position and writes it there. A rewrite (the part closes, or the
    // final header values) is also pushed to the storage device, so that a closed part is on the
    // disk and a full disk that buffered frame writes did not report is reported here.
    void write(KuFile& file) override;
    // Seeks to the part's position first when the file stands elsewhere.
    void writeAll(KuFile& file) override;

private:
    bool m_written = false;
};
