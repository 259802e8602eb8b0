// A building's footprint in the building map: its wall height into the height target, its wall colour (the wall
// material's mean albedo, half and half with the window material's where the type has windows) into layer 0 and
// its roof colour into layer 1.
in BuildingMapFragment
{
    vec2 position;
    flat vec4 box;
    flat int type;
    flat int randomIndex;
}
fIn;
layout(location = 0) out float heightOut;
layout(location = 1) out vec4 wallOut;
layout(location = 2) out vec4 roofOut;

vec3 meanColour(int m, int randomIndex)
{
    if (m < 0 || m >= MAX_MATERIAL_COUNT)
        return vec3(0.5);
    return getMeanAlbedo(m, randomIndex);
}

void main()
{
    if (any(lessThan(fIn.position, fIn.box.xy)) || any(greaterThan(fIn.position, fIn.box.zw)))
        discard;
    BuildingSettings s = buildingSettingsAt(fIn.type);
    vec3 wall = meanColour(s.wallMatIndex, fIn.randomIndex);
    if (s.hasWindows > 0)
        wall = 0.5 * (wall + meanColour(s.windowMatIndex, fIn.randomIndex));
    heightOut = s.defaultHeight;
    wallOut = vec4(wall, 1.0);
    roofOut = vec4(meanColour(s.roofMatIndex, fIn.randomIndex), 1.0);
}
