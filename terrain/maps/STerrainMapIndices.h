#pragma once

// The numbering the surface-map processor and its parts share: the map arrays in their texture units and the
// programs of the map passes in their slots. CTerrainMapProcessor and its parts take the names over from here, so
// callers keep writing CTerrainMapProcessor::ColorMap.
struct STerrainMapIndices
{
    // The map arrays in their texture units.
    enum EMap
    {
        SurfaceMask = 0,
        ColorMap,
        CoordMap,
        NormalMap,
        HeightMap,
        MaterialMap,
        RasterMap,
        LightMap,
        WaterHeightMap,
        BumpMap,
        SurfaceDataMap,
        MapCount
    };
    static const char* mapName(int map);

    // The programs of the map passes.
    enum EProgram
    {
        BuildingMapProgram,
        BuildingMapBlitProgram,
        WaterDepthProgram,
        LinearWaterMaskProgram,
        RiverCenterLineProgram,
        WaterMaskIndirectProgram,
        WaterMaskBorderIndirectProgram,
        FieldMaskProgram,
        FieldMaskBorderProgram,
        RoadLinearProgram,
        RoadBorderProgram,
        RoadArealProgram,
        MarkingLinearProgram,
        MarkingBorderProgram,
        MarkingArealProgram,
        ForestMaterialMapProgram,
        GrassFieldRegionMaterialMapProgram,
        GrassFieldMaterialMapProgram,
        RoadMaterialMapProgram,
        BuildingMaterialMapProgram,
        RegionMapProgram,
        ForestMapProgram,
        ForestRegionMapProgram,
        GrassFieldMapProgram,
        SplattingProgram,
        HeightProgram,
        LightMapProgram,
        // The splatting for grounds whose materials are all constant ones: no material library (splatting.glsl).
        SplattingConstantProgram,
        ProgramCount
    };
    static const char* programName(int program);
};
