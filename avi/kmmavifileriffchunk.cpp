/*
 * Places a 'RIFF' part at a fixed file position: each write lays it out there and seeks there
 * first. Only rewrites flush the file.
 */
#include "avi/kmmavifileriffchunk.h"

#include "avi/kmmaviexception.h"
#include "foundation/files/kufile.h"

KmmAviFileRiffChunk::KmmAviFileRiffChunk(uint32_t listType, uint64_t filePos)
    : KmmAviFileChunk(kmmFourCC("RIFF"))
{
    unsigned char type[4];
    kmmavi::putU32(type, listType);
    setData(type, sizeof type, true);
    m_filePos = filePos;
}

void KmmAviFileRiffChunk::write(KuFile& file)
{
    layout(m_filePos);
    writeAll(file);
    if (m_written && !file.flush())
        throw KmmAviException("write to file stream failed. (Disk might be full)");
    m_written = true;
}

void KmmAviFileRiffChunk::writeAll(KuFile& file)
{
    // The seek is skipped when the file already stands at the part's position.
    if (file.tell() != m_filePos)
        file.seek(int64_t(m_filePos), KuBaseFileHandle::SEEK_FROM_BEGINNING);
    KmmAviFileChunk::writeAll(file);
}
