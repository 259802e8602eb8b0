// Lighting of the water-sky class: sky samples behind a water surface; the water has no bottom in the G-buffer.
// The air in front of the sky and of the water is upsampled in one go.
layout(local_size_x = 128) in;

void main()
{
    ivec2 pixel;
    uint mask;
    if (!getPixelRecord(WATER_SKY_PIXELS, gl_GlobalInvocationID.x, pixel, mask))
        return;
    int sampleIndex = findLSB(mask);
    WaterSurface w = unpackWater(pixel);
    vec4 skyTransmittance, waterTransmittance;
    vec3 skyScattering, waterScattering;
    upsampleScattering2(pixel, 0.0, 0.0, true, waterViewZ(pixel, w), w.depthGradient, false, getRenderSize(),
                        skyTransmittance, skyScattering, waterTransmittance, waterScattering);
    vec3 sky = shadeSkySampleInAir(pixel, sampleIndex, skyTransmittance, skyScattering);
    if (w.coverage <= 0.0) {
        storeSamples(pixel, mask, sky);
        return;
    }
    SurfaceParams none;
    none.albedo = vec3(0.0);
    none.normal = vec3(0.0, 0.0, 1.0);
    none.ambientShadow = 1.0;
    vec3 water = shadeWaterInAir(pixel, w, -1.0, none, false, waterTransmittance, waterScattering);
    storeSamples(pixel, mask, blendWater(sky, water, w.coverage));
}
