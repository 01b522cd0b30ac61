// The blitter of the DirectDraw 7 stand-in: colour fills and nearest-neighbour stretching with
// pixel-format conversion. Rows are walked with raw pointers over rectangles the caller checked;
// column maps and row buffers are kept between blits, so that a frame allocates nothing.
#include "platform/ddraw7internal.h"

#include <algorithm>
#include <cstring>

namespace platform::ddraw7::detail {

namespace {

uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint8_t clampByte(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

uint32_t xrgb(int r, int g, int b)
{
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

uint32_t fromPalette(const PALETTEENTRY& e)
{
    return xrgb(e.peRed, e.peGreen, e.peBlue);
}

// BT.601 with studio range, the inverse of the converters' YUYV encoding.
uint32_t fromYuv(int y, int u, int v)
{
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    return xrgb(clampByte((c + 409 * e + 128) >> 8), clampByte((c - 100 * d - 208 * e + 128) >> 8),
                clampByte((c + 516 * d + 128) >> 8));
}

uint8_t luminance(uint32_t p)
{
    const int r = int(p >> 16 & 0xFF), g = int(p >> 8 & 0xFF), b = int(p & 0xFF);
    return uint8_t((77 * r + 151 * g + 28 * b) >> 8);
}

// Column i of a row: contiguous from `first`, or through the column map.
template <bool Contiguous>
struct Columns
{
    const int32_t* map;
    int32_t first;
    int32_t operator()(int i) const { return Contiguous ? first + i : map[i]; }
};

// Source pixels of one row as 0xFFRRGGBB.
template <class Cols>
void toXrgb(Kind kind, const uint8_t* row, const Palette& palette, const Cols& col, int n, uint32_t* out)
{
    switch (kind) {
    case Kind::XRGB32:
        for (int i = 0; i < n; ++i)
            out[i] = load32(row + 4 * size_t(col(i))) | 0xFF000000u;
        break;
    case Kind::RGB24:
        for (int i = 0; i < n; ++i) {
            const uint8_t* p = row + 3 * size_t(col(i));
            out[i] = xrgb(p[2], p[1], p[0]);
        }
        break;
    case Kind::RGB565:
        for (int i = 0; i < n; ++i) {
            const uint32_t w = load16(row + 2 * size_t(col(i)));
            const uint32_t r = w >> 11, g = w >> 5 & 0x3F, b = w & 0x1F;
            out[i] = xrgb(int(r << 3 | r >> 2), int(g << 2 | g >> 4), int(b << 3 | b >> 2));
        }
        break;
    case Kind::YUY2:
        for (int i = 0; i < n; ++i) {
            const size_t x = size_t(col(i));
            const uint8_t* pair = row + 2 * (x & ~size_t(1));
            out[i] = fromYuv(pair[x & 1 ? 2 : 0], pair[1], pair[3]);
        }
        break;
    case Kind::L8:
        for (int i = 0; i < n; ++i)
            out[i] = 0xFF000000u | uint32_t(row[col(i)]) * 0x010101u;
        break;
    case Kind::PAL8:
        for (int i = 0; i < n; ++i)
            out[i] = fromPalette(palette[row[col(i)]]);
        break;
    case Kind::Unknown:
        break;
    }
}

// The palette entry nearest to every 5-5-5 colour, for one palette at a time.
struct NearestEntry
{
    uint32_t version = 0;
    bool built = false;
    std::vector<uint8_t> table; // 32768 entries

    const uint8_t* lookUp(const Palette& palette, uint32_t paletteVersion)
    {
        if (built && version == paletteVersion)
            return table.data();
        table.resize(32768);
        for (uint32_t c = 0; c < 32768; ++c) {
            const int r = int((c >> 10) << 3 | 4), g = int((c >> 5 & 31) << 3 | 4), b = int((c & 31) << 3 | 4);
            int best = 0;
            int bestDistance = 1 << 30;
            for (int i = 0; i < 256; ++i) {
                const PALETTEENTRY& e = palette[size_t(i)];
                const int dr = r - e.peRed, dg = g - e.peGreen, db = b - e.peBlue;
                const int distance = dr * dr + dg * dg + db * db;
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = i;
                }
            }
            table[c] = uint8_t(best);
        }
        version = paletteVersion;
        built = true;
        return table.data();
    }
};

// 0xFFRRGGBB pixels into a target row of another kind (never YUY2). nearestEntry: for 8-bit
// palette targets the 5-5-5 table of the nearest entries, or null to take the luminance as index.
void pack(Kind kind, const uint32_t* in, int n, uint8_t* out, const uint8_t* nearestEntry)
{
    switch (kind) {
    case Kind::XRGB32:
        std::memcpy(out, in, size_t(n) * 4);
        break;
    case Kind::RGB24:
        for (int i = 0; i < n; ++i) {
            out[3 * i] = uint8_t(in[i]);
            out[3 * i + 1] = uint8_t(in[i] >> 8);
            out[3 * i + 2] = uint8_t(in[i] >> 16);
        }
        break;
    case Kind::RGB565:
        for (int i = 0; i < n; ++i) {
            const uint32_t p = in[i];
            const uint16_t w = uint16_t((p >> 8 & 0xF800) | (p >> 5 & 0x7E0) | (p >> 3 & 0x1F));
            std::memcpy(out + 2 * i, &w, 2);
        }
        break;
    case Kind::L8:
        for (int i = 0; i < n; ++i)
            out[i] = luminance(in[i]);
        break;
    case Kind::PAL8:
        if (!nearestEntry) {
            for (int i = 0; i < n; ++i)
                out[i] = luminance(in[i]);
        } else {
            for (int i = 0; i < n; ++i) {
                const uint32_t p = in[i];
                out[i] = nearestEntry[(p >> 9 & 0x7C00) | (p >> 6 & 0x3E0) | (p >> 3 & 0x1F)];
            }
        }
        break;
    case Kind::YUY2:
    case Kind::Unknown:
        break;
    }
}

// The same kind on both sides: raw pixels, gathered through the column map.
template <int Bytes>
void gatherRow(const uint8_t* row, const int32_t* map, int n, uint8_t* out)
{
    for (int i = 0; i < n; ++i)
        std::memcpy(out + Bytes * i, row + Bytes * size_t(map[i]), Bytes);
}

// Nearest neighbour along one axis: the source index of target index t of the mapped range
// [d0, d1) over [s0, s1), taking the source pixel under the target pixel's centre.
int32_t nearest(int64_t t, int64_t d0, int64_t d1, int64_t s0, int64_t s1)
{
    return int32_t(s0 + ((2 * (t - d0) + 1) * (s1 - s0)) / (2 * (d1 - d0)));
}

struct Scratch
{
    std::vector<int32_t> columns;
    std::vector<uint32_t> row;
};

} // namespace

void fillRect(const PixelRect& target, const RECT& area, DWORD value)
{
    const int bytes = bytesPerPixel(target.kind);
    const size_t n = size_t(area.right - area.left);
    for (LONG y = area.top; y < area.bottom; ++y) {
        uint8_t* row = target.bits + size_t(y) * size_t(target.pitch) + size_t(area.left) * size_t(bytes);
        switch (bytes) {
        case 4: {
            uint32_t* p = reinterpret_cast<uint32_t*>(row); // rows and pixels of 4 bytes are aligned
            std::fill(p, p + n, value);
            break;
        }
        case 2: {
            const uint16_t w = uint16_t(value);
            for (size_t i = 0; i < n; ++i)
                std::memcpy(row + 2 * i, &w, 2);
            break;
        }
        case 1:
            std::memset(row, int(value & 0xFF), n);
            break;
        default:
            for (size_t i = 0; i < n; ++i)
                for (int b = 0; b < bytes; ++b)
                    row[size_t(bytes) * i + size_t(b)] = uint8_t(value >> (8 * b));
            break;
        }
    }
}

void stretchBlit(const PixelRect& source, const RECT& s, const PixelRect& target, const RECT& d, const RECT& clip)
{
    const RECT c{std::max(d.left, clip.left), std::max(d.top, clip.top), std::min(d.right, clip.right),
                 std::min(d.bottom, clip.bottom)};
    if (c.right <= c.left || c.bottom <= c.top)
        return;
    const int n = int(c.right - c.left);
    const bool unscaledX = int64_t(s.right) - s.left == int64_t(d.right) - d.left;

    thread_local Scratch scratch;
    if (scratch.columns.size() < size_t(n))
        scratch.columns.resize(size_t(n));
    int32_t* columns = scratch.columns.data();
    for (int i = 0; i < n; ++i)
        columns[i] = nearest(c.left + i, d.left, d.right, s.left, s.right);

    const int sourceBytes = bytesPerPixel(source.kind);
    const int targetBytes = bytesPerPixel(target.kind);
    const Palette& palette = source.palette ? *source.palette : greyPalette();
    // Palette indices are copied as they are, whatever the palettes say.
    const bool raw = source.kind == target.kind && source.kind != Kind::YUY2;
    if (!raw && target.kind != Kind::XRGB32 && scratch.row.size() < size_t(n))
        scratch.row.resize(size_t(n));
    // Into 8-bit palette targets: without palette, or with the grey ramp, the luminance is the
    // index; else the nearest entry.
    const uint8_t* nearestEntry = nullptr;
    if (!raw && target.kind == Kind::PAL8 && target.palette && *target.palette != greyPalette()) {
        thread_local NearestEntry nearest;
        nearestEntry = nearest.lookUp(*target.palette, target.paletteVersion);
    }

    for (LONG y = c.top; y < c.bottom; ++y) {
        const int32_t sy = nearest(y, d.top, d.bottom, s.top, s.bottom);
        const uint8_t* in = source.bits + size_t(sy) * size_t(source.pitch);
        uint8_t* out = target.bits + size_t(y) * size_t(target.pitch) + size_t(c.left) * size_t(targetBytes);
        if (raw) {
            if (unscaledX) {
                std::memcpy(out, in + size_t(columns[0]) * size_t(sourceBytes), size_t(n) * size_t(sourceBytes));
                continue;
            }
            switch (sourceBytes) {
            case 4: gatherRow<4>(in, columns, n, out); break;
            case 3: gatherRow<3>(in, columns, n, out); break;
            case 2: gatherRow<2>(in, columns, n, out); break;
            default: gatherRow<1>(in, columns, n, out); break;
            }
            continue;
        }
        // Straight into a 32-bit target; through the row buffer into others.
        uint32_t* pixels = target.kind == Kind::XRGB32 ? reinterpret_cast<uint32_t*>(out) : scratch.row.data();
        if (unscaledX)
            toXrgb(source.kind, in, palette, Columns<true>{columns, columns[0]}, n, pixels);
        else
            toXrgb(source.kind, in, palette, Columns<false>{columns, 0}, n, pixels);
        if (target.kind != Kind::XRGB32)
            pack(target.kind, pixels, n, out, nearestEntry);
    }
}

} // namespace platform::ddraw7::detail
