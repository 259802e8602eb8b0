// Lighting of the water-object class: surfaces under (or beside) a water surface. The covered part is shaded as
// water over the surface below, the rest as that surface; a surface in front of the water is not covered.
layout(local_size_x = 128) in;

void main()
{
    ivec2 pixel;
    uint mask;
    if (!getPixelRecord(WATER_OBJECT_PIXELS, gl_GlobalInvocationID.x, pixel, mask))
        return;
    int sampleIndex = findLSB(mask);
    vec3 surface = shadeObjectSample(pixel, sampleIndex);
    WaterSurface w = unpackWater(pixel);
    float depth = texelFetch(gbufferDepth, pixel, sampleIndex).r;
    float coverage = depth > w.depth ? 0.0 : w.coverage;
    if (coverage <= 0.0) {
        storeSamples(pixel, mask, surface);
        return;
    }
    uvec4 g = texelFetch(gbufferPacked, pixel, sampleIndex);
    SurfaceParams bottom = unpackSurface(g);
    vec2 size = getRenderSize();
    vec3 bottomPosition = getViewPosition(vec2(pixel) + 0.5, depth, size);
    vec3 surfacePosition = getViewPosition(vec2(pixel) + 0.5, w.depth, size);
    float bottomMeters = distance(bottomPosition, surfacePosition) * camera.unitsToMeters;
    vec3 water = shadeWaterThroughAir(pixel, w, bottomMeters, bottom, bottom.materialId == MATERIAL_TERRAIN);
    storeSamples(pixel, mask, blendWater(surface, water, coverage));
}
