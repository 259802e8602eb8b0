// Lighting of the water-object class: surfaces under (or beside) a water surface. The covered part is shaded as
// water over the surface below, the rest as that surface; a surface in front of the water is not covered. The air
// in front of both is upsampled in one go.
layout(local_size_x = 128) in;

void main()
{
    ivec2 pixel;
    uint mask;
    if (!getPixelRecord(WATER_OBJECT_PIXELS, gl_GlobalInvocationID.x, pixel, mask))
        return;
    int sampleIndex = findLSB(mask);
    ObjectSample o = readObjectSample(pixel, sampleIndex);
    WaterSurface w = unpackWater(pixel);
    vec2 size = getRenderSize();
    vec3 surfacePosition = getViewPosition(vec2(pixel) + 0.5, w.depth, size);
    vec4 objectTransmittance, waterTransmittance;
    vec3 objectScattering, waterScattering;
    upsampleScattering2(pixel, o.position.z, getDepthGradient(o.g), false, surfacePosition.z, w.depthGradient, false,
                        size, objectTransmittance, objectScattering, waterTransmittance, waterScattering);
    vec3 surface = shadeObjectSampleInAir(pixel, sampleIndex, o, objectTransmittance, objectScattering);
    float coverage = o.depth > w.depth ? 0.0 : w.coverage;
    if (coverage <= 0.0) {
        storeSamples(pixel, mask, surface);
        return;
    }
    float bottomMeters = distance(o.position, surfacePosition) * camera.unitsToMeters;
    vec3 water = shadeWaterInAir(pixel, w, bottomMeters, o.s, o.s.materialId == MATERIAL_TERRAIN, waterTransmittance,
                                 waterScattering);
    storeSamples(pixel, mask, blendWater(surface, water, coverage));
}
