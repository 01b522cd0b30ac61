#pragma once
// The triangle model the 3D test screen draws, made by the program itself: a lumpy body open at
// the bottom with two long ears, each ear a sheet listed once per side. Its tables have the layout
// the screen's buffers are built from:
//   positions: 8146 entries of x, y, z; the model fits x in [-0.5, 0.5], |y| <= 0.4928,
//              |z| <= 0.3876;
//   normals:   8127 unit vectors (the 19 most alike pairs of neighbouring body vertices share one);
//   faces:     16301 entries of six 16-bit numbers: the position indices of the three corners,
//              then the normal indices of the same corners.

#include <cstdint>
#include <vector>

struct Kg2dTestModel
{
    static constexpr uint32_t kPositions = 8146;
    static constexpr uint32_t kNormals = 8127;
    static constexpr uint32_t kFaces = 16301;

    std::vector<float> positions; // 3 per position
    std::vector<float> normals;   // 3 per normal
    std::vector<uint16_t> faces;  // 6 per face

    // The model, made on the first call (GUI thread only).
    static const Kg2dTestModel& get();
};
