/*
 * Turns the numbers of map arrays and map-pass programs into fixed text names, through two
 * constant tables indexed by the enum values.
 */
#include "terrain/maps/STerrainMapIndices.h"

const char* STerrainMapIndices::mapName(int map)
{
    // The enum value is the index, so the entries have to keep the order of EMap: HeightMap is 4
    // and gives "heightMap". A name too many does not compile, but an enumerator added without a
    // name leaves a null pointer at the end.
    static const char* const kNames[MapCount] = {"surfaceMask",    "colorMap",    "coordMap",      "normalMap",
                                                 "heightMap",      "materialMap", "rasterMap",     "lightMap",
                                                 "waterHeightMap", "bumpMap",     "surfaceDataMap"};
    // MapCount or -1 may be passed and gives an empty string, not null. The text is static, so
    // callers do not free it.
    return map >= 0 && map < MapCount ? kNames[map] : "";
}

const char* STerrainMapIndices::programName(int program)
{
    // Follows the order of EProgram in the same way; a new program needs its name at the same
    // position. "lightMap" stands in both tables, so the text alone does not tell a map from a
    // program.
    static const char* const kNames[ProgramCount] = {"buildingMap",
                                                     "buildingMapBlit",
                                                     "waterDepth",
                                                     "linearWaterMask",
                                                     "riverCenterLine",
                                                     "waterMaskIndirect",
                                                     "waterMaskBorderIndirect",
                                                     "fieldMask",
                                                     "fieldMaskBorder",
                                                     "roadLinear",
                                                     "roadBorder",
                                                     "roadAreal",
                                                     "markingLinear",
                                                     "markingBorder",
                                                     "markingAreal",
                                                     "forestMaterialMap",
                                                     "grassFieldRegionMaterialMap",
                                                     "grassFieldMaterialMap",
                                                     "roadMaterialMap",
                                                     "buildingMaterialMap",
                                                     "regionMap",
                                                     "forestMap",
                                                     "forestRegionMap",
                                                     "grassFieldMap",
                                                     "splatting",
                                                     "height",
                                                     "lightMap",
                                                     "splattingConstantGround"};
    return program >= 0 && program < ProgramCount ? kNames[program] : "";
}
