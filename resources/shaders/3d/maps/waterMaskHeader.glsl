// Water settings records of the water mask programs (one per draw, storage binding 10) and the tile's vertex block
// read as floats (the lines' elevation profiles, storage binding 2).

struct SettingsBlock
{
    float minH;
    float maxH;
    float radius;          // half-width of border and linear water lines, tile units
    float borderIntensity;
    int heightBufferStartIndex; // -1: no elevation profile
    int waterIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 10) readonly buffer WaterSettings
{
    SettingsBlock settings[];
};
layout(std430, binding = 2) readonly buffer ElevationProfile
{
    float profile[];
};

// Height of vertex i of a line with a profile; 0 where the profile would read past the vertex block.
float profileHeight(int start, int i)
{
    int k = start + i;
    return start >= 0 && k >= 0 && k < profile.length() ? profile[k] : 0.0;
}
