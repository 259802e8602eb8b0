// The building records the building map reads: the building types (uniform block 19, `BuildingSettings` of 48
// bytes), the footprint points (metres in the building's frame, storage 17) and the packed footprint records
// (`PackedProceduralContour` of 32 bytes, storage 18).
#ifndef BUILDING_MAP_HEADER_GLSL
#define BUILDING_MAP_HEADER_GLSL

#define MAX_BUILDING_SETTINGS_COUNT 1365

struct BuildingSettings
{
    int roofMatIndex;
    int wallMatIndex;
    int windowMatIndex;
    int bottomMatIndex;
    float defaultHeight;
    float defaultRoofHeight;
    int defaultRoofType;
    int hasWindows;
    vec2 roomSize;
    float baseAboveGround;
    float padding;
};

struct PackedProceduralContour
{
    uint uv;             // bits 0-15 u, 16-31 v, fractions of 65535 of the tile
    uint contourOffset;  // first point in the vertex list
    uint firstIndex;     // first roof index byte
    uint i3;             // bits 0-7 point count, 8-15 roof triangles, 16-23 random index
    uint index_rotation; // bits 0-15 building type, 16-31 rotation
    int spanCount;
    int spanEnding;
    int reserve2;
};

// Words, three a record, read with buildingSettingsAt(i) (as the light table in ":/deferred_header.glsl", and for
// the same reason).
layout(std140, binding = 19) uniform BuildingSettingsBlock
{
    uvec4 buildingSettingsWords[MAX_BUILDING_SETTINGS_COUNT * 3];
};
#define BUILDING_SETTINGS_WORD(i, k) buildingSettingsWords[3 * int(i) + (k)]
#define buildingSettingsAt(i)                                                                                         \
    BuildingSettings(int(BUILDING_SETTINGS_WORD(i, 0).x), int(BUILDING_SETTINGS_WORD(i, 0).y),                        \
                     int(BUILDING_SETTINGS_WORD(i, 0).z), int(BUILDING_SETTINGS_WORD(i, 0).w),                        \
                     uintBitsToFloat(BUILDING_SETTINGS_WORD(i, 1).x), uintBitsToFloat(BUILDING_SETTINGS_WORD(i, 1).y), \
                     int(BUILDING_SETTINGS_WORD(i, 1).z), int(BUILDING_SETTINGS_WORD(i, 1).w),                        \
                     uintBitsToFloat(BUILDING_SETTINGS_WORD(i, 2).xy), uintBitsToFloat(BUILDING_SETTINGS_WORD(i, 2).z),\
                     uintBitsToFloat(BUILDING_SETTINGS_WORD(i, 2).w))
#endif
